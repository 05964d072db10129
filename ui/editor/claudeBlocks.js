// The language-model answer blocks of a text ("<!-- kx:claude"): finding them,
// so that the editor can hide and protect them. Writing them comes with the
// help panel.

import { commentRanges } from "./textSyntax.js";
import { unescapeComment } from "./parked.js";

const BLOCK = /^<!-- kx:claude id=(\S+) type=(\S+) dato=(\S+)[^\n]*\n([\s\S]*?)\n?-->$/;

/** The answer blocks {id, kind, date, data, from, to}, in text order; `to` includes one following line break. */
export function findClaudeBlocks(text) {
  if (!text.includes("<!-- kx:claude")) return [];
  const blocks = [];
  for (const r of commentRanges(text)) {
    const m = BLOCK.exec(text.slice(r.from, r.to));
    if (!m || (m[2] !== "faktatjek" && m[2] !== "research")) continue;
    let data;
    try {
      data = JSON.parse(unescapeComment(m[4]));
    } catch {
      continue;
    }
    const to = text[r.to] === "\n" ? r.to + 1 : r.to;
    blocks.push({ id: m[1], kind: m[2], date: m[3], data, from: r.from, to });
  }
  return blocks;
}

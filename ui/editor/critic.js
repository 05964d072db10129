// Suggested changes and comments in a text ("{++ ++}", "{~~ ~> ~~}",
// "{>> <<}" and HTML comments). So far only resolving them all for the
// clean text that is counted, printed and exported.

import { commentRanges } from "./textSyntax.js";
import { maskCodeAndComments } from "./inline.js";

const PENDING = /\{\+\+[\s\S]*?\+\+\}|\{~~([\s\S]*?)~>([\s\S]*?)~~\}|\{>>[\s\S]*?<<\}/g;

function withBlankBefore(text, from) {
  return from > 0 && (text[from - 1] === " " || text[from - 1] === "\t") ? from - 1 : from;
}

/** The text with suggestions rejected (insertions out, substitutions back to the old text) and comments removed. */
export function resolvePending(text) {
  const edits = [];
  for (const c of commentRanges(text)) {
    if (!text.startsWith("<!-- kx:", c.from)) edits.push({ from: withBlankBefore(text, c.from), to: c.to, insert: "" });
  }
  const masked = maskCodeAndComments(text);
  for (const m of masked.matchAll(PENDING)) {
    const from = m.index;
    const to = from + m[0].length;
    if (m[0].startsWith("{~~")) {
      const oldFrom = from + 3;
      edits.push({ from, to, insert: resolvePending(text.slice(oldFrom, oldFrom + m[1].length)) });
    } else if (m[0].startsWith("{>>")) {
      edits.push({ from: withBlankBefore(text, from), to, insert: "" });
    } else {
      edits.push({ from, to, insert: "" });
    }
  }
  edits.sort((a, b) => a.from - b.from);
  let out = "";
  let pos = 0;
  for (const e of edits) {
    if (e.from < pos) continue;
    out += text.slice(pos, e.from) + e.insert;
    pos = e.to;
  }
  return out + text.slice(pos);
}

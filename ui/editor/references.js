// The source list of a text ("<!-- kx:kilder" with a JSON array). Only finding
// it lives here so far; the editor hides and protects it.

import { commentRanges } from "./textSyntax.js";

const HEAD = /^<!-- kx:kilder[ \t]*\n/;

/** {refs, from, to, broken} for the first source list (to includes one following line break), or null. */
export function findSourcesBlock(text) {
  if (!text.includes("<!-- kx:kilder")) return null;
  for (const r of commentRanges(text)) {
    const body = text.slice(r.from, r.to);
    const head = HEAD.exec(body);
    if (!head) continue;
    const json = body.slice(head[0].length, body.length - 3).replace(/\n$/, "");
    let refs = [];
    let broken = false;
    try {
      const parsed = JSON.parse(json);
      if (Array.isArray(parsed)) refs = parsed;
      else broken = true;
    } catch {
      broken = true;
    }
    const to = text[r.to] === "\n" ? r.to + 1 : r.to;
    return { refs, from: r.from, to, broken };
  }
  return null;
}

// Structure markers of a text: the part markers ("<!-- kx:del", "<!-- kx:slut")
// and the model tag ("<!-- kx:struktur"). The editor hides and protects them.

import { commentRanges } from "./textSyntax.js";

export const STRUCTURE_MARKERS = Object.freeze(["<!-- kx:del", "<!-- kx:slut", "<!-- kx:struktur"]);

/** The structure comments {from, to} (to just after "-->"), in text order. */
export function findStructureBlocks(text) {
  if (!text.includes("<!-- kx:")) return [];
  return commentRanges(text).filter((r) => STRUCTURE_MARKERS.some((m) => text.startsWith(m, r.from)));
}

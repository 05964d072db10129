// The status tag at the top of a text, the colour tag and the hashtag line:
// finding them, so that the editor can hide them and the clean text can
// leave them out. Setting them comes with the status panel.

import { maskCodeAndComments } from "./inline.js";

const STATUS_TAG = /^\uFEFF?(<!-- kx:status vaerdi=([^\s>]+) -->\n?)/;

/** The status tag at the very start of the text: {id, from, to} with its line break, or null. */
export function findStatusTag(text) {
  const m = STATUS_TAG.exec(text);
  if (!m) return null;
  const from = m[0].length - m[1].length;
  return { id: m[2], from, to: m[0].length };
}

export const COLOURS = Object.freeze(["gul", "groen", "blaa", "rosa", "papir", "graa"]);

/** The last colour tag with a known colour: {color, from, to} with its line break, or null. */
export function findColourTag(text) {
  let found = null;
  for (const m of text.matchAll(/<!-- kx:farve vaerdi=([a-zæøå]+) -->\n?/g)) {
    if (COLOURS.includes(m[1])) found = { color: m[1], from: m.index, to: m.index + m[0].length };
  }
  return found;
}

const TAG_WORD = /^#[\p{L}\p{N}][\p{L}\p{N}_/-]*$/u;

/** The tags of a hashtag line ("#a #b"), or null when it is not one. */
export function parseHashtagLine(line) {
  const words = line.trim().split(/\s+/);
  if (words[0] === "" || !words.every((w) => TAG_WORD.test(w))) return null;
  return words.map((w) => w.slice(1));
}

/** The hashtag line at the end of the text {from, to, tags}, or null. */
export function findTagLine(text) {
  const masked = maskCodeAndComments(text);
  let end = masked.length;
  while (end > 0) {
    const from = masked.lastIndexOf("\n", end - 1) + 1;
    const line = masked.slice(from, end);
    if (line.trim() !== "") {
      const tags = parseHashtagLine(line);
      return tags && parseHashtagLine(text.slice(from, end)) ? { from, to: end, tags } : null;
    }
    end = from - 1;
  }
  return null;
}

/** The text without its hashtag line. */
export function stripTagLine(text) {
  const line = findTagLine(text);
  return line ? text.slice(0, line.from) + text.slice(line.to) : text;
}

// The status tag at the top of a text and the colour tag: finding them, so
// that the editor can hide them. Setting them comes with the status panel.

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

// Finding the markup the command engines step around: HTML comments (the
// program's "<!-- kx:" tags among them), pairs of opening and closing marks,
// and footnote definition lines. Each gives [from, to] ranges.

/** The HTML comments of `text` for which `filter(isProgramTag)` holds; an unclosed one runs to the end. */
export function htmlComments(text, out, filter = () => true) {
  for (let i = text.indexOf("<!--"); i >= 0; i = text.indexOf("<!--", i + 4)) {
    const end = text.indexOf("-->", i + 4);
    const to = end < 0 ? text.length : end + 3;
    if (filter(text.startsWith("<!-- kx:", i))) out.push([i, to]);
    if (end < 0) break;
    i = to - 4;
  }
  return out;
}

export function pairs(text, open, close, out) {
  for (let i = text.indexOf(open); i >= 0; i = text.indexOf(open, i + open.length)) {
    const end = text.indexOf(close, i + open.length);
    if (end < 0) break;
    out.push([i, end + close.length]);
    i = end + close.length - open.length;
  }
  return out;
}

export function matches(text, re, out) {
  for (const m of text.matchAll(re)) out.push([m.index, m.index + m[0].length]);
  return out;
}

// A footnote definition: its line and the indented lines that go on with it.
export const FOOTNOTE_DEFINITION = /^[ ]{0,3}\[\^[^\]\s]+\]:.*(?:\n(?:[ \t]*\n)*(?: {4}|[ ]{0,3}\t)[ \t]*\S.*)*$/gm;

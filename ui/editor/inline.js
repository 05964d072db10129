// Dim marks ("{--" … "--}") and footnotes in raw Markdown. Both are looked
// for in the text with code and comments blanked out, so that positions
// found in the masked text are positions in the real one.

import { blankRanges, codeRanges, commentRanges, escaped } from "./textSyntax.js";

let maskCache = { text: null, masked: "" };

/** The text with code and HTML comments blanked; length and line breaks kept. */
export function maskCodeAndComments(text) {
  if (maskCache.text === text) return maskCache.masked;
  const masked = blankRanges(text, [...codeRanges(text), ...commentRanges(text)]);
  maskCache = { text, masked };
  return masked;
}

/** Dim pairs {open, body, close}; an opening without a close is plain text. */
export function dimPairs(text) {
  const masked = maskCodeAndComments(text);
  const pairs = [];
  let open = null;
  const re = /\{--|--\}/g;
  for (let m; (m = re.exec(masked)); ) {
    if (m[0] === "{--") {
      open = { from: m.index, to: m.index + 3 };
    } else if (open) {
      pairs.push({
        open,
        body: { from: open.to, to: m.index },
        close: { from: m.index, to: m.index + 3 },
      });
      open = null;
    }
  }
  return pairs;
}

/** The text without its dim pairs; with `keepBody` only the marks go. */
export function removeDims(text, keepBody) {
  let out = "";
  let pos = 0;
  for (const p of dimPairs(text)) {
    out += text.slice(pos, p.open.from);
    if (keepBody) out += text.slice(p.body.from, p.body.to);
    pos = p.close.to;
  }
  return out + text.slice(pos);
}

const REF = /\[\^([^\]\s]+)\]/g;

/** Footnote references of one line, each {ref: {from, to}, label}. */
export function footnoteRefs(line) {
  const refs = [];
  REF.lastIndex = 0;
  for (let m; (m = REF.exec(line)); ) {
    const to = m.index + m[0].length;
    // At the start of a line and followed by ":", it is a definition; an escaped "[" is text.
    if ((m.index === 0 && line[to] === ":") || escaped(line, m.index)) continue;
    refs.push({ ref: { from: m.index, to }, label: m[1] });
  }
  return refs;
}

/** A footnote definition line: label in group 1, the text in group 2. */
export const FOOTNOTE_DEFINITION = /^\[\^([^\]\s]+)\]: ?(.*)$/;

function forEachLine(text, fn) {
  let start = 0;
  for (;;) {
    let end = text.indexOf("\n", start);
    if (end < 0) end = text.length;
    if (fn(text.slice(start, end), start, end) === false) return;
    if (end >= text.length) return;
    start = end + 1;
  }
}

const INDENTED = /^(?: {4}|[ ]{0,3}\t)/;

/**
 * Where a definition whose first line ends at `lineEnd` ends: after the
 * indented lines that go on with it, blank lines between them included.
 * An indented line belongs to the note, as the print view reads it.
 */
export function definitionEnd(text, lineEnd) {
  let end = lineEnd;
  for (let at = lineEnd; at < text.length; ) {
    const from = at + 1;
    let to = text.indexOf("\n", from);
    if (to < 0) to = text.length;
    const line = text.slice(from, to);
    if (line.trim() !== "") {
      if (!INDENTED.test(line)) break;
      end = to;
    }
    at = to;
  }
  return end;
}

/** The lines of a definition after its first, without the indentation that ties them to it. */
function continuation(lines) {
  return lines === "" ? "" : lines.replace(/^(?: {1,4}|[ ]{0,3}\t)/gm, "");
}

/**
 * label → {from, to, text}: the whole definition, its indented lines
 * included, and its text with a line break before each further line; the
 * first definition of a label wins.
 */
export function footnoteDefinitions(text) {
  const defs = new Map();
  const masked = maskCodeAndComments(text);
  forEachLine(masked, (line, from, to) => {
    const m = FOOTNOTE_DEFINITION.exec(line);
    if (!m || defs.has(m[1])) return;
    const end = definitionEnd(masked, to);
    // The text comes from the real lines: code inside a definition is kept.
    const textFrom = to - m[2].length;
    defs.set(m[1], { from, to: end, text: text.slice(textFrom, to) + continuation(text.slice(to, end)) });
  });
  return defs;
}

/** A note's text as a definition stores it: on one line, trimmed. */
export function foldedNote(body) {
  return String(body).replace(/\s*(?:\r\n|\r|\n)\s*/g, " ").trim();
}

export function footnoteDefinition(text, label) {
  return footnoteDefinitions(text).get(label) ?? null;
}

/** The change {from, to, insert} that sets the definition of `label` to `body`. */
export function setFootnoteChange(text, label, body, position) {
  const clean = foldedNote(body);
  const line = `[^${label}]: ${clean}`;
  const def = footnoteDefinition(text, label);
  if (def) return { from: def.from, to: def.to, insert: line };
  const gap = text.slice(0, position).endsWith("\n\n") ? "" : "\n\n";
  return { from: position, to: position, insert: `${gap}${line}\n` };
}

/** The range of the first reference to `label`, or null. */
export function firstFootnoteRef(text, label) {
  let found = null;
  forEachLine(maskCodeAndComments(text), (line, from) => {
    for (const r of footnoteRefs(line)) {
      if (r.label === label) {
        found = { from: from + r.ref.from, to: from + r.ref.to };
        return false;
      }
    }
  });
  return found;
}

/** label → number, numbered from 1 in the order of first reference. */
export function footnoteNumbers(text) {
  const numbers = new Map();
  forEachLine(maskCodeAndComments(text), (line) => {
    for (const r of footnoteRefs(line)) {
      if (!numbers.has(r.label)) numbers.set(r.label, numbers.size + 1);
    }
  });
  return numbers;
}

/** A line that begins a footnote definition, anywhere in a stretch of lines. */
export const FOOTNOTE_DEFINITION_START = /^\[\^[^\]\s]+\]:/m;

/**
 * label → number as the text shows its notes: only a note with a written
 * definition gets a number, in the order of first reference. A reference
 * whose definition is missing or empty stays its plain label, in the editor
 * as in print, so the numbers of the written notes agree in both.
 */
export function shownFootnoteNumbers(text) {
  const defs = footnoteDefinitions(text);
  const numbers = new Map();
  for (const label of footnoteNumbers(text).keys()) {
    if (defs.get(label)?.text.trim()) numbers.set(label, numbers.size + 1);
  }
  return numbers;
}

const WEB_ADDRESS = /\bhttps?:\/\/\S/i;
const CITATION = /\[[^\]]*@[\p{L}\p{N}_]/u;
const LINK_TARGET = /\[[^\]]*\]\(\s*<?(https?:\/\/[^)\s>]+)/i;
const BARE_ADDRESS = /https?:\/\/[^\s<>»«"]+/i;

function noteUrl(text) {
  const link = LINK_TARGET.exec(text);
  if (link) return link[1];
  const bare = BARE_ADDRESS.exec(text);
  if (!bare) return null;
  const url = bare[0].replace(/[).,;:!?]+$/, "");
  return url || null;
}

/** The footnotes that cite sources, in number order: {label, n, text, url}. */
export function sourceNotes(text) {
  const defs = footnoteDefinitions(text);
  const notes = [];
  for (const [label, n] of shownFootnoteNumbers(text)) {
    const def = defs.get(label);
    if (!def) continue;
    const body = def.text.trim();
    if (!WEB_ADDRESS.test(body) && !CITATION.test(body)) continue;
    notes.push({ label, n, text: body, url: noteUrl(body) });
  }
  return notes;
}

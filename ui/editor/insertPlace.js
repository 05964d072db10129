// Where the program may write into the writer's text at the caret: a
// footnote reference, a comment, a citation. Never inside code (fenced,
// indented or inline), a comment, a "{>>" note, a block the editor hides or
// a footnote definition: there it would show as code, stay unseen, or turn
// into a note inside a note. A caret inside an inline span moves to its end;
// a caret in a closed block moves to the end of the paragraph before it, or
// else of the one after it; with neither, there is no place.

import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { findNotes } from "./critic.js";
import { tagLineRange } from "./format.js";
import { footnoteDefinitions } from "./inline.js";
import { hiddenBlocks } from "./parkRange.js";
import { codeRanges, commentRanges, fencedRanges } from "./textSyntax.js";
import { uiText } from "../shared/i18n.js";

// A thematic break or a page break: text after it would make it text.
const BREAK_LINE = /^ {0,3}(?:(?:\*[ \t]*){3,}|(?:-[ \t]*){3,}|(?:_[ \t]*){3,}|\+\+\+[ \t]*)$/;

const lineStart = (text, pos) => text.lastIndexOf("\n", pos - 1) + 1;
function lineEnd(text, pos) {
  const at = text.indexOf("\n", pos);
  return at < 0 ? text.length : at;
}

// A range widened to whole lines: from the start of its first line to the
// end of its last (a range that ends with a line break ends before it).
function wholeLines(text, from, to) {
  const last = to > from && text[to - 1] === "\n" ? to - 1 : to;
  return { from: lineStart(text, from), to: lineEnd(text, last) };
}

// The indented code blocks, from the editor's parse of the text up to `upto`.
function indentedCode(state, upto) {
  const out = [];
  if (!state) return out;
  const tree = ensureSyntaxTree(state, upto, 200) ?? syntaxTree(state);
  tree.iterate({
    to: upto,
    enter(node) {
      if (node.name === "CodeBlock") {
        out.push({ from: node.from, to: node.to });
        return false;
      }
      return undefined;
    },
  });
  return out;
}

/**
 * The closed parts of `text`: `blocks`, whole lines where nothing may be
 * written, their ends included; `spans`, inline ranges that a place may
 * touch but not stand inside. `state` (an editor state of the same text)
 * adds the indented code blocks.
 */
export function closedParts(text, state = null) {
  const blocks = [];
  const add = (r) => blocks.push(wholeLines(text, r.from, r.to));
  const fenced = fencedRanges(text);
  fenced.forEach(add);
  indentedCode(state, text.length).forEach(add);
  hiddenBlocks(text).forEach(add);
  for (const def of footnoteDefinitions(text).values()) add(def);
  const tags = tagLineRange(text);
  if (tags) add(tags);
  const spans = [];
  for (const c of commentRanges(text)) {
    // A comment that opens a line is an HTML block: the rest of its last line belongs to it.
    if (/^ {0,3}$/.test(text.slice(lineStart(text, c.from), c.from))) add(c);
    else spans.push(c);
  }
  for (const n of findNotes(text)) if (text.startsWith("{>>", n.from)) spans.push(n);
  for (const r of codeRanges(text)) if (!fenced.some((f) => f.from === r.from)) spans.push(r);
  for (let at = 0; at <= text.length; ) {
    const end = lineEnd(text, at);
    if (BREAK_LINE.test(text.slice(at, end))) blocks.push({ from: at, to: end });
    at = end + 1;
  }
  return { blocks, spans };
}

const inBlock = (parts, pos) => parts.blocks.find((b) => b.from <= pos && pos <= b.to) ?? null;
const inSpan = (parts, pos) => parts.spans.find((s) => s.from < pos && pos < s.to) ?? null;
const sound = (parts, pos) => !inBlock(parts, pos) && !inSpan(parts, pos);
const blankLine = (text, from) => text.slice(from, lineEnd(text, from)).trim() === "";

// The end of the nearest paragraph before the line that starts at `from`, or -1.
function paragraphBefore(text, parts, from) {
  for (let start = from; start > 0; ) {
    start = lineStart(text, start - 1);
    const block = inBlock(parts, start);
    if (block) {
      start = block.from;
      continue;
    }
    const end = lineEnd(text, start);
    if (!blankLine(text, start) && sound(parts, end)) return end;
  }
  return -1;
}

// The end of the nearest paragraph after the line that ends at `to`, or -1.
function paragraphAfter(text, parts, to) {
  let start = to + 1;
  // Past blank lines and closed blocks to the paragraph's first line.
  for (;;) {
    if (start > text.length) return -1;
    const block = inBlock(parts, start);
    if (!block && !blankLine(text, start)) break;
    start = (block ? block.to : lineEnd(text, start)) + 1;
  }
  // Then on to its last line.
  let found = -1;
  for (;;) {
    const end = lineEnd(text, start);
    if (sound(parts, end)) found = end;
    if (end >= text.length || blankLine(text, end + 1) || inBlock(parts, end + 1)) return found;
    start = end + 1;
  }
}

/**
 * Where something written at `pos` of `text` stands in the writer's own
 * text (see above), or -1 when the text has no such place.
 */
export function insertionPlace(text, pos, state = null) {
  const parts = closedParts(text, state);
  let at = Math.max(0, Math.min(pos, text.length));
  // Past the end of each inline span the place stands in (a comment inside a note ends inside it).
  for (let span = inSpan(parts, at); span; span = inSpan(parts, at)) at = span.to;
  const block = inBlock(parts, at);
  if (!block) return at;
  const before = paragraphBefore(text, parts, block.from);
  return before >= 0 ? before : paragraphAfter(text, parts, block.to);
}

/** What the writer is told when an insertion found no place in the text. */
export const noPlaceText = () =>
  uiText(
    "Der er intet sted i teksten, hvor det kan stå: resten er kode, skjulte blokke eller fodnoter. Skriv et afsnit, og prøv igen.",
    "There is no place in the text where it can go: the rest is code, hidden blocks or footnotes. Write a paragraph and try again.",
  );

// The status tag at the top of a text, the colour tag and the hashtag line:
// finding and rewriting them, and the dimming of the tag line in the editor.

import { StateEffect, StateField } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin } from "@codemirror/view";
import { maskCodeAndComments } from "./inline.js";
import { marksStay } from "./critic.js";

const STATUS_TAG = /^\uFEFF?(<!-- kx:status vaerdi=([^\s>]+) -->\n?)/;

/** The status tag at the very start of the text: {id, from, to} with its line break, or null. */
export function findStatusTag(text) {
  const m = STATUS_TAG.exec(text);
  if (!m) return null;
  const from = m[0].length - m[1].length;
  return { id: m[2], from, to: m[0].length };
}

/** The one change {from, to, insert} that sets (or with null removes) the status tag; null when nothing changes. */
export function setStatusTag(text, id) {
  text = String(text ?? "");
  const insert = id === null || id === undefined ? "" : `<!-- kx:status vaerdi=${id} -->\n`;
  const old = findStatusTag(text);
  if (old) return old.to - old.from === insert.length && text.slice(old.from, old.to) === insert ? null : { from: old.from, to: old.to, insert };
  if (insert === "") return null;
  const at = text.startsWith("\uFEFF") ? 1 : 0;
  return { from: at, to: at, insert };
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

export const COLOUR_LABELS = Object.freeze({
  gul: ["Gul", "Yellow"],
  groen: ["Grøn", "Green"],
  blaa: ["Blå", "Blue"],
  rosa: ["Rosa", "Pink"],
  papir: ["Papir", "Paper"],
  graa: ["Grå", "Grey"],
});

/** The one change {from, to, insert} that sets the colour tag to `color`. */
export function setColourTag(text, color) {
  text = String(text ?? "");
  const insert = `<!-- kx:farve vaerdi=${color} -->\n`;
  const old = findColourTag(text);
  if (old) return { from: old.from, to: old.to, insert };
  const before = text === "" || text.endsWith("\n\n") ? "" : text.endsWith("\n") ? "\n" : "\n\n";
  return { from: text.length, to: text.length, insert: before + insert };
}

const TAG_WORD = /^#[\p{L}\p{N}][\p{L}\p{N}_/-]*$/u;

/** The tags of a hashtag line ("#a #b"), or null when it is not one. */
export function parseHashtagLine(line) {
  const words = line.trim().split(/\s+/);
  if (words[0] === "" || !words.every((w) => TAG_WORD.test(w))) return null;
  return words.map((w) => w.slice(1));
}

// The hashtag line, and where the last line with text outside code and
// comments begins (-1 without one): only that line can be the tag line.
function scanTagLine(text) {
  const masked = maskCodeAndComments(text);
  let end = masked.length;
  while (end > 0) {
    const from = masked.lastIndexOf("\n", end - 1) + 1;
    const line = masked.slice(from, end);
    if (line.trim() !== "") {
      const tags = parseHashtagLine(line);
      return { line: tags && parseHashtagLine(text.slice(from, end)) ? { from, to: end, tags } : null, last: from };
    }
    end = from - 1;
  }
  return { line: null, last: -1 };
}

/** The hashtag line at the end of the text {from, to, tags}, or null. */
export function findTagLine(text) {
  return scanTagLine(text).line;
}

/** The text without its hashtag line. */
export function stripTagLine(text) {
  const line = findTagLine(text);
  return line ? text.slice(0, line.from) + text.slice(line.to) : text;
}

export { stripTagLine as removeTagLine };

export const TAG_LINE_DELAY_MS = 500;

const tagLineLine = Decoration.line({ class: "kx-tagline" });

// {deco, last, fresh, known}: `fresh` while the decoration is what a scan of
// the text would give, so a refresh needs no scan; else `known` may hold what
// the scan would give.
function tagLineDecorations(state) {
  const { line, last } = scanTagLine(state.doc.toString());
  const deco = line ? Decoration.set([tagLineLine.range(state.doc.lineAt(line.from).from)]) : Decoration.none;
  return { deco, last, fresh: true };
}

// Edits that leave code and comments where they were, all before the last
// line with text, cannot change which line is the tag line.
function stillFresh(value, tr) {
  if (!value.fresh || value.last < 0) return false;
  const last = tr.changes.mapPos(value.last, -1);
  const changes = [];
  tr.changes.iterChangedRanges((fromA, toA, fromB, toB) => changes.push({ fromA, toA, fromB, toB }));
  return changes.every((c) => c.toB < last) && marksStay(changes, tr.startState.doc, tr.state.doc);
}

// Typing in the last line with text, which stays plain (no code or comment
// marks, no indent that could make it code, no line break), changes only
// whether that line is the tag line: it is read again, not the whole text.
// The value after the edit, or null when the text must be scanned.
const MAY_MASK = /[`~<{]|^(?: {4}|\t)/;
function lastLineEdit(value, tr) {
  if (!value?.fresh || value.last < 0) return null;
  const before = tr.startState.doc;
  const after = tr.state.doc;
  const old = before.lineAt(value.last);
  if (old.from !== value.last) return null;
  const changes = [];
  let inside = true;
  tr.changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    changes.push({ fromA, toA, fromB, toB });
    if (fromA < old.from || toA > old.to) inside = false;
  });
  if (!inside || !marksStay(changes, before, after)) return null;
  const line = after.lineAt(tr.changes.mapPos(value.last, -1));
  if (line.from !== tr.changes.mapPos(value.last, -1) || after.lines - line.number !== before.lines - old.number) return null;
  if (line.text.trim() === "" || MAY_MASK.test(line.text)) return null;
  const tags = parseHashtagLine(line.text);
  return { deco: tags ? Decoration.set([tagLineLine.range(line.from)]) : Decoration.none, last: line.from, fresh: true };
}

// Typing after the last line with text (below a closing comment, say, such
// as a goal's tag): no code or comment reaches across a line with text and
// no mark character, so the lines from there on read the same on their own,
// and only they are read again. A long rest waits for the scan.
const TAIL_LIMIT = 10_000;
const MAY_REACH = /[`<>~{]|^(?: {4}|\t)/;
function tailEdit(value, tr) {
  if (!value?.fresh || value.last < 0) return null;
  const before = tr.startState.doc;
  const after = tr.state.doc;
  const old = before.lineAt(value.last);
  if (old.from !== value.last || MAY_REACH.test(old.text) || after.length - old.from > TAIL_LIMIT) return null;
  const changes = [];
  let below = true;
  tr.changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    changes.push({ fromA, toA, fromB, toB });
    if (fromA <= old.to) below = false;
  });
  if (!below || !marksStay(changes, before, after)) return null;
  const { line, last } = scanTagLine(after.sliceString(old.from));
  const deco = line ? Decoration.set([tagLineLine.range(old.from + line.from)]) : Decoration.none;
  return { deco, last: old.from + last, fresh: true };
}

/** Asks for the tag line again (the editor does so when typing pauses). */
export const refreshTagLine = StateEffect.define();

const tagLineField = StateField.define({
  create: (state) => tagLineDecorations(state),
  update(value, tr) {
    let next = value;
    if (tr.docChanged) {
      next = { deco: value.deco.map(tr.changes), last: value.last < 0 ? -1 : tr.changes.mapPos(value.last, -1), fresh: stillFresh(value, tr) };
      // What a scan would find now, while edits keep to the last line; shown
      // only when typing pauses, like a scan's answer.
      if (!next.fresh) {
        const base = value.fresh ? value : value.known;
        next.known = lastLineEdit(base, tr) ?? tailEdit(base, tr);
      }
    }
    for (const e of tr.effects) if (e.is(refreshTagLine) && !next.fresh) return next.known ?? tagLineDecorations(tr.state);
    return next;
  },
  provide: (f) => EditorView.decorations.from(f, (v) => v.deco),
});

// Finding the tag line scans the whole text, so it waits until typing pauses;
// meanwhile the decoration follows the edits.
const tagLineTimer = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.view = view;
      this.timer = null;
    }
    update(u) {
      if (!u.docChanged) return;
      clearTimeout(this.timer);
      this.timer = setTimeout(() => {
        this.timer = null;
        this.view.dispatch({ effects: refreshTagLine.of(null) });
      }, TAG_LINE_DELAY_MS);
    }
    destroy() {
      clearTimeout(this.timer);
    }
  },
);

/** Where the line shown as the tag line begins, or null. */
export function shownTagLine(state) {
  const value = state.field(tagLineField, false);
  if (!value) return null;
  const iter = value.deco.iter();
  return iter.value ? iter.from : null;
}

/** The editor extension that gives the hashtag line the class "kx-tagline". */
export const tagLineDecoration = [tagLineField, tagLineTimer];

// The formatting text functions as editor commands, their key bindings, the
// numbering of headings while typing, and the menus of the selection toolbar.

import { insertionPlace, noPlaceText } from "./insertPlace.js";
import { ChangeSet, EditorSelection, Prec, StateEffect, StateField } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";
import { indentLess, indentMore, insertTab, isolateHistory } from "@codemirror/commands";
import { uiText } from "../shared/i18n.js";
import { notify } from "../shared/banner.js";
import {
  clearFormatting,
  indentLines,
  insertFootnote,
  makeLink,
  makeTable,
  nextHeadingNumber,
  setHeading,
  toggleLinePrefix,
  toggleMark,
} from "./format.js";
import { insertImageFromFile } from "./images.js";
import { parkChanges } from "./parked.js";
import { bodyEndPlace, parkRangeFor, parkText, protectedRanges } from "./parkRange.js";
import { hiddenTableCaret } from "./tables.js";

function sendWindowEvent(view, name, detail) {
  const win = view.dom.ownerDocument.defaultView;
  if (win) win.dispatchEvent(new win.CustomEvent(name, { detail }));
}

// ---------------------------------------------------------------------------
// What formatting leaves alone: the hidden blocks (tags, parked text,
// footnote definitions) and tables, whose lines a mark or a prefix would
// turn into something else.

const QUOTE_PREFIX = /^(?:[ \t]*>[ \t]?)*/;
const DELIMITER_ROW = /^[ \t]*\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
const TABLE_LOOKBACK_LINES = 2000;

const bare = (line) => line.text.replace(QUOTE_PREFIX, "");

// The pipe tables on the lines from..to (and one that starts above them), as
// ranges of whole lines: a line with "|", a delimiter row under it, and the
// lines after them up to a blank line.
function tableRanges(doc, from, to) {
  const out = [];
  let n = doc.lineAt(from).number;
  const stop = Math.max(1, n - TABLE_LOOKBACK_LINES);
  while (n > stop && doc.line(n - 1).text.trim() !== "") n--;
  const last = doc.lineAt(to).number;
  for (; n <= last && n < doc.lines; n++) {
    const head = bare(doc.line(n));
    const delimiter = bare(doc.line(n + 1));
    if (!head.includes("|") || !delimiter.includes("-") || !DELIMITER_ROW.test(delimiter)) continue;
    if (!delimiter.includes("|") && !head.trim().startsWith("|")) continue;
    let end = n + 1;
    while (end < doc.lines && bare(doc.line(end + 1)).trim() !== "") end++;
    out.push({ from: doc.line(n).from, to: doc.line(end).to });
    n = end;
  }
  return out;
}

function guardedRanges(state, from, to, tables = true) {
  const flat = protectedRanges(state);
  const ranges = [];
  for (let i = 0; i < flat.length; i += 2) ranges.push({ from: flat[i], to: flat[i + 1] });
  if (tables) ranges.push(...tableRanges(state.doc, from, to));
  return ranges.sort((a, b) => a.from - b.from);
}

// The writer's own text in from..to: the pieces between the guarded
// ranges, each without the line breaks at its edges; blank pieces dropped.
function ownPieces(state, from, to, guarded) {
  const doc = state.doc;
  const pieces = [];
  let pos = from;
  const push = (a, b) => {
    while (a < b && doc.sliceString(a, a + 1) === "\n") a++;
    while (b > a && doc.sliceString(b - 1, b) === "\n") b--;
    if (doc.sliceString(a, b).trim() !== "") pieces.push({ from: a, to: b });
  };
  for (const g of guarded) {
    if (g.to <= pos || g.from >= to) continue;
    if (g.from > pos) push(pos, g.from);
    pos = Math.max(pos, g.to);
  }
  if (pos < to) push(pos, to);
  return pieces;
}

// The smallest change for one replaced line.
function lineChange(at, before, after) {
  let head = 0;
  const most = Math.min(before.length, after.length);
  while (head < most && before[head] === after[head]) head++;
  let tail = 0;
  while (tail < most - head && before[before.length - 1 - tail] === after[after.length - 1 - tail]) tail++;
  return { from: at + head, to: at + before.length - tail, insert: after.slice(head, after.length - tail) };
}

// A text edit as changes of the lines it really changed, so that nothing
// touches the lines between them.
function narrowEdit(text, e) {
  const before = text.slice(e.start, e.end).split("\n");
  const after = e.replacement.split("\n");
  if (before.length !== after.length) return [lineChange(e.start, text.slice(e.start, e.end), e.replacement)];
  const out = [];
  let at = e.start;
  for (let i = 0; i < before.length; i++) {
    if (before[i] !== after[i]) out.push(lineChange(at, before[i], after[i]));
    at += before[i].length + 1;
  }
  return out;
}

// Runs an edit function on each piece of the writer's own text, the last
// piece first, as one change; the whole lines from the first piece's
// selection to the last one's end are selected, as when a selection over
// several lines is formatted. Null when no piece changed.
function editPieces(state, pieces, fn) {
  let changes = ChangeSet.empty(state.doc.length);
  let doc = state.doc;
  const sels = [];
  for (let i = pieces.length - 1; i >= 0; i--) {
    const from = changes.mapPos(pieces[i].from, 1);
    const to = changes.mapPos(pieces[i].to, -1);
    const text = doc.toString();
    const e = fn(text, from, to);
    const step = ChangeSet.of(e.start === e.end && e.replacement === "" ? [] : narrowEdit(text, e), doc.length);
    // The edit's selection is in the text after it; the ones found before move with it.
    for (const s of sels) {
      s.from = step.mapPos(s.from, 1);
      s.to = step.mapPos(s.to, -1);
    }
    sels.push({ from: e.selStart, to: e.selEnd });
    changes = changes.compose(step);
    doc = step.apply(doc);
  }
  if (changes.empty) return null;
  return { changes, selection: EditorSelection.single(doc.lineAt(sels[sels.length - 1].from).from, doc.lineAt(sels[0].to).to) };
}

// Formatting over a selection that reaches into a hidden block or a table:
// only the writer's own text around them. Null when the selection reaches
// none, true when it was handled here. Without `tables`, tables count as the
// writer's text.
function formatAround(view, fn, tables = true) {
  const { state } = view;
  const { from, to } = state.selection.main;
  if (from === to) return null;
  const guarded = guardedRanges(state, from, to, tables);
  if (!guarded.some((g) => g.from < to && g.to > from)) return null;
  const done = editPieces(state, ownPieces(state, from, to, guarded), fn);
  if (done) view.dispatch({ ...done, userEvent: "input.format", scrollIntoView: true });
  view.focus();
  return true;
}

// Where a grid hides the caret (at the edge of a table that begins or ends
// the text) a key that writes there writes on a line of its own beside the
// table, a blank line apart, as typed text does: in the table's row its
// marks or its reference would break the table. The text and selection as
// if that line were there, and the change that makes it (null when none).
function besideTable(state) {
  const text = state.doc.toString();
  const { from, to } = state.selection.main;
  const hidden = hiddenTableCaret(state);
  if (!hidden) return { text, from, to, line: null };
  const { table: t, before } = hidden;
  const at = before ? t.from : t.to;
  const caret = before ? t.from : t.to + 2;
  return { text: text.slice(0, at) + "\n\n" + text.slice(at), from: caret, to: caret, line: ChangeSet.of({ from: at, insert: "\n\n" }, text.length) };
}

// A caret in the indentation that opens a line of an indented code block:
// marks written there would stand before the indentation and turn the block
// into text. They go after it, into the code, as anywhere else in code.
function pastCodeIndent(state, place) {
  if (place.line || place.from !== place.to) return place;
  const line = state.doc.lineAt(place.from);
  const indent = /^[ \t]*/.exec(line.text)[0].length;
  if (place.from - line.from >= indent) return place;
  let code = false;
  syntaxTree(state).iterate({
    from: line.to,
    to: line.to,
    enter(node) {
      if (node.name === "CodeBlock") code = true;
    },
  });
  return code ? { ...place, from: line.from + indent, to: line.from + indent } : place;
}

// The changes of an edit of `place.text`, after the line `besideTable` made.
const afterLine = (place, changes) => (place.line ? place.line.compose(ChangeSet.of(changes, place.text.length)) : changes);

// Runs a text function on the whole text and the main selection as one
// change; the key counts as handled even when nothing changed. `inline`:
// a key that writes at the caret (a mark, a link).
function wrapping(fn, inline = false) {
  return (view) => {
    const { state } = view;
    if (state.readOnly) return false;
    if (formatAround(view, fn)) return true;
    const place = inline ? pastCodeIndent(state, besideTable(state)) : besideTable(state);
    const { text, from, to } = place;
    const e = fn(text, from, to);
    const unchanged = e.start === e.end && e.replacement === "";
    // A key with nothing to write there (a heading on the empty line) makes no line either.
    if (unchanged && place.line) {
      view.focus();
      return true;
    }
    // A key pressed on a caret leaves a caret where it was in the text: a
    // selection there would be typed over by the next key.
    let selection = EditorSelection.single(e.selStart, e.selEnd);
    if (from === to && e.selStart !== e.selEnd) {
      selection = EditorSelection.cursor(ChangeSet.of(narrowEdit(text, e), text.length).mapPos(from, 1));
    }
    if (!unchanged || !selection.main.eq(state.selection.main)) {
      view.dispatch({
        changes: afterLine(place, unchanged ? [] : { from: e.start, to: e.end, insert: e.replacement }),
        selection,
        userEvent: "input.format",
        scrollIntoView: true,
      });
    }
    view.focus();
    return true;
  };
}

// An empty pair of marks where a line's text starts may read as a block of
// its own: "~~~~" opens a code fence, which turns the rest of the text into
// code. There the key writes nothing yet and holds the marks for the text
// typed next at the caret; a second press, or the caret going, lets them go.
const LINE_TEXT_START = /^(?:[ \t]*(?:>|[-+*][ \t]|\d{1,9}[.)][ \t]|\[[ xX]\][ \t]))*[ \t]*$/;
const holdMark = StateEffect.define();
const heldMark = StateField.define({
  create: () => null,
  update(held, tr) {
    for (const e of tr.effects) if (e.is(holdMark)) return e.value;
    if (!held || tr.docChanged) return null;
    const sel = tr.newSelection.main;
    return sel.empty && sel.head === held.at ? held : null;
  },
});

const typedIntoHeldMark = EditorView.inputHandler.of((view, from, to, text) => {
  const held = view.state.field(heldMark, false);
  if (!held || from !== held.at || to !== from || /^\s|\n/.test(text)) return false;
  view.dispatch({
    changes: { from, insert: held.open + text + held.close },
    selection: EditorSelection.cursor(from + held.open.length + text.length),
    userEvent: "input.type",
    scrollIntoView: true,
  });
  return true;
});

function mark(open, close = open) {
  const toggle = (text, from, to) => toggleMark(text, from, to, open, close);
  const run = wrapping(toggle, true);
  return (view) => {
    const { state } = view;
    if (state.readOnly) return false;
    if (state.field(heldMark, false)?.open === open) {
      view.dispatch({ effects: holdMark.of(null) });
      view.focus();
      return true;
    }
    const place = pastCodeIndent(state, besideTable(state));
    const { text, from, to } = place;
    const e = from === to && /^~{3}/.test(open + close) ? toggle(text, from, to) : null;
    if (e && e.start === from && e.end === from && e.replacement === open + close && LINE_TEXT_START.test(text.slice(text.lastIndexOf("\n", from - 1) + 1, from))) {
      view.dispatch({
        changes: place.line ?? [],
        selection: EditorSelection.cursor(from),
        effects: holdMark.of({ at: from, open, close }),
        userEvent: "input.format",
      });
      view.focus();
      return true;
    }
    return run(view);
  };
}
const prefix = (p) => wrapping((text, from, to) => toggleLinePrefix(text, from, to, p));

// A selection over several lines or into a hidden block: a link or a
// footnote has no one place there, so the key does nothing but say so.
function spansLines(view, message) {
  const { state } = view;
  const { from, to } = state.selection.main;
  if (from === to) return false;
  const end = to > from && state.sliceDoc(to - 1, to) === "\n" ? to - 1 : to;
  const several = state.doc.lineAt(from).number !== state.doc.lineAt(end).number;
  if (!several && !guardedRanges(state, from, to, false).some((g) => g.from < to && g.to > from)) return false;
  notify(message);
  view.focus();
  return true;
}

const makeLinkHere = wrapping(makeLink, true);

function link(view) {
  if (view.state.readOnly) return false;
  if (spansLines(view, uiText("Et link laves på tekst i én linje. Markér en kortere tekst.", "A link is made on text within one line. Select a shorter text."))) return true;
  return makeLinkHere(view);
}

function footnote(view) {
  const { state } = view;
  if (state.readOnly) return false;
  if (spansLines(view, uiText("Sæt markøren, hvor fodnoten skal stå.", "Put the caret where the footnote should go."))) return true;
  // Never inside code, a comment, a hidden block or a definition: out to the end of the paragraph.
  const place = besideTable(state);
  const pos = place.line ? place.from : insertionPlace(place.text, place.from, state);
  if (pos < 0) {
    notify(noPlaceText());
    view.focus();
    return true;
  }
  const f = insertFootnote(place.text, pos);
  view.dispatch({
    changes: afterLine(place, f.changes),
    selection: EditorSelection.cursor(f.cursor),
    userEvent: "input.format",
    scrollIntoView: true,
  });
  view.focus();
  sendWindowEvent(view, "kx-footnote", f.label);
  return true;
}

// A comment to oneself around the selection; "-->" inside would end it early.
// Over hidden blocks each piece of the writer's text gets its own comment,
// and the blocks stay whole outside them.
const commented = (s) => `<!-- ${s.replaceAll("-->", "-- >")} -->`;

function note(view) {
  if (view.state.readOnly) return false;
  const around = (text, a, b) => {
    const insert = commented(text.slice(a, b));
    return { start: a, end: b, replacement: insert, selStart: a + insert.length - 4, selEnd: a + insert.length - 4 };
  };
  if (formatAround(view, around, false)) return true;
  // A caret among the hidden blocks that end the text: the comment goes into
  // the body, as typed text does there, never onto a block's line.
  const main = view.state.selection.main;
  const atEnd = main.empty ? bodyEndPlace(view.state, main.head, commented("")) : null;
  if (atEnd) {
    view.dispatch({
      changes: { from: atEnd.from, insert: atEnd.insert },
      selection: EditorSelection.cursor(atEnd.caret - 4),
      userEvent: "input.note",
      scrollIntoView: true,
    });
    view.focus();
    return true;
  }
  const place = pastCodeIndent(view.state, besideTable(view.state));
  const { from, to } = place;
  const insert = commented(place.text.slice(from, to));
  view.dispatch({
    changes: afterLine(place, { from, to, insert }),
    selection: EditorSelection.cursor(from + insert.length - 4),
    userEvent: "input.note",
    scrollIntoView: true,
  });
  view.focus();
  return true;
}

// The paragraph around the caret, or the selection widened to whole words
// and marks, moved to the clippings.
function park(view) {
  const { state } = view;
  if (state.readOnly) return false;
  const range = parkRangeFor(state, state.selection.main);
  const taken = range ? parkText(state, range) : null;
  if (!taken) return false;
  view.dispatch({
    changes: parkChanges(state.doc.toString(), [taken.text], taken.remove),
    selection: EditorSelection.cursor(taken.remove[0].from),
    userEvent: "delete.park",
    // A step of its own: as a deletion it would join the typing just before it.
    annotations: isolateHistory.of("full"),
    scrollIntoView: true,
  });
  sendWindowEvent(view, "kx-parked");
  return true;
}

// Replaces a non-empty selection by a transform of it and selects the result.
function transforming(fn, widen) {
  return (view) => {
    const { state } = view;
    if (state.readOnly) return false;
    let { from, to } = state.selection.main;
    if (from === to && widen) {
      const line = state.doc.lineAt(from);
      const at = from - line.from;
      const before = /\S*$/.exec(line.text.slice(0, at))[0].length;
      const after = /^\S*/.exec(line.text.slice(at))[0].length;
      from -= before;
      to += after;
    }
    if (from === to) return false;
    const around = (text, a, b) => {
      const out = fn(text.slice(a, b));
      return { start: a, end: b, replacement: out, selStart: a, selEnd: a + out.length };
    };
    if (formatAround(view, around)) return true;
    const insert = fn(state.sliceDoc(from, to));
    view.dispatch({
      changes: { from, to, insert },
      selection: EditorSelection.single(from, from + insert.length),
      userEvent: "input.format",
      scrollIntoView: true,
    });
    view.focus();
    return true;
  };
}

/** The formatting commands; each takes the editor view and answers whether it handled the key. */
export const cmd = {
  bold: mark("**"),
  italic: mark("*"),
  underline: mark("<u>", "</u>"),
  strike: mark("~~"),
  dim: mark("{--", "--}"),
  link,
  heading: (level) => wrapping((text, from, to) => setHeading(text, from, to, level)),
  bullets: prefix("- "),
  numbered: prefix("1. "),
  tasks: prefix("- [ ] "),
  quote: prefix("> "),
  table: transforming(makeTable, false),
  clear: transforming(clearFormatting, true),
  footnote,
  note,
  park,
};

// ---------------------------------------------------------------------------
// Tab: a numbered item under a list item starts a sub-list; list lines and
// several lines indent; elsewhere a tab.

const NUMBERED_ITEM = /^([ \t]*)(\d+)([.)])([ \t]+)/;
const LIST_ITEM = /^([ \t]*)(?:[-*+]|\d+[.)])[ \t]+/;
const LETTERED_ITEM = /^[ \t]*(?:[a-zA-Z]|[ivxIVX]+)[.)][ \t]+/;

/** The changes that make line `n` (1-based) the first item of a sub-list, or null. */
export function subListChanges(doc, n) {
  if (n < 2) return null;
  const line = doc.line(n);
  const item = NUMBERED_ITEM.exec(line.text);
  const above = doc.line(n - 1).text;
  const aboveItem = LIST_ITEM.exec(above);
  if (!item || !aboveItem) return null;
  const indent = item[1];
  const abovePrefix = aboveItem[0].length;
  if (indent.length >= abovePrefix) return null;
  const changes = [{ from: line.from, to: line.from + item[0].length, insert: `${" ".repeat(abovePrefix)}1${item[3]}${item[4]}` }];
  const aboveNumber = NUMBERED_ITEM.exec(above);
  let next = (aboveNumber ? Number(aboveNumber[2]) : Number(item[2])) + 1;
  for (let i = n + 1; i <= doc.lines; i++) {
    const l = doc.line(i);
    if (l.text.trim() === "") continue;
    const lead = /^[ \t]*/.exec(l.text)[0];
    if (lead.length > indent.length) continue;
    const m = NUMBERED_ITEM.exec(l.text);
    if (!m || m[1] !== indent) break;
    const from = l.from + m[1].length;
    changes.push({ from, to: from + m[2].length, insert: String(next++) });
  }
  return changes;
}

function tab(view) {
  const { state } = view;
  if (state.readOnly) return false;
  const sel = state.selection.main;
  const first = state.doc.lineAt(sel.from);
  const last = state.doc.lineAt(sel.to);
  if (first.number === last.number) {
    const changes = subListChanges(state.doc, first.number);
    if (changes) {
      const set = state.changes(changes);
      view.dispatch({ changes: set, selection: state.selection.map(set, 1), userEvent: "input.indent", scrollIntoView: true });
      return true;
    }
  }
  if (first.number !== last.number) return indentSelected(view);
  if (LIST_ITEM.test(first.text) || LETTERED_ITEM.test(first.text)) return indentMore(view);
  return insertTab(view);
}

// Several lines indent and outdent around the hidden blocks, never into code.
const indentSelected = wrapping((text, from, to) => indentLines(text, from, to, 1));
const outdentSelected = wrapping((text, from, to) => indentLines(text, from, to, -1));

function untab(view) {
  const { state } = view;
  if (state.readOnly) return false;
  const sel = state.selection.main;
  if (state.doc.lineAt(sel.from).number !== state.doc.lineAt(sel.to).number) return outdentSelected(view);
  return indentLess(view);
}

// Enter right after a heading's marks moves the heading down a line.
function enterBeforeHeading(view) {
  const { state } = view;
  const sel = state.selection.main;
  if (!sel.empty || state.readOnly) return false;
  const line = state.doc.lineAt(sel.head);
  const m = /^#{1,6}[ \t]+/.exec(line.text);
  if (!m || sel.head !== line.from + m[0].length) return false;
  view.dispatch({
    changes: { from: line.from, insert: "\n" },
    selection: EditorSelection.cursor(sel.head + 1),
    userEvent: "input.type",
    scrollIntoView: true,
  });
  return true;
}

function saveNow(view) {
  sendWindowEvent(view, "kx-save-now");
  return true;
}

// The keys named by a digit go by the key pressed (its code), not by the
// character it gives: on a Danish keyboard Shift+8 gives "(", and the key
// table would take that for the American Shift+9.
const DIGIT_KEYS = {
  "Alt-Shift-5": cmd.strike,
  ...Object.fromEntries([0, 1, 2, 3, 4].map((level) => [`Mod-${level}`, cmd.heading(level)])),
  "Mod-Shift-8": cmd.bullets,
  "Mod-Shift-7": cmd.numbered,
  "Mod-Shift-9": cmd.tasks,
};

// A number-pad key counts while it gives its digit (with Shift it is an arrow).
function digitKey(view, e) {
  const digit = /^Digit(\d)$/.exec(e.code)?.[1] ?? (/^Numpad\d$/.test(e.code) && /^\d$/.test(e.key) ? e.key : null);
  if (!digit || e.metaKey) return false;
  const name = `${e.altKey ? "Alt-" : ""}${e.ctrlKey ? "Mod-" : ""}${e.shiftKey ? "Shift-" : ""}${digit}`;
  return DIGIT_KEYS[name]?.(view) ?? false;
}

/** The formatting key bindings, ahead of CodeMirror's own. */
export const formattingKeys = [
  heldMark,
  typedIntoHeldMark,
  Prec.high(
    keymap.of([
      { key: "Mod-Shift-x", run: cmd.strike },
      { key: "Mod-Shift-d", run: cmd.dim },
      { key: "Mod-Alt-f", run: cmd.footnote },
      { key: "Mod-Alt-n", run: cmd.note },
      { key: "Mod-Alt-x", run: cmd.park },
      { key: "Mod-b", run: cmd.bold },
      { key: "Mod-i", run: cmd.italic },
      { key: "Mod-u", run: cmd.underline },
      { key: "Mod-k", run: cmd.link },
      { any: digitKey },
      { key: "Mod-Shift-l", run: cmd.bullets },
      { key: "Mod-Shift-q", run: cmd.quote },
      { key: "Mod-s", run: saveNow, preventDefault: true },
      { key: "Tab", run: tab, shift: untab },
      { key: "Enter", run: enterBeforeHeading },
    ]),
  ),
];

// ---------------------------------------------------------------------------
// A space typed after a heading's marks continues the numbering of the
// previous heading of that level.

export const numberedHeadings = EditorView.inputHandler.of((view, from, to, text) => {
  const { state } = view;
  if (text !== " " || from !== to || state.readOnly) return false;
  const line = state.doc.lineAt(from);
  const marks = line.text.slice(0, from - line.from);
  if (!/^#{1,6}$/.test(marks)) return false;
  const rest = line.text.slice(from - line.from);
  if (/^[ \t]*\d+[.)]/.test(rest)) return false;
  function* before() {
    for (let i = line.number - 1; i >= 1; i--) yield state.doc.line(i).text;
  }
  const number = nextHeadingNumber(before(), Infinity, marks.length);
  if (!number) return false;
  const insert = ` ${number}`;
  view.dispatch({
    changes: { from, insert },
    selection: EditorSelection.cursor(from + insert.length),
    userEvent: "input.type",
    scrollIntoView: true,
  });
  return true;
});

// ---------------------------------------------------------------------------
// Menus

const SEPARATOR = { separator: true };

/** The toolbar's four menus as lists of {label, run} and separators. */
export function formatMenus(view) {
  const item = (label, command) => ({ label, run: () => command(view) });
  const headings = [
    item(uiText("Brødtekst (Ctrl+0)", "Body text (Ctrl+0)"), cmd.heading(0)),
    item(uiText("Overskrift 1 (Ctrl+1)", "Heading 1 (Ctrl+1)"), cmd.heading(1)),
    item(uiText("Overskrift 2 (Ctrl+2)", "Heading 2 (Ctrl+2)"), cmd.heading(2)),
    item(uiText("Overskrift 3 (Ctrl+3)", "Heading 3 (Ctrl+3)"), cmd.heading(3)),
    item(uiText("Manchet (Ctrl+4)", "Standfirst (Ctrl+4)"), cmd.heading(4)),
  ];
  const format = [
    item(uiText("Fed", "Bold"), cmd.bold),
    item(uiText("Kursiv", "Italic"), cmd.italic),
    item(uiText("Understreget", "Underline"), cmd.underline),
    item(uiText("Gennemstreget", "Strikethrough"), cmd.strike),
    SEPARATOR,
    ...headings,
    SEPARATOR,
    item(uiText("Punktliste", "Bulleted list"), cmd.bullets),
    item(uiText("Nummereret liste", "Numbered list"), cmd.numbered),
    item(uiText("Citat", "Quote"), cmd.quote),
    item(uiText("Lav til tabel", "Make a table"), cmd.table),
    SEPARATOR,
    item(uiText("Fjern formatering", "Clear formatting"), cmd.clear),
  ];
  const ai = [
    [uiText("Faktatjek", "Fact-check"), "factcheck"],
    [uiText("Renskriv som interview", "Clean up as an interview"), "clean"],
    [uiText("Skær lidt", "Trim a little"), "cut"],
  ].map(([label, detail]) => ({ label, run: () => sendWindowEvent(view, "kx-claude", detail) }));
  const more = [
    item("Link", cmd.link),
    item(uiText("Dæmp", "Dim"), cmd.dim),
    item(uiText("Flyt til Fraklip", "Move to Clippings"), cmd.park),
    item(uiText("Fodnote", "Footnote"), cmd.footnote),
    item(uiText("Kommentar til mig selv", "Comment to myself"), cmd.note),
    item(uiText("Indsæt billede …", "Insert image …"), insertImageFromFile),
    SEPARATOR,
    item(uiText("Citat", "Quote"), cmd.quote),
    item(uiText("Lav til tabel", "Make a table"), cmd.table),
    item(uiText("Fjern formatering", "Clear formatting"), cmd.clear),
  ];
  return { headings, format, ai, more };
}

// Enter inside a marked stretch (bold, italic, underline, strikethrough,
// dim, inline code, ...) ends the marks before the line break. Markdown lets
// an inline mark run on over a line break within a paragraph, but to the
// writer a line typed with Enter is a new paragraph: left alone, the closing
// mark went down with the caret and the new paragraph came out bold too.
//
// The line before the break gets its closing marks; text after the caret
// keeps its marks on the new line; the caret itself stands outside them, so
// what is typed next is plain until the writer presses the mark's key again.
// An empty side loses its marks: Enter at the end of a stretch leaves its
// closing mark where it was, Enter just after the opening mark takes that
// mark down with the text.
//
// The rule applies to whatever the Enter key does (a new paragraph, a new
// list item, a new quote line): it rewrites the one transaction the key
// makes, so one undo takes the whole break back.

import { EditorSelection, EditorState, Prec, Transaction } from "@codemirror/state";
import { keymap } from "@codemirror/view";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { dimAround } from "./dim.js";
import { FOOTNOTE_DEFINITION } from "./inline.js";
import { splitReplacement } from "./run.js";

// Inline constructs with a mark at each end, and their marks' node names.
const MARKED = new Map([
  ["Emphasis", "EmphasisMark"],
  ["StrongEmphasis", "EmphasisMark"],
  ["Strikethrough", "StrikethroughMark"],
  ["Superscript", "SuperscriptMark"],
  ["Subscript", "SubscriptMark"],
  ["InlineCode", "CodeMark"],
]);
const CODE = new Set(["FencedCode", "CodeBlock", "HTMLBlock", "CommentBlock", "Comment", "InlineCode"]);
const BLOCKS = /^(?:Paragraph|ATXHeading\d|SetextHeading\d|TableCell)$/;

function treeAt(state, pos) {
  return ensureSyntaxTree(state, Math.min(state.doc.length, state.doc.lineAt(pos).to + 1), 200) ?? syntaxTree(state);
}

// The <u> … </u> pairs of one block that hold `pos` between them.
function underlinesAround(state, block, pos) {
  const tags = [];
  syntaxTree(state).iterate({
    from: block.from,
    to: block.to,
    enter(n) {
      if (n.name !== "HTMLTag") return true;
      const t = state.doc.sliceString(n.from, n.to).toLowerCase();
      if (t === "<u>" || t === "</u>") tags.push({ from: n.from, to: n.to, open: t === "<u>" });
      return false;
    },
  });
  const out = [];
  const stack = [];
  for (const t of tags) {
    if (t.open) stack.push(t);
    else if (stack.length) {
      const o = stack.pop();
      if (o.to <= pos && t.from >= pos) out.push({ open: { from: o.from, to: o.to }, close: { from: t.from, to: t.to } });
    }
  }
  return out;
}

// The marks' keys put an empty pair around a caret outside a word ("**|**");
// Markdown sees no stretch in it. Such pairs around `pos`, innermost first.
const EMPTY_PAIRS = [
  ["<u>", "</u>"],
  ["{--", "--}"],
];

function emptyPairsAt(doc, pos) {
  const out = [];
  const line = doc.lineAt(pos);
  let a = pos;
  let b = pos;
  for (;;) {
    const before = doc.sliceString(line.from, a);
    const after = doc.sliceString(b, line.to);
    let pair = EMPTY_PAIRS.find(([o, c]) => before.endsWith(o) && after.startsWith(c));
    if (!pair) {
      // A run of "*" or "~" on each side, of one length.
      const run = /([*~])\1*$/.exec(before);
      const m = run && after.startsWith(run[0]) && after[run[0].length] !== run[1] ? run[0] : null;
      if (m && (m[0] !== "~" || m.length === 2)) pair = [m, m];
    }
    if (!pair) return out;
    out.push({ open: { from: a - pair[0].length, to: a }, close: { from: b, to: b + pair[1].length } });
    a -= pair[0].length;
    b += pair[1].length;
  }
}

/**
 * The marked stretches that hold the caret `pos` between their marks,
 * outermost first: [{open: {from, to}, close: {from, to}}]. Empty inside
 * code, and when the stretches cross instead of nesting.
 */
export function stretchesAround(state, pos) {
  const tree = treeAt(state, pos);
  const out = [];
  let block = null;
  for (let n = tree.resolveInner(pos, 0); n; n = n.parent) {
    const markName = MARKED.get(n.name);
    if (markName) {
      const first = n.firstChild;
      const last = n.lastChild;
      if (first && last && first !== last && first.name === markName && last.name === markName && first.to <= pos && last.from >= pos) {
        out.push({ open: { from: first.from, to: first.to }, close: { from: last.from, to: last.to } });
      }
    }
    // Inside code the marks are text; code spans are stretches of their own.
    if (CODE.has(n.name) && n.name !== "InlineCode") return [];
    if (!block && BLOCKS.test(n.name)) block = n;
  }
  if (!out.some((s) => state.doc.sliceString(s.open.from, s.open.to).startsWith("`"))) {
    if (block) out.push(...underlinesAround(state, block, pos));
    const dim = dimAround(state.doc, pos);
    if (dim && dim.from + 3 <= pos && dim.to - 3 >= pos) out.push({ open: { from: dim.from, to: dim.from + 3 }, close: { from: dim.to - 3, to: dim.to } });
  }
  for (const e of emptyPairsAt(state.doc, pos)) if (!out.some((s) => s.open.from === e.open.from)) out.push(e);
  out.sort((a, b) => a.open.from - b.open.from);
  for (let i = 1; i < out.length; i++) {
    if (out[i].close.to > out[i - 1].close.from) return [];
  }
  return out;
}

const blank = (s) => /^[ \t]*$/.test(s);

// The text between `from` and `to` without the ranges `skip` (which lie inside).
function textWithout(doc, from, to, skip) {
  let out = "";
  let at = from;
  for (const r of [...skip].sort((a, b) => a.from - b.from)) {
    if (r.to <= at || r.from >= to) continue;
    out += doc.sliceString(at, r.from);
    at = r.to;
  }
  return out + doc.sliceString(at, Math.max(at, to));
}

// A mark whose characters hold `pos` between them ("**fed*|*", "<u|>",
// "{-|-"): {from, to, opening}; null when `pos` stands beside every mark.
function markAround(state, pos) {
  const tree = treeAt(state, pos);
  for (let n = tree.resolveInner(pos, 0); n; n = n.parent) {
    if (n.from >= pos || n.to <= pos) continue;
    const parent = n.parent;
    if (parent && MARKED.get(parent.name) === n.name) {
      const opening = n.from === parent.from;
      if (opening !== (n.to === parent.to)) return { from: n.from, to: n.to, opening };
    }
    if (n.name === "HTMLTag") {
      const tag = state.doc.sliceString(n.from, n.to).toLowerCase();
      if (tag === "<u>" || tag === "</u>") return { from: n.from, to: n.to, opening: tag === "<u>", tag: true };
    }
  }
  const dim = dimAround(state.doc, pos);
  if (dim && pos > dim.from && pos < dim.from + 3) return { from: dim.from, to: dim.from + 3, opening: true };
  if (dim && pos > dim.to - 3 && pos < dim.to) return { from: dim.to - 3, to: dim.to, opening: false };
  return null;
}

/**
 * Where a break at `pos` goes so that no mark is split: before an opening
 * mark and after a closing one that holds `pos` between its characters
 * (with the marks beside it that open or close with it); `pos` itself
 * elsewhere.
 */
export function outsideMark(state, pos) {
  const mark = markAround(state, pos);
  if (!mark) return pos;
  let at = mark.opening ? mark.from : mark.to;
  // "***" opens two stretches: the break goes before both.
  for (let next = markBeside(state, at, mark.opening); next !== null; next = markBeside(state, at, mark.opening)) at = next;
  return at;
}

// The outer edge of a mark right beside `at` on the outer side that opens
// (or closes) as the mark at `at` does, or null.
function markBeside(state, at, opening) {
  if (opening ? at === 0 : at === state.doc.length) return null;
  const n = treeAt(state, at).resolveInner(at, opening ? -1 : 1);
  const parent = n.parent;
  if (!parent || MARKED.get(parent.name) !== n.name) return null;
  if (opening ? n.to !== at || n.from !== parent.from : n.from !== at || n.to !== parent.to) return null;
  return opening ? n.from : n.to;
}

// The Enter's break {from, to, insert} at the caret `p` of `state`, with the
// key's other changes `others`, rewritten so that the stretches around `p`
// close before the break and open again after it: {changes, caret}, or null
// when no stretch holds `p` (or the key's changes reach into one).
function breakIn(state, p, breakChange, others, stretches = stretchesAround(state, p)) {
  if (stretches.length === 0) return null;
  const outer = stretches[0];
  if (others.some((c) => c.to >= outer.open.from && c.from <= outer.close.to)) return null;
  if (breakChange.to > stretches[stretches.length - 1].close.from) return null;
  const doc = state.doc;

  const opens = stretches.map((s) => s.open);
  const closes = stretches.map((s) => s.close);
  // A side is empty when only blanks and the marks of the stretches inside
  // this one stand between its mark and the caret.
  const emptyBefore = stretches.map((s) => blank(textWithout(doc, s.open.to, p, opens)));
  const emptyAfter = stretches.map((s) => blank(textWithout(doc, p, s.close.from, closes)));
  const text = (r) => doc.sliceString(r.from, r.to);

  const specs = [...others];
  // Marks of an empty side go from where they stand.
  stretches.forEach((s, i) => {
    if (emptyBefore[i]) specs.push({ from: s.open.from, to: s.open.to });
    if (emptyAfter[i]) specs.push({ from: s.close.from, to: s.close.to });
  });
  // The stretches with text before the caret close there, innermost first,
  // right after that text (blanks typed before the caret stay outside).
  let { closeText, closeAt } = closingAt(doc, stretches, emptyBefore, p);
  // The stretches with text after the caret open again after the break,
  // outermost first, right before that text: the blanks (and the marks that
  // go) between the caret and the text go, or the marks would not hold.
  const reopen = stretches.filter((_, i) => !emptyAfter[i]).map((s) => text(s.open)).join("");
  if (reopen) {
    const going = stretches.filter((_, i) => emptyAfter[i]).map((s) => s.close);
    const drop = blanksBefore(doc, breakChange.to, going);
    if (drop.length && drop[0].from === breakChange.to) breakChange.to = drop.shift().to;
    specs.push(...drop);
  }
  // A line of its own starts as the caret's line does; the indentation an
  // HTML tag at the caret asks for belonged to the tag, which moves.
  if (/^\n[ \t]*$/.test(breakChange.insert)) breakChange.insert = `\n${lineIndent(state, p)}`;
  if (closeAt >= breakChange.from) {
    specs.push({ from: breakChange.from, to: breakChange.to, insert: closeText + breakChange.insert + reopen });
  } else {
    specs.push({ from: closeAt, insert: closeText });
    specs.push({ from: breakChange.from, to: breakChange.to, insert: breakChange.insert + reopen });
    closeText = "";
  }
  const changes = state.changes(sorted(specs));
  return { changes, caret: changes.mapPos(breakChange.from, -1) + closeText.length + breakChange.insert.length };
}

const sorted = (specs) => specs.sort((a, b) => a.from - b.from || (a.to ?? a.from) - (b.to ?? b.from));

// The closing marks of the stretches that have text before `p` (innermost
// first) and where they go: right after that text, so that blanks before
// `p` and the opening marks of emptied stretches inside stay outside.
function closingAt(doc, stretches, emptyBefore, p) {
  const closing = stretches.filter((_, i) => !emptyBefore[i]);
  const closeText = closing.map((s) => doc.sliceString(s.close.from, s.close.to)).reverse().join("");
  let closeAt = p;
  if (closing.length) {
    const last = closing[closing.length - 1];
    const inner = stretches.slice(stretches.indexOf(last) + 1).map((s) => s.open.from);
    closeAt = Math.min(p, ...inner);
    while (closeAt > last.open.to && /[ \t]/.test(doc.sliceString(closeAt - 1, closeAt))) closeAt--;
  }
  return { closeText, closeAt };
}

// The runs of blanks from `from` on up to the next text, past the closing
// marks in `going` (which go themselves): the ranges to delete.
function blanksBefore(doc, from, going) {
  const out = [];
  for (let q = from; ; ) {
    const mark = going.find((c) => c.from === q);
    if (mark) {
      q = mark.to;
      continue;
    }
    let e = q;
    while (/[ \t]/.test(doc.sliceString(e, e + 1))) e++;
    if (e === q) break;
    out.push({ from: q, to: e });
    q = e;
  }
  return out;
}

// A selection replaced by a key: its text removed as a deletion of it
// would remove it (a mark it cuts stays), in a state of its own.
// {state, removal (a change set, or null), at (the caret in that state)}.
function withoutSelection(state, from, to) {
  if (from === to) return { state, removal: null, at: from };
  const split = splitReplacement(state, from, to, "");
  const removal = state.changes(split ? split.changes : [{ from, to }]);
  const at = removal.mapPos(split ? split.insertAt : from, -1);
  return { state: state.update({ changes: removal, filter: false }).state, removal, at };
}

// The spec of a rewritten key: `changes` on the state after `removal`.
function rewritten(tr, removal, changes, caret) {
  return {
    changes: removal ? removal.compose(changes) : changes,
    selection: EditorSelection.cursor(caret),
    effects: tr.effects,
    scrollIntoView: tr.scrollIntoView,
    annotations: [Transaction.userEvent.of(tr.annotation(Transaction.userEvent) ?? "input")],
  };
}

// ---------------------------------------------------------------------------
// Enter in a footnote definition goes on with the note: the new line is
// indented as a line of the note, as the print reads it (a line that is not
// indented there would go into the note in print, yet show as body text).
// Enter on such a line left empty ends the note, as in a list.

const INDENTED = /^(?: {4}|[ ]{0,3}\t)/;
const NOTE_INDENT = "    ";

/**
 * Where `pos` stands in a footnote definition: "first" (on its first
 * line), "more" (on an indented line that goes on with it), "empty" (on an
 * indented line of blanks in it), or null outside one.
 */
export function inNote(state, pos) {
  const doc = state.doc;
  const line = doc.lineAt(pos);
  const blankLine = line.text.trim() === "";
  if (!blankLine && !INDENTED.test(line.text) && !FOOTNOTE_DEFINITION.test(line.text)) return null;
  for (let n = line.number, seen = 0; n >= 1 && seen < 400; n--, seen++) {
    const l = doc.line(n);
    if (FOOTNOTE_DEFINITION.test(l.text)) {
      if (inCodeAt(state, l.from)) return null;
      if (n === line.number) return "first";
      return blankLine ? (line.length > 0 ? "empty" : null) : "more";
    }
    if (l.text.trim() !== "" && !INDENTED.test(l.text)) return null;
  }
  return null;
}

function inCodeAt(state, pos) {
  for (let n = treeAt(state, pos).resolveInner(pos, 1); n; n = n.parent) if (CODE.has(n.name)) return true;
  return false;
}

// The blanks a line made by Enter at `p` starts with: those of the caret's
// line, or a note's indentation.
function lineIndent(state, p) {
  const note = inNote(state, p);
  return note === "first" || note === "more" ? NOTE_INDENT : /^[ \t]*/.exec(state.doc.lineAt(p).text)[0];
}

/**
 * The Enter transaction `tr` (its start state has one selection range)
 * rewritten so that no mark stays open across the line break it makes and
 * no mark is split by it; `tr` itself when the caret is in no marked
 * stretch and beside every mark, or the break is not one change there.
 * A selection goes first as a deletion of it would go. With `soft` (a
 * line break inside the paragraph) the marks run on and only a mark the
 * caret splits is left whole.
 */
export function breakOutOfMarks(tr, { soft = false } = {}) {
  const start = tr.startState;
  const sel = start.selection;
  if (!tr.docChanged || sel.ranges.length !== 1 || !tr.selection || tr.selection.ranges.length !== 1) return tr;
  const { from, to } = sel.main;
  // The break: one change over the selection that puts in a line break; the
  // rest of the key's changes (list numbers further down) stay as they are.
  let breakChange = null;
  const othersA = [];
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    const insert = inserted.toString();
    if (!breakChange && fromA <= from && toA >= to && insert.startsWith("\n")) breakChange = { from: fromA, to: toA, insert };
    else othersA.push({ from: fromA, to: toA, insert });
  });
  if (!breakChange) return tr;
  if (!blank(start.doc.sliceString(breakChange.from, from)) || !blank(start.doc.sliceString(to, breakChange.to))) return tr;
  let offset = tr.selection.main.head - tr.changes.mapPos(breakChange.from, -1);
  if (offset < 1 || offset > breakChange.insert.length) return tr;

  const { state, removal, at } = withoutSelection(start, from, to);
  // Around a selection the stretches are those that hold all of it, as the
  // text shows them before the key: a deletion may leave a mark that no
  // longer reads as one ("** tekst**").
  const held = removal ? stretchesAround(start, from).filter((s) => s.close.from >= to).map((s) => mapStretch(s, removal)) : null;
  const others = removal
    ? othersA.map((c) => ({ from: removal.mapPos(c.from, 1), to: Math.max(removal.mapPos(c.from, 1), removal.mapPos(c.to, -1)), insert: c.insert }))
    : othersA;
  const doc = state.doc;
  const p = soft ? besideStretchEdge(state, outsideMark(state, at)) : outsideMark(state, at);
  const lead = p === at ? Math.max(0, from - breakChange.from) : 0;
  let trail = p === at ? breakChange.to - to : 0;
  if (p !== at) while (/[ \t]/.test(doc.sliceString(p + trail, p + trail + 1))) trail++;
  if (!blank(doc.sliceString(p, p + trail))) trail = 0;
  const moved = { from: p - lead, to: p + trail, insert: breakChange.insert };
  // Moved out of an HTML tag, the break keeps the line's own indentation;
  // in a footnote it goes on with the note.
  const note = inNote(state, p);
  const noted = (note === "first" || note === "more") && /^\n[ \t]*$/.test(moved.insert) && moved.insert !== `\n${NOTE_INDENT}`;
  if ((markAround(state, at)?.tag || noted) && /^\n[ \t]*$/.test(moved.insert)) {
    moved.insert = `\n${lineIndent(state, p)}`;
    offset = moved.insert.length;
  }
  // On a note's line left empty, Enter ends the note: a blank line, and the caret after it.
  if (note === "empty" && p === at && others.length === 0) {
    const line = doc.lineAt(p);
    const changes = state.changes({ from: line.from, to: line.to, insert: "\n" });
    return rewritten(tr, removal, changes, line.from + 1);
  }

  // The caret ends after the break, or between the two a break between an
  // HTML tag pair makes; that pair is the marks, so one break is enough.
  if (!soft && /^\n[ \t]*$/.test(moved.insert.slice(offset) || "\n")) {
    const marked = breakIn(state, p, { ...moved, insert: moved.insert.slice(0, offset) }, others, held && p === at ? held : undefined);
    if (marked) return rewritten(tr, removal, marked.changes, marked.caret);
  }
  if (p === at && !noted && !removalSplit(start, from, to)) return tr;
  const changes = state.changes(sorted([...others, moved]));
  return rewritten(tr, removal, changes, changes.mapPos(moved.from, -1) + offset);
}

// A line break inside a paragraph lets a stretch go on over it, but one
// right inside its opening or closing mark leaves the mark beside a line's
// edge, where it marks nothing: the break goes outside the stretch there.
function besideStretchEdge(state, pos) {
  for (let moved = true; moved; ) {
    moved = false;
    for (const s of stretchesAround(state, pos)) {
      if (s.close.from === pos && s.close.to > pos) {
        pos = s.close.to;
        moved = true;
      } else if (s.open.to === pos && s.open.from < pos) {
        pos = s.open.from;
        moved = true;
      }
    }
  }
  return pos;
}

const mapStretch = (s, changes) => ({
  open: { from: changes.mapPos(s.open.from, -1), to: changes.mapPos(s.open.to, -1) },
  close: { from: changes.mapPos(s.close.from, 1), to: changes.mapPos(s.close.to, 1) },
});

// Whether a deletion of from…to keeps a mark it cuts (and so differs from a plain one).
function removalSplit(state, from, to) {
  return from < to && splitReplacement(state, from, to, "") !== null;
}

// ---------------------------------------------------------------------------
// A paste of several lines inside marks closes and opens them as Enter does:
// each line of the pasted text that has text gets the marks around it.

// A line's Markdown prefix (indentation, list mark, quote, heading): the
// marks go after it.
const LINE_PREFIX = /^[ \t]*(?:(?:[-*+]|\d{1,9}[.)])[ \t]+(?:\[[ xX]\][ \t]+)?|>[ \t]?|#{1,6}[ \t]+)*/;

function wrapLine(line, open, close) {
  const prefix = LINE_PREFIX.exec(line)[0];
  const rest = line.slice(prefix.length);
  const text = rest.trimEnd();
  if (!text) return line;
  return prefix + open + text + close + rest.slice(text.length);
}

/**
 * The paste of `text` (over several lines) at `p` of `state`, inside the
 * stretches there: {changes, caret}, or null when no stretch holds `p`.
 * The first line closes the stretches that have text before it, the last
 * opens again those that have text after it, and every line between gets
 * all their marks; an empty side loses its marks, as with Enter.
 */
export function pasteInMarks(state, p, text, stretches = stretchesAround(state, p)) {
  if (stretches.length === 0 || !text.includes("\n")) return null;
  const doc = state.doc;
  const lines = text.split("\n");
  const first = lines[0];
  const last = lines[lines.length - 1];
  const opens = stretches.map((s) => s.open);
  const closes = stretches.map((s) => s.close);
  const mark = (r) => doc.sliceString(r.from, r.to);
  const emptyBefore = stretches.map((s) => blank(textWithout(doc, s.open.to, p, opens) + first));
  const emptyAfter = stretches.map((s) => blank(last + textWithout(doc, p, s.close.from, closes)));
  const specs = [];
  stretches.forEach((s, i) => {
    if (emptyBefore[i]) specs.push({ from: s.open.from, to: s.open.to });
    if (emptyAfter[i]) specs.push({ from: s.close.from, to: s.close.to });
  });
  const allOpen = stretches.map((s) => mark(s.open)).join("");
  const allClose = stretches.map((s) => mark(s.close)).reverse().join("");
  const middle = lines.slice(1, -1).map((l) => wrapLine(l, allOpen, allClose));

  // The first line: the marks close after its text, or after the text before it.
  let head = first;
  let before = "";
  const { closeText, closeAt } = closingAt(doc, stretches, emptyBefore, p);
  if (closeText && !blank(first)) {
    const kept = first.trimEnd();
    head = kept + closeText + first.slice(kept.length);
  } else if (closeText && closeAt < p) {
    specs.push({ from: closeAt, insert: closeText });
  } else {
    before = closeText;
  }
  // The last line: the marks open again before its text, or before the text after it.
  const reopen = stretches.filter((_, i) => !emptyAfter[i]).map((s) => mark(s.open)).join("");
  let tail = last;
  let to = p;
  let after = "";
  if (reopen && !blank(last)) {
    tail = wrapLine(last, reopen, "");
  } else if (reopen) {
    after = reopen;
    const going = stretches.filter((_, i) => emptyAfter[i]).map((s) => s.close);
    const drop = blanksBefore(doc, p, going);
    if (drop.length && drop[0].from === p) to = drop.shift().to;
    specs.push(...drop);
  }
  const insert = before + [head, ...middle, tail].join("\n");
  specs.push({ from: p, to, insert: insert + after });
  const changes = state.changes(sorted(specs));
  // The caret after the pasted text, outside marks opened again after it.
  return { changes, caret: changes.mapPos(p, -1) + insert.length };
}

/** The paste transaction `tr` with its lines marked as `pasteInMarks` marks them; `tr` when it needs nothing. */
export function marksAroundPaste(tr) {
  const start = tr.startState;
  if (!tr.docChanged || start.selection.ranges.length !== 1) return tr;
  let change = null;
  let count = 0;
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    count++;
    change = { from: fromA, to: toA, insert: inserted.toString() };
  });
  if (count !== 1 || !change.insert.includes("\n")) return tr;
  const { state, removal, at } = withoutSelection(start, change.from, change.to);
  const held = removal
    ? stretchesAround(start, change.from).filter((s) => s.close.from >= change.to).map((s) => mapStretch(s, removal))
    : undefined;
  const p = outsideMark(state, at);
  const marked = pasteInMarks(state, p, change.insert, p === at ? held : undefined);
  if (marked) return rewritten(tr, removal, marked.changes, marked.caret);
  if (p === at && !removalSplit(start, change.from, change.to)) return tr;
  const changes = state.changes({ from: p, insert: change.insert });
  return rewritten(tr, removal, changes, p + change.insert.length);
}

// The states in which the Enter key (or Shift+Enter, a line break inside
// the paragraph or item, which splits no mark either) was pressed, for the
// one transaction the key makes from them; a key that made none leaves its
// state behind only until the key's handling is over.
const enterStates = new WeakMap();

function pressed(soft) {
  return (view) => {
    const state = view.state;
    enterStates.set(state, soft);
    queueMicrotask(() => enterStates.delete(state));
    return false;
  };
}

const enterKey = Prec.highest(keymap.of([{ key: "Enter", run: pressed(false), shift: pressed(true) }]));

const PASTES = ["input.paste", "input.drop"];

const enterFilter = EditorState.transactionFilter.of((tr) => {
  if (PASTES.some((e) => tr.isUserEvent(e))) return marksAroundPaste(tr);
  if (!enterStates.has(tr.startState)) return tr;
  const soft = enterStates.get(tr.startState);
  enterStates.delete(tr.startState);
  return breakOutOfMarks(tr, { soft });
});

/** The extension: Enter, and a paste or drop of several lines, end the inline marks open at the caret. */
export const marksEndAtBreak = [enterKey, enterFilter];

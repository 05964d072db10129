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

/**
 * The Enter transaction `tr` (its start state has one caret) rewritten so
 * that no mark stays open across the line break it makes; `tr` itself when
 * the caret is in no marked stretch or the break is not one change at the
 * caret.
 */
export function breakOutOfMarks(tr) {
  const state = tr.startState;
  const sel = state.selection;
  if (!tr.docChanged || sel.ranges.length !== 1 || !sel.main.empty) return tr;
  const p = sel.main.head;
  const stretches = stretchesAround(state, p);
  if (stretches.length === 0) return tr;
  const outer = stretches[0];
  // The break: one change at the caret that puts in a line break; the rest
  // of the key's changes (list numbers further down) stay as they are.
  let breakChange = null;
  const others = [];
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    const insert = inserted.toString();
    if (!breakChange && fromA <= p && toA >= p && insert.startsWith("\n")) breakChange = { from: fromA, to: toA, insert };
    else others.push({ from: fromA, to: toA, insert });
  });
  if (!breakChange || others.some((c) => c.to >= outer.open.from && c.from <= outer.close.to)) return tr;
  const doc = state.doc;
  if (!blank(doc.sliceString(breakChange.from, p)) || !blank(doc.sliceString(p, breakChange.to))) return tr;
  if (breakChange.to > stretches[stretches.length - 1].close.from) return tr;
  // The caret ends after the break, or between the two a break between an
  // HTML tag pair makes; that pair is the marks, so one break is enough.
  if (!tr.selection || tr.selection.ranges.length !== 1) return tr;
  const offset = tr.selection.main.head - tr.changes.mapPos(breakChange.from, -1);
  if (offset < 1 || offset > breakChange.insert.length || !/^\n[ \t]*$/.test(breakChange.insert.slice(offset) || "\n")) return tr;
  breakChange.insert = breakChange.insert.slice(0, offset);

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
  const closing = stretches.filter((_, i) => !emptyBefore[i]);
  let closeText = closing.map((s) => text(s.close)).reverse().join("");
  let closeAt = p;
  if (closing.length) {
    const last = closing[closing.length - 1];
    const inner = stretches.slice(stretches.indexOf(last) + 1).map((s) => s.open.from);
    closeAt = Math.min(p, ...inner);
    while (closeAt > last.open.to && /[ \t]/.test(doc.sliceString(closeAt - 1, closeAt))) closeAt--;
  }
  // The stretches with text after the caret open again after the break,
  // outermost first, right before that text: the blanks (and the marks that
  // go) between the caret and the text go, or the marks would not hold.
  const reopen = stretches.filter((_, i) => !emptyAfter[i]).map((s) => text(s.open)).join("");
  if (reopen) {
    const going = stretches.filter((_, i) => emptyAfter[i]).map((s) => s.close);
    for (let q = breakChange.to; ; ) {
      const mark = going.find((c) => c.from === q);
      if (mark) {
        q = mark.to;
        continue;
      }
      let e = q;
      while (/[ \t]/.test(doc.sliceString(e, e + 1))) e++;
      if (e === q) break;
      if (q === breakChange.to) breakChange.to = e;
      else specs.push({ from: q, to: e });
      q = e;
    }
  }
  // A line of its own starts as the caret's line does; the indentation an
  // HTML tag at the caret asks for belonged to the tag, which moves.
  if (/^\n[ \t]*$/.test(breakChange.insert)) breakChange.insert = `\n${/^[ \t]*/.exec(doc.lineAt(p).text)[0]}`;
  if (closeAt >= breakChange.from) {
    specs.push({ from: breakChange.from, to: breakChange.to, insert: closeText + breakChange.insert + reopen });
  } else {
    specs.push({ from: closeAt, insert: closeText });
    specs.push({ from: breakChange.from, to: breakChange.to, insert: breakChange.insert + reopen });
    closeText = "";
  }
  const changes = state.changes(specs.sort((a, b) => a.from - b.from || (a.to ?? a.from) - (b.to ?? b.from)));
  const caret = changes.mapPos(breakChange.from, -1) + closeText.length + breakChange.insert.length;
  return {
    changes,
    selection: EditorSelection.cursor(caret),
    effects: tr.effects,
    scrollIntoView: tr.scrollIntoView,
    annotations: [Transaction.userEvent.of(tr.annotation(Transaction.userEvent) ?? "input")],
  };
}

// The states in which the Enter key was pressed, for the one transaction
// the key makes from them; a key that made none leaves its state behind
// only until the key's handling is over.
const enterStates = new WeakSet();

const enterKey = Prec.highest(
  keymap.of([
    {
      key: "Enter",
      run(view) {
        const state = view.state;
        enterStates.add(state);
        queueMicrotask(() => enterStates.delete(state));
        return false;
      },
    },
  ]),
);

const enterFilter = EditorState.transactionFilter.of((tr) => {
  if (!enterStates.has(tr.startState)) return tr;
  enterStates.delete(tr.startState);
  return breakOutOfMarks(tr);
});

/** The extension: Enter ends the inline marks open at the caret. */
export const marksEndAtBreak = [enterKey, enterFilter];

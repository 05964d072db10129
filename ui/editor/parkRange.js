// Program metadata inside a text (status, colour, goal, sources, structure,
// answers, audio, parked text) and footnote definitions: hidden in the
// editor, kept out of ordinary editing and out of what the writer copies.
// Also what a park takes: the range widened so that no mark is cut in two.

import { EditorSelection, EditorState, StateField, Transaction } from "@codemirror/state";
import { Decoration, EditorView } from "@codemirror/view";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { commentRanges } from "./textSyntax.js";
import { FOOTNOTE_DEFINITION, definitionEnd, footnoteRefs, maskCodeAndComments } from "./inline.js";
import { findColourTag, findStatusTag } from "./textStatus.js";
import { findGoalBlock } from "./goal.js";
import { STRUCTURE_MARKERS, findStructureBlocks } from "./structure.js";
import { findSourcesBlock } from "./references.js";
import { findClaudeBlocks } from "./claudeBlocks.js";
import { findParked } from "./parked.js";

// ---------------------------------------------------------------------------
// Which changes touch what.

function lineTextAround(doc, from, to) {
  return doc.sliceString(doc.lineAt(from).from, doc.lineAt(to).to);
}

function matchesAny(text, markers) {
  return markers.some((m) => (typeof m === "string" ? text.includes(m) : (m.lastIndex = 0, m.test(text))));
}

function changesTouch(startDoc, newDoc, changes, markers) {
  let hit = false;
  changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    if (hit) return;
    hit = matchesAny(lineTextAround(startDoc, fromA, toA), markers) || matchesAny(lineTextAround(newDoc, fromB, toB), markers);
  });
  return hit;
}

/** Whether a change of `tr` touched a line, old or new, that holds one of `markers` (strings or patterns). */
export function touchesMarkers(tr, markers) {
  return tr.docChanged && changesTouch(tr.startState.doc, tr.newDoc, tr.changes, markers);
}

/**
 * The result of a scan of one document, carried through changes that cannot
 * have altered it: `scan(text, doc)` makes it, `map(result, changes)` moves
 * it, `spans(result)` lists its ranges; a change that touches a line with a
 * marker or overlaps a span drops it until the next `get`.
 */
export class IncrementalScan {
  constructor({ markers, scan, map, spans }) {
    this.markers = markers;
    this.scan = scan;
    this.map = map;
    this.spans = spans;
    this.doc = null;
    this.result = null;
  }
  get(doc) {
    if (this.doc !== doc) {
      this.result = this.scan(doc.toString(), doc);
      this.doc = doc;
    }
    return this.result;
  }
  carry(startDoc, newDoc, changes) {
    if (this.doc === null || this.doc === newDoc) return;
    if (this.doc !== startDoc || changesTouch(startDoc, newDoc, changes, this.markers)) {
      this.doc = null;
      return;
    }
    for (const s of this.spans(this.result)) {
      if (changes.touchesRange(s.from, s.to)) {
        this.doc = null;
        return;
      }
    }
    this.result = this.map(this.result, changes);
    this.doc = newDoc;
  }
  advance(update) {
    if (update.docChanged) this.carry(update.startState.doc, update.state.doc, update.changes);
  }
  advanceTr(tr) {
    if (tr.docChanged) this.carry(tr.startState.doc, tr.newDoc, tr.changes);
  }
}

// ---------------------------------------------------------------------------
// The hidden blocks.

const withoutFinalBreak = (text, r) => ({ from: r.from, to: text[r.to - 1] === "\n" ? r.to - 1 : r.to });

/** The hidden blocks of a text, sorted and disjoint: {from, to, del} (del: a "<!-- kx:del " marker). */
export function hiddenBlocks(text) {
  const found = [];
  if (text.includes("<!-- kx:")) {
    for (const r of commentRanges(text)) {
      if (text.startsWith("<!-- kx:lyd ", r.from)) found.push(r);
    }
    for (const r of findStructureBlocks(text)) found.push({ ...r, del: text.startsWith("<!-- kx:del ", r.from) });
    const tags = [findStatusTag(text), findSourcesBlock(text), ...findParked(text), ...findClaudeBlocks(text), findGoalBlock(text), findColourTag(text)];
    for (const t of tags) if (t) found.push(withoutFinalBreak(text, t));
  }
  if (text.startsWith("[^") || text.includes("\n[^")) {
    const masked = maskCodeAndComments(text);
    // Only lines that start with "[^" can be definitions; finding those by
    // search is far quicker than a multi-line pattern over a long text.
    const nextStart = (pos) => {
      const i = masked.indexOf("\n[^", pos);
      return i < 0 ? -1 : i + 1;
    };
    for (let from = masked.startsWith("[^") ? 0 : nextStart(0); from >= 0; ) {
      let to = masked.indexOf("\n", from);
      if (to < 0) to = masked.length;
      const def = FOOTNOTE_DEFINITION.exec(masked.slice(from, to));
      // The indented lines after a definition are part of it.
      if (def) to = definitionEnd(masked, to);
      if (def && masked.slice(from, to).slice(def[0].length - def[2].length).trim() !== "") found.push({ from, to, note: true });
      from = nextStart(to);
    }
  }
  found.sort((a, b) => a.from - b.from || b.to - a.to);
  const blocks = [];
  for (const r of found) {
    if (r.to <= r.from) continue;
    const last = blocks[blocks.length - 1];
    if (last && r.from < last.to) {
      last.to = Math.max(last.to, r.to);
      last.del = last.del || !!r.del;
      last.note = last.note && !!r.note;
    } else {
      blocks.push({ from: r.from, to: r.to, del: !!r.del, note: !!r.note });
    }
  }
  // The line breaks around a block sit on its own line: an edit that changes
  // them rebuilds the blocks, so these stay true while the blocks are mapped.
  for (const b of blocks) {
    b.before = b.from > 0 && text[b.from - 1] === "\n";
    b.after = text[b.to] === "\n";
  }
  return blocks;
}

/**
 * The blocks that are appended at the end of a text. The status tag, the
 * audio line and the structure markers stand at the top and inside the
 * body, so they do not end it.
 */
export const TRAILING_BLOCK = /^(?:\[\^[^\]\s]+\]:|<!-- kx:(?:parkeret|claude|maal|farve|kilder)(?![\p{L}\p{N}_]))/u;

const REBUILD_MARKERS = ["<!--", "-->", "`", "~~~", /^\[\^[^\]\s]+\]:/m];

const hideInline = Decoration.replace({});
const hideBlock = Decoration.replace({ block: true });

function decorate(doc, blocks) {
  return Decoration.set(
    blocks.map((b) => {
      const whole = doc.lineAt(b.from).from === b.from && doc.lineAt(b.to).to === b.to;
      return (whole ? hideBlock : hideInline).range(b.from, b.to);
    }),
  );
}

// A footnote definition the writer is typing in stays shown while the caret
// is in it: it hides once the caret leaves. Typed in place at the end of the
// text (Ctrl+Alt+F, Escape, Ctrl+End), the line would otherwise vanish with
// its first letter, and the next letters would go where the page's caret
// fell, into the body above it. Only a definition that was shown when the
// caret came to it stays open: Ctrl+End onto a hidden one leaves it hidden.

function shown(all, open) {
  return open === null ? all : all.filter((b) => b.from !== open);
}

function build(doc, open = null) {
  const all = hiddenBlocks(doc.toString());
  const blocks = shown(all, open);
  return { all, blocks, open, deco: decorate(doc, blocks) };
}

// Where the definition holding the caret of `state` starts, when the caret
// sees it: the open one, or one not hidden at all (no text yet); else null.
function visibleDefinitionAt(state, value) {
  const head = state.selection.main.head;
  const open = value.open !== null ? value.all.find((b) => b.from === value.open) : null;
  if (open && holds(state.doc, open, head)) return open.from;
  const line = state.doc.lineAt(head);
  if (!FOOTNOTE_DEFINITION.test(line.text) || value.blocks.some((b) => b.from <= head && head <= b.to)) return null;
  return line.from;
}

// Whether a change of `tr` lies on a line after the first of a footnote
// definition, or right below it (blank lines between them): an indented
// line there goes on with the definition, any other ends it.
function belowNote(all, tr) {
  const doc = tr.newDoc;
  let hit = false;
  tr.changes.iterChangedRanges((_fromA, _toA, fromB) => {
    if (hit) return;
    const line = doc.lineAt(fromB);
    hit = all.some((b) => b.note && b.from < line.from && (line.from <= b.to || blankBetween(doc, b.to, line.from)));
  });
  return hit;
}

// Whether only blanks and line breaks stand between `a` and `b` (a few lines at most).
function blankBetween(doc, a, b) {
  return a <= b && b - a <= 400 && doc.sliceString(a, b).trim() === "";
}

// A definition holds the caret on its lines and on the blank lines right
// after it, where an indented line would go on with it.
function holds(doc, def, head) {
  return def.from <= head && (head <= def.to || blankBetween(doc, def.to, head));
}

// Typing that leaves the caret inside a footnote definition is typing in it:
// an indented line typed below a hidden one goes on with it and takes in
// the caret. It opens, or the next letters would go where the page's caret
// fell, beyond the hidden block, and the word would be torn in two.
function typedInto(tr, all) {
  if (!tr.docChanged || !tr.isUserEvent("input")) return null;
  const head = tr.state.selection.main.head;
  const def = all.find((b) => b.note && b.from < head && head <= b.to);
  return def ? def.from : null;
}

function openAfter(tr, value, all) {
  // Find shows the note that holds the match it selects.
  if (tr.isUserEvent("select.search") || tr.isUserEvent("input.replace")) {
    const sel = tr.state.selection.main;
    const found = all.find((b) => b.note && b.from <= sel.from && sel.to <= b.to);
    if (found) return found.from;
  }
  let start = visibleDefinitionAt(tr.startState, value);
  if (start === null) return typedInto(tr, all);
  if (tr.docChanged) start = tr.changes.mapPos(start, -1);
  const head = tr.state.selection.main.head;
  const def = all.find((b) => b.note && b.from === start && holds(tr.newDoc, b, head));
  return def ? def.from : null;
}

/** The hidden blocks of the editor's text, with their decorations. */
export const hiddenBlocksField = StateField.define({
  create: (state) => build(state.doc),
  update(value, tr) {
    if (!tr.docChanged && !tr.selection) return value;
    if (!tr.docChanged) {
      const open = openAfter(tr, value, value.all);
      if (open === value.open) return value;
      const blocks = shown(value.all, open);
      return { all: value.all, blocks, open, deco: decorate(tr.newDoc, blocks) };
    }
    let all;
    let deco = null;
    if (touchesMarkers(tr, REBUILD_MARKERS)) {
      all = hiddenBlocks(tr.newDoc.toString());
    } else {
      all = [];
      for (const b of value.all) {
        const from = tr.changes.mapPos(b.from, 1);
        const to = tr.changes.mapPos(b.to, -1);
        if (to > from) all.push({ ...b, from, to });
      }
      // A line typed below a footnote definition may go on with it.
      if (belowNote(all, tr)) all = hiddenBlocks(tr.newDoc.toString());
      else deco = value.deco.map(tr.changes);
    }
    const open = openAfter(tr, value, all);
    const blocks = shown(all, open);
    const same = deco && (open === null ? value.open === null : value.open !== null && tr.changes.mapPos(value.open, -1) === open);
    return { all, blocks, open, deco: same ? deco : decorate(tr.newDoc, blocks) };
  },
  provide: (f) => [EditorView.decorations.from(f, (v) => v.deco), EditorView.atomicRanges.of((view) => view.state.field(f).deco)],
});

const protectedCache = new WeakMap();

function protectedOf(blocks) {
  let out = protectedCache.get(blocks);
  if (out) return out;
  out = [];
  for (const b of blocks) {
    const from = b.before ? b.from - 1 : b.from;
    // A block that starts the text keeps its line break too: joining the
    // first line onto it would leave the tag no line of its own.
    const to = (b.del || b.from === 0) && b.after ? b.to + 1 : b.to;
    if (out.length && from <= out[out.length - 1]) out[out.length - 1] = Math.max(out[out.length - 1], to);
    else out.push(from, to);
  }
  protectedCache.set(blocks, out);
  return out;
}

/** The protected ranges as a flat list [from, to, from, to, ...]. */
export function protectedRanges(state) {
  return protectedOf(state.field(hiddenBlocksField, false)?.blocks ?? hiddenBlocks(state.doc.toString()));
}

const NOTE_LABEL = /^\[\^[^\]\s]+\]:[ \t]?/;

// What a replacement by find may not touch: the blocks, but of a footnote
// definition only its label, for the note's text is the writer's.
function replaceProtected(state) {
  const blocks = blocksOf(state);
  const flat = protectedOf(blocks.filter((b) => !b.note));
  const pairsOut = pairs(flat);
  for (const b of blocks) {
    if (!b.note) continue;
    const label = NOTE_LABEL.exec(state.doc.sliceString(b.from, Math.min(b.to, b.from + 200)));
    pairsOut.push({ from: b.before ? b.from - 1 : b.from, to: b.from + (label ? label[0].length : 0) });
  }
  pairsOut.sort((a, b) => a.from - b.from);
  const out = [];
  for (const r of pairsOut) {
    if (out.length && r.from <= out[out.length - 1]) out[out.length - 1] = Math.max(out[out.length - 1], r.to);
    else out.push(r.from, r.to);
  }
  return out;
}

/** The protected ranges (flat) that touch one of the changes of `tr`: all the change filter needs. */
function protectedNear(tr, ranges) {
  const out = [];
  tr.changes.iterChangedRanges((fromA, toA) => {
    // First range that ends at or after fromA.
    let lo = 0;
    let hi = ranges.length / 2;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (ranges[2 * mid + 1] < fromA) lo = mid + 1;
      else hi = mid;
    }
    for (let i = lo; i < ranges.length / 2 && ranges[2 * i] <= toA; i++) {
      const from = ranges[2 * i];
      if (out.length && out[out.length - 2] === from) continue;
      out.push(from, ranges[2 * i + 1]);
    }
  });
  return out;
}

function pairs(flat) {
  const out = [];
  for (let i = 0; i < flat.length; i += 2) out.push({ from: flat[i], to: flat[i + 1] });
  return out;
}

/** The pieces of from..to outside the protected ranges, {from, to}, blank ones too. */
function gapsBetween(ranges, from, to) {
  const gaps = [];
  let pos = from;
  for (const p of pairs(ranges)) {
    if (p.to <= pos || p.from >= to) continue;
    if (p.from > pos) gaps.push({ from: pos, to: p.from });
    pos = Math.max(pos, p.to);
  }
  if (pos < to) gaps.push({ from: pos, to });
  return gaps;
}

/**
 * The text from `from` to `to` without the protected ranges: the writer's
 * pieces, each without the blank lines at its edges, a blank line between
 * them, so that the blocks leave no runs of empty lines behind.
 */
export function withoutProtected(state, from, to) {
  return gapsBetween(protectedRanges(state), from, to)
    .map((g) => state.doc.sliceString(g.from, g.to).replace(/^(?:[ \t]*\n)+/, "").replace(/(?:\n[ \t]*)+$/, ""))
    .filter((t) => t.trim() !== "")
    .join("\n\n");
}

// User events whose edits may change anything.
export const FREE_EVENTS = Object.freeze([
  "input.structure",
  "input.references",
  "input.goal",
  "input.status",
  "input.color",
  "input.park",
  "delete.park",
  "input.import",
  "input.ai",
  "input.claude",
  "delete.claude",
  "input.note",
  "input.external",
  "delete.cleanup",
  "input.compare",
  "restore",
  "undo",
  "redo",
]);

// User events whose edits must leave the structure markers whole.
const STRUCTURE_SAFE_EVENTS = ["move", "input.drop", "input.note", "input.format"];

function breaksStructure(tr) {
  const blocks = findStructureBlocks(tr.startState.doc.toString());
  let bad = false;
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    if (bad) return;
    const text = inserted.toString();
    if (STRUCTURE_MARKERS.some((m) => text.includes(m))) bad = true;
    else if (blocks.some((b) => (fromA === toA ? fromA > b.from && fromA < b.to : fromA < b.to && toA > b.from))) bad = true;
  });
  return bad;
}

function blocksOf(state) {
  return state.field(hiddenBlocksField, false)?.blocks ?? hiddenBlocks(state.doc.toString());
}

// Text typed or pasted at the very start, before a block that starts the
// text, would push the tag off its line; the caret can land there (the
// start of the text, Ctrl+Home, select all). Such edits are filtered here,
// with the insertion moved to just after the block. Text put before the
// line break that precedes the first block leaves the block its own line.
function entersStartBlock(tr, ranges) {
  if (ranges[0] !== 0) return false;
  const first = blocksOf(tr.startState)[0];
  const doc = tr.startState.doc;
  let found = false;
  tr.changes.iterChanges((fromA, _toA, _fromB, _toB, inserted) => {
    if (fromA >= ranges[1] || inserted.length === 0) return;
    if (first && first.from > fromA && doc.sliceString(fromA, first.from).includes("\n")) return;
    found = true;
  });
  return found;
}

// Text typed right after a block that ends its line (the caret lands there
// beside a hidden block; a tag at the very end of the text, without its line
// break) would share the block's line: it gets a line of its own, after a
// blank line behind a footnote definition, which would otherwise take it in.
function breakAfterBlock(state, pos) {
  const doc = state.doc;
  const block = blocksOf(state).find((b) => b.to === pos);
  if (!block || !(block.from === 0 || block.before)) return null;
  return doc.sliceString(block.from, block.from + 2) === "[^" ? "\n\n" : "\n";
}

function gluesOntoBlock(tr) {
  let found = false;
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    if (found || inserted.length === 0 || fromA !== toA) return;
    const text = inserted.toString();
    if (!text.startsWith("\n") && breakAfterBlock(tr.startState, fromA)) found = true;
  });
  return found;
}

// Where the hidden blocks that end the text begin (blank lines between and
// after them): the end of its body. The text's length when none ends it.
function hiddenTailStart(state) {
  const doc = state.doc;
  const blocks = blocksOf(state);
  let end = doc.length;
  for (let i = blocks.length - 1; i >= 0; i--) {
    const b = blocks[i];
    if (doc.sliceString(b.to, end).trim() !== "" || !TRAILING_BLOCK.test(doc.sliceString(b.from, Math.min(b.to, b.from + 40)))) break;
    end = b.from;
  }
  return end;
}

// Text typed or pasted among the hidden blocks that end the text (after
// them, say Ctrl+End in a text whose end is hidden, or onto a block's line
// in a text whose body is empty, as a clippings file has it) goes into the
// body: at its end, before the blocks, as a paragraph of its own. Also text
// put before a block that starts the text when what follows that block is
// such an end. The changes {from, insert, caret}, or null when the text
// stays where it was put.
const TYPED_EVENTS = ["input.type", "input.paste", "input.drop"];

// Typing, a paste, a drop, or Enter (its event is "input" alone).
const typedIn = (tr) => (TYPED_EVENTS.some((e) => tr.isUserEvent(e)) || tr.annotation(Transaction.userEvent) === "input") && !tr.isUserEvent("input.type.compose");

function intoBody(tr, ranges) {
  if (!typedIn(tr)) return null;
  let change = null;
  let count = 0;
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    count++;
    change = { from: fromA, to: toA, insert: inserted.toString() };
  });
  if (count !== 1 || change.from !== change.to || change.insert === "") return null;
  return bodyEndPlace(tr.startState, change.from, change.insert, ranges);
}

/**
 * Where text put at `pos` goes when `pos` lies among the hidden blocks that
 * end the text: {from, insert, caret} at the body's end as a paragraph of its
 * own (the caret after the text), or null when `pos` is in the body.
 */
export function bodyEndPlace(state, pos, insert, ranges = protectedRanges(state)) {
  const doc = state.doc;
  const tail = hiddenTailStart(state);
  if (tail >= doc.length) return null;
  // Before a block that starts the text, the text would go after it.
  if (pos < tail && ranges[0] === 0 && pos < ranges[1] && ranges[1] >= tail) pos = tail;
  // Text on the blank line just before the blocks (where the caret shows when
  // it stands at their edge) would glue onto the paragraph and the block; a
  // bare line break there is just one more blank line.
  if (insert.trim() !== "" && pos > 0 && pos < tail && doc.sliceString(pos - 1, pos) === "\n" && doc.sliceString(pos, tail).trim() === "") {
    const text = doc.sliceString(0, pos).trimEnd().length;
    if (text > 0 && !blocksOf(state).some((b) => b.from < text && text <= b.to + 1)) pos = tail;
  }
  if (pos < tail) return null;
  // A paragraph of its own: after a blank line, or on the line after a tag that starts the text.
  const before = doc.sliceString(Math.max(0, tail - 2), tail);
  const afterTag = before.endsWith("\n") && blocksOf(state).some((b) => b.to === tail - 1);
  const lead = tail === 0 || before === "\n\n" || afterTag ? "" : before.endsWith("\n") ? "\n" : "\n\n";
  const ends = /\n*$/.exec(insert)[0].length;
  const trail = "\n\n".slice(Math.min(ends, 2));
  return { from: tail, insert: lead + insert + trail, caret: tail + lead.length + insert.length };
}

function movedIntoBody(tr, moved) {
  return {
    changes: { from: moved.from, insert: moved.insert },
    selection: EditorSelection.cursor(moved.caret),
    effects: tr.effects,
    annotations: [Transaction.userEvent.of(tr.annotation(Transaction.userEvent))],
    scrollIntoView: true,
  };
}

function withBreaksAfterBlocks(tr) {
  const specs = [];
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    let insert = inserted.toString();
    const lead = fromA === toA && insert !== "" && !insert.startsWith("\n") ? breakAfterBlock(tr.startState, fromA) : null;
    if (lead) insert = lead + insert;
    specs.push({ from: fromA, to: toA, insert });
  });
  const changes = tr.startState.changes(specs);
  const back = tr.changes.invertedDesc;
  return {
    changes,
    selection: tr.selection ? tr.selection.map(back).map(changes, 1) : undefined,
    effects: tr.effects,
    annotations: [Transaction.userEvent.of(tr.annotation(Transaction.userEvent))],
    scrollIntoView: tr.scrollIntoView,
  };
}

function filteredAtStart(tr, ranges) {
  const guarded = pairs(ranges);
  const specs = [];
  let caret = null;
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    let pos = fromA;
    for (const p of guarded) {
      if (p.to <= pos || p.from >= toA) continue;
      if (p.from > pos) specs.push({ from: pos, to: p.from });
      pos = Math.max(pos, p.to);
    }
    if (pos < toA) specs.push({ from: pos, to: toA });
    if (inserted.length === 0) return;
    const inside = guarded.find((p) => (p.from === 0 ? fromA >= 0 : fromA > p.from) && fromA < p.to);
    if (inside && inside.from !== 0) return;
    const at = inside ? inside.to : fromA;
    const text = inserted.toString();
    const lead = inside && !text.startsWith("\n") ? breakAfterBlock(tr.startState, at) : null;
    specs.push({ from: at, insert: lead ? lead + text : text });
    caret = at;
  });
  const changes = tr.startState.changes(specs);
  return {
    changes,
    selection: caret === null ? undefined : EditorSelection.cursor(changes.mapPos(caret, 1)),
    effects: tr.effects,
    annotations: [Transaction.userEvent.of(tr.annotation(Transaction.userEvent))],
    scrollIntoView: tr.scrollIntoView,
  };
}

// A selection over hidden blocks replaced at once (select all and a paste,
// a cut, Delete or a typed key): the one change that covers a whole block
// and the writer's text beside it, {from, to, insert}, else null.
function acrossBlocks(tr, ranges) {
  let found = null;
  let count = 0;
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    count++;
    found = { from: fromA, to: toA, insert: inserted.toString() };
  });
  if (count !== 1 || tr.startState.selection.ranges.length !== 1) return null;
  const whole = pairs(ranges).some((p) => p.from >= found.from && p.to <= found.to && p.to > p.from);
  if (!whole) return null;
  const doc = tr.startState.doc;
  const own = gapsBetween(ranges, found.from, found.to).some((g) => doc.sliceString(g.from, g.to).trim() !== "");
  return own ? found : null;
}

// The writer's text in the change goes, the blocks stay byte for byte where
// they are, and the new text takes the place of the first of the writer's
// pieces, with that piece's line breaks around it: the text keeps its place
// before the blocks, and a cut and a paste give the text back as it was.
function replacedAroundBlocks(tr, ranges, change) {
  const doc = tr.startState.doc;
  const gaps = gapsBetween(ranges, change.from, change.to);
  const target = gaps.find((g) => doc.sliceString(g.from, g.to).trim() !== "");
  const specs = [];
  let caret = null;
  for (const g of gaps) {
    const text = doc.sliceString(g.from, g.to);
    if (g === target) {
      const lead = /^(?:[ \t]*\n)*/.exec(text)[0].replace(/[ \t]/g, "").slice(0, 2);
      const trail = /(?:\n[ \t]*)*$/.exec(text)[0].replace(/[ \t]/g, "").slice(0, 2);
      specs.push({ from: g.from, to: g.to, insert: lead + change.insert + trail });
      caret = { at: g.from, offset: lead.length + change.insert.length };
    } else if (text.trim() !== "") {
      // Past the blocks: a line break of their own, or a blank line before text that stays.
      const more = g.to < doc.length && doc.sliceString(g.to, g.to + 1) !== "\n" && !ranges.includes(g.to);
      specs.push({ from: g.from, to: g.to, insert: more ? "\n\n" : "\n" });
    }
  }
  const changes = tr.startState.changes(specs);
  return {
    changes,
    selection: EditorSelection.cursor(changes.mapPos(caret.at, -1) + caret.offset),
    effects: tr.effects,
    annotations: [Transaction.userEvent.of(tr.annotation(Transaction.userEvent))],
    scrollIntoView: true,
  };
}

const userFiltered = (tr) => tr.docChanged && tr.annotation(Transaction.userEvent) !== undefined && !FREE_EVENTS.some((e) => tr.isUserEvent(e));

/** true, false (refuse the changes) or the flat ranges in which changes are dropped. */
export function protectionFilter(tr) {
  if (!tr.docChanged || tr.annotation(Transaction.userEvent) === undefined) return true;
  if (STRUCTURE_SAFE_EVENTS.some((e) => tr.isUserEvent(e)) && breaksStructure(tr)) return false;
  if (FREE_EVENTS.some((e) => tr.isUserEvent(e))) return true;
  if (tr.isUserEvent("input.replace")) {
    const closed = replaceProtected(tr.startState);
    const near = closed.length ? protectedNear(tr, closed) : [];
    return near.length ? near : true;
  }
  const ranges = protectedRanges(tr.startState);
  if (ranges.length === 0 || entersStartBlock(tr, ranges) || acrossBlocks(tr, ranges) || intoBody(tr, ranges)) return true;
  const near = protectedNear(tr, ranges);
  return near.length ? near : true;
}

const startFilter = EditorState.transactionFilter.of((tr) => {
  if (!userFiltered(tr)) return tr;
  const ranges = protectedRanges(tr.startState);
  if (ranges.length === 0) return tr;
  const across = acrossBlocks(tr, ranges);
  if (across) return replacedAroundBlocks(tr, ranges, across);
  const moved = intoBody(tr, ranges);
  if (moved) return movedIntoBody(tr, moved);
  if (entersStartBlock(tr, ranges)) return filteredAtStart(tr, ranges);
  return gluesOntoBlock(tr) ? withBreaksAfterBlocks(tr) : tr;
});

const copyFilter = EditorView.clipboardOutputFilter.of((text, state) => {
  const main = state.selection.main;
  const overlaps = pairs(protectedRanges(state)).some((p) => p.from < main.to && p.to > main.from);
  return overlaps ? withoutProtected(state, main.from, main.to) : text;
});

/** The editor extension: hidden blocks, their protection and the copy filter. */
export const metadataBlocks = [hiddenBlocksField, EditorState.changeFilter.of(protectionFilter), startFilter, copyFilter];

// ---------------------------------------------------------------------------
// What a park takes.

function trimRange(doc, from, to) {
  const text = doc.sliceString(from, to);
  const lead = /^\n*/.exec(text)[0].length;
  const trail = /\s*$/.exec(text.slice(lead))[0].length;
  return { from: from + lead, to: to - trail };
}

/** The paragraph around `pos` for parking, or null. */
export function paragraphAt(state, pos) {
  const doc = state.doc;
  const line = doc.lineAt(pos);
  if (line.text.trim() === "") return null;
  let first = line.number;
  while (first > 1 && doc.line(first - 1).text.trim() !== "") first--;
  let last = line.number;
  while (last < doc.lines && doc.line(last + 1).text.trim() !== "") last++;
  let from = doc.line(first).from;
  let to = doc.line(last).to;
  for (const p of pairs(protectedRanges(state))) {
    if (p.to <= pos && p.to > from) from = p.to;
    if (p.from >= pos && p.from < to) to = p.from;
  }
  if (to <= from) return null;
  const r = trimRange(doc, from, to);
  return r.to > r.from ? r : null;
}

const WORD = /[\p{L}\p{N}'’-]/u;
const LOOK = 4000;
const PAIRED = [/\{>>[\s\S]*?<<\}/g, /\{--[\s\S]*?--\}/g, /\{\+\+[\s\S]*?\+\+\}/g, /\{~~[\s\S]*?~~\}/g];
const NODES = new Set(["Emphasis", "StrongEmphasis", "Strikethrough", "InlineCode", "Link", "Image", "Autolink"]);

function constructsNear(state, from, to) {
  const doc = state.doc;
  const text = doc.toString();
  const lo = Math.max(0, from - LOOK);
  const hi = Math.min(doc.length, to + LOOK);
  const out = [];
  for (const c of commentRanges(text)) {
    if (c.to > lo && c.from < hi && !text.startsWith("<!-- kx:", c.from)) out.push(c);
  }
  const window = text.slice(lo, hi);
  for (const re of PAIRED) {
    re.lastIndex = 0;
    for (let m; (m = re.exec(window)); ) out.push({ from: lo + m.index, to: lo + m.index + m[0].length });
  }
  for (let n = doc.lineAt(lo).number, end = doc.lineAt(hi).number; n <= end; n++) {
    const line = doc.line(n);
    for (const r of footnoteRefs(line.text)) out.push({ from: line.from + r.ref.from, to: line.from + r.ref.to });
  }
  // A park is one command; finishing the parse of its neighbourhood is worth a short wait.
  (ensureSyntaxTree(state, hi, 200) ?? syntaxTree(state)).iterate({
    from: lo,
    to: hi,
    enter: (node) => {
      if (NODES.has(node.name)) out.push({ from: node.from, to: node.to });
    },
  });
  return out;
}

/** The range to park for `range`: a caret takes its paragraph, a selection whole words and whole marks. */
export function parkRangeFor(state, range) {
  if (range.from === range.to) return paragraphAt(state, range.from);
  const doc = state.doc;
  const at = (i) => doc.sliceString(i, i + 1);
  let from = range.from;
  let to = range.to;
  while (from > 0 && WORD.test(at(from - 1)) && WORD.test(at(from))) from--;
  while (to < doc.length && WORD.test(at(to)) && WORD.test(at(to - 1))) to++;
  for (let pass = 0; pass < 5; pass++) {
    let grown = false;
    for (const c of constructsNear(state, from, to)) {
      if ((c.from < from && c.to > from) || (c.from < to && c.to > to)) {
        if (c.from < from) from = c.from;
        if (c.to > to) to = c.to;
        grown = true;
      }
    }
    if (!grown) break;
  }
  for (const p of pairs(protectedRanges(state))) {
    if (p.from < from && from < p.to) from = p.to;
    if (p.from < to && to < p.to) to = p.from;
  }
  if (to <= from) return null;
  const r = trimRange(doc, from, to);
  return r.to > r.from ? r : null;
}

/** {text, remove} for parking `range`: its pieces outside the protected ranges, or null when nothing is left. */
export function parkText(state, range) {
  const pieces = [];
  let pos = range.from;
  for (const p of pairs(protectedRanges(state))) {
    if (p.to <= pos || p.from >= range.to) continue;
    if (p.from > pos) pieces.push({ from: pos, to: p.from });
    pos = Math.max(pos, p.to);
  }
  if (pos < range.to) pieces.push({ from: pos, to: range.to });
  const kept = pieces.filter((r) => state.doc.sliceString(r.from, r.to).trim() !== "");
  const text = kept
    .map((r) =>
      state.doc
        .sliceString(r.from, r.to)
        .replace(/^(?:[ \t]*\n)+/, "")
        .replace(/\s+$/, ""),
    )
    .join("\n\n")
    .trim();
  return text ? { text, remove: kept } : null;
}

// Notes and suggested changes in the editor: notes ("{>>…<<}" and HTML
// comments) shown as small pills, suggestions as underlined new and struck
// old text, a bubble to accept or reject the suggestion under the caret,
// and suggestion mode, in which every edit is written as a suggestion.
//
// The scanning itself belongs to the history module; the page hands it in
// with `setCritic` (the editor imports nothing but shared modules).

import { Annotation, ChangeSet, EditorSelection, EditorState, Prec, StateEffect, StateField, Transaction } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, showTooltip } from "@codemirror/view";
import { uiText } from "../shared/i18n.js";
import { noBreakMarks } from "./run.js";
import { scanMarks, updateMarks } from "./critic.js";

let critic = null;

/** {findRevisions, findNotes, acceptChanges, rejectChanges} of the history module. */
export function setCritic(c) {
  critic = c;
}

// Documents are immutable: one scan per document value, however often the
// selection moves; while typing, the marks follow the edits without a scan.
const scans = new WeakMap();

function scanOf(doc) {
  let scan = scans.get(doc);
  if (!scan) {
    scan = scanMarks(doc.toString());
    scans.set(doc, scan);
  }
  return scan;
}

const marksField = StateField.define({
  create: () => null,
  update(marks, tr) {
    if (!tr.docChanged) return marks;
    const before = marks ?? scans.get(tr.startState.doc);
    if (!before || !critic) return null;
    const changes = [];
    tr.changes.iterChangedRanges((fromA, toA, fromB, toB) => changes.push({ fromA, toA, fromB, toB }));
    return updateMarks(before, changes, (pos, assoc) => tr.changes.mapPos(pos, assoc), tr.startState.doc, tr.newDoc);
  },
});

function marksOf(state) {
  return state.field(marksField, false) ?? scanOf(state.doc);
}

function revisionsOf(state) {
  return critic ? marksOf(state).revisions : [];
}

function notesOf(state) {
  return critic ? marksOf(state).comments : [];
}

/** The notes of a plain text (none until the page has handed in the scanner). */
export function notesInText(text) {
  return critic ? critic.findNotes(text) : [];
}

// ---------------------------------------------------------------------------
// "{~~" and "~~}" are no strikethrough marks.

const TILDE = 126;
const BRACE_OPEN = 123;
const BRACE_CLOSE = 125;

export const criticMarkSyntax = {
  defineNodes: [{ name: "CriticMark" }],
  parseInline: [
    {
      name: "CriticMark",
      parse(cx, next, pos) {
        if (next === BRACE_OPEN && cx.char(pos + 1) === TILDE && cx.char(pos + 2) === TILDE) {
          return cx.addElement(cx.elt("CriticMark", pos, pos + 3));
        }
        if (next === TILDE && cx.char(pos + 1) === TILDE && cx.char(pos + 2) === BRACE_CLOSE) {
          return cx.addElement(cx.elt("CriticMark", pos, pos + 3));
        }
        return -1;
      },
      before: "Strikethrough",
    },
  ],
};

// ---------------------------------------------------------------------------
// Suggestion mode.

export const setSuggestionMode = StateEffect.define();
/** Transactions carrying it are never turned into suggestions. */
export const suggestionBypass = Annotation.define();

const suggestionField = StateField.define({
  create: () => false,
  update(on, tr) {
    for (const e of tr.effects) if (e.is(setSuggestionMode)) on = !!e.value;
    return on;
  },
});

export function suggestionModeOn(state) {
  return state.field(suggestionField, false) === true;
}

const PASSING_EVENTS = [
  "undo",
  "redo",
  "input.revision",
  "delete.revision",
  "input.external",
  "input.note",
  "delete.note",
  "input.type.compose",
];

const isHigh = (c) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c) => c >= 0xdc00 && c <= 0xdfff;

// The characters s..e of a laid-out range as a suggestion deletes them:
// plain ones become old, old ones stay, new ones go.
function walk(seq, s, e) {
  let changed = false;
  const walked = [];
  for (let i = s; i < e; i++) {
    const ch = seq[i];
    if (ch.type === "plain") {
      walked.push({ c: ch.c, type: "old" });
      changed = true;
    } else if (ch.type === "old") {
      walked.push(ch);
    } else {
      changed = true;
    }
  }
  return { changed, walked };
}

// The start index of the last character before `s` that is not struck out,
// a surrogate pair whole; null when there is none.
function visibleBefore(seq, s) {
  let i = s - 1;
  while (i >= 0 && seq[i].type === "old") i--;
  if (i < 0) return null;
  if (i > 0 && isLow(seq[i].c.charCodeAt(0)) && isHigh(seq[i - 1].c.charCodeAt(0)) && seq[i - 1].type === seq[i].type) i--;
  return i;
}

// The end index of the first character from `e` on that is not struck out.
function visibleAfter(seq, e) {
  let i = e;
  while (i < seq.length && seq[i].type === "old") i++;
  if (i >= seq.length) return null;
  if (i + 1 < seq.length && isHigh(seq[i].c.charCodeAt(0)) && isLow(seq[i + 1].c.charCodeAt(0)) && seq[i + 1].type === seq[i].type) return i + 2;
  return i + 1;
}

/**
 * Turns one edit {from, to, insert} of `text` into a suggestion edit
 * {from, to, insert, caret} (caret absolute in the new text), or null when
 * it cannot be turned. `dir` is "insert", "back" or "forward".
 */
export function suggestionEdit(text, revisions, edit, dir) {
  let { from, to } = edit;
  const inserted = edit.insert;
  if (from > 0 && from < text.length && isLow(text.charCodeAt(from)) && isHigh(text.charCodeAt(from - 1))) from--;
  if (to > 0 && to < text.length && isLow(text.charCodeAt(to)) && isHigh(text.charCodeAt(to - 1))) to++;
  const editStart = from;
  for (;;) {
    // Widen to whole suggestions (touching ones too, so neighbours merge).
    let wf = from;
    let wt = to;
    for (let grew = true; grew; ) {
      grew = false;
      for (const r of revisions) {
        if (r.from <= wt && r.to >= wf && (r.from < wf || r.to > wt)) {
          wf = Math.min(wf, r.from);
          wt = Math.max(wt, r.to);
          grew = true;
        }
      }
    }
    // The widened range as characters; markup is left out.
    const seq = [];
    const index = new Array(wt - wf + 1);
    const push = (p, type) => seq.push({ c: text[p], type });
    let p = wf;
    for (const r of revisions) {
      if (r.from < wf || r.to > wt) continue;
      for (; p < r.from; p++) {
        index[p - wf] = seq.length;
        push(p, "plain");
      }
      const oldEnd = r.kind === "sub" ? r.oldFrom + r.old.length : r.oldFrom;
      const newEnd = r.nextFrom + r.next.length;
      for (; p < r.to; p++) {
        index[p - wf] = seq.length;
        if (p >= r.oldFrom && p < oldEnd) push(p, "old");
        else if (p >= r.nextFrom && p < newEnd) push(p, "new");
      }
    }
    for (; p < wt; p++) {
      index[p - wf] = seq.length;
      push(p, "plain");
    }
    index[wt - wf] = seq.length;
    let s = index[from - wf];
    let e = index[to - wf];
    let { changed, walked } = walk(seq, s, e);
    if (!changed && inserted.length === 0 && dir !== "insert") {
      // The key met only markup or text already struck out (a caret just
      // after "++}", say): it takes the next character the writer sees,
      // which may be new text inside the widened range.
      const seen = dir === "back" ? visibleBefore(seq, s) : visibleAfter(seq, e);
      if (seen !== null) {
        if (dir === "back") s = seen;
        else e = seen;
        ({ changed, walked } = walk(seq, s, e));
      }
    }
    if (!changed && inserted.length === 0) {
      if (dir === "back") {
        if (wf === 0 || wf === editStart) return null;
        to = wf;
        from = wf - 1;
        if (from > 0 && isLow(text.charCodeAt(from)) && isHigh(text.charCodeAt(from - 1))) from--;
        continue;
      }
      if (dir === "forward") {
        if (wt === text.length) return null;
        from = wt;
        to = wt + 1;
        if (to < text.length && isLow(text.charCodeAt(to)) && isHigh(text.charCodeAt(to - 1))) to++;
        continue;
      }
      return null;
    }
    const added = [...inserted].map((c) => ({ c, type: "new" }));
    const out = [...seq.slice(0, s), ...walked, ...added, ...seq.slice(e)];
    const caretIndex = dir === "back" && inserted.length === 0 ? s : s + walked.length + added.length;
    // Write it back, each run of non-plain characters as one suggestion.
    let written = "";
    const start = [];
    const end = [];
    const runOpen = [];
    const runClose = [];
    for (let i = 0; i < out.length; ) {
      if (out[i].type === "plain") {
        start[i] = written.length;
        written += out[i].c;
        end[i] = written.length;
        i++;
        continue;
      }
      let j = i;
      while (j < out.length && out[j].type !== "plain") j++;
      const run = out.slice(i, j);
      const hasOld = run.some((x) => x.type === "old");
      const open = written.length;
      written += hasOld ? "{~~" : "{++";
      for (let k = i; k < j; k++) {
        if (out[k].type !== "old") continue;
        start[k] = written.length;
        written += out[k].c;
        end[k] = written.length;
      }
      if (hasOld) written += "~>";
      for (let k = i; k < j; k++) {
        if (out[k].type !== "new") continue;
        start[k] = written.length;
        written += out[k].c;
        end[k] = written.length;
      }
      written += hasOld ? "~~}" : "++}";
      for (let k = i; k < j; k++) {
        runOpen[k] = open;
        runClose[k] = written.length;
      }
      i = j;
    }
    const prev = out[caretIndex - 1];
    const next = out[caretIndex];
    let caret;
    if (prev && prev.type === "new") caret = end[caretIndex - 1];
    else if (next && next.type === "new") caret = start[caretIndex];
    else if (prev && prev.type === "old") caret = runClose[caretIndex - 1];
    else if (next && next.type === "old") caret = runOpen[caretIndex];
    else if (prev) caret = end[caretIndex - 1];
    else if (next) caret = start[caretIndex];
    else caret = 0;
    return { from: wf, to: wt, insert: written, caret: wf + caret };
  }
}

function directionOf(tr, insert) {
  if (insert.length > 0) return "insert";
  if (tr.isUserEvent("delete.backward")) return "back";
  if (tr.isUserEvent("delete.forward")) return "forward";
  return "insert";
}

function insideNoteText(notes, c) {
  return notes.some((n) => c.from >= n.from + n.open && c.to <= n.to - n.close);
}

/** The transaction written as suggestions, or the transaction itself when it passes. */
export function suggestionFilter(tr) {
  if (!tr.docChanged || !suggestionModeOn(tr.startState) || !critic) return tr;
  if (tr.annotation(suggestionBypass)) return tr;
  if (PASSING_EVENTS.some((ev) => tr.isUserEvent(ev))) return tr;
  const old = tr.startState;
  const changes = [];
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, ins) => changes.push({ from: fromA, to: toA, insert: ins.toString() }));
  const notes = notesOf(old);
  if (changes.every((c) => insideNoteText(notes, c))) return tr;
  const revisions = revisionsOf(old);
  // Notes wholly inside a change go first, outright.
  const gone = notes.filter(
    (n) =>
      changes.some((c) => c.to > c.from && c.from <= n.from && n.to <= c.to) &&
      !revisions.some((r) => r.from < n.to && r.to > n.from),
  );
  const removal = ChangeSet.of(
    gone.map((n) => ({ from: n.from, to: n.to })),
    old.doc.length,
  );
  let text = old.doc.toString();
  let revs = revisions;
  let edits = changes;
  if (gone.length > 0) {
    text = removal.apply(old.doc).toString();
    revs = critic.findRevisions(text);
    edits = changes
      .map((c) => ({ from: removal.mapPos(c.from, 1), to: removal.mapPos(c.to, -1), insert: c.insert }))
      .map((c) => ({ ...c, to: Math.max(c.from, c.to) }))
      .filter((c) => c.to > c.from || c.insert.length > 0);
  }
  const turned = [];
  for (const c of edits) {
    const s = suggestionEdit(text, revs, c, directionOf(tr, c.insert));
    if (!s) return [];
    turned.push(s);
  }
  turned.sort((a, b) => a.from - b.from);
  for (let i = 1; i < turned.length; i++) if (turned[i].from < turned[i - 1].to) return [];
  const edit = ChangeSet.of(
    turned.map((t) => ({ from: t.from, to: t.to, insert: t.insert })),
    text.length,
  );
  let shift = 0;
  const carets = turned.map((t) => {
    const at = t.caret + shift;
    shift += t.insert.length - (t.to - t.from);
    return at;
  });
  const firstChange = changes.length > 0 ? removal.compose(edit).mapPos(changes[0].from, -1) : 0;
  const ranges = tr.startState.selection.ranges.map((_, i) =>
    EditorSelection.cursor(carets.length > 0 ? carets[Math.min(i, carets.length - 1)] : firstChange),
  );
  const userEvent = tr.annotation(Transaction.userEvent);
  return {
    changes: removal.compose(edit),
    selection: EditorSelection.create(ranges, Math.min(tr.startState.selection.mainIndex, ranges.length - 1)),
    effects: tr.effects,
    scrollIntoView: tr.scrollIntoView,
    annotations: userEvent ? [Transaction.userEvent.of(userEvent), suggestionBypass.of(true)] : [suggestionBypass.of(true)],
  };
}

// ---------------------------------------------------------------------------
// Accepting and rejecting.

function dispatchRevision(view, rev, accept) {
  const edits = accept ? critic.acceptChanges(rev) : critic.rejectChanges(rev);
  view.dispatch({ changes: edits, userEvent: accept ? "input.revision" : "delete.revision" });
}

/** Accepts (true) or rejects (false) every suggestion at once; the number there were. */
export function resolveAllSuggestions(view, accept) {
  const revs = revisionsOf(view.state);
  if (revs.length === 0) return 0;
  const edits = revs.flatMap((r) => (accept ? critic.acceptChanges(r) : critic.rejectChanges(r)));
  view.dispatch({ changes: edits, userEvent: accept ? "input.revision" : "delete.revision" });
  return revs.length;
}

/** The suggestion whose markup strictly surrounds `pos`, or null. */
export function suggestionAt(state, pos) {
  return revisionsOf(state).find((r) => r.from < pos && pos < r.to) ?? null;
}

function bubbleFor(state) {
  const sel = state.selection.main;
  if (!sel.empty || suggestionModeOn(state) || !state.facet(EditorView.editable)) return null;
  const rev = suggestionAt(state, sel.head);
  if (!rev) return null;
  return {
    pos: rev.from,
    above: true,
    create(view) {
      const dom = document.createElement("div");
      dom.className = "kx-suggest-bubble";
      const label = document.createElement("span");
      label.textContent =
        rev.kind === "ins" ? uiText("Indsæt", "Insert") : rev.next ? uiText("Erstat", "Replace") : uiText("Slet", "Delete");
      dom.append(label);
      for (const [text, accept] of [
        [uiText("Godtag", "Accept"), true],
        [uiText("Afvis", "Reject"), false],
      ]) {
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = text;
        b.addEventListener("mousedown", (e) => {
          e.preventDefault();
          const now = suggestionAt(view.state, view.state.selection.main.head);
          if (now) dispatchRevision(view, now, accept);
        });
        dom.append(b);
      }
      return { dom, offset: { x: 0, y: 6 } };
    },
  };
}

const bubbleField = StateField.define({
  create: (state) => bubbleFor(state),
  update(value, tr) {
    if (!tr.docChanged && !tr.selection && !tr.effects.some((e) => e.is(setSuggestionMode))) return value;
    const next = bubbleFor(tr.state);
    if (value && next && value.pos === next.pos && !tr.docChanged) return value;
    return next;
  },
  provide: (f) => showTooltip.from(f),
});

// ---------------------------------------------------------------------------
// Display.

const hide = Decoration.replace({});
const dimmed = Decoration.mark({ class: "kx-crit-mark" });
const noteText = Decoration.mark({ class: "kx-note" });
const newText = Decoration.mark({ class: "kx-rev-new" });
const oldText = Decoration.mark({ class: "kx-rev-old" });

function touched(state, from, to) {
  return state.selection.ranges.some((r) => r.from <= to && r.to >= from);
}

/** The decorations of notes and suggestions that meet `ranges`. */
export function buildNoteMarks(state, ranges, withNotes = true) {
  const out = [];
  const visible = (from, to) => ranges.some((r) => r.from <= to && r.to >= from);
  const mark = (deco, from, to) => {
    if (to > from) out.push(deco.range(from, to));
  };
  for (const n of notesOf(state)) {
    if (!visible(n.from, n.to)) continue;
    const inner = [n.from + n.open, n.to - n.close];
    if (touched(state, n.from, n.to)) {
      mark(dimmed, n.from, inner[0]);
      mark(dimmed, inner[1], n.to);
    } else {
      // The pill holds the hidden marks too, so it never breaks in pieces.
      mark(hide, n.from, inner[0]);
      if (state.sliceDoc(inner[0], inner[1]).trim()) mark(noteText, n.from, n.to);
      mark(hide, inner[1], n.to);
    }
  }
  if (!withNotes) out.length = 0;
  const suggesting = suggestionModeOn(state);
  for (const r of revisionsOf(state)) {
    if (!visible(r.from, r.to)) continue;
    const markup = suggesting || !touched(state, r.from, r.to) ? hide : dimmed;
    const nextEnd = r.nextFrom + r.next.length;
    if (r.kind === "ins") {
      mark(markup, r.from, r.nextFrom);
      mark(newText, r.nextFrom, nextEnd);
      mark(markup, nextEnd, r.to);
    } else {
      const oldEnd = r.oldFrom + r.old.length;
      mark(markup, r.from, r.oldFrom);
      mark(oldText, r.oldFrom, oldEnd);
      mark(markup, oldEnd, r.nextFrom);
      mark(newText, r.nextFrom, nextEnd);
      mark(markup, nextEnd, r.to);
    }
  }
  return Decoration.set(out, true);
}

const notePlugin = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.build(view);
    }
    build(view) {
      const set = buildNoteMarks(view.state, view.visibleRanges);
      this.decorations = set;
      this.noBreak = noBreakMarks(view.state.doc, buildNoteMarks(view.state, view.visibleRanges, false));
    }
    update(u) {
      const modeChanged = u.transactions.some((tr) => tr.effects.some((e) => e.is(setSuggestionMode)));
      if (u.docChanged || u.selectionSet || u.viewportChanged || modeChanged) this.build(u.view);
    }
  },
  {
    // Outermost, so a note's pill stays one piece around other marks.
    provide: (p) => [
      EditorView.decorations.of((v) => v.plugin(p)?.decorations ?? Decoration.none),
      Prec.lowest(EditorView.decorations.of((v) => v.plugin(p)?.noBreak ?? Decoration.none)),
    ],
  },
);

const noteTheme = EditorView.theme({
  ".kx-note": {
    fontFamily: 'var(--ui-skrift, system-ui, sans-serif)',
    fontSize: "0.82em",
    color: "var(--note-tekst)",
    backgroundColor: "var(--note-flade)",
    borderRadius: "4px",
    padding: "1px 6px",
  },
  ".kx-note[title]": { cursor: "pointer" },
  ".kx-crit-mark": { color: "var(--dæmpet)" },
  // Longhands: the web view reads no colour or thickness in the shorthand.
  ".kx-rev-new": {
    textDecorationLine: "underline",
    textDecorationThickness: "2px",
    textDecorationColor: "var(--ok)",
    textUnderlineOffset: "4px",
  },
  ".kx-rev-old": {
    textDecorationLine: "line-through",
    textDecorationColor: "var(--fejl)",
    color: "var(--svag)",
  },
  ".cm-tooltip.kx-suggest-bubble, .kx-suggest-bubble": {
    display: "flex",
    alignItems: "center",
    gap: "6px",
    fontFamily: 'var(--ui-skrift, system-ui, sans-serif)',
    fontSize: "12px",
    color: "var(--dæmpet)",
    backgroundColor: "var(--kort)",
    border: "1px solid var(--kant)",
    borderRadius: "6px",
    boxShadow: "var(--skygge, 0 8px 24px rgba(0,0,0,0.12))",
    padding: "3px 8px",
  },
  ".kx-suggest-bubble button": {
    font: "inherit",
    fontWeight: "600",
    color: "var(--accent)",
    background: "none",
    border: "none",
    borderRadius: "4px",
    padding: "2px 6px",
    cursor: "pointer",
  },
  ".kx-suggest-bubble button:hover": { backgroundColor: "var(--hover)" },
});

// ---------------------------------------------------------------------------
// Input methods: while composing, changes pass; the composed text and what
// it replaced are recorded and written as one suggestion when composing ends.

const clearComposition = StateEffect.define();

const compositionField = StateField.define({
  create: () => null,
  update(rec, tr) {
    if (tr.effects.some((e) => e.is(clearComposition))) return null;
    if (!tr.docChanged) return rec;
    const composing = tr.isUserEvent("input.type.compose") && suggestionModeOn(tr.startState) && !tr.annotation(suggestionBypass);
    if (!composing) {
      if (!rec) return null;
      return { from: tr.changes.mapPos(rec.from, -1), to: tr.changes.mapPos(rec.to, 1), old: rec.old };
    }
    const revisions = revisionsOf(tr.startState);
    let next = rec ? { from: tr.changes.mapPos(rec.from, -1), to: tr.changes.mapPos(rec.to, 1), old: rec.old } : null;
    tr.changes.iterChanges((fromA, toA, fromB, toB) => {
      // Composing inside a suggestion's new text edits that text directly.
      const inNew = revisions.some((r) => fromA >= r.nextFrom && toA <= r.nextFrom + r.next.length);
      if (!rec && inNew) return;
      const replaced = tr.startState.sliceDoc(fromA, toA);
      if (!next) {
        next = { from: fromB, to: toB, old: replaced };
        return;
      }
      // Text replaced outside the record joins its old text.
      const a = rec ? rec.from : fromA;
      const b = rec ? rec.to : toA;
      const before = fromA < a ? tr.startState.sliceDoc(fromA, Math.min(a, toA)) : "";
      const after = toA > b ? tr.startState.sliceDoc(Math.max(b, fromA), toA) : "";
      next = { from: Math.min(next.from, fromB), to: Math.max(next.to, toB), old: before + next.old + after };
    });
    return next;
  },
});

function finishComposition(view) {
  const rec = view.state.field(compositionField, false);
  if (!rec || view.composing) return;
  const doc = view.state.doc.toString();
  const composed = doc.slice(rec.from, rec.to);
  const before = doc.slice(0, rec.from) + rec.old + doc.slice(rec.to);
  const edit = critic
    ? suggestionEdit(before, critic.findRevisions(before), { from: rec.from, to: rec.from + rec.old.length, insert: composed }, "insert")
    : null;
  if (!edit) {
    view.dispatch({ effects: clearComposition.of(null) });
    return;
  }
  const grow = composed.length - rec.old.length;
  const head = view.state.selection.main.head;
  view.dispatch({
    changes: { from: edit.from, to: edit.to + grow, insert: edit.insert },
    selection: head === rec.to ? EditorSelection.cursor(edit.caret) : undefined,
    effects: clearComposition.of(null),
    annotations: [suggestionBypass.of(true), Transaction.userEvent.of("input.type")],
  });
}

const compositionFinisher = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.view = view;
      this.timer = null;
      this.onEnd = () => {
        clearTimeout(this.timer);
        this.timer = setTimeout(() => finishComposition(this.view), 20);
      };
      view.contentDOM.addEventListener("compositionend", this.onEnd);
    }
    update(u) {
      if (!u.view.composing && u.state.field(compositionField, false)) queueMicrotask(() => finishComposition(this.view));
    }
    destroy() {
      clearTimeout(this.timer);
      this.view.contentDOM.removeEventListener("compositionend", this.onEnd);
    }
  },
);

/** The notes slot of the editor's list. */
export const notesExtension = [
  marksField,
  suggestionField,
  EditorState.transactionFilter.of(suggestionFilter),
  compositionField,
  compositionFinisher,
  notePlugin,
  bubbleField,
  noteTheme,
];

// Who wrote which part of the text: the writer, a language model or someone
// else. The record lives in the editor state, its spans move with every
// edit, new text is given to an author by where it came from (the
// transaction's user event), and undo gives deleted text back to its authors.
//
// Positions are UTF-16 code units, spans end-exclusive. `authors` has the
// shape of the saved authorship: [{author: {kind, name, identifier}, spans:
// [{start, end}]}]; `pasted` and `external` live only in the editor.

import { RangeSet, StateEffect, StateField } from "@codemirror/state";
import { Decoration, EditorView } from "@codemirror/view";
import { invertedEffects } from "@codemirror/commands";
import { uiText } from "../shared/i18n.js";

/** The language-model author. */
export const AI_AUTHOR = Object.freeze({ kind: "ai", name: "Claude", identifier: null });

const NOBODY = Object.freeze({ kind: "human", name: "", identifier: null });

export const EMPTY_RECORD = Object.freeze({ authors: [], me: NOBODY, pasted: [], external: [] });

export function sameAuthor(a, b) {
  return a.kind === b.kind && a.name === b.name && (a.identifier ?? null) === (b.identifier ?? null);
}

function cleanAuthor(a) {
  const kind = a && (a.kind === "ai" || a.kind === "reference") ? a.kind : "human";
  return {
    kind,
    name: a && typeof a.name === "string" ? a.name : "",
    identifier: a && typeof a.identifier === "string" ? a.identifier : null,
  };
}

/** Sorts spans and joins those that overlap or touch; drops empty ones. */
export function mergeSpans(spans) {
  const sorted = spans.filter((s) => s.end > s.start).sort((a, b) => a.start - b.start);
  const out = [];
  for (const s of sorted) {
    const last = out[out.length - 1];
    if (last && s.start <= last.end) {
      if (s.end > last.end) out[out.length - 1] = { start: last.start, end: s.end };
    } else {
      out.push({ start: s.start, end: s.end });
    }
  }
  return out;
}

/** The spans with [from, to) cut out; a span across it splits in two. */
export function cutSpans(spans, from, to) {
  const out = [];
  for (const s of spans) {
    if (s.end <= from || s.start >= to) {
      out.push(s);
      continue;
    }
    if (s.start < from) out.push({ start: s.start, end: from });
    if (s.end > to) out.push({ start: to, end: s.end });
  }
  return out;
}

function addSpan(authors, author, from, to) {
  const i = authors.findIndex((e) => sameAuthor(e.author, author));
  if (i < 0) return [...authors, { author, spans: [{ start: from, end: to }] }];
  const next = authors.slice();
  next[i] = { author: authors[i].author, spans: mergeSpans([...authors[i].spans, { start: from, end: to }]) };
  return next;
}

function cutAuthors(authors, from, to) {
  return authors.map((e) => ({ author: e.author, spans: cutSpans(e.spans, from, to) }));
}

function mapSpans(spans, changes) {
  const out = [];
  for (const s of spans) {
    const start = changes.mapPos(s.start, 1);
    const end = changes.mapPos(s.end, -1);
    if (end > start) out.push({ start, end });
  }
  return mergeSpans(out);
}

function withoutEmpty(authors) {
  return authors.filter((e) => e.spans.length > 0);
}

/**
 * A record as it arrives from outside (an opened text, a restored version):
 * missing parts are filled in, spans clamped to `length` and merged, and
 * entries of the same author joined.
 */
export function normalizeRecord(record, length = Infinity) {
  if (!record) return EMPTY_RECORD;
  const clamp = (spans) =>
    mergeSpans(
      (Array.isArray(spans) ? spans : [])
        .filter((s) => s && Number.isInteger(s.start) && Number.isInteger(s.end))
        .map((s) => ({ start: Math.max(0, s.start), end: Math.min(length, s.end) })),
    );
  let authors = [];
  for (const e of Array.isArray(record.authors) ? record.authors : []) {
    const author = cleanAuthor(e && e.author);
    for (const s of clamp(e && e.spans)) authors = addSpan(authors, author, s.start, s.end);
  }
  return {
    authors: withoutEmpty(authors),
    me: record.me ? cleanAuthor(record.me) : NOBODY,
    pasted: clamp(record.pasted),
    external: clamp(record.external),
  };
}

/** Replaces the whole record before the transaction's changes apply. */
export const setAuthorshipRecord = StateEffect.define();

/** Replaces the whole record after the transaction's changes apply. */
export const replaceAuthorshipAfter = StateEffect.define();

/** [{author, spans}]: each span is cut out of every author and given to this one. */
export const restoreAuthorSpans = StateEffect.define({
  map: (entries, changes) => entries.map((e) => ({ author: e.author, spans: mapSpans(e.spans, changes) })),
});

/** What kind of text a transaction inserts, by its user event. */
export function insertKind(tr) {
  if (tr.isUserEvent("input.paste")) return "pasted";
  if (tr.isUserEvent("input.external")) return "external";
  if (tr.isUserEvent("input.ai")) return "ai";
  if (tr.isUserEvent("input.drop") || tr.isUserEvent("undo") || tr.isUserEvent("redo")) return "unknown";
  if (tr.isUserEvent("input.command")) return "pasted";
  if (tr.isUserEvent("input")) return "typed";
  return "unknown";
}

function updateRecord(record, tr) {
  for (const e of tr.effects) if (e.is(setAuthorshipRecord)) record = normalizeRecord(e.value, tr.startState.doc.length);
  if (!tr.docChanged) return record;

  const inserted = [];
  tr.changes.iterChanges((_fromA, _toA, fromB, toB) => {
    if (toB > fromB) inserted.push({ from: fromB, to: toB });
  });

  let authors = record.authors.map((e) => ({ author: e.author, spans: mapSpans(e.spans, tr.changes) }));
  let pasted = mapSpans(record.pasted, tr.changes);
  let external = mapSpans(record.external, tr.changes);

  const kind = insertKind(tr);
  for (const { from, to } of inserted) {
    authors = cutAuthors(authors, from, to);
    pasted = cutSpans(pasted, from, to);
    external = cutSpans(external, from, to);
    if (kind === "typed") authors = addSpan(authors, record.me, from, to);
    else if (kind === "ai") authors = addSpan(authors, AI_AUTHOR, from, to);
    else if (kind === "pasted") pasted = mergeSpans([...pasted, { start: from, end: to }]);
    else if (kind === "external") {
      authors = addSpan(authors, AI_AUTHOR, from, to);
      external = mergeSpans([...external, { start: from, end: to }]);
    }
  }
  let next = { authors: withoutEmpty(authors), me: record.me, pasted, external };

  for (const e of tr.effects) {
    if (!e.is(restoreAuthorSpans)) continue;
    for (const entry of e.value) {
      for (const s of entry.spans) {
        const cut = cutAuthors(next.authors, s.start, s.end);
        next = { ...next, authors: withoutEmpty(addSpan(cut, cleanAuthor(entry.author), s.start, s.end)) };
      }
    }
  }
  for (const e of tr.effects) if (e.is(replaceAuthorshipAfter)) next = normalizeRecord(e.value, tr.newDoc.length);
  return next;
}

/** The record field: {authors, me, pasted, external}. */
export const authorshipField = StateField.define({
  create: () => EMPTY_RECORD,
  update: updateRecord,
});

// What undo needs to give deleted text back to its authors. Computed from
// the record before the transaction; `pasted` and `external` are not kept.
const authorshipUndo = invertedEffects.of((tr) => {
  if (!tr.docChanged) return [];
  const before = tr.startState.field(authorshipField);
  if (tr.effects.some((e) => e.is(replaceAuthorshipAfter))) return [replaceAuthorshipAfter.of(before)];
  const entries = [];
  tr.changes.iterChangedRanges((fromA, toA) => {
    if (toA <= fromA) return;
    for (const e of before.authors) {
      const spans = [];
      for (const s of e.spans) {
        const start = Math.max(s.start, fromA);
        const end = Math.min(s.end, toA);
        if (end > start) spans.push({ start, end });
      }
      if (spans.length) entries.push({ author: e.author, spans });
    }
  });
  return entries.length ? [restoreAuthorSpans.of(entries)] : [];
});

/** The record and its undo support. */
export const authorshipRecord = [authorshipField, authorshipUndo];

/** The saved form: identifier left out when there is none. */
export function authorsForSave(record) {
  return record.authors.map((e) => ({
    author: e.author.identifier == null
      ? { kind: e.author.kind, name: e.author.name }
      : { kind: e.author.kind, name: e.author.name, identifier: e.author.identifier },
    spans: e.spans.map((s) => ({ start: s.start, end: s.end })),
  }));
}

// Display of authorship marks.

const setShown = StateEffect.define();

const shownField = StateField.define({
  create: () => true,
  update(shown, tr) {
    for (const e of tr.effects) if (e.is(setShown)) shown = e.value;
    return shown;
  },
});

const aiMark = Decoration.mark({ class: "kx-ai" });
const pastedMark = Decoration.mark({ class: "kx-pasted" });
const externalMark = Decoration.mark({ class: "kx-ext" });

function authorshipMarks(state) {
  if (!state.field(shownField)) return Decoration.none;
  const record = state.field(authorshipField);
  const ranges = [];
  for (const e of record.authors) {
    let mark = null;
    if (e.author.kind === "ai") mark = aiMark;
    else if (e.author.kind === "reference")
      mark = Decoration.mark({
        attributes: { title: uiText("Andres tekst (markeret af dig)", "Someone else's text (marked by you)") },
      });
    if (!mark) continue;
    for (const s of e.spans) ranges.push(mark.range(s.start, s.end));
  }
  for (const s of record.pasted) ranges.push(pastedMark.range(s.start, s.end));
  for (const s of record.external) ranges.push(externalMark.range(s.start, s.end));
  return RangeSet.of(ranges, true);
}

const marksTheme = EditorView.baseTheme({
  ".kx-ai": { color: "var(--ai-tekst)", backgroundColor: "var(--ai-flade)", borderRadius: "2px" },
  ".kx-pasted": {
    textDecoration: "underline dotted #d9a441",
    textUnderlineOffset: "4px",
  },
  ".kx-ext": {
    textDecoration: "underline dashed #8b7fd0",
    textUnderlineOffset: "4px",
  },
});

/** The optional display of authorship marks (on at creation). */
export const authorshipDisplay = [
  shownField,
  EditorView.decorations.compute([authorshipField, shownField], authorshipMarks),
  marksTheme,
];

/** Whether the authorship marks are drawn in this state (false without the display). */
export function authorshipShown(state) {
  return state.field(shownField, false) === true;
}

/** Switches the authorship marks on or off. */
export function setAuthorshipShown(view, flag) {
  if (view.state.field(shownField, false) === undefined) return;
  if (view.state.field(shownField) === !!flag) return;
  view.dispatch({ effects: setShown.of(!!flag) });
}

// Tab stops of an inserted template: the places to fill in, walked with Tab
// and Shift+Tab; typing in one place fills the places of the same number.

import { Annotation, EditorSelection, EditorState, Prec, StateEffect, StateField } from "@codemirror/state";
import { Decoration, EditorView, keymap } from "@codemirror/view";

/** Sets the tab stops: {ranges: [{index, from, to}], active, end} or null. */
export const setTabStops = StateEffect.define();
const mirrored = Annotation.define();

function activeIndex(stops) {
  return stops.ranges[stops.active].index;
}

function inActive(stops, from, to) {
  const idx = activeIndex(stops);
  return stops.ranges.some((r) => r.index === idx && from >= r.from && to <= r.to);
}

function follow(stops, sel) {
  const head = sel.main;
  if (inActive(stops, head.from, head.to)) return stops;
  const at = stops.ranges.findIndex((r) => head.from >= r.from && head.to <= r.to);
  return at < 0 ? null : { ...stops, active: at };
}

export const tabStopField = StateField.define({
  create: () => null,
  update(stops, tr) {
    for (const e of tr.effects) if (e.is(setTabStops)) return e.value;
    if (!stops) return null;
    if (tr.docChanged) {
      if (tr.isUserEvent("undo") || tr.isUserEvent("redo")) return null;
      const mirror = tr.annotation(mirrored) === true;
      let inside = true;
      tr.changes.iterChangedRanges((fromA, toA) => {
        if (!inActive(stops, fromA, toA)) inside = false;
      });
      if (!inside && !mirror) return null;
      const idx = activeIndex(stops);
      const ranges = stops.ranges.map((r) => {
        if (mirror || r.index === idx) return { index: r.index, from: tr.changes.mapPos(r.from, -1), to: tr.changes.mapPos(r.to, 1) };
        const from = tr.changes.mapPos(r.from, 1);
        return { index: r.index, from, to: Math.max(from, tr.changes.mapPos(r.to, -1)) };
      });
      stops = { ranges, active: stops.active, end: tr.changes.mapPos(stops.end, 1) };
    }
    if (tr.docChanged || tr.selection) return follow(stops, tr.state.selection);
    return stops;
  },
  provide: (f) =>
    EditorView.decorations.from(f, (stops) => {
      if (!stops) return Decoration.none;
      const idx = activeIndex(stops);
      const marks = [];
      for (const r of stops.ranges) {
        if (r.to <= r.from) continue;
        marks.push(Decoration.mark({ class: r.index === idx ? "kx-stop kx-stop-active" : "kx-stop" }).range(r.from, r.to));
      }
      return Decoration.set(marks, true);
    }),
});

export function tabStopsOf(state) {
  return state.field(tabStopField, false) ?? null;
}

// Typing in the active place copies its text into the others of its number.
const mirrorFilter = EditorState.transactionFilter.of((tr) => {
  const stops = tabStopsOf(tr.startState);
  if (!stops || !tr.docChanged || !(tr.isUserEvent("input") || tr.isUserEvent("delete"))) return tr;
  const active = stops.ranges[stops.active];
  let inside = true;
  tr.changes.iterChangedRanges((fromA, toA) => {
    if (fromA < active.from || toA > active.to) inside = false;
  });
  if (!inside) return tr;
  const from = tr.changes.mapPos(active.from, -1);
  const to = tr.changes.mapPos(active.to, 1);
  const text = tr.newDoc.sliceString(from, to);
  const changes = [];
  for (const r of stops.ranges) {
    if (r === active || r.index !== active.index) continue;
    const a = tr.changes.mapPos(r.from, 1);
    const b = Math.max(a, tr.changes.mapPos(r.to, -1));
    if (tr.newDoc.sliceString(a, b) !== text) changes.push({ from: a, to: b, insert: text });
  }
  if (changes.length === 0) return tr;
  return [tr, { changes, sequential: true, annotations: mirrored.of(true) }];
});

function moveTo(view, dir) {
  const stops = tabStopsOf(view.state);
  if (!stops) return false;
  const indexes = [...new Set(stops.ranges.map((r) => r.index))].sort((a, b) => a - b);
  const at = indexes.indexOf(activeIndex(stops)) + dir;
  if (at < 0) return true;
  if (at >= indexes.length) {
    view.dispatch({ selection: EditorSelection.cursor(stops.end), effects: setTabStops.of(null), scrollIntoView: true, userEvent: "select" });
    return true;
  }
  const next = stops.ranges.findIndex((r) => r.index === indexes[at]);
  const r = stops.ranges[next];
  view.dispatch({
    selection: EditorSelection.range(r.from, r.to),
    effects: setTabStops.of({ ...stops, active: next }),
    scrollIntoView: true,
    userEvent: "select",
  });
  return true;
}

export const nextTabStop = (view) => moveTo(view, 1);
export const previousTabStop = (view) => moveTo(view, -1);
export function endTabStops(view) {
  if (!tabStopsOf(view.state)) return false;
  view.dispatch({ effects: setTabStops.of(null) });
  return true;
}

const tabStopTheme = EditorView.theme({
  ".kx-stop": {
    textDecorationLine: "underline",
    textDecorationStyle: "dotted",
    textDecorationThickness: "1px",
    textDecorationColor: "var(--kant-hover, #bdbdbd)",
    textUnderlineOffset: "3px",
  },
  ".kx-stop-active": { textDecorationStyle: "solid", textDecorationColor: "var(--accent)" },
});

/** The tab-stop extension: field, mirroring, keys (highest precedence) and theme. */
export const tabStops = [
  tabStopField,
  mirrorFilter,
  Prec.highest(
    keymap.of([
      { key: "Tab", run: nextTabStop, shift: previousTabStop },
      { key: "Escape", run: endTabStops },
    ]),
  ),
  tabStopTheme,
];

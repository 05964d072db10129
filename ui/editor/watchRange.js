// Stretches of the text watched while the program works on them elsewhere
// (a clean-up waits for its answer): where each stretch is now, whether the
// writer changed it (typing at either end counts: the new words would stick
// to whatever replaces it), and whether the writer did anything at all since
// (typed anywhere, moved the caret).

import { StateEffect, StateField } from "@codemirror/state";

const watch = StateEffect.define();
const unwatch = StateEffect.define();
let counter = 0;

export const watchedRanges = StateField.define({
  create: () => new Map(),
  update(value, tr) {
    let next = value;
    if (value.size > 0 && (tr.docChanged || tr.selection)) {
      next = new Map();
      for (const [id, w] of value) {
        let touched = w.touched;
        tr.changes.iterChangedRanges((fromA, toA) => {
          if (fromA <= w.to && toA >= w.from) touched = true;
        });
        const from = tr.changes.mapPos(w.from, 1);
        next.set(id, { from, to: Math.max(from, tr.changes.mapPos(w.to, -1)), touched, acted: true });
      }
    }
    for (const e of tr.effects) {
      if (next === value && (e.is(watch) || e.is(unwatch))) next = new Map(value);
      if (e.is(watch)) next.set(e.value.id, { from: e.value.from, to: e.value.to, touched: false, acted: false });
      else if (e.is(unwatch)) next.delete(e.value);
    }
    return next;
  },
});

/** Starts watching `from`…`to` of the view's text; answers the watch's id. */
export function watchRange(view, from, to) {
  const id = ++counter;
  view.dispatch({ effects: watch.of({ id, from, to }) });
  return id;
}

/** The watched stretch {from, to, touched, acted}, or null (never watched, or the text was opened anew). */
export function watchedRange(view, id) {
  return view.state.field(watchedRanges, false)?.get(id) ?? null;
}

export function unwatchRange(view, id) {
  if (watchedRange(view, id)) view.dispatch({ effects: unwatch.of(id) });
}

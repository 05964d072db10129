// The Markdown parse of a long text, carried on in slices of a few
// milliseconds. After an edit the editor parses for a moment and leaves the
// rest to a background worker which, in a web view without idle callbacks,
// starts half a second later and works 100 ms at a time: a key pressed then
// waits for it. Here the parse goes on at once in short slices, and the
// finished tree is handed to the editor with an empty transaction.

import { ViewPlugin } from "@codemirror/view";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";

export const SLICE_MS = 4;
// As far past the visible text as the editor's own worker parses.
const AHEAD = 100_000;

// A task of its own, without a timer's clamping and throttling.
function soon(fn) {
  if (typeof MessageChannel !== "function") return void setTimeout(fn, 0);
  const { port1, port2 } = new MessageChannel();
  port1.onmessage = () => {
    port1.close();
    fn();
  };
  port2.postMessage(null);
}

export const parseInSlices = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.view = view;
      this.pending = false;
      this.destroyed = false;
      this.schedule();
    }

    update(u) {
      if (u.docChanged || u.viewportChanged) this.schedule();
    }

    schedule() {
      if (this.pending || this.destroyed) return;
      this.pending = true;
      soon(() => this.step());
    }

    step() {
      this.pending = false;
      if (this.destroyed) return;
      const { state } = this.view;
      const upto = Math.min(state.doc.length, this.view.viewport.to + AHEAD);
      const tree = ensureSyntaxTree(state, upto, SLICE_MS);
      if (!tree) this.schedule();
      else if (tree !== syntaxTree(state)) this.view.dispatch({});
    }

    destroy() {
      this.destroyed = true;
    }
  },
);

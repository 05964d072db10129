// Typed characters: put in by the editor itself (the web view's own
// insertion cancelled), through the same input handlers and as the same
// "input.type" transaction; every case the editor cannot place exactly is
// left to the web view.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorSelection } from "@codemirror/state";
import { undo } from "@codemirror/commands";
import { createEditorState } from "../../editor/setup.js";
import { setQuoteStyle } from "../../editor/modes.js";
import { withDom } from "./dom.mjs";

async function withView(text, cursor, fn) {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const updates = [];
    const state = createEditorState(text, null, cursor, (u) => updates.push(u));
    const view = new EditorView({ state, parent: window.document.getElementById("editor") });
    try {
      await fn(view, window, updates);
    } finally {
      view.destroy();
    }
  });
}

// A beforeinput event as the web view sends it for a typed character: its
// target the given document range (the selection unless told otherwise).
function beforeInput(view, window, data, { inputType = "insertText", isComposing = false, target, ranges } = {}) {
  const { from, to } = target ?? view.state.selection.main;
  const a = view.domAtPos(from);
  const b = view.domAtPos(to);
  const event = new window.InputEvent("beforeinput", { inputType, data, isComposing, bubbles: true, cancelable: true });
  const list = ranges ?? [{ startContainer: a.node, startOffset: a.offset, endContainer: b.node, endOffset: b.offset }];
  Object.defineProperty(event, "getTargetRanges", { value: () => list });
  view.contentDOM.dispatchEvent(event);
  return event;
}

test("a typed character goes in through the editor: handlers first, one input.type change, the caret after it", async () => {
  setQuoteStyle("low");
  try {
    await withView("Hun sagde ", 10, async (view, window, updates) => {
      for (const ch of '"hej"') {
        const event = beforeInput(view, window, ch);
        assert.equal(event.defaultPrevented, true, ch);
      }
      // The quote handler ran, as for text read back from the page.
      assert.equal(view.state.doc.toString(), "Hun sagde „hej“");
      assert.equal(view.state.selection.main.head, 15);
      assert.ok(updates.length >= 5 && updates.every((u) => u.transactions.some((tr) => tr.isUserEvent("input.type"))));
      // The editor's history holds the typing, as before.
      undo(view);
      assert.equal(view.state.doc.toString(), 'Hun sagde „hej"');
    });
    // A selection is replaced by the typed character.
    await withView("Et ord her", 0, async (view, window) => {
      view.dispatch({ selection: EditorSelection.range(3, 6) });
      assert.equal(beforeInput(view, window, "x").defaultPrevented, true);
      assert.equal(view.state.doc.toString(), "Et x her");
      assert.equal(view.state.selection.main.head, 4);
    });
  } finally {
    setQuoteStyle("guillemets");
  }
});

test("what the editor cannot place exactly is left to the web view", async () => {
  // [why, event options]
  const cases = [
    ["composition (dead keys, input methods)", { isComposing: true }],
    ["not a typed character", { inputType: "insertParagraph" }],
    ["no text", { data: "" }],
    ["no target range", { ranges: [] }],
    ["a target away from the selection", { target: { from: 1, to: 1 } }],
  ];
  for (const [why, options] of cases) {
    await withView("Et ord", 6, async (view, window) => {
      const event = beforeInput(view, window, options.data ?? "a", options);
      assert.equal(event.defaultPrevented, false, why);
      assert.equal(view.state.doc.toString(), "Et ord", why);
    });
  }
});

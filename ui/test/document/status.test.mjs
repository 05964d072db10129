// The library's status change in a text window: the shown text through the
// editor and a save at once, any other text through the backend.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createEditorState } from "../../editor/setup.js";
import { setOpenStatus, statusHook } from "../../document/status.js";
import { withDom } from "../editor/dom.mjs";

test("the shown text gets its hidden status tag rewritten as a status edit and is saved at once", async () => {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const text = "<!-- kx:status vaerdi=igang -->\nTekst\n";
    const view = new EditorView({ state: createEditorState(text, null, null, null), parent: window.document.getElementById("editor") });
    const saves = [];
    window.addEventListener("kx-save-now", () => saves.push(view.state.doc.toString()));
    const calls = [];
    const hook = statusHook({ view, openPath: () => "/t/Kapitel.md", invoke: async (...a) => calls.push(a), win: window });
    try {
      // An ordinary edit may not touch the hidden tag; the status edit may.
      view.dispatch({ changes: { from: 0, to: 10, insert: "" }, userEvent: "input.type" });
      assert.equal(view.state.doc.toString(), text);

      await hook("/t/Kapitel.md", "klar");
      assert.equal(view.state.doc.toString(), "<!-- kx:status vaerdi=klar -->\nTekst\n");
      assert.deepEqual(saves, ["<!-- kx:status vaerdi=klar -->\nTekst\n"]);
      await hook("/t/Kapitel.md", null);
      assert.equal(view.state.doc.toString(), "Tekst\n");
      assert.deepEqual(calls, []);

      // Paths compare exactly: another text, even one differing in case, goes to the backend.
      await hook("/t/kapitel.md", "klar");
      await hook("/t/Andet.md", null);
      assert.deepEqual(calls, [
        ["set_status", { path: "/t/kapitel.md", status: "klar" }],
        ["set_status", { path: "/t/Andet.md", status: null }],
      ]);
      assert.equal(view.state.doc.toString(), "Tekst\n");
      assert.equal(setOpenStatus(view, null, window), false, "nothing to remove");
    } finally {
      view.destroy();
    }
  });
});

test("a status set while a version is shown is refused with a message and nothing is saved", async () => {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const { EditorState, StateEffect } = await import("@codemirror/state");
    const text = "Tekst\n";
    const view = new EditorView({ state: createEditorState(text, null, null, null), parent: window.document.getElementById("editor") });
    // The version tab shows a version so: read-only in the same view.
    view.setState(view.state.update({ effects: StateEffect.appendConfig.of(EditorState.readOnly.of(true)) }).state);
    const saves = [];
    window.addEventListener("kx-save-now", () => saves.push(true));
    const calls = [];
    const hook = statusHook({ view, openPath: () => "/t/Kapitel.md", invoke: async (...a) => calls.push(a), win: window });
    try {
      await assert.rejects(hook("/t/Kapitel.md", "klar"), /ældre udgave/);
      assert.equal(view.state.doc.toString(), text);
      assert.equal(setOpenStatus(view, "klar", window), false);
      assert.deepEqual(saves, []);
      assert.deepEqual(calls, [], "nor is the file changed behind the shown version");
    } finally {
      view.destroy();
    }
  });
});

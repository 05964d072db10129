import { test } from "node:test";
import assert from "node:assert/strict";
import { Text } from "@codemirror/state";
import { authorshipField } from "../../editor/authorship.js";
import {
  createEditorState,
  getCommandHooks,
  mergeSelectionRects,
  setAuthorshipShown,
  setCommandHooks,
  setSelectionHook,
  trimmedLineSelection,
} from "../../editor/setup.js";
import { withDom } from "./dom.mjs";

test("createEditorState places the caret and applies the record", () => {
  const record = {
    authors: [{ author: { kind: "ai", name: "Claude" }, spans: [{ start: 0, end: 3 }] }],
    me: { kind: "human", name: "Ann" },
  };
  const cases = [
    [null, 0],
    [4, 4],
    [999, 7],
    [-3, 0],
  ];
  for (const [cursor, want] of cases) {
    const state = createEditorState("abc def", record, cursor, () => {});
    assert.equal(state.selection.main.head, want, `cursor ${cursor}`);
    assert.equal(state.selection.main.empty, true);
    const r = state.field(authorshipField);
    assert.deepEqual(r.authors[0].spans, [{ start: 0, end: 3 }]);
    assert.equal(r.me.name, "Ann");
  }
});

test("trimming a line selected with the mouse", async (t) => {
  const cases = [
    ["a triple-clicked bold list item selects only the words", "- **fed tekst**\nnext", 0, 16, { anchor: 4, head: 13 }],
    ["a heading selected to the next line's start leaves out the break and the marks", "# Titel\nnext", 0, 8, { anchor: 2, head: 7 }],
    ["a task item with italic text", "  - [x] _gjort_\n", 0, 16, { anchor: 9, head: 14 }],
    ["three asterisks are one mark", "***alt***", 0, 9, { anchor: 3, head: 6 }],
    ["a mark with a space inside is not taken", "** nej **", 0, 9, null],
    ["a mark around part of the line stays", "**a** b", 0, 7, null],
    ["two lines only lose the last line break", "ab\ncd\nef", 0, 6, { anchor: 0, head: 5 }],
    ["a selection of the line break alone stays", "ab\ncd", 2, 3, null],
    ["a backward selection is never trimmed", "# a\nb", 4, 0, null],
    ["a selection inside a line is left alone", "# Titel", 3, 5, null],
  ];
  for (const [name, doc, anchor, head, want] of cases) {
    await t.test(name, () => assert.deepEqual(trimmedLineSelection(Text.of(doc.split("\n")), anchor, head), want));
  }
});

test("selection rectangles merge per line and close small gaps", () => {
  const r = (left, top, right, bottom) => ({ left, top, right, bottom });
  assert.deepEqual(
    mergeSelectionRects([r(50, 0, 90, 20), r(10, 1, 40, 19), r(10, 22, 30, 42), r(10, 50, 20, 70)]),
    [r(10, 0, 90, 22), r(10, 22, 30, 42), r(10, 50, 20, 70)],
  );
  assert.deepEqual(mergeSelectionRects([]), []);
});

// A view in a DOM without layout: enough for transactions, hooks and keys.
async function withView(fn) {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    await fn(EditorView, window);
  });
}

test("change and selection hooks", async () => {
  await withView(async (EditorView, window) => {
    let changes = 0;
    let selections = 0;
    setSelectionHook(() => selections++);
    const state = createEditorState("abc", { authors: [], me: { kind: "human", name: "Ann" } }, 1, () => changes++);
    const view = new EditorView({ state, parent: window.document.getElementById("editor") });
    assert.equal(changes, 0, "creating with a record is no change");
    view.dispatch({ changes: { from: 3, insert: "d" }, userEvent: "input.type" });
    assert.equal(changes, 1);
    assert.equal(selections, 0);
    view.dispatch({ selection: { anchor: 0 } });
    assert.equal(selections, 1);
    assert.equal(changes, 1);
    view.setState(createEditorState("new text", null, null, () => changes++));
    assert.equal(changes, 1, "replacing the state is no change");
    view.destroy();
    setSelectionHook(null);
  });
});

test("Mod-/ does not toggle a comment", async () => {
  await withView(async (EditorView, window) => {
    const view = new EditorView({ state: createEditorState("line", null, 2, null), parent: window.document.body });
    for (const mod of [{ ctrlKey: true }, { metaKey: true }]) {
      view.contentDOM.dispatchEvent(new window.KeyboardEvent("keydown", { key: "/", keyCode: 191, bubbles: true, cancelable: true, ...mod }));
    }
    assert.equal(view.state.doc.toString(), "line");
    // Keys do reach the editor's key bindings here: Ctrl-Z undoes.
    view.dispatch({ changes: { from: 4, insert: "s" }, userEvent: "input.type" });
    view.contentDOM.dispatchEvent(new window.KeyboardEvent("keydown", { key: "z", keyCode: 90, ctrlKey: true, bubbles: true, cancelable: true }));
    assert.equal(view.state.doc.toString(), "line");
    view.destroy();
  });
});

test("command hooks are kept for the page", () => {
  assert.equal(getCommandHooks(), null);
  const hooks = { fileContext: () => ({}), showResult() {}, runAi() {}, newFile: async () => {}, notify() {} };
  setCommandHooks(hooks);
  assert.equal(getCommandHooks(), hooks);
  setCommandHooks(null);
});

test("the caret blinks for 8 seconds after a change, only with focus", async (t) => {
  t.mock.timers.enable({ apis: ["setInterval", "setTimeout"] });
  await withView(async (EditorView, window) => {
    const view = new EditorView({ state: createEditorState("abc", null, 0, null), parent: window.document.body });
    const off = () => view.dom.classList.contains("kx-caret-off");

    view.dispatch({ selection: { anchor: 1 } });
    t.mock.timers.tick(2000);
    assert.equal(off(), false, "no blinking without focus");

    view.focus();
    assert.equal(view.hasFocus, true);
    view.dispatch({ selection: { anchor: 2 } });
    t.mock.timers.tick(550);
    assert.equal(off(), true);
    t.mock.timers.tick(550);
    assert.equal(off(), false);
    t.mock.timers.tick(550);
    assert.equal(off(), true);
    const snaps = () => view.dom.classList.contains("kx-caret-now");
    assert.equal(snaps(), false, "the blink fades");
    view.dispatch({ changes: { from: 0, insert: "x" }, userEvent: "input.type" });
    assert.equal(off(), false, "a change shows the caret at once");
    assert.equal(snaps(), true, "without fading in");
    t.mock.timers.tick(550);
    assert.deepEqual([off(), snaps()], [true, false], "the next blink fades again");
    view.dispatch({ changes: { from: 0, insert: "y" }, userEvent: "input.type" });
    t.mock.timers.tick(8000);
    assert.equal(snaps(), false, "nothing left over once it stays on");
    assert.equal(off(), false, "visible after 8 seconds");
    t.mock.timers.tick(550 * 3);
    assert.equal(off(), false, "and no longer blinking");
    view.destroy();
  });
});

test("authorship marks show in the editor and switch off", async () => {
  await withView(async (EditorView, window) => {
    const record = {
      authors: [
        { author: { kind: "ai", name: "Claude" }, spans: [{ start: 0, end: 3 }] },
        { author: { kind: "human", name: "Ann" }, spans: [{ start: 3, end: 6 }] },
        { author: { kind: "reference", name: "Bo" }, spans: [{ start: 6, end: 9 }] },
      ],
      me: { kind: "human", name: "Ann" },
    };
    const view = new EditorView({ state: createEditorState("aaabbbccc", record, 0, null), parent: window.document.body });
    view.dispatch({ changes: { from: 9, insert: "pp" }, userEvent: "input.paste" });
    view.dispatch({ changes: { from: 11, insert: "ee" }, userEvent: "input.external" });
    const marked = (sel) => [...view.contentDOM.querySelectorAll(sel)].map((el) => el.textContent).join("|");
    assert.equal(marked(".kx-ai"), "aaa|ee");
    assert.equal(marked(".kx-pasted"), "pp");
    assert.equal(marked(".kx-ext"), "ee");
    assert.equal(marked("[title]"), "ccc");
    setAuthorshipShown(view, false);
    assert.equal(marked(".kx-ai, .kx-pasted, .kx-ext, [title]"), "");
    setAuthorshipShown(view, true);
    assert.equal(marked(".kx-pasted"), "pp");
    view.destroy();
  });
});

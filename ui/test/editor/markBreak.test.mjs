// Enter inside a marked stretch, through the editor's own keymaps on a view:
// the marks end before the line break, the text after the caret keeps its
// marks, and the caret on the new line stands outside them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorSelection } from "@codemirror/state";
import { ensureSyntaxTree } from "@codemirror/language";
import { undo } from "@codemirror/commands";
import { createEditorState } from "../../editor/setup.js";
import { withDom } from "./dom.mjs";

// "|" marks the caret. Presses Enter (or Shift+Enter) on a view of the
// text and answers the text with "|" at the caret, and the text after one undo.
function press(window, EditorView, runScopeHandlers, marked, shiftKey = false) {
  const caret = marked.indexOf("|");
  const state = createEditorState(marked.replace("|", ""), null, caret, () => {});
  ensureSyntaxTree(state, state.doc.length, 10000);
  const view = new EditorView({ state, parent: window.document.getElementById("editor") });
  try {
    runScopeHandlers(view, new window.KeyboardEvent("keydown", { key: "Enter", shiftKey }), "editor");
    const d = view.state.doc.toString();
    const at = view.state.selection.main.head;
    const shown = d.slice(0, at) + "|" + d.slice(at);
    undo(view);
    return { shown, undone: view.state.doc.toString() };
  } finally {
    view.destroy();
  }
}

// Runs `fn(press)` in one DOM.
function withEditor(fn) {
  return withDom(async (window) => {
    const { EditorView, runScopeHandlers } = await import("@codemirror/view");
    return fn((marked, shift) => press(window, EditorView, runScopeHandlers, marked, shift));
  });
}

test("Enter in a marked stretch closes its marks before the break", () =>
  withEditor((press) => {
  const marks = [
    ["**", "**"],
    ["*", "*"],
    ["__", "__"],
    ["<u>", "</u>"],
    ["~~", "~~"],
    ["{--", "--}"],
    ["`", "`"],
  ];
  for (const [o, c] of marks) {
    const cases = [
      // [where, before Enter, after Enter]
      ["at the end", `Hun skrev ${o}måløse|${c} ord.`, `Hun skrev ${o}måløse${c}\n| ord.`],
      ["in the middle", `Hun skrev ${o}mål|øse${c} ord.`, `Hun skrev ${o}mål${c}\n|${o}øse${c} ord.`],
      ["after the opening mark", `Hun skrev ${o}|måløse${c} ord.`, `Hun skrev \n|${o}måløse${c} ord.`],
      ["at the end of the line", `Hun skrev ${o}måløse|${c}`, `Hun skrev ${o}måløse${c}\n|`],
      ["in an empty pair", `Hun skrev ${o}|${c}`, `Hun skrev \n|`],
      ["before a space in it", `${o}mål| øse${c}`, `${o}mål${c}\n|${o}øse${c}`],
    ];
    for (const [where, before, after] of cases) {
      // No key makes an empty code span or "____": those stay text.
      if ((o === "`" || o === "__") && where === "in an empty pair") continue;
      const { shown, undone } = press(before);
      assert.equal(shown, after, `${o} ${where}`);
      assert.equal(undone, before.replace("|", ""), `${o} ${where}: one undo takes it back`);
    }
  }
}));

test("nested marks, lists, quotes and code", () =>
  withEditor((press) => {
  const cases = [
    ["***fed og kursiv|***", "***fed og kursiv***\n|"],
    ["**fed *og| kursiv* her**", "**fed *og***\n|***kursiv* her**"],
    ["**fed *|kursiv* her**", "**fed** \n|***kursiv* her**"],
    ["<u>**understreget| fed**</u>", "<u>**understreget**</u>\n|<u>**fed**</u>"],
    ["- punkt **fed| tekst**", "- punkt **fed**\n- |**tekst**"],
    ["> citat *kur|siv*", "> citat *kur*\n> |*siv*"],
    ["# Titel med **fed|**", "# Titel med **fed**\n|"],
    // Marks that are text: in code, or not a pair.
    ["```\n**fed|**\n```", "```\n**fed\n|**\n```"],
    ["Ikke ** fed| **", "Ikke ** fed\n|**"],
    ["Ingen mærker|", "Ingen mærker\n|"],
  ];
  for (const [before, after] of cases) {
    assert.equal(press(before).shown, after, before);
  }
}));

test("Shift+Enter in a list item is a line break inside the item: the marks go on", () =>
  withEditor((press) => {
    assert.equal(press("- **fed| tekst**", true).shown, "- **fed\n  | tekst**");
  }));

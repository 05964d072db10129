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

// "|" marks the caret, "⟨" and "⟩" a selection. Presses Enter (or
// Shift+Enter) on a view of the text and answers the text with "|" at the
// caret, and the text after one undo.
function press(window, EditorView, runScopeHandlers, marked, shiftKey = false) {
  const anchor = marked.includes("⟨") ? marked.indexOf("⟨") : marked.indexOf("|");
  const head = marked.includes("⟨") ? marked.indexOf("⟩") - 1 : anchor;
  const state = createEditorState(marked.replace(/[|⟨⟩]/g, ""), null, 0, () => {});
  ensureSyntaxTree(state, state.doc.length, 10000);
  const view = new EditorView({ state, parent: window.document.getElementById("editor") });
  view.dispatch({ selection: EditorSelection.range(anchor, head) });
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
    // Between a mark's characters it breaks beside the mark.
    assert.equal(press("- **fed tekst*|*", true).shown, "- **fed tekst**\n  |");
    assert.equal(press("Et ~|~streg~~", true).shown, "Et \n|~~streg~~");
    // Right inside a stretch's closing or opening mark it breaks outside the stretch.
    assert.equal(press("Et **fedt|** ord.", true).shown, "Et **fedt**\n|ord.");
    assert.equal(press("- Et *godt ord|* her.", true).shown, "- Et *godt ord*\n  |her.");
    assert.equal(press("Et **|fedt** ord.", true).shown, "Et \n|**fedt** ord.");
  }));

// Enter on each [before, after] of `cases`; one undo gives the text back.
function pressEach(press, cases) {
  for (const [before, after] of cases) {
    const { shown, undone } = press(before);
    assert.equal(shown, after, before);
    assert.equal(undone, before.replace(/[|⟨⟩]/g, ""), `${before}: one undo takes it back`);
  }
}

test("Enter between the characters of a mark breaks beside the mark, which stays whole", () =>
  withEditor((press) => {
    const cases = [
      // [before Enter, after Enter]
      ["Et **fed tekst*|*", "Et **fed tekst**\n|"],
      ["Et **fed tekst*|* her.", "Et **fed tekst**\n|her."],
      ["Et *|*fed** her.", "Et \n|**fed** her."],
      ["Et __fed_|_ her.", "Et __fed__\n|her."],
      ["Et ~|~streg~~ her.", "Et \n|~~streg~~ her."],
      ["Et ~~streg~|~ her.", "Et ~~streg~~\n|her."],
      ["Et <u|>und</u> her.", "Et \n|<u>und</u> her."],
      ["Et <u>und</|u> her.", "Et <u>und</u>\n|her."],
      ["Et {-|-dæmpet--} her.", "Et \n|{--dæmpet--} her."],
      ["Et {--dæmpet-|-} her.", "Et {--dæmpet--}\n|her."],
      ["Et `|`kode`` her.", "Et \n|``kode`` her."],
      ["Et ``kode`|` her.", "Et ``kode``\n|her."],
      // Nested: the marks that open or close together stay together.
      ["Et ***fed og kursiv*|** her.", "Et ***fed og kursiv***\n|her."],
      ["Et **|*fed og kursiv*** her.", "Et \n|***fed og kursiv*** her."],
      // Inside an outer stretch the outer marks close and open again.
      ["*kursiv **fed*|* mere*", "*kursiv **fed***\n|*mere*"],
      ["- punkt **fed*|*", "- punkt **fed**\n- |"],
      ["> citat ~~streg~|~ her", "> citat ~~streg~~\n> |her"],
    ];
    pressEach(press, cases);
  }));

test("Enter over a selection in a marked stretch takes the selection and breaks as at a caret", () =>
  withEditor((press) => {
    const cases = [
      ["Et **fed ⟨tekst⟩ her**.", "Et **fed** \n|**her**."],
      ["Et **⟨fed⟩ tekst**.", "Et \n|**tekst**."],
      ["Et **fed ⟨tekst⟩**.", "Et **fed** \n|."],
      ["Et *kursiv ⟨og **fed⟩ tekst** her*.", "Et *kursiv* \n|***tekst** her*."],
      // A selection that cuts a mark keeps the mark.
      ["Et **fed ⟨tekst** og⟩ mere.", "Et **fed** \n|mere."],
      ["Et ⟨**fed⟩ tekst** her.", "Et \n|**tekst** her."],
      // A whole stretch, or none: a plain break.
      ["Et ⟨**fed**⟩ her.", "Et \n|her."],
      ["Et ⟨plain⟩ ord.", "Et \n|ord."],
    ];
    pressEach(press, cases);
  }));

// "|" marks the caret, "⟨" and "⟩" a selection: pastes `text` as the
// editor's paste does and answers the text with "|" at the caret, and the
// text after one undo.
function paste(marked, text, userEvent = "input.paste") {
  const anchor = marked.includes("⟨") ? marked.indexOf("⟨") : marked.indexOf("|");
  const head = marked.includes("⟨") ? marked.indexOf("⟩") - 1 : anchor;
  let state = createEditorState(marked.replace(/[|⟨⟩]/g, ""), null, 0, () => {});
  ensureSyntaxTree(state, state.doc.length, 10000);
  state = state.update({ selection: EditorSelection.range(anchor, head) }).state;
  const after = state.update(state.replaceSelection(text), { userEvent }).state;
  const d = after.doc.toString();
  const at = after.selection.main.head;
  return d.slice(0, at) + "|" + d.slice(at);
}

test("a paste of several lines in a marked stretch closes and opens its marks at each line", () => {
  const cases = [
    // [before, pasted, after]
    ["Et **fed| tekst** her.", "første afsnit\n\nandet afsnit", "Et **fedførste afsnit**\n\n**andet afsnit| tekst** her."],
    ["**x|y**", "a\nb\nc", "**xa**\n**b**\n**c|y**"],
    ["**x|y**", "a\n\n\nb", "**xa**\n\n\n**b|y**"],
    ["**x|y**", "a\n- b\n> c\nd", "**xa**\n- **b**\n> **c**\n**d|y**"],
    ["**x|y**", "a  \n  b", "**xa**  \n  **b|y**"],
    // An empty side loses its marks, as with Enter; so do the blanks after the caret.
    ["**fed| tekst**", "a\n", "**feda**\n|**tekst**"],
    ["**fed |tekst**", "\nb", "**fed** \n**b|tekst**"],
    ["**|fed**", "a\n\nb", "**a**\n\n**b|fed**"],
    ["**fed|**", "a\n\nb", "**feda**\n\n**b|**"],
    ["**fed|** her", "a\n", "**feda**\n| her"],
    // Every kind of mark, and nested ones.
    ["*kur|siv*", "a\nb", "*kura*\n*b|siv*"],
    ["__fe|d__", "a\nb", "__fea__\n__b|d__"],
    ["~~str|eg~~", "a\nb", "~~stra~~\n~~b|eg~~"],
    ["<u>und|er</u>", "a\nb", "<u>unda</u>\n<u>b|er</u>"],
    ["{--dæm|pet--}", "a\nb", "{--dæma--}\n{--b|pet--}"],
    ["`ko|de`", "a\nb", "`koa`\n`b|de`"],
    ["**fed *kur|siv* her**", "a\n\nb", "**fed *kura***\n\n***b|siv* her**"],
    // Over a selection: the selection goes first.
    ["Et **fed ⟨tekst⟩ her**.", "a\n\nb", "Et **fed a**\n\n**b| her**."],
    // Between the characters of a mark: beside the mark.
    ["**fed*|* her", "a\nb", "**fed**a\nb| her"],
    ["*|*fed**", "a\nb", "a\nb|**fed**"],
    // One line, or no marks, or code: pasted as it is.
    ["**fed|**", "abc", "**fedabc|**"],
    ["**fed|**", "abc", "**fedabc|**", "input.drop"],
    ["**x|y**", "a\nb", "**xa**\n**b|y**", "input.drop"],
    ["Ingen| mærker", "a\nb", "Ingena\nb| mærker"],
    ["```\n**fe|d**\n```", "a\nb", "```\n**fea\nb|d**\n```"],
  ];
  for (const [before, text, after, event] of cases) assert.equal(paste(before, text, event), after, `${JSON.stringify(text)} into ${before}`);
});

// A note typed in place: the text up to its empty definition, the caret
// there, then `typed` as the writer types it (the note stays shown while
// typed in), then Enter. Answers the text with "|" at the caret.
function typedThenEnter(window, EditorView, runScopeHandlers, start, typed) {
  const state = createEditorState(start, null, start.length, () => {});
  const view = new EditorView({ state, parent: window.document.getElementById("editor") });
  try {
    view.dispatch({ changes: { from: start.length, insert: typed }, selection: { anchor: start.length + typed.length }, userEvent: "input.type" });
    runScopeHandlers(view, new window.KeyboardEvent("keydown", { key: "Enter" }), "editor");
    const d = view.state.doc.toString();
    const at = view.state.selection.main.head;
    return d.slice(0, at) + "|" + d.slice(at);
  } finally {
    view.destroy();
  }
}

test("Enter in a footnote typed in place goes on with the note; on a line of the note left empty it ends the note", () =>
  withDom(async (window) => {
    const { EditorView, runScopeHandlers } = await import("@codemirror/view");
    const start = "Tekst[^1].\n\n[^1]: ";
    const cases = [
      ["Første del.", `${start}Første del.\n    |`],
      ["Første del.\n    Anden del.", `${start}Første del.\n    Anden del.\n    |`],
      ["Første del.\n\n    Andet afsnit.", `${start}Første del.\n\n    Andet afsnit.\n    |`],
      ["En **fed note**", `${start}En **fed note**\n    |`],
      // Left empty, the note's line ends the note.
      ["Første del.\n    ", `${start}Første del.\n\n|`],
    ];
    for (const [typed, after] of cases) assert.equal(typedThenEnter(window, EditorView, runScopeHandlers, start, typed), after, JSON.stringify(typed));
  }));

test("Enter where a definition is no note: in code, or after the note has ended", () =>
  withEditor((press) => {
    pressEach(press, [
      ["```\n[^1]: kode|\n```", "```\n[^1]: kode\n|\n```"],
      ["[^1]: Noten.\n\nTekst| her.", "[^1]: Noten.\n\nTekst\n|her."],
    ]);
  }));

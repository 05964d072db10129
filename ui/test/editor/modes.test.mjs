// Writing modes: typographic quotes per style (as a table and typed into a
// live editor), focus mode's dimmed lines and the mode switches.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorState } from "@codemirror/state";
import { undo } from "@codemirror/commands";
import { createEditorState } from "../../editor/setup.js";
import { modesOf, paragraphAround, setModes, setQuoteStyle, typographicQuote, typewriterPadding } from "../../editor/modes.js";
import { withDom } from "./dom.mjs";

test("the typed quote becomes the style's mark", () => {
  // [style, text before the caret, typed, mark]
  const cases = [
    ["low", "Han sagde ", '"', "„"],
    ["low", "Han sagde „hej", '"', "“"],
    ["low", "", '"', "„"],
    ["low", "det", "'", "’"],
    ["low", "(", "'", "‚"],
    ["low", "sagde ‚nej", "'", "‘"],
    ["guillemets", "Hun sagde ", '"', "»"],
    ["guillemets", "Hun sagde »ja", '"', "«"],
    ["guillemets", "en skærm på 27", '"', "″"],
    ["guillemets", "»skærmen er 27", '"', "«"],
    ["guillemets", "— ", "'", "›"],
    ["guillemets", "›ja", "'", "‹"],
    ["guillemets", "Jens", "'", "’"],
    ["curly", "He said ", '"', "”"],
    ["curly", "He said ”yes", '"', "”"],
    ["curly", "it", "'", "’"],
    ["curly", "”yes”, ’no", "'", "’"],
    // Opening markup before the caret is looked through.
    ["low", "ord **", '"', "„"],
    ["guillemets", "> ", '"', "»"],
    ["guillemets", "tekst {++", '"', "»"],
    ["guillemets", "a/", '"', "»"],
  ];
  for (const [style, before, typed, want] of cases) {
    assert.equal(typographicQuote(before, typed, style), want, `${style} ${JSON.stringify(before)} ${typed}`);
  }
});

test("the focus paragraph is the run of non-blank lines, or the blank line", () => {
  const state = EditorState.create({ doc: "Et\nto\n\ntre\n  \nfire" });
  assert.deepEqual(paragraphAround(state, 4), { from: 0, to: 5 });
  assert.deepEqual(paragraphAround(state, 6), { from: 6, to: 6 });
  assert.deepEqual(paragraphAround(state, 8), { from: 7, to: 10 });
  assert.deepEqual(paragraphAround(state, 12), { from: 11, to: 13 });
});

test("typewriter padding is half the visible height less half a line, never negative", () => {
  assert.equal(typewriterPadding(800, 30), 385);
  assert.equal(typewriterPadding(10, 30), 0);
  assert.equal(typewriterPadding(801, 30), 386);
});

async function withView(text, cursor, fn) {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const view = new EditorView({ state: createEditorState(text, null, cursor, null), parent: window.document.getElementById("editor") });
    try {
      await fn(view, EditorView);
    } finally {
      view.destroy();
    }
  });
}

// Types as the browser's input does: the page's input handlers first, then plain insertion.
function type(view, EditorView, ch) {
  const { from, to } = view.state.selection.main;
  const insert = () => view.state.update({ changes: { from, to, insert: ch }, selection: { anchor: from + ch.length }, userEvent: "input.type" });
  for (const handler of view.state.facet(EditorView.inputHandler)) if (handler(view, from, to, ch, insert)) return;
  view.dispatch(insert());
}

test("typed quotes in the editor: replaced outside code, one undo gives back the plain quote", async () => {
  setQuoteStyle("low");
  try {
    await withView("Hun sagde ", 10, async (view, EditorView) => {
      for (const ch of '"hej"') type(view, EditorView, ch);
      assert.equal(view.state.doc.toString(), "Hun sagde „hej“");
      undo(view);
      assert.equal(view.state.doc.toString(), 'Hun sagde „hej"');
    });
    const plain = [
      ["Skriv `kode ", "inline code"],
      ["Skriv `x` og `y ", "odd backticks"],
      ["```\nkode ", "code block"],
      ["Se <!-- note ", "comment"],
    ];
    for (const [text, why] of plain) {
      await withView(text, text.length, async (view, EditorView) => {
        type(view, EditorView, '"');
        assert.equal(view.state.doc.toString(), `${text}"`, why);
      });
    }
  } finally {
    setQuoteStyle("guillemets");
  }
});

test("focus mode dims every visible line outside the caret's paragraph; the modes switch off again", async () => {
  await withView("Et\nto\n\ntre\nfire\n\nfem", 9, async (view) => {
    assert.deepEqual(modesOf(view.state), { focus: false, typewriter: false });
    setModes(view, { focus: true, typewriter: true });
    assert.deepEqual(modesOf(view.state), { focus: true, typewriter: true });
    const dimmed = () =>
      [...view.contentDOM.querySelectorAll(".cm-line")].map((l) => (l.classList.contains("kx-unfocus") ? "·" : l.textContent || "_"));
    assert.deepEqual(dimmed(), ["·", "·", "·", "tre", "fire", "·", "·"]);
    view.dispatch({ selection: { anchor: 0 } });
    assert.deepEqual(dimmed(), ["Et", "to", "·", "·", "·", "·", "·"]);
    setModes(view, { focus: false, typewriter: false });
    assert.deepEqual(dimmed(), ["Et", "to", "_", "tre", "fire", "_", "fem"]);
    assert.equal(view.contentDOM.style.paddingTop, "");
  });
});

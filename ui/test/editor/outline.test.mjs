// The outline: headings, the body end, moving blocks and sections, and the
// Alt+arrow keys in a live editor.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bodyEnd, headings, headingsInBody, moveBlock, moveSection } from "../../editor/outline.js";
import { createEditorState, dimQuotes } from "../../editor/setup.js";
import { textBody } from "../../editor/dim.js";
import { cleanupStretch } from "../../assistant/aihelp.js";
import { withDom } from "./dom.mjs";

const apply = (text, move) => (move ? text.slice(0, move.changes.from) + move.changes.insert + text.slice(move.changes.to) : null);

test("headings: levels, list marks, closing hashes; none in code, comments or empty", () => {
  const text = [
    "# Titel ##",
    "   ## Tre mellemrum  ",
    "    ## fire mellemrum er kode",
    "- ### I en liste",
    "12) #### Nummereret",
    "#uden mellemrum",
    "##   ",
    "```",
    "# i kode",
    "```",
    "<!--",
    "# i kommentar",
    "-->",
    "###### Sjette `kode`",
  ].join("\n");
  assert.deepEqual(
    headings(text).map((h) => [h.level, h.text]),
    [
      [1, "Titel"],
      [2, "Tre mellemrum"],
      [3, "I en liste"],
      [4, "Nummereret"],
      [6, "Sjette `kode`"],
    ],
  );
  assert.equal(headings(text)[1].from, text.indexOf("   ## Tre"));
});

test("the body ends before trailing tags and a closing run of footnote definitions", () => {
  const cases = [
    ["Tekst\n", "Tekst\n".length],
    ["Tekst[^1]\n\n[^1]: Note\n    fortsat\n\n[^2]: To\n", "Tekst[^1]\n\n".length],
    ["Tekst\n\n<!-- kx:maal type=mindst antal=5 enhed=ord -->\n", "Tekst\n\n".length],
    ["Tekst\n\n[^1]: N\n\n<!-- kx:parkeret id=p1 dato=2026-01-01\nx\n-->\n", "Tekst\n\n".length],
    ["[^1]: Midt i\n\nTekst bagefter\n", "[^1]: Midt i\n\nTekst bagefter\n".length],
    ["Tekst <!-- kx:status vaerdi=x -->\n", "Tekst <!-- kx:status vaerdi=x -->\n".length],
  ];
  for (const [text, end] of cases) assert.equal(bodyEnd(text), end, JSON.stringify(text));
  assert.deepEqual(headingsInBody("# A\n\n<!-- kx:claude\n# B\n-->\n").map((h) => h.text), ["A"]);
  assert.deepEqual(headingsInBody("Tekst\n\n[^1]: Note\n\n<!-- kx:maal type=mindst antal=5 enhed=ord -->\n"), []);
});

test("the outline, the clean-up and trim share one end of the text", () => {
  const CLAIM = "<!-- kx:claude id=c1 type=faktatjek dato=2026-01-01\n{}\n-->";
  // [what, text, the end, the headings in the body]
  const cases = [
    ["a definition with an indented second line", "# A\n\nTekst.\n\n[^1]: Note\n    fortsat her\n", "# A\n\nTekst.\n\n".length, ["A"]],
    ["definitions continued by a tab and two spaces", "# A\n\nTekst.\n\n[^1]: Note\n\tfortsat her\n\n[^2]: To\n  og mere\n", "# A\n\nTekst.\n\n".length, ["A"]],
    ["a line that is not indented ends no definition", "Tekst.\n\n[^1]: Note\nfortsat her\n", "Tekst.\n\n[^1]: Note\nfortsat her\n".length, []],
    ["an answer block inside the text", `# A\n\n${CLAIM}\n\n# B\n`, `# A\n\n${CLAIM}\n\n# B\n`.length, ["A", "B"]],
    ["a tag in an indented code block", "# A\n\n    <!-- kx:claude x -->\n\n# B\n", "# A\n\n    <!-- kx:claude x -->\n\n# B\n".length, ["A", "B"]],
    ["a heading after the goal tag", "# A\n\n<!-- kx:maal type=mindst antal=5 enhed=ord -->\n# B\n", "# A\n\n<!-- kx:maal type=mindst antal=5 enhed=ord -->\n# B\n".length, ["A", "B"]],
  ];
  for (const [what, text, end, names] of cases) {
    assert.equal(bodyEnd(text), end, what);
    assert.equal(textBody(text).end, end, what);
    assert.deepEqual(headingsInBody(text).map((h) => h.text), names, what);
  }
  // The clean-up sends none of a closing definition, and trim dims none of it.
  const text = cases[0][1];
  assert.equal(text.slice(cleanupStretch(text).from, cleanupStretch(text).to), "# A\n\nTekst.");
  assert.equal(dimQuotes(text, [{ quote: "fortsat her" }, { quote: "Note" }]).count, 0);
  assert.equal(dimQuotes(text, [{ quote: "Tekst" }]).count, 1);
});

const DOC = ["# Et", "", "## A", "a", "", "## B", "b", "", "# To", "", "## C", "c", ""].join("\n");

test("moveBlock swaps sibling sections and never crosses a higher heading", () => {
  const at = (h) => DOC.indexOf(h);
  // [name, position, direction, text after or null]
  const cases = [
    ["B up over A", at("## B") + 3, -1, ["# Et", "", "## B", "b", "", "## A", "a", "", "# To", "", "## C", "c", ""].join("\n")],
    ["A down over B", at("## A"), 1, ["# Et", "", "## B", "b", "", "## A", "a", "", "# To", "", "## C", "c", ""].join("\n")],
    ["B down stops at # To", at("## B"), 1, null],
    ["C up stops at # To", at("## C"), -1, null],
    ["# To up over # Et", at("# To"), -1, ["# To", "", "## C", "c", "", "# Et", "", "## A", "a", "", "## B", "b", ""].join("\n")],
  ];
  for (const [name, pos, dir, want] of cases) assert.equal(apply(DOC, moveBlock(DOC, pos, dir)), want, name);
  const move = moveBlock(DOC, at("## B") + 3, -1);
  assert.equal(move.selection.anchor, at("## A") + 3, "the caret keeps its offset in the moved section");
});

test("moveBlock swaps paragraphs inside the body and leaves the rest to the line move", () => {
  const text = "Et\nto\n\nTre\n\nFire[^1]\n\n[^1]: Note\n";
  assert.equal(apply(text, moveBlock(text, 1, 1)), "Tre\n\nEt\nto\n\nFire[^1]\n\n[^1]: Note\n");
  assert.equal(moveBlock(text, 1, 1).selection.anchor, 6);
  assert.equal(apply(text, moveBlock(text, text.indexOf("Tre"), -1)), "Tre\n\nEt\nto\n\nFire[^1]\n\n[^1]: Note\n");
  assert.equal(moveBlock(text, text.indexOf("Fire"), 1), null, "the last paragraph before the footnotes");
  assert.equal(moveBlock(text, text.indexOf("Note"), -1), null, "beyond the body end");
  assert.equal(moveBlock(text, 0, -1), null, "no neighbour above");
  assert.equal(moveBlock(text, 6, 1), null, "a blank line");
});

test("moveSection moves a section before or after another, never into itself", () => {
  const at = (h) => DOC.indexOf(h);
  const cases = [
    ["A after B", at("## A"), at("## B"), "after", ["# Et", "", "## B", "b", "", "## A", "a", "", "# To", "", "## C", "c", ""].join("\n")],
    ["C before A", at("## C"), at("## A"), "before", ["# Et", "", "## C", "c", "", "## A", "a", "", "## B", "b", "", "# To", ""].join("\n")],
    ["# Et after # To", at("# Et"), at("# To"), "after", ["# To", "", "## C", "c", "", "# Et", "", "## A", "a", "", "## B", "b", ""].join("\n")],
    ["# Et before its own ## B", at("# Et"), at("## B"), "before", null],
    ["# Et after its own ## A", at("# Et"), at("## A"), "after", null],
    ["A before A", at("## A"), at("## A"), "before", null],
  ];
  for (const [name, pos, target, where, want] of cases) assert.equal(apply(DOC, moveSection(DOC, pos, target, where)), want, name);
  assert.equal(moveSection(DOC, at("## C"), at("## A"), "before").selection.anchor, at("## A"));
  // A text without a trailing line break gets a blank line after the moved section.
  const bare = "# A\na\n# B\nb";
  assert.equal(apply(bare, moveSection(bare, 0, 6, "after")), "# B\nb\n\n# A\na\n\n");
});

test("Alt+Up in the editor moves the section as one undoable edit named move.section", async () => {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const { runScopeHandlers } = await import("@codemirror/view");
    const events = [];
    const view = new EditorView({
      state: createEditorState(DOC, null, DOC.indexOf("## B"), null),
      parent: window.document.getElementById("editor"),
      dispatchTransactions: (trs, v) => {
        for (const tr of trs) if (tr.isUserEvent("move.section")) events.push(tr);
        v.update(trs);
      },
    });
    const key = (k) => runScopeHandlers(view, new window.KeyboardEvent("keydown", { key: k, altKey: true }), "editor");
    assert.equal(key("ArrowUp"), true);
    assert.ok(view.state.doc.toString().startsWith("# Et\n\n## B\nb\n\n## A"));
    assert.equal(events.length, 1);
    view.destroy();
  });
});

// The features of this folder in a live editor view (a DOM without layout):
// what is drawn, the dim bubble's buttons and dropping a parked block.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createEditorState } from "../../editor/setup.js";
import { withDom } from "./dom.mjs";

async function withView(text, cursor, fn) {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const view = new EditorView({ state: createEditorState(text, null, cursor, null), parent: window.document.getElementById("editor") });
    await fn(view, window);
    view.destroy();
  });
}

const PARKED = "<!-- kx:parkeret id=p1 dato=2026-01-02\nParkeret\n-->\n";
const tick = () => new Promise((r) => setTimeout(r, 10));

test("hidden blocks are not drawn and lettered lists are", async () => {
  const text = `<!-- kx:status vaerdi=igang -->\na. Et\nb. To\nc) Tre\n\nTekst[^1]\n\n[^1]: Note\n\n${PARKED}`;
  await withView(text, 40, async (view) => {
    const lines = [...view.contentDOM.querySelectorAll(".cm-line")];
    const shown = lines.map((l) => l.textContent).join("\n");
    for (const hidden of ["kx:status", "Parkeret", "Note"]) assert.ok(!shown.includes(hidden), `${hidden}: ${shown}`);
    assert.deepEqual(
      lines.filter((l) => l.classList.contains("kx-li")).map((l) => l.textContent),
      ["a. Et", "b. To"],
    );
    assert.deepEqual([...view.contentDOM.querySelectorAll(".kx-ol-mark")].map((m) => m.textContent), ["a.", "b."]);
  });
});

test("the dim bubble undims and parks", async () => {
  const text = "Før {--måske væk--} efter.";
  await withView(text, 8, async (view, window) => {
    const buttons = () => [...view.dom.querySelectorAll(".kx-dim-bubble button")];
    assert.deepEqual(buttons().map((b) => b.textContent), ["Fjern dæmpning", "Til fraklip"]);
    buttons()[0].click();
    assert.equal(view.state.doc.toString(), "Før måske væk efter.");
    assert.equal(buttons().length, 0, "no pair, no bubble");
  });
  await withView(text, 8, async (view, window) => {
    let parked = 0;
    window.addEventListener("kx-parked", () => parked++);
    [...view.dom.querySelectorAll(".kx-dim-bubble button")][1].click();
    assert.match(view.state.doc.toString(), /^Før efter\.\n\n<!-- kx:parkeret id=p1 dato=\d{4}-\d\d-\d\d\nmåske væk\n-->\n$/);
    assert.equal(parked, 1);
  });
});

test("a parked block dropped into the text leaves the clippings unless Alt is held", async () => {
  const text = `Tekst\n\n${PARKED}`;
  for (const [altKey, left] of [[false, "Tekst\n\n"], [true, text]]) {
    await withView(text, 0, async (view, window) => {
      const drop = new window.Event("drop", { bubbles: true, cancelable: true });
      const data = { "application/x-kx-parkeret": "p1" };
      Object.defineProperty(drop, "dataTransfer", { value: { getData: (type) => data[type] ?? "", files: [], types: Object.keys(data) } });
      Object.defineProperty(drop, "altKey", { value: altKey });
      view.contentDOM.dispatchEvent(drop);
      await tick();
      assert.equal(view.state.doc.toString(), left, `alt ${altKey}`);
    });
  }
});

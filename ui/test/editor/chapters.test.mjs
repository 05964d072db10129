import test from "node:test";
import assert from "node:assert/strict";
import { EditorState, EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { chapterExtension, chapterLines, chapterTotalText, expandChapters, setChapterLoader, setChapterTexts } from "../../editor/chapters.js";
import { withDom } from "./dom.mjs";

test("chapter lines: a slash and a text file name, outside fenced code", () => {
  const text = ["/Kapitel 1.md", "/Kapitel 2.docx", "//dobbelt.md", "/ blank.md", "/Noter.TXT  ", "```", "/i kode.md", "```", "~~~~", "/stadig.md", "~~~", "~~~~", "/Slut.markdown"].join("\n");
  assert.deepEqual(chapterLines(text).map((l) => l.name), ["Kapitel 1.md", "Noter.TXT", "Slut.markdown"]);
  const [first] = chapterLines(text);
  assert.deepEqual([first.from, first.to], [0, 13]);
  assert.deepEqual(chapterLines("ingen kapitler\nher"), []);
});

test("the total counts found chapters and names the missing ones", () => {
  assert.equal(chapterTotalText(800, 3, 1), "I alt 800 ord i 3 kapitler, 1 findes ikke");
  assert.equal(chapterTotalText(1200, 2, 0), "I alt 1.200 ord i 2 kapitler");
});

test("expanding puts chapters in with footnote labels kept apart", () => {
  const main = "# Bog\n/a.md\n/b.md\nSlut\n/mangler.md";
  const texts = { "a.md": "Første[^1].\n\n[^1]: A's note.\n", "b.md": "\nAnden[^1].\n\n[^1]: B's note.", "mangler.md": null };
  assert.equal(
    expandChapters(main, texts),
    "# Bog\n\nFørste[^k1-1].\n\n[^k1-1]: A's note.\n\nAnden[^k2-1].\n\n[^k2-1]: B's note.\n\nSlut\n\n*Kapitlet mangler: mangler.md*",
  );
  assert.equal(expandChapters("/a.md\n\nefter", { "a.md": "A" }), "A\n\nefter");
  assert.equal(expandChapters("ingen", {}), "ingen");
});

test("cards show titles and counts; the loader waits 500 ms after a change of the list", async () => {
  await withDom(async (window) => {
    const calls = [];
    setChapterLoader((names) => calls.push(names));
    const doc = "Intro\n/Kapitel 1.md\n/Kapitel 2.md\n/Væk.md\nslut";
    const view = new EditorView({ state: EditorState.create({ doc, selection: EditorSelection.cursor(0), extensions: chapterExtension }), parent: window.document.body });
    const cards = () => [...view.dom.querySelectorAll(".kx-chapter")];
    assert.deepEqual(cards().map((c) => c.querySelector(".kx-chapter-title").textContent), ["Kapitel 1", "Kapitel 2", "Væk"]);
    assert.equal(cards()[0].querySelector(".kx-chapter-meta").textContent, "");
    await new Promise((r) => setTimeout(r, 600));
    assert.deepEqual(calls, [["Kapitel 1.md", "Kapitel 2.md", "Væk.md"]]);
    view.dispatch({ effects: setChapterTexts.of({ "Kapitel 1.md": "# Mødet\u202e\n\n" + "ord ".repeat(300), "Kapitel 2.md": "ord ".repeat(500), "Væk.md": null }) });
    assert.deepEqual(cards().map((c) => c.querySelector(".kx-chapter-title").textContent), ["Mødet\ufffd", "Kapitel 2", "Væk"]);
    assert.deepEqual(cards().map((c) => c.querySelector(".kx-chapter-meta").textContent), ["301 ord", "500 ord", "findes ikke"]);
    assert.ok(cards()[2].classList.contains("kx-chapter-missing"));
    assert.equal(view.dom.querySelector(".kx-chapter-total").textContent, "I alt 801 ord i 3 kapitler, 1 findes ikke");
    // Typing in the text does not reload; changing a chapter line does.
    view.dispatch({ changes: { from: 0, insert: "Mere " } });
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(calls.length, 1);
    view.dispatch({ changes: { from: view.state.doc.toString().indexOf("Væk"), to: view.state.doc.toString().indexOf("Væk") + 3, insert: "Ny" } });
    await new Promise((r) => setTimeout(r, 600));
    assert.deepEqual(calls[1], ["Kapitel 1.md", "Kapitel 2.md", "Ny.md"]);
    // The card of the caret's line is shown below the editable line.
    const at = view.state.doc.toString().indexOf("/Kapitel 1.md") + 3;
    view.dispatch({ selection: { anchor: at } });
    assert.ok(view.contentDOM.textContent.includes("/Kapitel 1.md"));
    assert.equal(cards().length, 3);
    setChapterLoader(null);
    view.destroy();
  });
});

test("the cards follow chapter lines typed, deleted, and fenced off by a change elsewhere", async () => {
  await withDom(async (window) => {
    const doc = "Intro\n/En.md\ntekst\n/To.md\nslut";
    const view = new EditorView({ state: EditorState.create({ doc, extensions: chapterExtension }), parent: window.document.body });
    const titles = () => [...view.dom.querySelectorAll(".kx-chapter-title")].map((c) => c.textContent);
    assert.deepEqual(titles(), ["En", "To"]);
    // A new line typed at the end, one character at a time.
    for (const ch of "\n/Tre.md") view.dispatch({ changes: { from: view.state.doc.length, insert: ch } });
    assert.deepEqual(titles(), ["En", "To", "Tre"]);
    // A fence opened above them hides all; closing it below brings them back.
    view.dispatch({ changes: { from: 0, insert: "```\n" } });
    assert.deepEqual(titles(), []);
    view.dispatch({ changes: { from: 0, to: 4 } });
    assert.deepEqual(titles(), ["En", "To", "Tre"]);
    // Deleting the line with the chapter in it, from the line before.
    const text = view.state.doc.toString();
    view.dispatch({ changes: { from: text.indexOf("tekst") + 5, to: text.indexOf("/To.md") + 6 } });
    assert.deepEqual(titles(), ["En", "Tre"]);
    view.destroy();
  });
});

import test from "node:test";
import assert from "node:assert/strict";
import { EditorState, EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { droppedFiles, imageFilePath, imagesExtension, insertImageLink, isImageFile, pickImageInto, parseImageLine, refuseOfferedImage, sentName, setCurrentDocument, takeOfferedImages } from "../../editor/images.js";
import { bannerEntries, configureBanner, resetBanner } from "../../shared/banner.js";
import { withDom } from "./dom.mjs";

test("image lines and the files they name", () => {
  assert.deepEqual(parseImageLine(' ![Kort](medier/kort.png "Titel") '), { alt: "Kort", target: "medier/kort.png" });
  assert.deepEqual(parseImageLine("![](<medier/a.png>)"), { alt: "", target: "medier/a.png" });
  assert.equal(parseImageLine("Se ![a](b.png) her"), null);
  assert.equal(parseImageLine("![a](b c.png)"), null);
  const doc = "/h/bib/roman/Min rejse.md";
  const cases = [
    ["medier/min-rejse-1.jpg", "/h/bib/roman/medier/min-rejse-1.jpg"],
    ["medier/min%20fil.png", "/h/bib/roman/medier/min fil.png"],
    ["./a/../b.png", "/h/bib/roman/b.png"],
    ["../fælles/c.png", "/h/bib/fælles/c.png"],
    ["/abs/d.png", "/abs/d.png"],
    ["%E0%A4%A.png", "/h/bib/roman/%E0%A4%A.png"],
    ["https://example.dk/e.png", null],
    ["data:image/png;base64,AAAA", null],
  ];
  for (const [target, path] of cases) assert.equal(imageFilePath(target, doc), path, target);
});

test("inserting a link: on a blank line, else below the line", async () => {
  await withDom(async (window) => {
    const view = new EditorView({ state: EditorState.create({ doc: "Tekst\n\nmere", selection: EditorSelection.cursor(6) }), parent: window.document.body });
    insertImageLink(view, "medier/a.png");
    assert.equal(view.state.doc.toString(), "Tekst\n![](medier/a.png)\nmere");
    assert.equal(view.state.selection.main.head, 8);
    insertImageLink(view, "medier/b.png", view.state.doc.length);
    assert.equal(view.state.doc.toString(), "Tekst\n![](medier/a.png)\nmere\n\n![](medier/b.png)");
    assert.equal(view.state.sliceDoc(view.state.selection.main.head - 2, view.state.selection.main.head), "![");
    view.destroy();
  });
});

test("keys typed while the image dialog answers go into the image's text", async () => {
  await withDom(async (window) => {
    setCurrentDocument("/h/bib/Havet.md");
    const cases = [
      ["a blank line", "Havet.\n\n", 8, "K", "Havet.\n\n![K](medier/a.png)", 11],
      ["a blank line, several keys", "Havet.\n\n", 8, "Klit", "Havet.\n\n![Klit](medier/a.png)", 14],
      ["a line with text", "Havet her.\nmere", 5, "Kl", "Havet her.\n\n![Kl](medier/a.png)\nmere", 16],
      ["nothing typed", "Havet.\n\n", 8, "", "Havet.\n\n![](medier/a.png)", 10],
    ];
    for (const [name, doc, at, typed, want, caret] of cases) {
      const view = new EditorView({ state: EditorState.create({ doc, selection: EditorSelection.cursor(at) }), parent: window.document.body });
      let answer;
      const picked = pickImageInto(view, () => new Promise((resolve) => (answer = resolve)));
      if (typed) view.dispatch({ changes: { from: at, insert: typed }, selection: EditorSelection.cursor(at + typed.length), userEvent: "input.type" });
      answer("medier/a.png");
      await picked;
      assert.equal(view.state.doc.toString(), want, name);
      assert.equal(view.state.selection.main.head, caret, name);
      view.destroy();
    }
    // A cancelled dialog leaves the typing where it went.
    const view = new EditorView({ state: EditorState.create({ doc: "Havet.\n\n", selection: EditorSelection.cursor(8) }), parent: window.document.body });
    const picked = pickImageInto(view, async () => {
      view.dispatch({ changes: { from: 8, insert: "K" }, userEvent: "input.type" });
      return null;
    });
    await picked;
    assert.equal(view.state.doc.toString(), "Havet.\n\nK");
    view.destroy();
    setCurrentDocument(null);
  });
});

test("image lines are shown through the asset scheme; web images stay Markdown", async () => {
  await withDom(async (window) => {
    setCurrentDocument("/h/bib/Min rejse.md");
    const doc = "Start\n![Kort](medier/kort.png)\n![Web](https://a.dk/w.png)\nslut";
    const view = new EditorView({ state: EditorState.create({ doc, selection: EditorSelection.cursor(0), extensions: imagesExtension }), parent: window.document.body });
    const imgs = [...view.dom.querySelectorAll(".kx-img img")];
    assert.equal(imgs.length, 1);
    assert.equal(imgs[0].getAttribute("src"), "asset://localhost/" + encodeURIComponent("/h/bib/medier/kort.png"));
    assert.ok(view.contentDOM.textContent.includes("![Web](https://a.dk/w.png)"));
    assert.ok(!view.contentDOM.textContent.includes("![Kort]"));
    // On the caret's line the Markdown stays editable with the picture below.
    view.dispatch({ selection: { anchor: 8 } });
    assert.ok(view.contentDOM.textContent.includes("![Kort](medier/kort.png)"));
    assert.equal(view.dom.querySelectorAll(".kx-img img").length, 1);
    // A picture that fails to load says why.
    view.dispatch({ selection: { anchor: 0 }, changes: { from: 0, insert: "![Foto](medier/x.HEIC)\n" } });
    const heic = [...view.dom.querySelectorAll(".kx-img img")].find((i) => i.getAttribute("src").endsWith("x.HEIC"));
    heic.dispatchEvent(new window.Event("error"));
    assert.equal(view.dom.querySelector(".kx-img-missing").textContent, "Billedet er HEIC eller TIFF og kan ikke vises. Sæt det ind med Ctrl+Alt+I, så bliver det en JPEG: Foto");
    setCurrentDocument(null);
    view.destroy();
  });
});

// "‸" marks the caret.
test("text typed right after a picture goes on a line of its own under it", () => {
  setCurrentDocument("/h/bib/Min rejse.md");
  try {
    const IMG = "![Kort](medier/kort.png)";
    const cases = [
      // what, text with the caret, typed, user event, text after
      ["a letter at the end of the image's line", `${IMG}‸\n\nSlut.`, "X", "input.type", `${IMG}\n\nX‸\n\nSlut.`],
      ["a letter after an image that ends the text", `Start\n\n${IMG}‸`, "X", "input.type", `Start\n\n${IMG}\n\nX‸`],
      ["a paste at the end of the image's line", `${IMG}‸`, "to ord", "input.paste", `${IMG}\n\nto ord‸`],
      ["a space stays on the line", `${IMG}‸`, " ", "input.type", `${IMG} ‸`],
      ["Enter stays as typed", `${IMG}‸`, "\n", "input.type", `${IMG}\n‸`],
      ["a letter in the image's text", `![Ko‸](medier/kort.png)`, "X", "input.type", `![KoX‸](medier/kort.png)`],
      ["a letter after a web image, which is no picture here", `![W](https://a.dk/w.png)‸`, "X", "input.type", `![W](https://a.dk/w.png)X‸`],
      ["a change from outside is left as it is", `${IMG}‸`, "X", "input.external", `${IMG}X‸`],
    ];
    for (const [what, marked, insert, userEvent, want] of cases) {
      const at = marked.indexOf("‸");
      const doc = marked.replace("‸", "");
      const state = EditorState.create({ doc, selection: EditorSelection.cursor(at), extensions: imagesExtension });
      const next = state.update({ changes: { from: at, insert }, selection: { anchor: at + insert.length }, userEvent }).state;
      const head = next.selection.main.head;
      assert.equal(next.doc.sliceString(0, head) + "‸" + next.doc.sliceString(head), want, what);
    }
  } finally {
    setCurrentDocument(null);
  }
});

test("image files and the names they are sent with", () => {
  assert.equal(isImageFile({ name: "a.HEIC", type: "" }), true);
  assert.equal(isImageFile({ name: "blob", type: "image/png" }), true);
  assert.equal(isImageFile({ name: "a.txt", type: "text/plain" }), false);
  assert.equal(sentName("image.png"), "skærmbillede.png");
  assert.equal(sentName("image.tar.png"), "image.tar.png");
  assert.equal(sentName("ferie.jpg"), "ferie.jpg");
});

test("an oversized image offered from another program is refused in the editor only", () => {
  configureBanner({ host: () => null, setTimeout: () => 0 });
  const cases = [
    // [open text, payload, editor focused, refused]
    ["/t/a.md", { via: "paste" }, true, true],
    ["/t/a.md", { via: "paste" }, false, false],
    ["/t/a.md", { via: "drop" }, false, true],
    ["/t/a.md", null, true, true],
    [null, { via: "drop" }, true, false],
  ];
  try {
    for (const [doc, payload, focused, refused] of cases) {
      resetBanner();
      setCurrentDocument(doc);
      const label = JSON.stringify([doc, payload, focused]);
      assert.equal(refuseOfferedImage(payload, focused), refused, label);
      assert.deepEqual(bannerEntries().map((e) => e.message), refused ? ["Billedet er over 50 MB."] : [], label);
    }
  } finally {
    resetBanner();
    setCurrentDocument(null);
  }
});

// A backend answering "save_offered_image" with a link per item, or failing
// where `fail` says; the calls it got.
function offeredBackend(fail = () => null) {
  const calls = [];
  const call = async (name, args) => {
    calls.push([name, args]);
    const message = fail(args.index);
    if (message) throw message;
    return `medier/a-${args.index + 1}.png`;
  };
  return { call, calls };
}

test("images offered from another program are asked for in turn and inserted at the caret or the drop", async () => {
  configureBanner({ host: () => null, setTimeout: () => 0 });
  await withDom(async (window) => {
    const doc = "Første linje\n\nAnden linje";
    const make = (caret) => new EditorView({ state: EditorState.create({ doc, selection: EditorSelection.cursor(caret) }), parent: window.document.body });
    const cases = [
      // [label, payload, editor focused, where a drop lands, the text after, the names asked for]
      ["a screenshot pasted at the caret", { via: "paste", id: "p1", items: [{ name: "image.png" }] }, true, null,
        "Første linje\n\n![](medier/a-1.png)\n\nAnden linje", ["skærmbillede.png"]],
      ["two copied files pasted, the second below the first", { via: "paste", id: "p2", items: [{ name: "ferie.JPG" }, { name: "image.tar.png" }] }, true, null,
        "Første linje\n\n![](medier/a-1.png)\n\n![](medier/a-2.png)\n\nAnden linje", ["ferie.JPG", "image.tar.png"]],
      ["a drop at its position, not the caret", { via: "drop", id: "d1", items: [{ name: "kort.png" }], x: 10, y: 200 }, false, 13,
        "Første linje\n![](medier/a-1.png)\nAnden linje", ["kort.png"]],
      ["a drop outside the text goes to the caret", { via: "drop", id: "d2", items: [{ name: "kort.png" }], x: 10, y: 900 }, true, null,
        "Første linje\n\n![](medier/a-1.png)\n\nAnden linje", ["kort.png"]],
    ];
    try {
      setCurrentDocument("/t/Min rejse.md");
      for (const [label, payload, focused, landing, after, names] of cases) {
        resetBanner();
        const view = make("Første linje".length);
        view.posAtCoords = () => landing;
        const { call, calls } = offeredBackend();
        assert.equal(await takeOfferedImages(view, payload, focused, call), true, label);
        assert.equal(view.state.doc.toString(), after, label);
        assert.deepEqual(calls.map(([, a]) => a.name), names, label);
        assert.deepEqual(calls.map(([n, a]) => [n, a.doc, a.id, a.index]), names.map((_, i) => ["save_offered_image", "/t/Min rejse.md", payload.id, i]), label);
        assert.deepEqual(bannerEntries(), [], label);
        view.destroy();
      }
      // Not taken: a paste outside the editor, a malformed offer, no open text.
      const ignored = [
        [{ via: "paste", id: "x", items: [{ name: "a.png" }] }, false, "/t/a.md"],
        [{ via: "paste", items: [{ name: "a.png" }] }, true, "/t/a.md"],
        [{ via: "elsewhere", id: "x", items: [{ name: "a.png" }] }, true, "/t/a.md"],
        [{ via: "drop", id: "x", items: [] }, true, "/t/a.md"],
        [null, true, "/t/a.md"],
        [{ via: "drop", id: "x", items: [{ name: "a.png" }] }, true, null],
      ];
      for (const [payload, focused, open] of ignored) {
        setCurrentDocument(open);
        const view = make(0);
        const { call, calls } = offeredBackend();
        assert.equal(takeOfferedImages(view, payload, focused, call), false, JSON.stringify(payload));
        assert.equal(calls.length, 0);
        assert.equal(view.state.doc.toString(), doc);
        view.destroy();
      }
    } finally {
      resetBanner();
      setCurrentDocument(null);
    }
  });
});

test("an offered image the program refuses is shown in the banner and stops the rest", async () => {
  configureBanner({ host: () => null, setTimeout: () => 0 });
  await withDom(async (window) => {
    try {
      setCurrentDocument("/t/a.md");
      resetBanner();
      const view = new EditorView({ state: EditorState.create({ doc: "" }), parent: window.document.body });
      const { call, calls } = offeredBackend((i) => (i === 1 ? "Billedet er ikke længere tilbudt. Sæt det ind eller slip det igen." : null));
      const payload = { via: "paste", id: "p", items: [{ name: "a.png" }, { name: "b.png" }, { name: "c.png" }] };
      await takeOfferedImages(view, payload, true, call);
      assert.equal(view.state.doc.toString(), "![](medier/a-1.png)");
      assert.deepEqual(calls.map(([, a]) => a.index), [0, 1]);
      assert.deepEqual(bannerEntries().map((e) => e.message), ["Billedet er ikke længere tilbudt. Sæt det ind eller slip det igen."]);
      view.destroy();
    } finally {
      resetBanner();
      setCurrentDocument(null);
    }
  });
});

test("a drop of files from outside is told from text and links dropped in the page", () => {
  // A drop's data as the web view gives it: its types and what getData answers.
  const data = (kinds, files = 0) => ({
    types: Object.keys(kinds),
    files: { length: files },
    getData: (t) => kinds[t] ?? "",
  });
  const cases = [
    // what, the data, a file drop
    ["a file manager's file, the list held back, its link as markup", data({ "text/uri-list": "", "text/html": '<a style="x">file:///home/ida/dropme.md</a>' }), true],
    ["two files in a list", data({ "text/uri-list": "# kommentar\r\nfile:///a.md\r\nfile:///b%20c.txt\r\n" }), true],
    ["a file with the list empty, its address as text", data({ "text/uri-list": "", "text/plain": "file:///a.md" }), true],
    ["files given as files", data({ Files: "" }, 1), true],
    ["a web link", data({ "text/uri-list": "https://example.org/", "text/plain": "https://example.org/" }), false],
    ["a file and a web link", data({ "text/uri-list": "file:///a.md\nhttps://example.org/" }), false],
    ["plain text", data({ "text/plain": "file:///a.md" }), false],
    ["a library row", data({ "text/plain": "Kapitel.md", "application/x-kx-fil": "/b/Kapitel.md", "text/uri-list": "file:///b/Kapitel.md" }), false],
    ["nothing", null, false],
  ];
  for (const [what, d, want] of cases) assert.equal(droppedFiles(d), want, what);
});

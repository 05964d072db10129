// The print view's stored options and design state, read as the window's
// local storage may hold them (old, partial or foreign values).
import { test } from "node:test";
import assert from "node:assert/strict";
import JSZip from "jszip";
import { fileNameOf, hasMarkup, readDesign, readOptions } from "../../print/view.js";
import { metaFor } from "../../print/render.js";
import { wordDocument } from "../../print/word.js";
import { defaultLayout } from "../../print/layout.js";
import { withDom } from "../editor/dom.mjs";
import { loadUiLanguage } from "../../shared/i18n.js";

test("print options: each value only counts when stored as the table says", () => {
  assert.deepEqual(readOptions(null), {
    template: "manuskript", includeDimmed: false, wordMarkup: true, byline: true, counts: true,
    pageNumbers: true, images: true, citations: "forfatter-aar", notes: "side",
  });
  const odd = readOptions({ template: "LAESEUDGAVE", includeDimmed: "true", wordMarkup: 0, byline: false, notes: "slut", citations: "fodnoter" });
  assert.equal(odd.template, "manuskript");
  assert.equal(odd.includeDimmed, false);
  assert.equal(odd.wordMarkup, true);
  assert.equal(odd.byline, false);
  assert.equal(odd.notes, "slut");
  assert.equal(odd.citations, "fodnoter");
});

test("design state: the selected template counts only with the same base", () => {
  const own = { name: "Min", base: "laeseudgave", layout: { ...defaultLayout("laeseudgave"), title: false } };
  const current = { ...defaultLayout("manuskript"), font: "grotesk" };
  // Selected template of another base: selection dropped, default layout used.
  const other = readDesign({ templates: [own], selected: "Min", current }, "manuskript");
  assert.equal(other.selected, null);
  assert.deepEqual(other.current, defaultLayout("manuskript"));
  // Nothing selected: the stored layout in use is kept.
  assert.equal(readDesign({ templates: [own], current }, "manuskript").current.font, "grotesk");
  // Selected and valid, no current: a copy of the template's layout.
  const chosen = readDesign({ templates: [own], selected: "Min" }, "laeseudgave");
  assert.equal(chosen.selected, "Min");
  assert.equal(chosen.current.title, false);
  // Unreadable storage.
  assert.deepEqual(readDesign("x", "manuskript"), { templates: [], selected: null, current: defaultLayout("manuskript") });
});

// A print view over a fake editor, with chapters and an image resolver.
async function viewWith(window, text, deps = {}) {
  const { PrintView } = await import("../../print/view.js");
  const copies = [];
  const view = new PrintView({
    view: { state: { doc: { toString: () => text } }, focus() {} },
    path: () => "/home/ane/Tekster/Bog.md",
    invoke: async () => null,
    settings: () => ({}),
    author: () => "Ane",
    copy: (asMarkdown) => copies.push(asMarkdown),
    showBanner: () => {},
    ...deps,
  });
  window.document.body.classList.add("print-preview");
  await view.render();
  return { view, copies, doc: window.document };
}

test("the print source: chapter lines hold their chapters' texts, and images load through the resolver", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const text = "# Bog\n\n![Et rødt billede](billeder/rød.png)\n\n/Kapitel 1.md\n\n/Mangler.md\n\nSlut med en note[^1].\n\n[^1]: Bogens note.\n";
    const { doc } = await viewWith(window, text, {
      resolveImage: (src) => (src.startsWith("http") ? null : `asset://localhost/${encodeURIComponent(`/home/ane/Tekster/${src}`)}`),
      chapters: () => ({ "Kapitel 1.md": "# Ankomsten\n\nDe kom med toget[^1].\n\n[^1]: Kapitlets note." }),
    });
    const article = doc.querySelector(".pv-article");
    const img = article.querySelector("figure.pv-fig img");
    assert.equal(img?.getAttribute("src"), `asset://localhost/${encodeURIComponent("/home/ane/Tekster/billeder/rød.png")}`);
    assert.equal(article.querySelector(".pv-cap").textContent, "Et rødt billede");
    assert.equal(article.querySelector(".img-missing"), null);
    assert.match(article.textContent, /De kom med toget/);
    assert.match(article.textContent, /Kapitlet mangler: Mangler\.md/);
    assert.doesNotMatch(article.textContent, /\/Kapitel 1\.md/);
    // Each chapter keeps its own notes.
    assert.deepEqual([...article.querySelectorAll(".footnote-item")].map((li) => li.textContent.trim()), ["Kapitlets note.", "Bogens note."]);
  });
  // Without chapter texts the lines stay as written; without a resolver, the image's text.
  await withDom(async (window) => {
    const { doc } = await viewWith(window, "![Et rødt billede](rød.png)\n\n/Kapitel 1.md\n", { chapters: () => ({}) });
    assert.equal(doc.querySelector(".pv-article .img-missing").textContent, "[Billede: Et rødt billede]");
    assert.match(doc.querySelector(".pv-article").textContent, /\/Kapitel 1\.md/);
  });
});

test('"Kopiér tekst" opens a menu of the two copies below itself; Escape closes the menu and keeps the view', async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const { copies, doc } = await viewWith(window, "# Bog\n\nTekst.\n");
    const button = doc.querySelector('.pv-actions button.pv-menu[data-pv="copy"]');
    assert.equal(button.textContent, "Kopiér tekst");
    const menu = doc.querySelector(".pv-copy-menu");
    assert.equal(menu.hidden, true);
    button.click();
    assert.equal(menu.hidden, false);
    assert.equal(button.getAttribute("aria-expanded"), "true");
    assert.deepEqual([...menu.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent), ["Uden markdown", "Med markdown"]);
    assert.equal(doc.activeElement, menu.querySelector('[data-pv="copy:plain"]'));
    menu.querySelector('[data-pv="copy:markdown"]').click();
    assert.deepEqual(copies, [true]);
    assert.equal(menu.hidden, true);
    assert.equal(doc.activeElement, button);

    button.click();
    doc.activeElement.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    assert.equal(menu.hidden, true);
    assert.ok(doc.body.classList.contains("print-preview"), "Escape in the menu leaves the view open");
    button.click();
    menu.querySelector('[data-pv="copy:plain"]').click();
    assert.deepEqual(copies, [true, false]);
  });
});

test("the Word box for comments and changes shows exactly when the Word file gets some", async () => {
  await loadUiLanguage(async () => "da");
  const cases = [
    ["plain text", "Et afsnit.\n", false, false],
    ["an HTML comment only", "Et afsnit. <!-- se her -->\n", true, true],
    ["a comment on a line of its own", "Et afsnit.\n\n<!-- se her -->\n\nMere.\n", true, true],
    ["a {>> note", "Et {>>note<<} afsnit.\n", true, true],
    ["a suggested insertion", "Et {++nyt ++}afsnit.\n", true, true],
    ["a suggested replacement", "Et {~~gammelt~>nyt~~} afsnit.\n", true, true],
    ["dimmed text only", "Et {--dæmpet--} afsnit.\n", false, false],
    ["a highlight only", "Et {==fremhævet==} afsnit.\n", false, false],
    ["program blocks only", "Et afsnit.\n\n<!-- kx:parkeret id=p1 dato=2026-01-02\nGammelt\n-->\n\n<!-- kx:maal type=hoejst antal=500 enhed=ord -->\n", false, false],
    ["a comment inside dimmed text that is left out", "Et {--dæmpet <!-- se her --> stykke--} afsnit.\n", false, true],
    ["a comment in code", "Et `<!-- ikke -->` afsnit.\n", false, false],
    ["a comment in the title line", "# Titel <!-- se her -->\n\nEt afsnit.\n", false, false],
  ];
  for (const [name, text, plain, withDimmed] of cases) {
    for (const [includeDimmed, want] of [[false, plain], [true, withDimmed]]) {
      const meta = metaFor(text, "Tekst.md", "Ane", new Date(2026, 0, 2));
      assert.equal(hasMarkup(text, includeDimmed, meta, "forfatter-aar"), want, `${name}, dimmed ${includeDimmed}: the box`);
      const zip = await JSZip.loadAsync(await wordDocument(text, meta, { markup: true, includeDimmed, citations: "forfatter-aar" }));
      const body = await zip.file("word/document.xml").async("string");
      assert.equal(/<w:ins |<w:del |commentReference/.test(body), want, `${name}, dimmed ${includeDimmed}: the Word file`);
    }
  }
});

test("a file's name is what follows its last slash: a backslash is part of the name", () => {
  const cases = [
    ["/hjem/ane/Tekster/Brev.md", "Brev.md"],
    ["/hjem/ane/Back\\slash.md", "Back\\slash.md"],
    ["/hjem/ane/a\\b\\c.pdf", "a\\b\\c.pdf"],
    ["Brev.md", "Brev.md"],
    [null, ""],
  ];
  for (const [path, want] of cases) assert.equal(fileNameOf(path), want, String(path));
});

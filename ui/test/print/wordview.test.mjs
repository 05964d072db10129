// The print view's Word export and its host for the page designer, with a
// recording bridge: what is asked of the backend, what the writer is told,
// and what is kept in local storage.
import { test } from "node:test";
import assert from "node:assert/strict";
import JSZip from "jszip";
import { withDom } from "../editor/dom.mjs";
import { loadUiLanguage } from "../../shared/i18n.js";

const TEXT = "# Fyrtårnet\n\nLampen {++tændt++} hver aften[^1].\n\n- et\n\n[^1]: Note.";

async function viewOn(window, { answers = {}, settings = {} } = {}) {
  const { PrintView } = await import("../../print/view.js");
  const calls = [];
  const banners = [];
  const view = new PrintView({
    view: { state: { doc: { toString: () => TEXT } }, focus() {} },
    path: () => "/home/ane/Tekster/Fyrtaarnet.md",
    invoke: async (name, args) => {
      calls.push({ name, args });
      const answer = answers[name];
      if (answer instanceof Error) throw answer;
      return typeof answer === "function" ? answer(args) : answer;
    },
    settings: () => ({ font: "Literata", paragraphs: "indryk", bullet: "•", ...settings }),
    author: () => "Ane Forfatter",
    showBanner: (message, actions = [], options = {}) => banners.push({ message, actions, options }),
  });
  return { view, calls, banners, window };
}

test("Gem som Word: the path is picked for a docx, the bytes are written, and the saved file is offered", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    let written = null;
    const { view, calls, banners } = await viewOn(window, {
      answers: {
        pick_export_path: "/home/ane/Ud/Fyrtårnet.docx",
        write_export: (args) => {
          written = args.bytes;
          return "/home/ane/Ud/Fyrtårnet.docx";
        },
      },
    });
    await view.word();
    assert.deepEqual(calls[0], { name: "pick_export_path", args: { source: "/home/ane/Tekster/Fyrtaarnet.md", kind: "docx", title: "Fyrtårnet" } });
    assert.equal(calls[1].name, "write_export");
    assert.ok(Array.isArray(written) && written.every((b) => Number.isInteger(b) && b >= 0 && b <= 255));
    const zip = await JSZip.loadAsync(Uint8Array.from(written));
    const doc = await zip.file("word/document.xml").async("string");
    // Markup on by default; the settings' indented paragraphs and screen font reach the file.
    assert.match(doc, /<w:ins /);
    const styles = await zip.file("word/styles.xml").async("string");
    assert.match(styles, /<w:rPrDefault><w:rPr><w:rFonts w:ascii="Georgia"/);
    assert.match(styles, /<w:pPrDefault><w:pPr><w:spacing w:after="0"/);
    assert.match(await zip.file("word/numbering.xml").async("string"), /<w:lvlText w:val="•"\/>/);
    assert.equal(banners.length, 1);
    assert.equal(banners[0].message, "Word-filen er gemt: Fyrtårnet.docx");
    assert.equal(banners[0].actions[0].label, "Åbn");
    await banners[0].actions[0].run();
    assert.equal(calls.at(-1).name, "open_last_export");
  });
});

test("Gem som Word: a cancelled dialog does nothing more; a failed write shows its message; markup off is honoured", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const cancelled = await viewOn(window, { answers: { pick_export_path: null } });
    await cancelled.view.word();
    assert.deepEqual(cancelled.calls.map((c) => c.name), ["pick_export_path"]);
    assert.equal(cancelled.banners.length, 0);

    const failing = await viewOn(window, {
      answers: { pick_export_path: "/x.docx", write_export: new Error("Filen kunne ikke gemmes. Du har ikke lov til at skrive den dér. Vælg en anden mappe, og prøv igen.") },
    });
    await failing.view.word();
    assert.deepEqual(failing.banners.map((b) => b.message), ["Filen kunne ikke gemmes. Du har ikke lov til at skrive den dér. Vælg en anden mappe, og prøv igen."]);

    let bytes = null;
    const plain = await viewOn(window, { answers: { pick_export_path: "/x.docx", write_export: (a) => ((bytes = a.bytes), "/x.docx") } });
    plain.view.options.wordMarkup = false;
    await plain.view.word();
    const doc = await (await JSZip.loadAsync(Uint8Array.from(bytes))).file("word/document.xml").async("string");
    assert.doesNotMatch(doc, /<w:ins /);
  });
});

test("the designer's host: layouts rendered again, templates saved, selected, reset and deleted with a message", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const { view, banners } = await viewOn(window);
    window.document.body.classList.add("print-preview");
    await view.toggleDesign();
    const doc = window.document;
    const key = (k) => doc.querySelector(`[data-key="${k}"]`);
    assert.ok(doc.querySelector(".pv-paper.pv-designing"));
    assert.equal(doc.querySelector(".pv-paper .pv-sheets"), null, "the paper is not paged while designing");
    assert.equal(doc.querySelector(".pv-side").getAttribute("aria-label"), "Sidehoved, sidefod og margener");
    assert.equal(doc.activeElement.dataset.pv, "back");

    const field = key("m:left");
    field.value = "5";
    field.dispatchEvent(new window.Event("change"));
    assert.equal(view.design.current.margins.left, 5);
    assert.equal(doc.querySelector(".pv-paper").style.getPropertyValue("--pv-left"), "3cm");

    key("save").click();
    key("name").value = "Roman";
    key("name").dispatchEvent(new window.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    assert.deepEqual(view.design.templates.map((t) => [t.name, t.base, t.layout.margins.left]), [["Roman", "manuskript", 5]]);
    assert.equal(view.design.selected, "Roman");
    assert.equal(banners.at(-1).message, "Skabelonen »Roman« er gemt.");

    // Reset goes back to the selected template's layout.
    const right = key("m:right");
    right.value = "6";
    right.dispatchEvent(new window.Event("change"));
    key("reset").click();
    assert.equal(view.design.current.margins.right, 4.5);
    assert.equal(view.design.current.margins.left, 5);

    key("delete").click();
    assert.deepEqual(view.design.templates, []);
    assert.equal(view.design.selected, null);
    assert.equal(view.design.current.margins.left, 4.5);
    assert.equal(banners.at(-1).message, "Skabelonen »Roman« er slettet.");

    // Leaving the designer brings the paged preview and the side panel back.
    doc.querySelector('[data-pv="back"]').click();
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(view.designing, false);
    assert.equal(doc.querySelector(".pv-designing"), null);
    assert.ok(doc.querySelector('[data-pv="word"]'));
  });
});

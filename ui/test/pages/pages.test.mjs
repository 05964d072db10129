import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { JSDOM } from "jsdom";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "pages");

// Each page: title, entry, own style sheet, body class, and the skeleton as
// [selector, expected tag, extra checks] in document order.
const pages = {
  "index.html": {
    title: "Penvik", entry: "main.js", css: "main.css", bodyClass: "",
    skeleton: [
      ["#main", "MAIN"],
      ["#main > #editor", "DIV"],
      ["#main > #empty", "DIV", { hidden: true }],
      ["#empty > section#papers", "SECTION", { hidden: true }],
      ["#empty > div.empty-actions > button#new-file", "BUTTON", { text: "Ny tekst" }],
      ["#empty > div.empty-actions > button#open-file", "BUTTON", { text: "Åbn en tekst" }],
      ["#main > #count", "DIV", { attrs: { "aria-live": "off" } }],
      ["body > div.hover-zone#zone-left", "DIV"],
      ["body > div.hover-zone#zone-right", "DIV"],
      ["body > aside#left", "ASIDE", { className: "panel panel-left", attrs: { "aria-label": "Bibliotek" } }],
      ["body > aside#right", "ASIDE", { className: "panel panel-right", attrs: { "aria-label": "Værktøjer" } }],
      ["body > #overlay", "DIV", { hidden: true }],
    ],
    bodyOrder: ["banner", "main", "zone-left", "zone-right", "left", "right", "overlay"],
  },
  "note.html": {
    title: "Note", entry: "note.js", css: "note.css", bodyClass: "note",
    skeleton: [
      ["body > header.note-top > span.note-title", "SPAN"],
      ["body > header.note-top > span.note-tools", "SPAN"],
      ["body > #editor", "DIV"],
    ],
  },
  "noteliste.html": {
    title: "Noter", entry: "noteliste.js", css: "noteliste.css", bodyClass: "notelist",
    skeleton: [
      ["header.nl-top > input#nl-search", "INPUT", { attrs: { type: "search", autocomplete: "off", spellcheck: "false" } }],
      ["header.nl-top > button#nl-new", "BUTTON"],
      ["body > main#nl-list", "MAIN", { attrs: { role: "listbox" } }],
      ["body > details#nl-trash", "DETAILS", { hidden: true }],
      ["#nl-trash > summary", "SUMMARY", { text: "" }],
      ["#nl-trash > div#nl-trash-list", "DIV"],
    ],
  },
  "noteoversigt.html": {
    title: "Noter", entry: "noteoversigt.js", css: "noteoversigt.css", bodyClass: "note-overview",
    skeleton: [
      ["header.no-top > h1#no-title", "H1"],
      ["header.no-top > span#no-count", "SPAN"],
      ["body > input#no-search", "INPUT", { attrs: { type: "search", autocomplete: "off", spellcheck: "false" } }],
      ["body > p#no-heading", "P", { hidden: true }],
      ["body > main#no-cards", "MAIN", { attrs: { role: "listbox" } }],
      ["footer.no-foot > button#no-new", "BUTTON"],
      ["footer.no-foot > button#no-list", "BUTTON"],
    ],
  },
  "mobile.html": {
    title: "Penvik", entry: "mobile.js", css: "mobile.css", bodyClass: "mobile",
    skeleton: [["#editor", "DIV"]],
  },
};

for (const [file, page] of Object.entries(pages)) {
  test(`page ${file}`, () => {
    const html = readFileSync(join(ui, file), "utf8");
    assert.match(html, /^<!doctype html>/i);
    const { document } = new JSDOM(html).window;

    assert.equal(document.documentElement.lang, "da");
    assert.equal(document.characterSet, "UTF-8");
    assert.equal(document.querySelector('meta[name="viewport"]').content, "width=device-width, initial-scale=1.0");
    assert.equal(document.title, page.title);

    // No inline script or style anywhere: the content policy forbids them.
    const scripts = [...document.querySelectorAll("script")];
    assert.equal(scripts.length, 1, "one entry script");
    assert.equal(document.querySelectorAll("style, [style]").length, 0, "inline style");
    assert.equal(
      [...document.querySelectorAll("*")].filter((el) => [...el.attributes].some((a) => /^on/i.test(a.name))).length,
      0,
      "inline event handlers",
    );

    // Head order: entry module, module-preload links, shared then own style sheet.
    const head = [...document.head.querySelectorAll("script, link")];
    const entry = head[0];
    assert.equal(entry.tagName, "SCRIPT");
    assert.equal(entry.type, "module");
    assert.equal(entry.getAttribute("src"), `./${page.entry}`);
    assert.equal(entry.textContent.trim(), "");
    const sheets = head.filter((el) => el.rel === "stylesheet");
    assert.deepEqual(sheets.map((l) => l.getAttribute("href")), ["../shared/styles.css", `./${page.css}`]);
    assert.ok(head.indexOf(sheets[0]) > head.findLastIndex((el) => el.rel === "modulepreload"));
    for (const el of [entry, ...sheets]) assert.equal(el.getAttribute("crossorigin"), "", `crossorigin on ${el.outerHTML}`);
    for (const ref of [page.entry, "../shared/styles.css", page.css]) assert.ok(existsSync(join(ui, ref)), `${ref} exists`);

    assert.equal(document.body.className, page.bodyClass);
    const banner = document.body.firstElementChild;
    assert.equal(banner.tagName, "DIV");
    assert.equal(banner.id, "banner");
    assert.equal(banner.getAttribute("role"), "status");
    assert.equal(banner.getAttribute("aria-live"), "polite");
    assert.equal(banner.hidden, true);

    for (const [selector, tag, extra = {}] of page.skeleton) {
      const el = document.querySelector(selector);
      assert.ok(el, `${selector} in ${file}`);
      assert.equal(el.tagName, tag, selector);
      assert.equal(el.hidden, !!extra.hidden, `${selector} hidden`);
      if (extra.text !== undefined) assert.equal(el.textContent, extra.text, selector);
      if (extra.className) assert.equal(el.className, extra.className, selector);
      for (const [k, v] of Object.entries(extra.attrs ?? {})) assert.equal(el.getAttribute(k), v, `${selector} ${k}`);
    }
    if (page.bodyOrder) assert.deepEqual([...document.body.children].map((el) => el.id), page.bodyOrder);
  });
}

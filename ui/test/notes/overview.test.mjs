import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { JSDOM } from "jsdom";
import { openCountText, startOverview } from "../../notes/overview.js";

const html = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "pages", "noteoversigt.html"), "utf8");

const note = (i, extra = {}) => ({ path: `/n/${i}.md`, title: `Note ${i}`, text: `tekst ${i}`, modified: 1000 - i, open: false, color: null, ...extra });
const TEN = Array.from({ length: 10 }, (_, i) => note(i));

// The overview page over a bridge that records the calls and answers from
// `answers` (a value, a function, or an Error to fail with).
async function overview(answers = {}) {
  const { window } = new JSDOM(html, { pretendToBeVisual: true });
  const calls = [];
  const handlers = new Map();
  const invoke = async (name, args) => {
    calls.push(args === undefined ? name : [name, args]);
    let answer = answers[name];
    if (typeof answer === "function") answer = await answer(args);
    if (answer instanceof Error) throw answer.message;
    return answer ?? null;
  };
  const listen = (name, fn) => handlers.set(name, fn);
  const errors = [];
  const doc = window.document;
  await startOverview({ document: doc, invoke, listen, onError: (e) => errors.push(e) });
  const $ = (id) => doc.getElementById(id);
  const settle = async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  };
  const key = async (k, options = {}, target = doc.activeElement ?? doc.body) => {
    target.dispatchEvent(new window.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...options }));
    await settle();
  };
  const type = async (text) => {
    $("no-search").value = text;
    $("no-search").dispatchEvent(new window.Event("input", { bubbles: true }));
    await settle();
  };
  const cards = () => [...doc.querySelectorAll(".no-card")];
  const titles = () => cards().map((c) => c.querySelector(".no-card-title").textContent);
  const selected = () => cards().findIndex((c) => c.getAttribute("aria-selected") === "true");
  return { window, doc, calls, handlers, errors, $, key, type, cards, titles, selected, settle };
}

test("lists the notes, focuses the search field and then announces itself once", async () => {
  const page = await overview({ notes_list: TEN });
  const { doc, $, calls } = page;
  assert.deepEqual(calls, ["notes_list", "overview_ready"]);
  assert.equal(doc.activeElement, $("no-search"));
  assert.equal(doc.title, "Noter");
  assert.equal($("no-title").textContent, "Noter");
  assert.equal($("no-search").placeholder, "Søg i alle noter");
  assert.equal($("no-new").textContent, "+ Ny note");
  assert.equal($("no-new").title, "Ctrl+N");
  assert.equal($("no-list").textContent, "Noteliste");
  // None open: the six latest under the sub-heading.
  assert.equal($("no-count").textContent, "ingen fremme");
  assert.deepEqual(page.titles(), ["Note 0", "Note 1", "Note 2", "Note 3", "Note 4", "Note 5"]);
  assert.equal($("no-heading").hidden, false);
  assert.equal($("no-heading").textContent, "Senest skrevet");
  assert.equal(page.selected(), 0);
  page.handlers.get("notes-changed")({});
  await page.settle();
  assert.equal(calls.filter((c) => c === "overview_ready").length, 1);
});

test("open notes only, their count, colours, titles and snippets as text", async () => {
  const notes = [
    note(0, { open: true, color: "blaa", title: "<img src=x onerror=alert(1)>\u202e", text: "# <img src=x onerror=alert(1)>\u202e\nmere\u202e" }),
    note(1),
    note(2, { open: true, color: "lilla", title: "" , text: "" }),
  ];
  const page = await overview({ notes_list: notes });
  assert.equal(page.$("no-count").textContent, "2 fremme");
  assert.equal(page.$("no-heading").hidden, true);
  assert.deepEqual(page.titles(), ["<img src=x onerror=alert(1)>\ufffd", "Tom note"]);
  assert.equal(page.doc.querySelector("img"), null);
  assert.equal(page.cards()[0].querySelector(".no-card-text").textContent, "mere\ufffd");
  assert.deepEqual(page.cards().map((c) => c.dataset.farve), ["blaa", "gul"]);
  assert.deepEqual([0, 1, 2, 7].map(openCountText), ["ingen fremme", "1 fremme", "2 fremme", "7 fremme"]);
});

test("a search lists open notes first, at most 20, and resets the selection", async () => {
  const notes = Array.from({ length: 30 }, (_, i) => note(i, { text: "fælles ord", open: i === 29 }));
  const page = await overview({ notes_list: notes });
  assert.deepEqual(page.titles(), ["Note 29"]);
  await page.type("FÆLLES");
  assert.equal(page.cards().length, 20);
  assert.deepEqual(page.titles().slice(0, 3), ["Note 29", "Note 0", "Note 1"]);
  assert.equal(page.$("no-heading").hidden, true);
  await page.key("ArrowDown", {}, page.$("no-search"));
  await page.key("ArrowRight");
  assert.equal(page.selected(), 1);
  await page.type("fælles ord");
  assert.equal(page.selected(), 0);
  await page.type("kaffe");
  assert.equal(page.$("no-cards").textContent, "Ingen noter med »kaffe«.");
});

test("no notes at all: the line that names the hot-key, no sub-heading", async () => {
  const page = await overview({ notes_list: [] });
  assert.equal(page.$("no-cards").textContent, "Ingen noter endnu. Tryk Super+Alt+N hvor som helst for at lave en.");
  assert.equal(page.$("no-heading").hidden, true);
  // A failed listing shows the same, says why, and the window is still announced.
  const failing = await overview({ notes_list: new Error("Mappen kan ikke læses.") });
  assert.deepEqual(failing.calls, ["notes_list", "overview_ready"]);
  assert.deepEqual(failing.errors, ["Mappen kan ikke læses."]);
  assert.match(failing.$("no-cards").textContent, /^Ingen noter endnu/);
});

test("card keys: Left and Right by one, Up and Down by two, Up from the first row to the field", async () => {
  const page = await overview({ notes_list: TEN });
  const { doc, $, key } = page;
  await key("ArrowDown", {}, $("no-search"));
  assert.equal(doc.activeElement, page.cards()[0]);
  const steps = [
    ["ArrowRight", 1],
    ["ArrowRight", 2],
    ["ArrowDown", 4],
    ["ArrowDown", 4], // no card two further on
    ["ArrowLeft", 3],
    ["ArrowUp", 1],
    ["ArrowLeft", 0],
    ["ArrowLeft", 0],
  ];
  for (const [k, want] of steps) {
    await key(k);
    assert.equal(page.selected(), want, k);
    assert.equal(doc.activeElement, page.cards()[want]);
    assert.deepEqual(page.cards().map((c) => c.tabIndex).filter((t) => t === 0).length, 1);
  }
  await key("ArrowRight");
  await key("ArrowUp");
  assert.equal(doc.activeElement, $("no-search"));
  // Down from the field comes back to the selected card.
  await key("ArrowDown", {}, $("no-search"));
  assert.equal(doc.activeElement, page.cards()[1]);
});

test("Enter, Space or a click opens a note and hides the overview; a failure says why and lists again", async () => {
  let fails = false;
  const page = await overview({ notes_list: TEN, note_open: () => (fails ? new Error("Noten findes ikke længere.") : null) });
  const { $, key, calls } = page;
  calls.length = 0;
  await key("Enter", {}, $("no-search"));
  assert.deepEqual(calls, [["note_open", { path: "/n/0.md" }], "overview_hide"]);
  calls.length = 0;
  await key("ArrowDown", {}, $("no-search"));
  await key("ArrowRight");
  await key(" ");
  assert.deepEqual(calls, [["note_open", { path: "/n/1.md" }], "overview_hide"]);
  calls.length = 0;
  await key("Enter");
  assert.deepEqual(calls, [["note_open", { path: "/n/1.md" }], "overview_hide"]);
  calls.length = 0;
  page.cards()[3].click();
  await page.settle();
  assert.deepEqual(calls, [["note_open", { path: "/n/3.md" }], "overview_hide"]);
  fails = true;
  calls.length = 0;
  page.cards()[2].click();
  await page.settle();
  assert.deepEqual(calls, [["note_open", { path: "/n/2.md" }], "notes_list"]);
  assert.deepEqual(page.errors, ["Noten findes ikke længere."]);
});

test("new note and note list: hide after success, banner and refresh after failure", async () => {
  const ok = await overview({ notes_list: [] });
  ok.calls.length = 0;
  ok.$("no-new").click();
  await ok.settle();
  ok.$("no-list").click();
  await ok.settle();
  await ok.key("n", { ctrlKey: true });
  await ok.key("n", { ctrlKey: true, altKey: true });
  assert.deepEqual(ok.calls, ["note_new", "overview_hide", "note_list_open", "overview_hide", "note_new", "overview_hide"]);

  const bad = await overview({ notes_list: [], note_list_open: new Error("ingen noteliste"), note_new: new Error("skrivebeskyttet") });
  bad.calls.length = 0;
  bad.$("no-list").click();
  await bad.settle();
  bad.$("no-new").click();
  await bad.settle();
  assert.deepEqual(bad.calls, ["note_list_open", "notes_list", "note_new", "notes_list"]);
  assert.deepEqual(bad.errors, ["ingen noteliste", "skrivebeskyttet"]);
});

test("Escape empties a search and focuses it, else hides; F5 does nothing", async () => {
  const page = await overview({ notes_list: TEN });
  const { doc, window, $, key, calls } = page;
  await page.type("note 3");
  await key("ArrowDown", {}, $("no-search"));
  calls.length = 0;
  await key("Escape");
  assert.equal($("no-search").value, "");
  assert.equal(doc.activeElement, $("no-search"));
  assert.equal(page.cards().length, 6);
  assert.deepEqual(calls, []);
  await key("Escape");
  assert.deepEqual(calls, ["overview_hide"]);
  const f5 = new window.KeyboardEvent("keydown", { key: "F5", bubbles: true, cancelable: true });
  doc.body.dispatchEvent(f5);
  assert.equal(f5.defaultPrevented, true);
});

test("overview-shown starts afresh: empty search, first card, a new listing, focus in the field", async () => {
  let round = 0;
  const page = await overview({ notes_list: () => (++round === 1 ? TEN : [note(9, { open: true }), ...TEN.slice(0, 9)]) });
  const { doc, $, key, calls } = page;
  await key("ArrowDown", {}, $("no-search"));
  await key("ArrowRight");
  await key("ArrowDown");
  assert.equal(page.selected(), 3);
  await page.type("note");
  calls.length = 0;
  await page.handlers.get("overview-shown")({ event: "overview-shown", payload: null });
  assert.deepEqual(calls, ["notes_list"]);
  assert.equal($("no-search").value, "");
  assert.equal(doc.activeElement, $("no-search"));
  assert.deepEqual(page.titles(), ["Note 9"]);
  assert.equal(page.selected(), 0);
  assert.equal($("no-count").textContent, "1 fremme");
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { JSDOM } from "jsdom";
import { startNoteList } from "../../notes/noteList.js";

const html = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "pages", "noteliste.html"), "utf8");
const NOW = new Date(2026, 2, 14, 15, 30);
const at = (...parts) => new Date(...parts).getTime();

const NOTES = [
  { path: "/n/a.md", title: "Indkøb", text: "# Indkøb\nmælk og brød", modified: at(2026, 2, 14, 9, 5), open: true, color: "groen" },
  { path: "/n/b.md", title: "", text: "", modified: at(2026, 2, 1, 8, 0), open: false, color: null },
  { path: "/n/c.md", title: "Idé <b>fed</b>", text: "Idé <b>fed</b>\nen bog om brød", modified: at(2025, 11, 24, 8, 0), open: false, color: "lilla" },
];

// The note list page over a bridge that records the calls and answers from
// `answers` (a value, a function of the arguments, or an Error to fail with).
async function noteList(answers = {}) {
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
  await startNoteList({ document: doc, invoke, listen, onError: (e) => errors.push(e), now: () => NOW });
  const $ = (id) => doc.getElementById(id);
  const settle = async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  };
  const key = async (k, options = {}, target = doc.activeElement ?? doc.body) => {
    target.dispatchEvent(new window.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...options }));
    await settle();
  };
  const type = async (text) => {
    $("nl-search").value = text;
    $("nl-search").dispatchEvent(new window.Event("input", { bubbles: true }));
    await settle();
  };
  const rows = () => [...doc.querySelectorAll(".nl-row")];
  const titles = () => rows().map((r) => r.querySelector(".nl-title").textContent);
  const selectedPath = () => doc.querySelector('.nl-row[aria-selected="true"]')?.dataset.path ?? null;
  return { window, doc, calls, handlers, errors, $, key, type, rows, titles, selectedPath, settle };
}

test("loads in order, draws the rows and keeps the focus in the search field", async () => {
  const page = await noteList({ notes_list: NOTES, notes_trashed: [] });
  const { doc, $, rows, calls } = page;
  await page.settle();
  assert.deepEqual(calls, ["notes_list", "notes_trashed"]);
  assert.equal(doc.title, "Noter");
  assert.equal($("nl-search").placeholder, "Søg i noterne");
  assert.equal($("nl-search").getAttribute("aria-label"), "Søg i noterne");
  assert.equal($("nl-new").textContent, "Ny note");
  assert.equal($("nl-new").title, "Ctrl+N");
  assert.equal($("nl-list").getAttribute("aria-label"), "Noter");
  assert.equal(doc.activeElement, $("nl-search"));

  assert.deepEqual(page.titles(), ["Indkøb", "Tom note", "Idé <b>fed</b>"]);
  const [a, b, c] = rows();
  // Text from files stays text.
  assert.equal(c.querySelector("b"), null);
  assert.deepEqual(rows().map((r) => r.querySelector(".nl-dot").dataset.farve), ["groen", "gul", "gul"]);
  assert.deepEqual(rows().map((r) => r.querySelector(".nl-time").textContent), ["fremme · 09.05", "1. mar.", "24. dec. 2025"]);
  assert.equal(a.querySelector(".nl-snippet").textContent, "mælk og brød");
  assert.equal(c.querySelector(".nl-snippet").textContent, "en bog om brød");
  // One Tab stop: the selected row, the first at the start.
  assert.deepEqual(rows().map((r) => r.tabIndex), [0, -1, -1]);
  assert.deepEqual(rows().map((r) => r.querySelector(".nl-more").tabIndex), [-1, -1, -1]);
  assert.equal(a.querySelector(".nl-more").getAttribute("aria-label"), "Mere om Indkøb");
  assert.equal(b.querySelector(".nl-more").getAttribute("aria-label"), "Mere om noten");
  assert.equal(b.querySelector(".nl-more").title, "Mere");
  assert.equal($("nl-trash").hidden, true);
});

test("the empty lines: no notes at all, and no note for a search", async () => {
  const none = await noteList({ notes_list: [] });
  assert.equal(none.$("nl-list").textContent, "Ingen noter endnu. Tryk Ctrl+N her eller Super+Alt+N hvor som helst for at lave en.");

  const some = await noteList({ notes_list: NOTES });
  await some.type("  kaffe  ");
  assert.equal(some.$("nl-list").textContent, "Ingen noter med »kaffe«.");

  // A failed listing shows its message and the empty folder's line.
  const failing = await noteList({ notes_list: new Error("Mappen kan ikke læses.") });
  assert.deepEqual(failing.errors, ["Mappen kan ikke læses."]);
  assert.match(failing.$("nl-list").textContent, /^Ingen noter endnu/);
});

test("typing filters and the selection moves to the first match when the selected one drops out", async () => {
  const page = await noteList({ notes_list: NOTES });
  await page.type("BRØD");
  assert.deepEqual(page.titles(), ["Indkøb", "Idé <b>fed</b>"]);
  await page.key("ArrowDown", {}, page.$("nl-search"));
  await page.key("ArrowDown");
  assert.equal(page.selectedPath(), "/n/c.md");
  await page.type("bog brød");
  assert.deepEqual(page.titles(), ["Idé <b>fed</b>"]);
  assert.equal(page.selectedPath(), "/n/c.md");
  // The snippet follows the query's first word.
  await page.type("indkøb");
  assert.equal(page.selectedPath(), "/n/a.md");
});

test("keys: Down from the field, moving, Home and End, Up back to the field, Enter opens", async () => {
  const page = await noteList({ notes_list: NOTES });
  const { doc, $, key, calls } = page;
  await key("ArrowDown", {}, $("nl-search"));
  assert.equal(doc.activeElement, page.rows()[0]);
  await key("ArrowDown");
  assert.equal(page.selectedPath(), "/n/b.md");
  assert.equal(doc.activeElement, page.rows()[1]);
  assert.deepEqual(page.rows().map((r) => r.tabIndex), [-1, 0, -1]);
  await key("End");
  assert.equal(page.selectedPath(), "/n/c.md");
  await key("ArrowDown");
  assert.equal(page.selectedPath(), "/n/c.md");
  await key("Home");
  assert.equal(page.selectedPath(), "/n/a.md");
  await key("ArrowUp");
  assert.equal(doc.activeElement, $("nl-search"));
  calls.length = 0;
  await key("Enter", {}, $("nl-search"));
  assert.deepEqual(calls, [["note_open", { path: "/n/a.md" }]]);
  await key("ArrowDown", {}, $("nl-search"));
  await key("ArrowDown");
  await key("Enter");
  assert.deepEqual(calls.at(-1), ["note_open", { path: "/n/b.md" }]);
});

test("a click selects, a double click opens; a failed open says why and lists again", async () => {
  const page = await noteList({ notes_list: NOTES, note_open: new Error("Noten findes ikke længere.") });
  const { window, calls } = page;
  const third = page.rows()[2];
  third.dispatchEvent(new window.MouseEvent("click", { bubbles: true }));
  assert.equal(page.selectedPath(), "/n/c.md");
  calls.length = 0;
  page.rows()[2].dispatchEvent(new window.MouseEvent("dblclick", { bubbles: true }));
  await page.settle();
  assert.deepEqual(calls.slice(0, 2), [["note_open", { path: "/n/c.md" }], "notes_list"]);
  assert.deepEqual(page.errors, ["Noten findes ikke længere."]);
});

test("Escape: a field with text is only emptied, an empty one closes the window; Ctrl+W closes too", async () => {
  const page = await noteList({ notes_list: NOTES });
  const { $, key, calls } = page;
  await page.type("brød");
  calls.length = 0;
  await key("Escape", {}, $("nl-search"));
  assert.equal($("nl-search").value, "");
  assert.equal(page.rows().length, 3);
  assert.deepEqual(calls, []);
  await key("Escape", {}, $("nl-search"));
  assert.deepEqual(calls, ["note_list_close"]);
  await key("w", { ctrlKey: true });
  assert.deepEqual(calls, ["note_list_close", "note_list_close"]);
});

test("shortcuts anywhere: Ctrl+N, Ctrl+F, F5 and Ctrl+R held back, nothing with Ctrl+Alt", async () => {
  const page = await noteList({ notes_list: NOTES, note_new: new Error("Mappen er skrivebeskyttet.") });
  const { doc, window, $, key, calls } = page;
  await key("ArrowDown", {}, $("nl-search"));
  calls.length = 0;
  const press = (k, options = {}) => {
    const event = new window.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...options });
    doc.activeElement.dispatchEvent(event);
    return event.defaultPrevented;
  };
  assert.equal(press("F5"), true);
  assert.equal(press("r", { ctrlKey: true }), true);
  assert.equal(press("n", { ctrlKey: true, altKey: true }), false);
  assert.equal(press("w", { ctrlKey: true, altKey: true }), false);
  assert.deepEqual(calls, []);
  assert.equal(press("f", { ctrlKey: true }), true);
  assert.equal(doc.activeElement, $("nl-search"));
  assert.equal(press("n", { ctrlKey: true }), true);
  await page.settle();
  assert.deepEqual(calls, ["note_new"]);
  assert.deepEqual(page.errors, ["Mappen er skrivebeskyttet."]);
  $("nl-new").click();
  await page.settle();
  assert.deepEqual(calls, ["note_new", "note_new"]);
});

test("Delete and the menu move a note to the Trash; refused or failed, nothing is listed again", async () => {
  let keep = true;
  const page = await noteList({
    notes_list: NOTES,
    note_trash: () => (keep ? false : true),
  });
  const { doc, window, key, calls } = page;
  await key("ArrowDown", {}, page.$("nl-search"));
  await key("ArrowDown");
  calls.length = 0;
  await key("Delete");
  assert.deepEqual(calls, [["note_trash", { path: "/n/b.md" }]]);
  keep = false;
  await key("Delete");
  assert.deepEqual(calls.slice(1, 3), [["note_trash", { path: "/n/b.md" }], "notes_list"]);

  // The "⋯" button selects its row and opens the menu; Escape closes only the menu.
  calls.length = 0;
  const more = page.rows()[2].querySelector(".nl-more");
  more.dispatchEvent(new window.MouseEvent("click", { bubbles: true }));
  assert.equal(page.selectedPath(), "/n/c.md");
  const menu = doc.querySelector(".menu");
  assert.deepEqual([...menu.children].map((el) => el.getAttribute("role")), ["menuitem", "separator", "menuitem"]);
  assert.deepEqual([...menu.querySelectorAll("button")].map((b) => b.textContent), ["Åbn note", "Læg i papirkurven"]);
  // 190 pixels left of the button's right edge, but at least 4 from the window's edge.
  assert.equal(menu.style.left, "4px");
  assert.equal(menu.style.top, "4px");
  await key("Escape");
  assert.equal(doc.querySelector(".menu"), null);
  assert.deepEqual(calls, []);
  more.dispatchEvent(new window.MouseEvent("click", { bubbles: true }));
  doc.querySelectorAll(".menu button")[1].click();
  await page.settle();
  assert.deepEqual(calls[0], ["note_trash", { path: "/n/c.md" }]);
  more.dispatchEvent(new window.MouseEvent("click", { bubbles: true }));
  doc.querySelectorAll(".menu button")[0].click();
  await page.settle();
  assert.ok(calls.some((c) => Array.isArray(c) && c[0] === "note_open" && c[1].path === "/n/c.md"));
});

test("the Trash section: its count, 50 items at most, Restore disabled while it runs", async () => {
  const items = Array.from({ length: 60 }, (_, i) => ({ id: `trash-${i}/x ${i}.md`, name: `Slettet <i>${i}</i>`, deleted: Math.floor(at(2026, 2, 14, 10, i % 60) / 1000) }));
  let release;
  let restoreFails = true;
  const page = await noteList({
    notes_list: NOTES,
    notes_trashed: items,
    note_restore: () =>
      new Promise((resolve, reject) => {
        release = () => (restoreFails ? reject("Der findes allerede en note med samme navn. Omdøb den først.") : resolve(null));
      }),
  });
  const { doc, $, calls } = page;
  await page.settle();
  assert.equal($("nl-trash").hidden, false);
  assert.equal($("nl-trash").querySelector("summary").textContent, "Papirkurven (60)");
  const shown = doc.querySelectorAll(".nl-trash-item");
  assert.equal(shown.length, 50);
  assert.equal(shown[0].querySelector(".nl-trash-name").textContent, "Slettet <i>0</i>");
  assert.equal(shown[0].querySelector("i"), null);
  assert.equal(shown[5].querySelector(".nl-trash-time").textContent, "slettet 10.05");

  const button = shown[3].querySelector("button");
  assert.equal(button.textContent, "Hent tilbage");
  calls.length = 0;
  button.click();
  assert.equal(button.disabled, true);
  assert.deepEqual(calls, [["note_restore", { id: "trash-3/x 3.md" }]]);
  release();
  await page.settle();
  assert.equal(button.disabled, false);
  assert.deepEqual(page.errors, ["Der findes allerede en note med samme navn. Omdøb den først."]);

  restoreFails = false;
  const again = doc.querySelectorAll(".nl-trash-item")[3].querySelector("button");
  again.click();
  release();
  await page.settle();
  assert.deepEqual(calls.slice(-3), [["note_restore", { id: "trash-3/x 3.md" }], "notes_list", "notes_trashed"]);
});

test("the Trash section hides when it is empty or cannot be listed", async () => {
  let trashed = [{ id: "t/a.md", name: "a", deleted: 1 }];
  const page = await noteList({ notes_list: NOTES, notes_trashed: () => trashed });
  await page.settle();
  assert.equal(page.$("nl-trash").hidden, false);
  trashed = new Error("papirkurven stoppede uventet");
  page.handlers.get("notes-changed")({ event: "notes-changed", payload: null });
  await page.settle();
  assert.equal(page.$("nl-trash").hidden, true);
  assert.deepEqual(page.errors, []);
});

test("notes-changed and the window's focus list the notes again; the focused row keeps the focus", async () => {
  let round = 0;
  const page = await noteList({
    notes_list: () => (++round === 1 ? NOTES : [{ path: "/n/new.md", title: "Ny", text: "", modified: at(2026, 2, 14, 15, 29), open: true, color: "blaa" }, ...NOTES]),
  });
  const { doc, window, key } = page;
  await key("ArrowDown", {}, page.$("nl-search"));
  await key("ArrowDown");
  page.handlers.get("notes-changed")({ event: "notes-changed", payload: null });
  await page.settle();
  assert.deepEqual(page.titles(), ["Ny", "Indkøb", "Tom note", "Idé <b>fed</b>"]);
  assert.equal(page.selectedPath(), "/n/b.md");
  assert.equal(doc.activeElement, page.rows()[2]);
  const before = round;
  window.dispatchEvent(new window.Event("focus"));
  await page.settle();
  assert.equal(round, before + 1);
});

test("a slower, older listing does not overwrite a newer one", async () => {
  const pending = [];
  let round = 0;
  const page = await noteList({
    notes_list: () => (++round === 1 ? NOTES : new Promise((resolve) => pending.push(resolve))),
  });
  page.handlers.get("notes-changed")({});
  page.handlers.get("notes-changed")({});
  await page.settle();
  pending[1]([NOTES[2]]);
  await page.settle();
  pending[0](NOTES);
  await page.settle();
  assert.deepEqual(page.titles(), ["Idé <b>fed</b>"]);
});

test("a refresh keeps the rows of unchanged notes and draws every changed field anew", async () => {
  const base = NOTES[0];
  const changes = [
    ["title", { title: "Indkøb i dag", text: "# Indkøb i dag\nmælk og brød" }, (r) => r.querySelector(".nl-title").textContent, "Indkøb i dag"],
    ["text", { text: "# Indkøb\nost" }, (r) => r.querySelector(".nl-snippet").textContent, "ost"],
    ["a title with a direction mark", { title: "Indkøb \u202enæd i", text: "# Indkøb \u202enæd i\nost" }, (r) => r.querySelector(".nl-title").textContent, "Indkøb \ufffdnæd i"],
    ["a text with a direction mark", { text: "# Indkøb\nost \u202eog brød" }, (r) => r.querySelector(".nl-snippet").textContent, "ost \ufffdog brød"],
    ["modified", { modified: at(2026, 2, 14, 11, 45) }, (r) => r.querySelector(".nl-time").textContent, "fremme · 11.45"],
    ["open", { open: false }, (r) => r.querySelector(".nl-time").textContent, "09.05"],
    ["color", { color: "rosa" }, (r) => r.querySelector(".nl-dot").dataset.farve, "rosa"],
  ];
  for (const [field, change, read, expected] of changes) {
    let listing = NOTES.map((e) => ({ ...e }));
    const page = await noteList({ notes_list: () => listing });
    await page.settle();
    const [a, b, c] = page.rows();
    await page.type("brød");
    listing = [{ ...base, ...change }, ...NOTES.slice(1).map((e) => ({ ...e }))];
    page.handlers.get("notes-changed")({});
    await page.settle();
    await page.type("");
    const [a2, b2, c2] = page.rows();
    assert.equal(read(a2), expected, field);
    assert.notEqual(a2, a, field);
    assert.equal(b2, b, field);
    assert.equal(c2, c, field);
  }
});

test("two listed notes with one path still get a row each", async () => {
  const page = await noteList({ notes_list: () => [NOTES[2], NOTES[2]].map((e) => ({ ...e })) });
  page.handlers.get("notes-changed")({});
  await page.settle();
  assert.deepEqual(page.titles(), ["Idé <b>fed</b>", "Idé <b>fed</b>"]);
});

test("a list made in advance starts as a new one when shown: the newest note selected, the notes listed again", async () => {
  let listing = NOTES;
  const page = await noteList({ notes_list: () => listing });
  await page.key("ArrowDown", {}, page.$("nl-search"));
  await page.key("ArrowDown");
  assert.equal(page.selectedPath(), "/n/b.md");
  const newest = { path: "/n/new.md", title: "Ny", text: "", modified: at(2026, 2, 14, 15, 29), open: true, color: null };
  listing = [newest, ...NOTES];
  const before = page.calls.filter((c) => c === "notes_list").length;
  page.handlers.get("note-list-shown")({ event: "note-list-shown", payload: null });
  await page.settle();
  assert.equal(page.calls.filter((c) => c === "notes_list").length, before + 1);
  assert.deepEqual(page.titles(), ["Ny", "Indkøb", "Tom note", "Idé <b>fed</b>"]);
  assert.equal(page.selectedPath(), "/n/new.md");
  assert.deepEqual(page.rows().map((r) => r.tabIndex), [0, -1, -1, -1]);
});

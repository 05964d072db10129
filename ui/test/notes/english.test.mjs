import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { JSDOM } from "jsdom";
import { loadUiLanguage } from "../../shared/i18n.js";
import { startNoteList } from "../../notes/noteList.js";
import { startOverview } from "../../notes/overview.js";

const pages = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "pages");

async function page(file, start, answers) {
  const { window } = new JSDOM(readFileSync(join(pages, file), "utf8"), { pretendToBeVisual: true });
  const invoke = async (name) => answers[name] ?? null;
  await start({ document: window.document, invoke, listen: () => {}, now: () => new Date(2026, 2, 14, 15, 30) });
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  return window.document;
}

test("with an English interface both pages speak English and write dates the British way", async () => {
  assert.equal(await loadUiLanguage(async () => "en"), "en");
  const entry = { path: "/n/a.md", title: "", text: "", modified: new Date(2026, 2, 14, 9, 5).getTime(), open: true, color: null };
  const list = await page("noteliste.html", startNoteList, {
    notes_list: [entry],
    notes_trashed: [{ id: "t/x.md", name: "x", deleted: Math.floor(new Date(2025, 10, 2).getTime() / 1000) }],
  });
  assert.equal(list.title, "Notes");
  assert.equal(list.getElementById("nl-search").placeholder, "Search notes");
  assert.equal(list.getElementById("nl-new").textContent, "New note");
  assert.equal(list.querySelector(".nl-title").textContent, "Empty note");
  assert.equal(list.querySelector(".nl-time").textContent, "open · 09:05");
  assert.equal(list.querySelector(".nl-more").getAttribute("aria-label"), "More about the note");
  assert.equal(list.querySelector("#nl-trash summary").textContent, "Trash (1)");
  assert.equal(list.querySelector(".nl-trash-time").textContent, "deleted 2 Nov 2025");
  assert.equal(list.querySelector(".nl-trash-item button").textContent, "Restore");

  const empty = await page("noteliste.html", startNoteList, { notes_list: [] });
  assert.equal(empty.getElementById("nl-list").textContent, "No notes yet. Press Ctrl+N here or Super+Alt+N anywhere to make one.");

  const overview = await page("noteoversigt.html", startOverview, { notes_list: [entry, { ...entry, path: "/n/b.md" }] });
  assert.equal(overview.getElementById("no-title").textContent, "Notes");
  assert.equal(overview.getElementById("no-count").textContent, "2 open");
  assert.equal(overview.getElementById("no-search").placeholder, "Search all notes");
  assert.equal(overview.getElementById("no-new").textContent, "+ New note");
  assert.equal(overview.getElementById("no-list").textContent, "Note list");
  const none = await page("noteoversigt.html", startOverview, { notes_list: [{ ...entry, open: false }] });
  assert.equal(none.getElementById("no-heading").textContent, "Recently written");
  assert.equal(none.getElementById("no-count").textContent, "none open");
  const nothing = await page("noteoversigt.html", startOverview, { notes_list: [] });
  assert.equal(nothing.getElementById("no-cards").textContent, "No notes yet. Press Super+Alt+N anywhere to make one.");
});

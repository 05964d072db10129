import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { fuzzyScore, quickOpen, rankTexts } from "../../library/quickopen.js";

test("fuzzyScore: runs, word starts, prefix and containment; missing characters and blank queries", () => {
  const cases = [
    // query, text, score
    ["", "Kapitel 3.md", 0],
    ["   \t ", "Kapitel 3.md", 0],
    ["x", "Kapitel 3.md", -1],
    // order matters: "3" comes after "k" only in the first
    ["3k", "Kapitel 3.md", -1],
    // k at start (2+3), a (4), p (6), 3 after a blank (2+3)
    ["kap3", "Kapitel 3.md", 20],
    ["KAP 3", "kapitel 3.md", 20],
    // a whole prefix: 2+3 + 4 + 6, then +10 prefix +6 contained
    ["kap", "Kapitel", 31],
    // contained, not at the start: a run of three after "/" (2+3 + 4 + 6) + 6
    ["kap", "noter/kap", 21],
  ];
  for (const [q, t, want] of cases) assert.equal(fuzzyScore(q, t), want, `${JSON.stringify(q)} in ${t}`);
  // Characters beyond the BMP are matched as one character.
  assert.ok(fuzzyScore("🦊x", "a 🦊 x.md") > 0);
});

const text = (name, folder, modifiedMs, dimmed = false) => ({ name, path: `/bib/${folder ? folder + "/" : ""}${name}`, folder, modifiedMs, dimmed });

test("rankTexts: 'kap3' puts the chapter at the library's top above a note in 'Kapitler'", () => {
  const texts = [
    text("Noter 3.md", "Kapitler", 900),
    text("Kapitel 3.md", "", 100),
    text("Brev.md", "", 999),
    text("KAPITEL-3.md", "Arkiv", 50, true),
  ];
  const names = rankTexts(texts, "kap3").map((t) => t.name);
  assert.deepEqual(names, ["Kapitel 3.md", "KAPITEL-3.md", "Noter 3.md"]);
  // The house file loses 5 against the same match elsewhere.
  const same = [text("Kapitel 3.md", "a", 1, true), text("Kapitel 3.md", "b", 0)];
  assert.deepEqual(rankTexts(same, "kap3").map((t) => t.folder), ["b", "a"]);
  // A Word file exported from a text, and newer, matches as well: the text comes first.
  const exported = [text("Tidevandets land.docx", "", 900), text("Tidevandets land.md", "", 100), text("Tidehverv.md", "", 50)];
  for (const q of ["tide", "tidevandets land", "TL"]) {
    const names = rankTexts(exported, q).map((t) => t.name);
    assert.ok(names.indexOf("Tidevandets land.md") < names.indexOf("Tidevandets land.docx"), `${q}: ${names.join(", ")}`);
  }
});

test("rankTexts: empty or blank query gives the 40 newest texts that are not dimmed; ties newest first; 40 at most", () => {
  const many = [];
  for (let i = 0; i < 60; i++) many.push(text(`Tekst ${i}.md`, "", i * 10, i % 5 === 0));
  for (const q of ["", "   "]) {
    const rows = rankTexts(many, q);
    assert.equal(rows.length, 40);
    assert.ok(rows.every((t) => !t.dimmed));
    assert.equal(rows[0].name, "Tekst 59.md");
    for (let i = 1; i < rows.length; i++) assert.ok(rows[i - 1].modifiedMs > rows[i].modifiedMs);
  }
  // Equal scores: newest first, the house files 5 lower; still at most 40.
  const rows = rankTexts(many, "tekst");
  assert.equal(rows.length, 40);
  assert.ok(rows.every((t) => !t.dimmed));
  for (let i = 1; i < rows.length; i++) assert.ok(rows[i - 1].modifiedMs > rows[i].modifiedMs);
});

function page() {
  const dom = new JSDOM('<!doctype html><body><textarea id="ed"></textarea><div id="overlay" hidden></div></body>');
  const doc = dom.window.document;
  return { dom, doc, overlay: doc.getElementById("overlay") };
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

const key = (doc, el, k) => el.dispatchEvent(new doc.defaultView.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
const type = (doc, el, value) => {
  el.value = value;
  el.dispatchEvent(new doc.defaultView.Event("input", { bubbles: true }));
};
const mouseDown = (doc, el) => el.dispatchEvent(new doc.defaultView.MouseEvent("mousedown", { bubbles: true, cancelable: true }));

test("quickOpen: loading note, rows after the answer, keys, pick, focus back", async () => {
  const { doc, overlay } = page();
  const editor = doc.getElementById("ed");
  editor.focus();
  const answer = deferred();
  const calls = [];
  const invoke = (name) => {
    calls.push(name);
    return answer.promise;
  };
  const picked = [];
  quickOpen((p) => picked.push(p), { document: doc, invoke });
  assert.equal(overlay.hidden, false);
  const dialog = overlay.querySelector(".quick[role=dialog]");
  assert.equal(dialog.getAttribute("aria-label"), "Åbn en tekst");
  const field = dialog.querySelector("input");
  assert.equal(doc.activeElement, field);
  assert.equal(field.placeholder, "Åbn en tekst");
  assert.equal(field.getAttribute("aria-label"), "Søg efter filnavn");
  assert.equal(dialog.querySelector(".q-none").textContent, "Henter filerne …");
  // Nothing to pick yet.
  key(doc, field, "Enter");
  assert.deepEqual(picked, []);
  assert.equal(overlay.hidden, false);

  answer.resolve([
    text("Noter 3.md", "Kapitler", 900),
    text("Kapitel 3.md", "", 100),
    text("Brev.md", "", 999),
    text("README.md", "", 2000, true),
  ]);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(calls, ["list_all_files"]);
  const names = () => [...dialog.querySelectorAll("[role=option] .q-name")].map((n) => n.textContent);
  assert.deepEqual(names(), ["Brev.md", "Noter 3.md", "Kapitel 3.md"]);
  assert.equal(dialog.querySelector("[role=option] .q-folder").textContent, "");

  type(doc, field, "kap3");
  assert.deepEqual(names(), ["Kapitel 3.md", "Noter 3.md"]);
  const selected = () => dialog.querySelector("[aria-selected=true] .q-name").textContent;
  assert.equal(selected(), "Kapitel 3.md");
  key(doc, field, "ArrowDown");
  key(doc, field, "ArrowDown");
  assert.equal(selected(), "Noter 3.md");
  key(doc, field, "ArrowUp");
  key(doc, field, "ArrowUp");
  assert.equal(selected(), "Kapitel 3.md");

  type(doc, field, "zzz");
  assert.equal(dialog.querySelector(".q-none").textContent, "Ingen filer passer.");
  type(doc, field, "kap3");
  key(doc, field, "Enter");
  assert.deepEqual(picked, ["/bib/Kapitel 3.md"]);
  assert.equal(overlay.hidden, true);
  assert.equal(overlay.children.length, 0);
  assert.equal(doc.activeElement, editor);
});

test("quickOpen: cancelling by Escape or outside the dialog; mouse-down on a row picks; label and cancel of the link feature", async () => {
  const { doc, overlay } = page();
  const list = [text("A.md", "", 2), text("B.md", "x", 1)];
  const invoke = async () => list;
  let cancelled = 0;
  const picked = [];
  quickOpen((p) => picked.push(p), { document: doc, invoke, label: "Henvis til en tekst", cancel: () => cancelled++ });
  assert.equal(overlay.querySelector("[role=dialog]").getAttribute("aria-label"), "Henvis til en tekst");
  assert.equal(overlay.querySelector("input").placeholder, "Henvis til en tekst");
  key(doc, overlay.querySelector("input"), "Escape");
  assert.equal(cancelled, 1);
  assert.equal(overlay.hidden, true);

  quickOpen((p) => picked.push(p), { document: doc, invoke, cancel: () => cancelled++ });
  // Inside the dialog nothing happens; on the overlay around it, it cancels.
  mouseDown(doc, overlay.querySelector(".quick"));
  assert.equal(overlay.hidden, false);
  mouseDown(doc, overlay);
  assert.equal(cancelled, 2);

  quickOpen((p) => picked.push(p), { document: doc, invoke, cancel: () => cancelled++ });
  await new Promise((r) => setTimeout(r, 0));
  mouseDown(doc, overlay.querySelectorAll("[role=option]")[1]);
  assert.deepEqual(picked, ["/bib/x/B.md"]);
  assert.equal(cancelled, 2);
  // The focus had nowhere usable to go back to: the fallback took it, nothing threw.
  assert.notEqual(doc.activeElement, overlay.querySelector("input"));
});

test("quickOpen: a late answer after closing is ignored; a failed listing shows no files", async () => {
  const { doc, overlay } = page();
  const late = deferred();
  const handle = quickOpen(() => assert.fail("nothing to pick"), { document: doc, invoke: () => late.promise });
  handle.close();
  late.resolve([text("A.md", "", 1)]);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(overlay.hidden, true);
  assert.equal(overlay.children.length, 0);

  quickOpen(() => {}, { document: doc, invoke: async () => Promise.reject("bridge down") });
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(overlay.querySelector(".q-none").textContent, "Ingen filer passer.");
});

test("quickOpen: row by row the list shows what rankTexts ranks, key after key, as the list shrinks and grows", async () => {
  const { doc, overlay } = page();
  const folders = ["", "Roman", "Roman/Kapitler", "Arkiv"];
  const texts = [];
  for (let i = 0; i < 120; i++) texts.push(text(`${["Kapitel", "Brev", "Noter"][i % 3]} ${i}.md`, folders[i % 4], 1000 + i, i % 17 === 0));
  quickOpen(() => {}, { document: doc, invoke: async () => texts });
  await new Promise((r) => setTimeout(r, 0));
  const field = overlay.querySelector("input");
  const shown = () =>
    [...overlay.querySelectorAll("li")].map((li) => [li.id, li.getAttribute("aria-selected"), li.className, li.textContent]);
  const expected = (query, selectedAt = 0) => {
    const rows = rankTexts(texts, query);
    if (rows.length === 0) return [["", null, "q-none", "Ingen filer passer."]];
    return rows.map((t, i) => [`q-opt-${i}`, i === selectedAt ? "true" : "false", "", `${t.name}${t.folder}`]);
  };
  for (const query of ["k", "ka", "kap 1", "kap 11", "kap 119", "zz", "rom", "r", "", "brev 4"]) {
    type(doc, field, query);
    assert.deepEqual(shown(), expected(query), query);
  }
  key(doc, field, "ArrowDown");
  assert.deepEqual(shown(), expected("brev 4", 1), "the selection moves over the same rows");
});

test("rankTexts: a query typed key by key ranks as the same query on a list seen for the first time", () => {
  const folders = ["", "Roman", "Roman/Kapitler", "Arkiv/ΟΔΟΣ", "Noter og udkast"];
  const texts = [];
  for (let i = 0; i < 400; i++) {
    const name = `${["Kapitel", "Brev til Åse", "Noter", "ΟΔΟΣ σας", "kap-3_udkast"][i % 5]} ${i}.md`;
    texts.push(text(name, folders[i % 5], 1000 + (i % 37), i % 11 === 0));
  }
  const sequences = [
    ["k", "ka", "kap", "kap ", "kap 3", "kap 31", "kap 3", "kap", "kapx"],
    ["b", "br", "bre", "brev t", "BREV T", "brev til å", "brev til åse"],
    ["ο", "οδ", "οδο", "οδοσ", "οδος", "ΟΔΟΣ", "οδος σ"],
    ["r", "ro", "rom", "", "r", "ro", "rom k", "  rom k  "],
    ["z", "zq", "z", ""],
  ];
  for (const seq of sequences) {
    for (const q of seq) {
      const fresh = texts.map((t) => ({ ...t }));
      assert.deepEqual(
        rankTexts(texts, q).map((t) => t.path),
        rankTexts(fresh, q).map((t) => t.path),
        `${seq.join(" > ")}: "${q}"`,
      );
    }
  }
});

test("quickOpen: a second dialog draws the last list at once; the list fetched then replaces it only where it differs", async () => {
  const { doc, overlay } = page();
  const first = [text("A.md", "", 3), text("B.md", "", 2)];
  let answer = deferred();
  const invoke = () => answer.promise;
  const names = () => [...overlay.querySelectorAll("[role=option] .q-name")].map((n) => n.textContent);
  const open = () => quickOpen(() => {}, { document: doc, invoke });

  open();
  assert.equal(overlay.querySelector(".q-none").textContent, "Henter filerne …", "nothing kept yet");
  answer.resolve(first);
  await new Promise((r) => setTimeout(r, 0));
  key(doc, overlay.querySelector("input"), "Escape");

  // The same texts again: the rows drawn at the open stay the same elements.
  answer = deferred();
  open();
  assert.deepEqual(names(), ["A.md", "B.md"], "drawn before the answer");
  const row = overlay.querySelector("[role=option]");
  answer.resolve(first.map((t) => ({ ...t })));
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(overlay.querySelector("[role=option]"), row);
  key(doc, overlay.querySelector("input"), "Escape");

  // A text came meanwhile: it shows once the answer is there, for what is typed by then.
  answer = deferred();
  open();
  type(doc, overlay.querySelector("input"), "c");
  assert.deepEqual(names(), []);
  answer.resolve([text("C.md", "", 4), ...first]);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(names(), ["C.md"]);
  key(doc, overlay.querySelector("input"), "Escape");

  // A failed listing keeps the last list; another page's bridge has none.
  answer = { promise: Promise.reject(new Error("bridge down")) };
  answer.promise.catch(() => {});
  open();
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(names(), ["C.md", "A.md", "B.md"]);
  key(doc, overlay.querySelector("input"), "Escape");
  quickOpen(() => {}, { document: doc, invoke: () => new Promise(() => {}) });
  assert.equal(overlay.querySelector(".q-none").textContent, "Henter filerne …");
});

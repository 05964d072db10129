import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { LibraryResults, SEARCH_DELAY_MS, splitSnippet } from "../../library/results.js";

// Timers moved by hand.
function fakeTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map();
  return {
    setTimeout(fn, ms) {
      const id = next++;
      pending.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    tick(ms) {
      now += ms;
      for (const [id, t] of [...pending].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now && pending.has(id)) {
          pending.delete(id);
          t.fn();
        }
      }
    },
    get size() {
      return pending.size;
    },
  };
}

function setup(answers) {
  const doc = new JSDOM("<!doctype html><body></body>").window.document;
  const timers = fakeTimers();
  const calls = [];
  const waiting = [];
  const invoke = (name, args) => {
    calls.push([name, args]);
    if (answers) return Promise.resolve(answers(args.query));
    return new Promise((resolve, reject) => waiting.push({ resolve, reject, query: args.query }));
  };
  const counts = [];
  const events = [];
  const results = new LibraryResults({
    document: doc,
    invoke,
    timers,
    onCount: (n) => counts.push(n),
    emit: (name, detail) => events.push([name, detail]),
  });
  doc.body.append(results.el);
  return { doc, timers, calls, waiting, counts, events, results };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const noteOf = (results) => results.el.querySelector(".kx-find-note")?.textContent ?? null;
const hit = (name, snippet, at, len, pos) => ({ path: `/bib/${name}`, name, folder: "", snippet, at, len, pos });

test("the list: hidden until used; its name and role", () => {
  const { results } = setup();
  assert.equal(results.el.hidden, true);
  assert.equal(results.el.className, "kx-find-results");
  assert.equal(results.el.getAttribute("role"), "listbox");
  assert.equal(results.el.getAttribute("aria-label"), "Fund i alle tekster");
});

test("short queries: '' and 'a' (and blanks around one) give the two-character note and send nothing", () => {
  const { results, timers, calls, counts } = setup();
  for (const q of ["", "a", "  a  "]) {
    results.set(q);
    assert.equal(results.el.hidden, false);
    assert.equal(noteOf(results), "Søg i alle tekster: skriv mindst to tegn efter /.");
  }
  timers.tick(1000);
  assert.deepEqual(calls, []);
  assert.deepEqual(counts, [null, null, null]);
});

test("'ab' searches after 250 ms, says 'Søger …' and shows the hits; fast typing sends one search", async () => {
  const { results, timers, calls, waiting, counts } = setup();
  results.set("ab");
  timers.tick(SEARCH_DELAY_MS - 1);
  assert.deepEqual(calls, []);
  results.set("abc");
  timers.tick(SEARCH_DELAY_MS - 1);
  results.set("abcd");
  timers.tick(SEARCH_DELAY_MS - 1);
  assert.deepEqual(calls, []);
  timers.tick(1);
  assert.deepEqual(calls, [["search_library", { query: "abcd" }]]);
  assert.equal(noteOf(results), "Søger …");
  waiting[0].resolve([hit("A.md", "x abcd y \u202egnp", 2, 4, 10), hit("B.md", "abcd", 0, 4, 0)]);
  await flush();
  const items = results.el.querySelectorAll("[role=option]");
  assert.equal(items.length, 2);
  assert.equal(items[0].querySelector(".kx-find-hit-name").textContent, "A.md");
  assert.equal(items[0].querySelector(".kx-find-hit-line b").textContent, "abcd");
  // A line from a file shows its direction marks as U+FFFD: it cannot turn what follows.
  assert.equal(items[0].querySelector(".kx-find-hit-line").textContent, "x abcd y \ufffdgnp");
  assert.equal(items[0].getAttribute("aria-selected"), "true");
  assert.deepEqual(counts, [2]);
});

test("only the latest answer shows: an older answer or failure that comes last is dropped", async () => {
  const { results, timers, waiting } = setup();
  results.set("gammel");
  timers.tick(SEARCH_DELAY_MS);
  results.set("ny");
  timers.tick(SEARCH_DELAY_MS);
  assert.equal(waiting.length, 2);
  waiting[1].resolve([hit("Ny.md", "ny", 0, 2, 0)]);
  await flush();
  waiting[0].resolve([hit("Gammel.md", "gammel", 0, 6, 0)]);
  await flush();
  assert.deepEqual([...results.el.querySelectorAll(".kx-find-hit-name")].map((n) => n.textContent), ["Ny.md"]);

  // A failure of the latest search says so; one of an older search does not.
  results.set("fejl");
  timers.tick(SEARCH_DELAY_MS);
  results.set("fejl2");
  timers.tick(SEARCH_DELAY_MS);
  waiting[2].reject("old");
  await flush();
  assert.equal(noteOf(results), "Søger …");
  waiting[3].reject("new");
  await flush();
  assert.equal(noteOf(results), "Søgningen fejlede.");

  // Leaving library mode drops what is still on its way.
  results.set("igen");
  timers.tick(SEARCH_DELAY_MS);
  results.clear();
  waiting[4].resolve([hit("Sent.md", "igen", 0, 4, 0)]);
  await flush();
  assert.equal(results.el.hidden, true);
  assert.equal(results.el.children.length, 0);
});

test("one astral character passes the two-unit test; the backend's [] shows the no-texts note", async () => {
  const { results, timers, calls, counts } = setup(() => []);
  results.set("🦊");
  timers.tick(SEARCH_DELAY_MS);
  assert.deepEqual(calls, [["search_library", { query: "🦊" }]]);
  await flush();
  assert.equal(noteOf(results), "Ingen tekster indeholder det.");
  assert.deepEqual(counts, [0]);
});

test("arrows stop at both ends; Enter and mouse-down open with path and pos", async () => {
  const { results, timers, events, doc } = setup(() => [hit("A.md", "a", 0, 1, 5), hit("B.md", "b", 0, 1, 7), hit("C.md", "c", 0, 1, 9)]);
  results.set("xy");
  timers.tick(SEARCH_DELAY_MS);
  await flush();
  const sel = () => results.el.querySelector("[aria-selected=true] .kx-find-hit-name").textContent;
  results.move(-1);
  assert.equal(sel(), "A.md");
  results.move(1);
  results.move(1);
  results.move(1);
  assert.equal(sel(), "C.md");
  assert.equal(results.activeId(), "kx-find-hit-2");
  results.open();
  const down = new doc.defaultView.MouseEvent("mousedown", { bubbles: true, cancelable: true });
  results.el.querySelectorAll("[role=option]")[0].dispatchEvent(down);
  assert.equal(down.defaultPrevented, true);
  assert.deepEqual(events, [
    ["kx-open-at", { path: "/bib/C.md", pos: 9 }],
    ["kx-open-at", { path: "/bib/A.md", pos: 5 }],
  ]);
});

test("snippets are split by code points: the bold run around and after an emoji, from text nodes only", async () => {
  assert.deepEqual(splitSnippet("a🦊bc", 1, 2), { before: "a", match: "🦊b", after: "c" });
  assert.deepEqual(splitSnippet("…🦊 ræv", 3, 3), { before: "…🦊 ", match: "ræv", after: "" });
  // Out of range: clamped, nothing thrown.
  assert.deepEqual(splitSnippet("ab", 5, 9), { before: "ab", match: "", after: "" });

  const { results, timers } = setup(() => [hit("<b>x</b>.md", "<img src=x onerror=alert(1)>🦊<i>fund</i>", 29, 8, 0)]);
  results.set("fund");
  timers.tick(SEARCH_DELAY_MS);
  await flush();
  const line = results.el.querySelector(".kx-find-hit-line");
  assert.equal(line.querySelector("b").textContent, "<i>fund<");
  assert.equal(line.querySelector("img"), null);
  assert.equal(line.querySelector("i"), null);
  assert.equal(results.el.querySelector(".kx-find-hit-name").textContent, "<b>x</b>.md");
});

// The find panel in a live editor view: the open text's search with
// emphasis marks between the characters, and the library mode that a
// leading "/" switches on.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorState } from "@codemirror/state";
import { getSearchQuery, searchPanelOpen } from "@codemirror/search";
import { createEditorState, openFind, openFindAll, openReplace, setLibrarySearch } from "../../editor/setup.js";
import { findQuery } from "../../editor/find.js";
import { hiddenBlocksField } from "../../editor/parkRange.js";
import { withDom } from "./dom.mjs";

const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

function matches(text, query) {
  const state = EditorState.create({ doc: text });
  const out = [];
  const cursor = findQuery(query).getCursor(state);
  for (let m = cursor.next(); !m.done; m = cursor.next()) out.push(text.slice(m.value.from, m.value.to));
  return out;
}

test("the open text's search: emphasis marks between the typed characters, any letter case, typed text taken literally", () => {
  assert.deepEqual(matches("Et **vigtigt** ord og et vig_tigt_ ord", "vigtigt"), ["vigtigt", "vig_tigt"]);
  assert.deepEqual(matches("meget **stor**e ting", "store"), ["stor**e"]);
  assert.deepEqual(matches("Axb a.b A.B", "a.b"), ["a.b", "A.B"]);
  assert.deepEqual(matches("(x) [y] $z ^w a|b c\\d e/f", "$z"), ["$z"]);
  for (const q of ["(x)", "[y]", "^w", "a|b", "c\\d", "e/f"]) assert.equal(matches("(x) [y] $z ^w a|b c\\d e/f", q).length, 1, q);
  assert.deepEqual(matches("🦊 ræv", "🦊"), ["🦊"]);
  assert.equal(findQuery("").valid, false);
  // "$" in the replacement is inserted as typed.
  const q = findQuery("kr", "$1 & $&");
  assert.equal(q.getCursor(EditorState.create({ doc: "kr" })).next().done, false);
});

async function withView(text, fn, factory = null) {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    setLibrarySearch(factory);
    const view = new EditorView({ state: createEditorState(text, null, 0, null), parent: window.document.getElementById("editor") });
    try {
      await fn(view, window);
    } finally {
      view.destroy();
      setLibrarySearch(null);
    }
  }, { prepare: noLayout });
}

// jsdom has no layout; the editor measures on its frames all the same.
function noLayout(window) {
  const empty = { left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0, x: 0, y: 0 };
  window.Range.prototype.getClientRects = () => [];
  window.Range.prototype.getBoundingClientRect = () => empty;
}

function typeInto(window, field, value) {
  field.value = value;
  field.dispatchEvent(new window.Event("input", { bubbles: true }));
}

function press(window, field, key, opts = {}) {
  const e = new window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...opts });
  field.dispatchEvent(e);
  return e;
}

test("Ctrl+F opens and closes; typing searches the open text with a count; Enter moves to the next match", async () => {
  await withView("ét to **ét** tre ét", async (view, window) => {
    assert.equal(openFind(view), true);
    assert.equal(searchPanelOpen(view.state), true);
    const field = view.dom.querySelector(".kx-find .kx-find-input");
    assert.equal(window.document.activeElement, field);
    assert.equal(field.placeholder, "Søg   ·   / foran søger i alle tekster");
    typeInto(window, field, "ÉT");
    assert.equal(getSearchQuery(view.state).valid, true);
    await tick(200);
    assert.equal(view.dom.querySelector(".kx-find-count").textContent, "3");
    press(window, field, "Enter");
    assert.deepEqual([view.state.selection.main.from, view.state.selection.main.to], [0, 2]);
    press(window, field, "Enter");
    assert.equal(view.state.sliceDoc(view.state.selection.main.from, view.state.selection.main.to), "ét");
    assert.equal(view.state.selection.main.from, 8);
    openFind(view);
    assert.equal(searchPanelOpen(view.state), false);
    // Opened again without a selection it holds what was typed.
    view.dispatch({ selection: { anchor: 0 } });
    openFind(view);
    await tick();
    assert.equal(view.dom.querySelector(".kx-find-input").value, "ÉT");
  });
});

test("Ctrl+H replaces: literal replacement, one and all", async () => {
  await withView("kr. 5 og kr. 7", async (view, window) => {
    openReplace(view);
    const [field, replace] = view.dom.querySelectorAll(".kx-find-input");
    assert.equal(replace.closest(".kx-find-row").hidden, false);
    typeInto(window, field, "kr.");
    typeInto(window, replace, "$1");
    press(window, replace, "Enter", { ctrlKey: true });
    assert.equal(view.state.doc.toString(), "$1 5 og $1 7");
  });
});

test("find and replace meet the body and the footnotes' text, never a hidden block or a note's label: the count, the steps and replace all alike", async () => {
  const parked = "<!-- kx:parkeret id=p1 dato=2026-01-02\nEt ord gemt\n-->\n";
  const sources = '<!-- kx:kilder\n[{"id":"ord","title":"ord"}]\n-->\n';
  const text = `Et ord her[^ord] og[^2].\n\n[^ord]: Et ord.\n[^2]: Andet ord\n    og et ord mere.\n\n${parked}\n${sources}`;
  await withView(text, async (view, window) => {
    openReplace(view);
    const [field, replace] = view.dom.querySelectorAll(".kx-find-input");
    typeInto(window, field, "ord");
    typeInto(window, replace, "ting");
    await tick(200);
    assert.equal(view.dom.querySelector(".kx-find-count").textContent, "4");
    // Enter steps to each of them; a match in a hidden note shows the note.
    const seen = [];
    for (let i = 0; i < 4; i++) {
      press(window, field, "Enter");
      const { from, to } = view.state.selection.main;
      const shown = !view.state.field(hiddenBlocksField).blocks.some((b) => b.from <= from && to <= b.to);
      seen.push([from, shown]);
    }
    const at = (needle, n = 0) => text.split(needle).slice(0, n + 1).join(needle).length + needle.indexOf("ord");
    assert.deepEqual(seen, [
      [text.indexOf("ord"), true],
      [at("Et ord.") , true],
      [at("Andet ord"), true],
      [at("et ord mere"), true],
    ]);
    press(window, replace, "Enter", { ctrlKey: true });
    assert.equal(
      view.state.doc.toString(),
      `Et ting her[^ord] og[^2].\n\n[^ord]: Et ting.\n[^2]: Andet ting\n    og et ting mere.\n\n${parked}\n${sources}`,
    );
  });
});

test("replace one by one reaches a note's text too", async () => {
  const text = "Et ord her[^1].\n\n[^1]: Noten har et ord.\n";
  await withView(text, async (view, window) => {
    openReplace(view);
    const [field, replace] = view.dom.querySelectorAll(".kx-find-input");
    typeInto(window, field, "ord");
    typeInto(window, replace, "ting");
    for (let i = 0; i < 4; i++) press(window, replace, "Enter");
    assert.equal(view.state.doc.toString(), "Et ting her[^1].\n\n[^1]: Noten har et ting.\n");
  });
});

function fakeResults() {
  const log = [];
  const hooks = {};
  const factory = ({ document, onCount, onActive }) => {
    const el = document.createElement("ul");
    el.className = "kx-find-results";
    hooks.onCount = onCount;
    return {
      el,
      set: (q) => log.push(["set", q]),
      clear: () => log.push(["clear"]),
      move: (s) => {
        log.push(["move", s]);
        onActive("kx-find-hit-0");
      },
      open: () => log.push(["open"]),
    };
  };
  return { log, factory, hooks };
}

test("library mode: '/' clears the editor's query and hands the rest over; arrows and Enter go to the list; no '/' goes back", async () => {
  const { log, factory, hooks } = fakeResults();
  await withView("ord ord", async (view, window) => {
    openFind(view);
    const field = view.dom.querySelector(".kx-find-input");
    typeInto(window, field, "ord");
    assert.notEqual(getSearchQuery(view.state).search, "");
    log.length = 0;
    typeInto(window, field, "/ord");
    assert.equal(getSearchQuery(view.state).search, "");
    assert.deepEqual(log, [["set", "ord"]]);
    hooks.onCount(4);
    assert.equal(view.dom.querySelector(".kx-find-count").textContent, "4");
    const sel = view.state.selection.main;
    assert.equal(press(window, field, "ArrowDown").defaultPrevented, true);
    press(window, field, "ArrowUp");
    press(window, field, "Enter");
    assert.deepEqual(log.slice(1), [["move", 1], ["move", -1], ["open"]]);
    assert.equal(view.state.selection.main, sel);
    assert.equal(field.getAttribute("aria-activedescendant"), "kx-find-hit-0");
    log.length = 0;
    typeInto(window, field, "ord");
    assert.deepEqual(log, [["clear"]]);
    assert.notEqual(getSearchQuery(view.state).search, "");
    // Escape closes the panel and gives the editor the focus; closing clears the list.
    log.length = 0;
    press(window, field, "Escape");
    assert.equal(searchPanelOpen(view.state), false);
    assert.ok(log.some((l) => l[0] === "clear"));
  }, factory);
});

test("Ctrl+Shift+F opens the panel with '/' in its field, caret at the end, even when it was open", async () => {
  const { log, factory } = fakeResults();
  await withView("tekst", async (view, window) => {
    openFind(view);
    typeInto(window, view.dom.querySelector(".kx-find-input"), "tek");
    log.length = 0;
    openFindAll(view);
    await tick();
    const field = view.dom.querySelector(".kx-find-input");
    assert.equal(field.value, "/");
    assert.equal(field.selectionStart, 1);
    assert.equal(window.document.activeElement, field);
    assert.deepEqual(log.filter((l) => l[0] === "set"), [["set", ""]]);
    assert.equal(getSearchQuery(view.state).search, "");
  }, factory);
});

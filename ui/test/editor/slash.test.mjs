// Slash commands on editor states: when "/" opens the menu, how the menu is
// scored and ordered, what running a template or a transform does, and the
// tab stops of an inserted template.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorSelection } from "@codemirror/state";
import * as store from "../../commands/store.js";
import * as critic from "../../history/critic.js";
import { createEditorState, setCommandHooks, setCritic } from "../../editor/setup.js";
import { menuRows, minimalChanges, runCommandOn, setSlash, slashStateOf } from "../../editor/slash.js";
import { nextTabStop, previousTabStop, tabStopsOf } from "../../editor/run.js";

setCritic(critic);
const hooks = { store, fileContext: () => ({ name: "Ida", filename: "brev.md", title: "Brev" }) };
setCommandHooks(hooks);

function stateAt(text, caret = text.length) {
  return createEditorState(text, [], caret, null);
}

function typeSlash(state) {
  const at = state.selection.main.head;
  return state.update({ changes: { from: at, insert: "/" }, selection: EditorSelection.cursor(at + 1), userEvent: "input.type" }).state;
}

test('"/" opens the menu only where a command can start', () => {
  const opens = [
    ["", true],
    ["Hej ", true],
    ["«", true],
    ["(", true],
    ["ord", false], // right after a letter
    ["3", false],
    ["Se `kode ", false], // inside inline code
    ["[link](http:", false], // link target
    ["<!-- note ", false], // open HTML comment
    ["a {>> note ", false], // open critic note
    ["[^1]: ", false], // footnote definition
  ];
  for (const [before, expected] of opens) {
    const s = typeSlash(stateAt(before));
    assert.equal(slashStateOf(s) !== null, expected, JSON.stringify(before));
  }
  // Text right after the caret that begins with a letter keeps it closed.
  assert.equal(slashStateOf(typeSlash(stateAt("a  ord", 2))), null);
});

test('"/" typed among the hidden blocks that end a text opens the menu on the paragraph it makes in the body', () => {
  const SOURCES = '<!-- kx:kilder\n[{"id":"a","type":"book","title":"Fyret"}]\n-->\n';
  for (const body of ["Tekst.\n\n", "Tekst.\n"]) {
    const text = body + SOURCES;
    const s = typeSlash(stateAt(text, text.length));
    const d = s.doc.toString();
    const at = s.selection.main.head;
    assert.equal(d.slice(0, at) + "|" + d.slice(at), `Tekst.\n\n/|\n\n${SOURCES}`, JSON.stringify(body));
    assert.deepEqual(slashStateOf(s), { mode: "slash", pos: at - 1 }, JSON.stringify(body));
  }
});

test("the slash state follows the query and ends on anything else", () => {
  let s = typeSlash(stateAt("Hej "));
  const type = (st, ch) =>
    st.update({ changes: { from: st.selection.main.head, insert: ch }, selection: EditorSelection.cursor(st.selection.main.head + ch.length), userEvent: "input.type" }).state;
  s = type(s, "mø");
  assert.deepEqual(slashStateOf(s), { mode: "slash", pos: 4 });
  assert.equal(slashStateOf(type(s, " ")), null);
  assert.equal(slashStateOf(s.update({ selection: EditorSelection.cursor(0) }).state), null);
  // 25 characters is no query.
  assert.equal(slashStateOf(type(s, "x".repeat(23))), null);
  assert.notEqual(slashStateOf(type(s, "x".repeat(22))), null);
});

const cmd = (name, kind, aliases = [], source = "builtin") => ({ name, kind, aliases, source, description: name, body: "x" });

test("scores order the menu: equal name 10, alias 9, name start 8", () => {
  const commands = [cmd("dato-kort", "template"), cmd("sorter", "transform", ["dato"]), cmd("dato", "template")];
  const rows = menuRows(commands, [], "dato");
  assert.deepEqual(
    rows.map((r) => [r.command.name, r.score]),
    [
      ["dato", 10],
      ["sorter", 9],
      ["dato-kort", 8],
    ],
  );
  // Folded letters match, a hyphen part matches, scattered letters match weakly, others drop out.
  assert.deepEqual(menuRows([cmd("møde", "template")], [], "moede").map((r) => r.score), [10]);
  assert.deepEqual(menuRows([cmd("saml-linjer", "transform")], [], "linj").map((r) => r.score), [6]);
  assert.deepEqual(menuRows([cmd("sideskift", "template")], [], "skft").map((r) => r.score), [2]);
  assert.deepEqual(menuRows([cmd("sideskift", "template")], [], "zz"), []);
});

test("without a query: recent first, then own, then the built-in kinds", () => {
  const commands = [cmd("tjek", "check"), cmd("ai1", "ai"), cmd("ryd", "transform"), cmd("min", "template", [], "user"), cmd("dato", "template")];
  const rows = menuRows(commands, ["ryd", "ukendt"], "");
  assert.deepEqual(
    rows.map((r) => [r.command.name, r.section]),
    [
      ["ryd", "recent"],
      ["min", "own"],
      ["dato", "template"],
      ["tjek", "check"],
      ["ai1", "ai"],
    ],
  );
  // On a selection in the palette the kinds go transform, ai, template, check.
  const sel = menuRows(commands, [], "", { palette: true, selection: true });
  assert.deepEqual(sel.map((r) => r.command.kind), ["transform", "ai", "template", "template", "check"]);
});

function run(state, command, slash) {
  const result = runCommandOn(state, command, hooks.fileContext(), slash, new Date(2025, 11, 1, 9, 30), hooks.store);
  let s = state;
  for (const spec of [result.spec ?? []].flat()) s = s.update(spec).state;
  return { result, state: s };
}

test("a template replaces the slash, fills its fields and sets its tab stops", () => {
  const letter = store.allCommands("da").find((c) => c.name === "brev");
  const before = "Start /brev";
  const { result, state } = run(stateAt(before), letter, { from: 6, to: 11 });
  assert.equal(result.ran, true);
  assert.equal(state.doc.toString(), "Start 1. december 2025\n\nKære navn\n\n\n\nVenlig hilsen\nIda");
  // The first stop is selected; Tab goes on to the end of the template.
  assert.equal(state.sliceDoc(state.selection.main.from, state.selection.main.to), "navn");
  const stops = tabStopsOf(state);
  assert.equal(stops.ranges.length, 1);
  let s = state;
  const view = { get state() { return s; }, dispatch(spec) { s = s.update(spec).state; } };
  assert.equal(nextTabStop(view), true);
  assert.equal(tabStopsOf(s), null);
  assert.equal(s.selection.main.head, s.doc.length);
});

test("stops of the same number are filled together; undo ends them", () => {
  const command = { name: "to", kind: "template", description: "To", aliases: [], body: "{{1:a}} og {{1:a}}. {{2:b}}", source: "user" };
  let { state: s } = run(stateAt(""), command, null);
  assert.equal(s.doc.toString(), "a og a. b");
  s = s.update({ changes: { from: 0, to: 1, insert: "Ole" }, selection: EditorSelection.cursor(3), userEvent: "input.type" }).state;
  assert.equal(s.doc.toString(), "Ole og Ole. b");
  const view = { get state() { return s; }, dispatch(spec) { s = s.update(spec).state; } };
  nextTabStop(view);
  assert.equal(s.sliceDoc(s.selection.main.from, s.selection.main.to), "b");
  previousTabStop(view);
  assert.equal(s.sliceDoc(s.selection.main.from, s.selection.main.to), "Ole");
  s = s.update({ changes: { from: 0, insert: "x" }, userEvent: "undo" }).state;
  assert.equal(tabStopsOf(s), null);
  // A change outside the active stop ends them too.
  let t = run(stateAt("tekst "), command, null).state;
  t = t.update({ changes: { from: 0, insert: "Z" }, userEvent: "input.type" }).state;
  assert.equal(tabStopsOf(t), null);
});

test("transforms: the paragraph at the caret, and a blank line runs nothing", () => {
  const sort = store.allCommands("da").find((c) => c.name === "sorter");
  const text = "Intro\n\nb\na10\na9 /sorter\n\nslut";
  const slashFrom = text.indexOf("/sorter");
  const { result, state } = run(stateAt(text, slashFrom + 7), sort, { from: slashFrom, to: slashFrom + 7 });
  assert.equal(result.ran, true);
  assert.equal(state.doc.toString(), "Intro\n\na9\na10\nb\n\nslut");
  const blank = run(stateAt("a\n\n/sorter\n\nb", 10), sort, { from: 3, to: 10 });
  assert.equal(blank.result.ran, false);
  assert.equal(blank.result.notice, "Stil markøren i et afsnit, eller marker tekst først.");
  assert.equal(blank.state.doc.toString(), "a\n\n\n\nb");
  // A faulty command does not run and says why.
  const bad = run(stateAt("x"), { name: "fejl", kind: "template", description: "Fejl", body: "{{ukendt}}", aliases: [] }, null);
  assert.equal(bad.result.ran, false);
  assert.match(bad.result.notice, /^\/fejl kan ikke køres: Feltet \{\{ukendt\}\} findes ikke\.$/);
});

test("minimal changes keep unchanged words in place", () => {
  assert.deepEqual(minimalChanges(10, "a  b", "a b"), [{ from: 12, to: 13, insert: "" }]);
  assert.deepEqual(minimalChanges(0, "kat", "hund"), [{ from: 0, to: 3, insert: "hund" }]);
  assert.deepEqual(minimalChanges(0, "> a\n> b", "a b"), [{ from: 0, to: 2, insert: "" }, { from: 3, to: 6, insert: " " }]);
});

test('"/" over a selection opens the palette; typing filters, Enter runs the first match', async () => {
  const { JSDOM } = await import("jsdom");
  const dom = new JSDOM("<!doctype html><div id=editor></div>", { pretendToBeVisual: true });
  const saved = {};
  for (const name of ["window", "document", "navigator", "MutationObserver", "requestAnimationFrame", "getComputedStyle", "Node", "HTMLElement", "Window"]) {
    saved[name] = Object.getOwnPropertyDescriptor(globalThis, name);
    Object.defineProperty(globalThis, name, { value: dom.window[name], configurable: true, writable: true });
  }
  try {
    const { EditorView } = await import("@codemirror/view");
    const { runScopeHandlers } = await import("@codemirror/view");
    const state = stateAt("b\na\n\nslut", 0).update({ selection: EditorSelection.range(0, 3) }).state;
    const view = new EditorView({ state, parent: dom.window.document.getElementById("editor") });
    const input = (text) => {
      const { from, to } = view.state.selection.main;
      return view.state.facet(EditorView.inputHandler).some((h) => h(view, from, to, text, () => view.state.update({ changes: { from, to, insert: text } })));
    };
    assert.equal(input("/"), true);
    assert.deepEqual(slashStateOf(view.state), { mode: "palette", query: "" });
    assert.equal(view.state.doc.toString(), "b\na\n\nslut", "the selected text stays");
    for (const ch of "sort") input(ch);
    assert.deepEqual(slashStateOf(view.state), { mode: "palette", query: "sort" });
    // A character that leaves nothing to match is not taken.
    input("q");
    assert.equal(slashStateOf(view.state).query, "sort");
    const enter = new dom.window.KeyboardEvent("keydown", { key: "Enter" });
    assert.equal(runScopeHandlers(view, enter, "editor"), true);
    assert.equal(view.state.doc.toString(), "a\nb\n\nslut");
    assert.equal(slashStateOf(view.state), null);
    // Enter before the menu has caught up with the typing runs its first row, not a line break.
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: "Hej /dato" }, selection: { anchor: 9 }, effects: setSlash.of({ mode: "slash", pos: 4 }) });
    assert.equal(runScopeHandlers(view, enter, "editor"), true);
    assert.match(view.state.doc.toString(), /^Hej \d{1,2}\. \p{L}+ \d{4}$/u);
    view.destroy();
  } finally {
    for (const [name, d] of Object.entries(saved)) {
      if (d) Object.defineProperty(globalThis, name, d);
      else delete globalThis[name];
    }
    dom.window.close();
  }
});

test("a transform ending in a footnote turns the paragraph into a note at its place", () => {
  const command = { name: "fod", kind: "transform", description: "Fod", aliases: [], body: "tidy\nfootnote", source: "user" };
  const text = "Først.\n\nEn  lang\nsætning /fod\n\nSidst.";
  const at = text.indexOf("/fod");
  const { result, state } = run(stateAt(text, at + 4), command, { from: at, to: at + 4 });
  assert.equal(result.ran, true);
  assert.deepEqual(result.moved, { to: "footnote", label: "1" });
  assert.equal(state.doc.toString(), "Først.\n\n[^1]\n\nSidst.\n\n[^1]: En lang sætning");
  assert.equal(state.selection.main.head, "Først.\n\n[^1]".length);
});

test("a transform ending in clip moves its result to the clippings, hidden blocks and other paragraphs kept", () => {
  const command = { name: "klip", kind: "transform", description: "Klip", aliases: [], body: "tidy\nclip", source: "user" };
  const parked = (id, body) => `<!-- kx:parkeret id=${id} dato=2025-12-01\n${body}\n-->\n`;
  const text = "Først.\n\nEn  lang\nsætning /klip\n\nSidst.";
  const at = text.indexOf("/klip");
  const { result, state } = run(stateAt(text, at + 5), command, { from: at, to: at + 5 });
  assert.equal(result.ran, true);
  assert.deepEqual(result.moved, { to: "clip" });
  assert.equal(state.doc.toString(), `Først.\n\nSidst.\n\n${parked("p1", "En lang\nsætning")}`);
  // The next clipping gets the next id; a selection over a hidden block leaves the block and clips the rest as one.
  const tag = "<!-- kx:maal type=mindst antal=200 enhed=ord -->";
  const two = `Et  ord\n${tag}\nSlut  her  !\n\n${parked("p4", "gammel")}`;
  const sel = stateAt(two).update({ selection: EditorSelection.range(0, two.indexOf("\n\n<!-- kx:parkeret")) }).state;
  const { state: moved } = run(sel, command, null);
  assert.equal(moved.doc.toString(), `${tag}\n\n${parked("p4", "gammel")}\n${parked("p5", "Et ord\n\nSlut her!")}`);
  // A result with nothing left in it keeps the text where it is.
  const empty = { ...command, body: 'replace "x" ""\nclip' };
  const gone = run(stateAt("x /klip", 7), empty, { from: 2, to: 7 });
  assert.equal(gone.result.ran, false);
  assert.equal(gone.result.notice, "Der var intet at flytte til fraklip.");
  assert.equal(gone.state.doc.toString(), "x");
});

test("a transform over a hidden block runs on the pieces around it and leaves the block as it was", () => {
  const tidy = store.allCommands("da").find((c) => c.name === "ryd");
  const tag = "<!-- kx:maal type=mindst antal=200 enhed=ord -->";
  const text = `Et  ord , her "nej"...\n${tag}\nSlut  her  !`;
  const all = stateAt(text).update({ selection: EditorSelection.range(0, text.length) }).state;
  const { result, state } = run(all, tidy, null);
  assert.equal(result.ran, true);
  assert.equal(state.doc.toString(), `Et ord, her »nej«…\n${tag}\nSlut her!`);
  // One piece changed, one not at all: the changed piece is selected.
  const small = `a "b"\n${tag}\nc`;
  const { state: one } = run(stateAt(small).update({ selection: EditorSelection.range(0, small.length) }).state, tidy, null);
  assert.equal(one.doc.toString(), `a »b«\n${tag}\nc`);
  assert.equal(one.sliceDoc(one.selection.main.from, one.selection.main.to), "a »b«");
  // As a footnote, the pieces make one note in place of the first.
  const foot = { name: "fod", kind: "transform", description: "Fod", aliases: [], body: "tidy\nfootnote", source: "user" };
  const { state: noted } = run(all, foot, null);
  assert.equal(noted.doc.toString(), `[^1]\n${tag}\n\n[^1]: Et ord, her "nej"... Slut her!`);
});

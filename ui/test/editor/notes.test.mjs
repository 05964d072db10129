// Notes and suggestions in the editor, on editor states: what suggestion
// mode writes for typing and deleting, accepting and rejecting, and how
// notes and suggestions are shown.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorSelection } from "@codemirror/state";
import { syntaxTree, ensureSyntaxTree } from "@codemirror/language";
import * as critic from "../../history/critic.js";
import { createEditorState } from "../../editor/setup.js";
import {
  buildNoteMarks,
  resolveAllSuggestions,
  setCritic,
  setSuggestionMode,
  suggestionAt,
  suggestionModeOn,
} from "../../editor/notes.js";

setCritic(critic);

// "|" marks the caret; "[" and "]" a selection.
function stateOf(marked, suggesting = true) {
  const text = marked.replace(/[|[\]]/g, "");
  let sel;
  if (marked.includes("|")) sel = EditorSelection.cursor(marked.indexOf("|"));
  else sel = EditorSelection.range(marked.indexOf("["), marked.indexOf("]") - 1);
  const s = createEditorState(text, [], 0, null);
  return s.update({ selection: sel, effects: setSuggestionMode.of(suggesting) }).state;
}

function show(state) {
  const { from, to } = state.selection.main;
  const d = state.doc.toString();
  if (from === to) return d.slice(0, from) + "|" + d.slice(from);
  return d.slice(0, from) + "[" + d.slice(from, to) + "]" + d.slice(to);
}

function type(state, text) {
  for (const ch of text) {
    const { from, to } = state.selection.main;
    state = state.update({ changes: { from, to, insert: ch }, selection: EditorSelection.cursor(from + 1), userEvent: "input.type" }).state;
  }
  return state;
}

function backspace(state) {
  const { from, to } = state.selection.main;
  const a = from === to ? from - 1 : from;
  return state.update({ changes: { from: a, to }, selection: EditorSelection.cursor(a), userEvent: "delete.backward" }).state;
}

function del(state) {
  const { from, to } = state.selection.main;
  const b = from === to ? to + 1 : to;
  return state.update({ changes: { from, to: b }, selection: EditorSelection.cursor(from), userEvent: "delete.forward" }).state;
}

test("suggestion mode is off for a new text and switched by the effect", () => {
  assert.equal(suggestionModeOn(createEditorState("a", [], 0, null)), false);
  assert.equal(suggestionModeOn(stateOf("a|")), true);
  assert.equal(show(type(stateOf("a |", false), "b")), "a b|");
});

test("typing becomes one insertion that grows", () => {
  let s = type(stateOf("Der var |engang"), "ikke ");
  assert.equal(show(s), "Der var {++ikke |++}engang");
  s = type(s, "nu ");
  assert.equal(show(s), "Der var {++ikke nu |++}engang");
});

test("deleting a selected word gives an empty replacement; Backspace merges into it", () => {
  let s = del(stateOf("a [ord] b"));
  assert.equal(s.doc.toString(), "a {~~ord~>~~} b");
  // Backspace right after the deletion marks the character before it.
  s = s.update({ selection: EditorSelection.cursor(s.doc.length - 2) }).state;
  s = backspace(s);
  assert.equal(show(s), "a|{~~ ord~>~~} b");
  s = backspace(s);
  assert.equal(show(s), "|{~~a ord~>~~} b");
  // At the start of the text nothing is left to mark: dropped.
  const end = s.update({ selection: EditorSelection.cursor(s.doc.length - 2) }).state;
  assert.equal(backspace(end).doc.toString(), "{~~a ord~>~~} b");
});

test("Backspace inside an insertion removes from it, and the marks go with the last character", () => {
  let s = type(stateOf("x |y"), "ab");
  assert.equal(show(s), "x {++ab|++}y");
  s = backspace(s);
  assert.equal(show(s), "x {++a|++}y");
  s = backspace(s);
  assert.equal(show(s), "x |y");
});

test("Backspace and Delete just outside a suggestion's marks take the character the writer sees there", () => {
  // [text with the caret, key, times, result]: the caret after "++}" or
  // "~~}", or before "{++", as End and Home leave it.
  const cases = [
    ["Hun gik hjem{++ nyt mere++}|", backspace, 1, "Hun gik hjem{++ nyt mer|++}"],
    ["Hun gik hjem{++ nyt mere++}|", backspace, 9, "Hun gik hjem|"],
    ["Hun gik hjem{++ nyt mere++}|", backspace, 10, "Hun gik hje|{~~m~>~~}"],
    ["en {~~kat~>hund~~}| sov", backspace, 1, "en {~~kat~>hun|~~} sov"],
    ["en {~~kat~>hund~~}| sov", backspace, 5, "en|{~~ kat~>~~} sov"],
    ["en {~~kat~>~~}| sov", backspace, 1, "en|{~~ kat~>~~} sov"],
    ["x |{++ab++}y", del, 1, "x {++|b++}y"],
    ["x |{++ab++}y", del, 3, "x {~~y~>~~}|"],
    ["x {++😀++}|y", backspace, 1, "x |y"],
  ];
  for (const [marked, key, times, want] of cases) {
    let s = stateOf(marked);
    for (let i = 0; i < times; i++) s = key(s);
    assert.equal(show(s), want, `${marked} ×${times}`);
  }
});

test("typing over a selection replaces it as one suggestion", () => {
  const s = type(stateOf("en [kat] sov"), "hund");
  assert.equal(show(s), "en {~~kat~>hund|~~} sov");
  // Delete forward marks the next plain character into the same replacement.
  const t = del(s.update({ selection: EditorSelection.cursor(s.doc.toString().indexOf("~~}") + 3) }).state);
  assert.equal(t.doc.toString(), "en {~~kat ~>hund~~}sov");
});

test("edits that pass untouched: notes, undo, accept", () => {
  // Typing inside a note edits it directly.
  assert.equal(type(stateOf("a {>>no|te<<}"), "X").doc.toString(), "a {>>noXte<<}");
  for (const userEvent of ["undo", "input.revision", "input.type.compose"]) {
    const s = stateOf("a|").update({ changes: { from: 1, insert: "b" }, userEvent }).state;
    assert.equal(s.doc.toString(), "ab", userEvent);
  }
  // A note wholly inside a deleted range goes outright.
  assert.equal(del(stateOf("[a {>>n<<} b]")).doc.toString(), "{~~a  b~>~~}");
});

test("accept and reject all, and the one under the caret", () => {
  const text = "a {++ny++} b {~~gl~>ny~~} c {~~væk~>~~}";
  const cases = [
    [true, "a ny b ny c ", 3],
    [false, "a  b gl c væk", 3],
  ];
  for (const [accept, expected, count] of cases) {
    let doc = null;
    let event = null;
    const view = {
      state: stateOf(text + "|", false),
      dispatch(spec) {
        doc = this.state.update(spec).state.doc.toString();
        event = spec.userEvent;
      },
    };
    assert.equal(resolveAllSuggestions(view, accept), count);
    assert.equal(doc, expected);
    assert.equal(event, accept ? "input.revision" : "delete.revision");
  }
  const none = { state: stateOf("plain|", false), dispatch: () => assert.fail("nothing to dispatch") };
  assert.equal(resolveAllSuggestions(none, true), 0);
  // Round trip: what suggestion mode wrote, rejected, is the text before.
  const before = "Hun gik hjem.";
  let s = stateOf("Hun [gik] hjem.");
  s = type(s, "løb");
  const [rev] = critic.findRevisions(s.doc.toString());
  assert.equal(s.update({ changes: critic.rejectChanges(rev), userEvent: "delete.revision" }).state.doc.toString(), before);
  assert.equal(s.update({ changes: critic.acceptChanges(rev), userEvent: "input.revision" }).state.doc.toString(), "Hun løb hjem.");
  // The bubble's suggestion: strictly inside.
  const t = stateOf("a {~~x~>y~~}|", false);
  assert.equal(suggestionAt(t, t.doc.length), null);
  assert.equal(suggestionAt(t, 5).kind, "sub");
});

function classesAt(set, doc) {
  const out = [];
  for (const it = set.iter(); it.value; it.next()) out.push([doc.slice(it.from, it.to), it.value.spec.class ?? "hidden"]);
  return out;
}

test("display: marks hidden away from the caret, dimmed when it touches", () => {
  const text = "x {++ny++} {~~a~>b~~} {>>n<<}";
  const all = [{ from: 0, to: text.length }];
  const away = stateOf("|" + text, false);
  assert.deepEqual(classesAt(buildNoteMarks(away, all), text), [
    ["{++", "hidden"],
    ["ny", "kx-rev-new"],
    ["++}", "hidden"],
    ["{~~", "hidden"],
    ["a", "kx-rev-old"],
    ["~>", "hidden"],
    ["b", "kx-rev-new"],
    ["~~}", "hidden"],
    ["{>>", "hidden"],
    ["{>>n<<}", "kx-note"],
    ["<<}", "hidden"],
  ]);
  const near = stateOf(text.slice(0, 4) + "|" + text.slice(4), false);
  const shown = classesAt(buildNoteMarks(near, all), text);
  assert.deepEqual(shown.slice(0, 3), [
    ["{++", "kx-crit-mark"],
    ["ny", "kx-rev-new"],
    ["++}", "kx-crit-mark"],
  ]);
  // In suggestion mode the marks stay hidden at the caret.
  const suggesting = stateOf(text.slice(0, 4) + "|" + text.slice(4), true);
  assert.equal(classesAt(buildNoteMarks(suggesting, all), text)[0][1], "hidden");
});

test("the tildes of a replacement are no strikethrough", () => {
  const s = createEditorState("a {~~x~>y~~} b ~~z~~", [], 0, null);
  const tree = ensureSyntaxTree(s, s.doc.length, 1000) ?? syntaxTree(s);
  const names = [];
  tree.iterate({ enter: (n) => void names.push(n.name) });
  assert.equal(names.filter((n) => n === "Strikethrough").length, 1);
  assert.ok(names.includes("CriticMark"));
});

test("text from an input method becomes one suggestion when composing ends", async () => {
  const { JSDOM } = await import("jsdom");
  const dom = new JSDOM("<!doctype html><div id=editor></div>", { pretendToBeVisual: true });
  const saved = {};
  for (const name of ["window", "document", "navigator", "MutationObserver", "requestAnimationFrame", "getComputedStyle", "Node", "HTMLElement", "Window"]) {
    saved[name] = Object.getOwnPropertyDescriptor(globalThis, name);
    Object.defineProperty(globalThis, name, { value: dom.window[name], configurable: true, writable: true });
  }
  try {
    const { EditorView } = await import("@codemirror/view");
    const view = new EditorView({ state: stateOf("Et |ord"), parent: dom.window.document.getElementById("editor") });
    // Two composition steps over the same place, then the end.
    view.dispatch({ changes: { from: 3, insert: "´" }, selection: EditorSelection.cursor(4), userEvent: "input.type.compose" });
    view.dispatch({ changes: { from: 3, to: 4, insert: "é" }, selection: EditorSelection.cursor(4), userEvent: "input.type.compose" });
    assert.equal(view.state.doc.toString(), "Et éord", "unfiltered while composing");
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(show(view.state), "Et {++é|++}ord");
    view.destroy();
  } finally {
    for (const [name, d] of Object.entries(saved)) {
      if (d) Object.defineProperty(globalThis, name, d);
      else delete globalThis[name];
    }
    dom.window.close();
  }
});

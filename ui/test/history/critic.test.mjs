// Finding suggestions and comments in a text, and the edits that accept,
// reject and resolve them.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  acceptChanges,
  changesToSuggestions,
  findNotes,
  findRevisions,
  rejectChanges,
  resolvePending,
  suggestionMarks,
} from "../../history/critic.js";

function apply(text, edits) {
  // Positions in `text`; insertions at one place keep their order.
  let out = "";
  let pos = 0;
  for (const e of [...edits].sort((a, b) => a.from - b.from)) {
    out += text.slice(pos, e.from) + e.insert;
    pos = e.to;
  }
  return out + text.slice(pos);
}

test("an insertion and a substitution are found with their parts", () => {
  const [ins] = findRevisions("a {++b++} c");
  assert.deepEqual(ins, { kind: "ins", from: 2, to: 9, old: "", next: "b", oldFrom: 5, nextFrom: 5 });
  const [sub] = findRevisions("{~~ja~>nej~~}");
  assert.deepEqual(sub, { kind: "sub", from: 0, to: 13, old: "ja", next: "nej", oldFrom: 3, nextFrom: 7 });
});

test("marks that do not count", () => {
  for (const text of [
    "{~~ja~~}", // no separator
    "`{++a++}`",
    "```\n{++a++}\n```\n",
    "<!-- {++a++} -->",
    "a ++} b {++ c",
  ]) {
    assert.deepEqual(findRevisions(text), [], text);
  }
  // An opening mark drops the one still open: only the inner insertion.
  const revs = findRevisions("{++a {++b++} d++}");
  assert.equal(revs.length, 1);
  assert.equal(revs[0].next, "b");
  // Only the first "~>" separates.
  assert.deepEqual(findRevisions("{~~a~>b~>c~~}").map((r) => [r.old, r.next]), [["a", "b~>c"]]);
});

test("accept and reject one suggestion", () => {
  const cases = [
    ["a {++b++} c", "a b c", "a  c"],
    ["x {~~ja~>nej~~} y", "x nej y", "x ja y"],
    ["x {~~ja~>~~} y", "x  y", "x ja y"],
  ];
  for (const [text, accepted, rejected] of cases) {
    const [rev] = findRevisions(text);
    assert.equal(apply(text, acceptChanges(rev)), accepted, text);
    assert.equal(apply(text, rejectChanges(rev)), rejected, text);
  }
});

test("comments: critic notes and HTML comments, but no tags", () => {
  const text = "a {>> tjek <<} b <!-- husk kilden --> c\n<!-- kx:status vaerdi=igang -->\n`{>>x<<}`";
  assert.deepEqual(findNotes(text), [
    { from: 2, to: 14, text: "tjek", open: 3, close: 3 },
    { from: 17, to: 37, text: "husk kilden", open: 4, close: 3 },
  ]);
  assert.deepEqual(findNotes("<!-- kx:farve vaerdi=rød -->"), []);
});

test("resolving drops insertions, keeps old text and removes comments with a blank before", () => {
  assert.equal(resolvePending("tekst {>>tjek<<}"), "tekst");
  assert.equal(resolvePending("a {++ny ++}b {~~gammel~>frisk~~} c <!-- x -->"), "a b gammel c");
  // Old text holding a comment is cleaned the same way.
  assert.equal(resolvePending("{~~a <!-- n -->~>b~~}"), "a");
});

test("edits become suggestion marks", () => {
  // A deletion of "x" at 4 of the old text.
  const old = "abc x def";
  const marks = suggestionMarks([{ from: 4, to: 5, insert: "" }], old);
  assert.deepEqual(marks, [
    { from: 4, to: 4, insert: "{~~x~>" },
    { from: 4, to: 4, insert: "~~}" },
  ]);
  assert.equal(apply("abc  def", marks), "abc {~~x~>~~} def");
  // Later edits are placed by the shift of earlier ones; the skip test exempts.
  const edits = [
    { from: 0, to: 3, insert: "ABCD" },
    { from: 5, to: 5, insert: "!" },
  ];
  const next = "ABCD x! def";
  assert.equal(apply(next, suggestionMarks(edits, old)), "{~~abc~>ABCD~~} x{++!++} def");
  assert.equal(apply(next, suggestionMarks(edits, old, (pos) => pos === 0)), "ABCD x{++!++} def");
  assert.equal(changesToSuggestions(old, edits), "{~~abc~>ABCD~~} x{++!++} def");
});

test("resolving follows the mark scan: no nesting, code and tags kept", () => {
  const cases = [
    // The inner opening drops the outer one: only "{++b++}" is a mark.
    ["{++a {++b++} d++}", "{++a  d++}"],
    ["a `{++b++}` c", "a `{++b++}` c"],
    ["```\n{>>x<<}\n```\n", "```\n{>>x<<}\n```\n"],
    ["<!-- kx:status vaerdi=igang -->\nTekst", "<!-- kx:status vaerdi=igang -->\nTekst"],
    ["Tekst\t<!-- husk kilden -->", "Tekst"],
    ["{~~ja~~} nej", "{~~ja~~} nej"],
    ["{~~{++x++}~>y~~}", "{~~~>y~~}"],
  ];
  for (const [text, clean] of cases) assert.equal(resolvePending(text), clean, text);
});

test("one module under every name; results kept for the latest text", async () => {
  const editor = await import("../../editor/critic.js");
  const history = await import("../../history/critic.js");
  for (const name of ["findRevisions", "findNotes", "acceptChanges", "rejectChanges", "resolvePending", "suggestionMarks", "changesToSuggestions"]) {
    assert.equal(history[name], editor[name], name);
  }
  assert.equal(editor.findComments, editor.findNotes);
  assert.equal(editor.acceptEdits, editor.acceptChanges);
  assert.equal(editor.rejectEdits, editor.rejectChanges);
  assert.equal(editor.markedText, editor.changesToSuggestions);
  const text = "a {++b++} {>>c<<}";
  assert.equal(findRevisions(text), findRevisions(text));
  assert.ok(Object.isFrozen(findRevisions(text)[0]), "a kept result cannot be changed by a caller");
});

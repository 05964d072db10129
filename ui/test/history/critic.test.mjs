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

// While typing, the editor works the marks out from the edit; wherever it
// does, the result must be the one a fresh scan of the new text gives.
async function followEdit(doc, marks, from, to, insert) {
  const { ChangeSet } = await import("@codemirror/state");
  const { scanMarks, updateMarks } = await import("../../editor/critic.js");
  const changes = ChangeSet.of([{ from, to, insert }], doc.length);
  const next = changes.apply(doc);
  const ranges = [];
  changes.iterChangedRanges((fromA, toA, fromB, toB) => ranges.push({ fromA, toA, fromB, toB }));
  const updated = updateMarks(marks, ranges, (p, a) => changes.mapPos(p, a), doc, next);
  const fresh = scanMarks(next.toString());
  if (updated) {
    assert.deepEqual(updated.revisions, fresh.revisions, `revisions after ${JSON.stringify({ from, to, insert })}`);
    assert.deepEqual(updated.comments, fresh.comments, `comments after ${JSON.stringify({ from, to, insert })}`);
  }
  return { next, marks: updated ?? fresh, followed: !!updated };
}

test("marks followed through an edit equal a fresh scan, or are scanned again", async () => {
  const { Text } = await import("@codemirror/state");
  const { scanMarks } = await import("../../editor/critic.js");
  // [text, edit at the "|" (deleting `del` characters), inserted, followed without a scan]
  const cases = [
    ["Et ord| her {++nyt++} og {>> note <<}.", 0, "s", true],
    ["I {++det ny|e++} ord", 0, "x", true],
    ["I {~~gam|melt~>nyt~~} ord", 0, "x", true],
    ["I {~~gammelt~>n|yt~~} ord", 1, "", true],
    ["Før\n\nLinje| to <!-- note -->", 0, "\n", true],
    ["Næsten {+|x+} mærke", 1, "", false],
    ["Næsten <!|x-- note --> her", 1, "", false],
    ["Et <!-- |x:status --> mærke", 0, "k", true],
    ["Et <!-- k|x:status --> mærke", 1, "", true],
    ["```\n{++kode++}\n```|\n{++tekst++}", 0, "a", false],
    ["```\n{++kode++}\n|```\n{++tekst++}", 0, "a", false],
    ["```\n{++kode++}\n``` |\n{++tekst++}", 0, "a", false],
    ["Tekst|```\n{++kode++}", 0, "\n", false],
    ["Kode `a|b` {++x++}", 0, "c", true],
    ["Et {++mærke++}|", 0, "x", false],
  ];
  for (const [marked, del, insert, quick] of cases) {
    const at = marked.indexOf("|");
    const text = marked.replace("|", "");
    const doc = Text.of(text.split("\n"));
    const { followed } = await followEdit(doc, scanMarks(text), at, at + del, insert);
    assert.equal(followed, quick, marked);
  }
});

test("marks followed through random edits equal a fresh scan", async () => {
  const { Text } = await import("@codemirror/state");
  const { scanMarks } = await import("../../editor/critic.js");
  const prose = "Det var sidst på eftermiddagen, da hun gik ned mod havnen. ";
  const fixture = [
    "# Kapitel {++nyt++} her",
    "",
    "Hun gik {~~ned~>op~~} ad bakken {>> tjek <<} og <!-- husk dette --> så.",
    "<!-- kx:status vaerdi=igang -->",
    "Kode `{++ikke++}` og mere tekst.",
    "```",
    "{++heller ikke++} <!-- nej -->",
    "```",
    "Et åbent {++ mærke over",
    "",
    "to afsnit++} og {~~gammelt",
    "~>nyt~~} til sidst.",
    "~~~md",
    "kode",
    "Næsten {+x+} mærke, <!x-- næsten --> og ord-for-ord.",
  ]
    .flatMap((line) => [prose + prose, line])
    .join("\n");
  // A seeded generator, so a failure can be replayed.
  let seed = 20;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const plain = ["a", "ø", " ", "ord", "\n", "x y", "kx:", ".", "’"];
  const marked = ["{", "+", "~", ">", "-", "`", "<!--", "-->", "```", "{++", "++}"];
  let doc = Text.of(fixture.split("\n"));
  let marks = scanMarks(doc.toString());
  let followed = 0;
  for (let i = 0; i < 3000; i++) {
    const from = rand(doc.length + 1);
    const to = Math.min(doc.length, from + (rand(3) === 0 ? rand(6) : 0));
    const insert = rand(4) === 0 ? "" : rand(8) === 0 ? marked[rand(marked.length)] : plain[rand(plain.length)];
    if (from === to && insert === "") continue;
    const step = await followEdit(doc, marks, from, to, insert);
    if (step.followed) followed++;
    doc = step.next;
    marks = step.marks;
  }
  // Most edits of letters and spaces take the quick way.
  assert.ok(followed > 300, `followed ${followed}`);
});

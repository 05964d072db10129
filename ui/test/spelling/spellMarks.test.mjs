// Live spelling marks: which words are checked, what is left out of the
// editor text, and how the page's cache sends its batches.
import assert from "node:assert/strict";
import { test } from "node:test";
import { readFileSync } from "node:fs";
import { EditorState } from "@codemirror/state";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { ensureSyntaxTree } from "@codemirror/language";
import { metadataBlocks } from "../../editor/parkRange.js";
import { BATCH_LIMIT, buildMarks, createSpellService, spellWords, updateMarks, visibleWords } from "../../spelling/spellMarks.js";

const keys = (text) => spellWords(text).map((w) => w.key);

test("word extractor", () => {
  const cases = [
    ["se https://eksempel.dk/side nu", ["se", "nu"]],
    ["skriv til anna@eksempel.dk i dag", ["skriv", "til", "dag"]],
    ["filen C:\\Brugere\\Anna\\tekst ligger", ["filen", "ligger"]],
    ["gå til www.fisk.dk nu", ["gå", "til", "nu"]],
    ["og/eller", ["og", "eller"]],
    ["hus.det", []],
    ["eksempel.dk", []],
    [`${"a".repeat(61)} ok`, ["ok"]],
    [`${"a".repeat(60)}`, ["a".repeat(60)]],
    ["i a kat", ["kat"]],
    ["iPhone NATO Hans-Peter", ["Hans-Peter"]],
    ["A4 x2 #emne @navn _fed_ a_b", []],
    ["kan't, ord’et og e-mail", ["kan't", "ord’et", "og", "e-mail"]],
    ["(parentes) «citat»", ["parentes", "citat"]],
  ];
  for (const [text, want] of cases) assert.deepEqual(keys(text), want, text);

  // An astral letter counts as one character, offsets stay UTF-16.
  const astral = "𝒜";
  const words = spellWords(`x ${astral}b${"c".repeat(58)} y`);
  assert.equal(words.length, 1);
  assert.equal(words[0].from, 2);
  assert.equal(words[0].to, 2 + 2 + 59);
  assert.deepEqual(keys(`${astral}${"c".repeat(60)}`), []);

  // "hus." at the end of a sentence carries its period; inside it does not.
  const s = spellWords("Et hus. Et hus i byen", 10);
  assert.deepEqual(
    s.filter((w) => w.key.startsWith("hus")).map((w) => [w.key, w.from, w.to]),
    [
      ["hus.", 13, 16],
      ["hus", 21, 24],
    ],
  );
});

test("the words read are those of the shared table the walk-through reads too", () => {
  const table = JSON.parse(readFileSync(new URL("../../../tests/data/spell_words.json", import.meta.url), "utf8"));
  for (const { text, words } of table.cases) {
    assert.deepEqual(
      spellWords(text).map((w) => text.slice(w.from, w.to)),
      words,
      text,
    );
  }
});

const stateOf = (text) => EditorState.create({ doc: text, extensions: [markdown({ base: markdownLanguage }), metadataBlocks] });
// A long wait for the parse: a loaded machine must not decide what counts as code.
const all = (state) => visibleWords(state, [{ from: 0, to: state.doc.length }], 60_000).map((w) => w.key);

test("code, links, HTML, comments, heading marks, footnote refs and hidden blocks are left out", () => {
  const text = [
    "# Overskrft",
    "",
    "Tekst med `kodde` og [linkk](http://x.dk) og ![billde](b.png) samt <spam>ord</spam>.",
    "En note[^fodnoote] og <!-- kommentaar --> slut.",
    "",
    "```",
    "kodeblokk her",
    "```",
    "",
    "[^fodnoote]: noteteskt",
  ].join("\n");
  const got = all(stateOf(text));
  for (const bad of ["kodde", "linkk", "billde", "spam", "fodnoote", "kommentaar", "kodeblokk", "noteteskt"])
    assert.ok(!got.includes(bad), `${bad} in ${got}`);
  for (const good of ["Overskrft", "Tekst", "samt", "note", "slut."]) assert.ok(got.includes(good), good);
});

test("a window into the text leaves out what the whole text leaves out there", () => {
  const filler = (n) => Array.from({ length: n }, (_, i) => `Linje ${i} med ordet tekkst.`);
  const text = [
    ...filler(30),
    "```",
    ...Array.from({ length: 20 }, (_, i) => `kodeblokk ${i}`),
    "```",
    ...filler(5),
    "<!-- kx:parkeret id=p1 dato=2026-01-02",
    ...Array.from({ length: 20 }, (_, i) => `parkeert ${i}`),
    "-->",
    "En note[^fodnoote] og slut.",
    ...filler(30),
  ].join("\n");
  const state = stateOf(text);
  // Parsed first: a loaded machine must not decide what counts as code.
  ensureSyntaxTree(state, state.doc.length, 60_000);
  const whole = visibleWords(state, [{ from: 0, to: state.doc.length }]);
  // Windows that begin inside the code block, inside the hidden block, and mid-line.
  for (const [first, last] of [
    [40, 60],
    [70, 80],
    [79, 85],
  ]) {
    const from = state.doc.line(first).from + 3;
    const to = state.doc.line(last).to - 2;
    const lines = { from: state.doc.lineAt(from).from, to: state.doc.lineAt(to).to };
    const want = whole.filter((w) => w.from >= lines.from && w.to <= lines.to);
    assert.deepEqual(visibleWords(state, [{ from, to }]), want, `lines ${first}-${last}`);
  }
});

test("marks kept from key to key equal the marks built afresh, edit after edit", () => {
  const filler = (i) => `Linje ${i} med tekkst og fejll, ukendtord ${i} og mere tekst.`;
  const text = [
    "# Overskrfft",
    ...Array.from({ length: 20 }, (_, i) => filler(i)),
    "Kode `kodde` og [linkk](http://x.dk) her.",
    ...Array.from({ length: 20 }, (_, i) => filler(i + 20)),
    "<!-- kx:parkeret id=p1 dato=2026-01-02",
    "parkeert tekkst",
    "-->",
    ...Array.from({ length: 20 }, (_, i) => filler(i + 40)),
  ].join("\n");
  // Doubled k or l is wrong, "ukendt…" not yet known.
  const status = (key) => (/kk|ll/.test(key) ? false : key.startsWith("ukendt") ? undefined : true);
  const lineAt = (state, n) => state.doc.line(Math.min(n, state.doc.lines));
  // Visible ranges begin and end inside lines.
  const window = (first, last) => (state) => {
    const from = Math.min(lineAt(state, first).from + 2, lineAt(state, first).to);
    return [{ from, to: Math.max(from, lineAt(state, last).to - 1) }];
  };
  const endOf = (state, n, word) => lineAt(state, n).from + lineAt(state, n).text.indexOf(word) + word.length;
  // Each step: the edit (a transaction spec from the state, or none), the
  // visible ranges after it and whether it was typed at the caret.
  const steps = [
    ["a letter typed at the end of a wrong word", (s) => ({ changes: { from: endOf(s, 5, "tekkst"), insert: "x" } }), true],
    ["a blank after it", (s) => ({ changes: { from: endOf(s, 5, "tekkstx"), insert: " " } }), true],
    ["a letter typed inside a wrong word", (s) => ({ changes: { from: endOf(s, 6, "fej"), insert: "e" } }), true],
    ["the caret moved away", null, false],
    ["a code fence opened above", (s) => ({ changes: { from: lineAt(s, 8).from, insert: "```\n" } }), false],
    ["typed inside the code", (s) => ({ changes: { from: endOf(s, 10, "fejll"), insert: "l" } }), true],
    ["the fence closed", (s) => ({ changes: { from: lineAt(s, 14).from, insert: "```\n" } }), false],
    ["the opening fence deleted", (s) => ({ changes: { from: lineAt(s, 8).from, to: lineAt(s, 9).from } }), false],
    ["a backtick that makes code of a wrong word", (s) => ({ changes: { from: lineAt(s, 22).from + 5, insert: "`" } }), true],
    ["a line split between words", (s) => ({ changes: { from: endOf(s, 12, "med"), insert: "\n" } }), true],
    ["the lines joined again", (s) => ({ changes: { from: lineAt(s, 12).to, to: lineAt(s, 13).from } }), false],
    ["three lines deleted", (s) => ({ changes: { from: lineAt(s, 15).from + 4, to: lineAt(s, 17).from + 9 } }), false],
    ["lines pasted", (s) => ({ changes: { from: lineAt(s, 18).from, insert: "Indsatt linjee\nmed [^fodnoote] og ukendtnyt\n\n" } }), false],
    ["an edit above the window and one inside", (s) => ({ changes: [{ from: 3, insert: "ord " }, { from: endOf(s, 25, "mere"), insert: "ll" }] }), false],
    ["a hidden block written in the window", (s) => ({ changes: { from: lineAt(s, 27).from, insert: "<!-- kx:parkeret id=p2 dato=2026-01-02\nskjullt\n-->\n" } }), false],
    ["scrolled down over the parked block", null, false, window(30, 55)],
    ["scrolled back, overlapping", null, false, window(20, 40)],
    ["two windows (a fold between them)", null, false, (s) => [...window(3, 10)(s), ...window(15, 30)(s)]],
    ["typed in the second window", (s) => ({ changes: { from: endOf(s, 16, "tekkst"), insert: "k" } }), true],
    ["an edit between the windows", (s) => ({ changes: { from: endOf(s, 12, "Linje"), insert: " fejjl" } }), false],
    ["everything deleted", (s) => ({ changes: { from: 0, to: s.doc.length } }), false, window(1, 1)],
  ];
  let state = stateOf(text);
  let ranges = window(3, 30)(state);
  let model = buildMarks(state, ranges, { status, wait: 60_000 });
  assert.ok(model.marks.length > 10);
  for (const [name, edit, typed, view] of steps) {
    const tr = edit ? state.update(edit(state)) : state.update({ selection: { anchor: 0 } });
    state = tr.state;
    ranges = view ? view(state) : window(3, 30)(state);
    // The caret after a typed key: the end of what was typed.
    let at = null;
    if (typed) tr.changes.iterChangedRanges((_fromA, _toA, _fromB, toB) => (at = toB));
    const options = { status, at, wait: 60_000 };
    model = updateMarks(model, state, tr.changes, ranges, options);
    const fresh = buildMarks(state, ranges, options);
    assert.deepEqual(model.marks, fresh.marks, name);
  }
});

function fakeInvoke(wrong = new Set(), fail = () => false) {
  const calls = [];
  const invoke = async (name, args) => {
    assert.equal(name, "spell_check_words");
    calls.push(args.words.slice());
    if (fail(calls.length)) throw { message: "nej" };
    return args.words.map((w) => !wrong.has(w));
  };
  return { invoke, calls };
}

test("each distinct word is sent once while scrolling through a long text", async () => {
  const lines = [];
  for (let i = 0; i < 400; i++) lines.push(`Linje ${["ét", "to", "tre"][i % 3]} med ordet fiskk${"abcdefghij"[i % 10]} og mere tekst.`);
  const state = stateOf(lines.join("\n"));
  const { invoke, calls } = fakeInvoke(new Set(["fiskka"]));
  const svc = createSpellService({ invoke, listen: () => {} });
  // Scroll a window of 20 lines over the text, with overlap.
  for (let first = 1; first + 20 <= state.doc.lines; first += 7) {
    const range = { from: state.doc.line(first).from, to: state.doc.line(first + 19).to };
    const unknown = visibleWords(state, [range])
      .map((w) => w.key)
      .filter((k) => svc.status(k) === undefined);
    await svc.check(unknown);
  }
  const sent = calls.flat();
  assert.equal(new Set(sent).size, sent.length, "a key went twice");
  assert.ok(sent.includes("fiskka"));
  assert.equal(svc.status("fiskka"), false);
  assert.equal(svc.status("Linje"), true);
});

test("more than 5,000 keys go in several batches; no key is in two at once", async () => {
  const { invoke, calls } = fakeInvoke();
  const svc = createSpellService({ invoke, listen: () => {} });
  const many = Array.from({ length: 12_001 }, (_, i) => `ord${String.fromCharCode(97 + (i % 26))}${i}`);
  // Two checks started together share nothing.
  await Promise.all([svc.check(many), svc.check(many)]);
  assert.equal(calls.length, 2);
  assert.ok(calls.every((c) => c.length <= BATCH_LIMIT));
  assert.equal(new Set(calls.flat()).size, calls.flat().length);
  while (many.some((k) => svc.status(k) === undefined)) await svc.check(many.filter((k) => svc.status(k) === undefined));
  assert.equal(calls.length, 3);
  assert.ok(calls.every((c) => c.length <= BATCH_LIMIT));
});

test("a failed batch marks nothing and is not asked again", async () => {
  const { invoke, calls } = fakeInvoke(new Set(["fejll"]), (n) => n === 1);
  const svc = createSpellService({ invoke, listen: () => {} });
  await svc.check(["fejll", "ord"]);
  assert.equal(svc.status("fejll"), true);
  await svc.check(["fejll", "ord", "andet"]);
  assert.deepEqual(calls, [["fejll", "ord"], ["andet"]]);
});

test("spell-added clears W and W. and asks again for the wrong keys", async () => {
  const wrong = new Set(["fiskk", "fiskk.", "andt"]);
  const { invoke, calls } = fakeInvoke(wrong);
  let handler = null;
  const svc = createSpellService({ invoke, listen: (name, fn) => (name === "spell-added" ? (handler = fn) : null) });
  let refreshed = 0;
  svc.attach({ refresh: () => refreshed++ });
  svc.attach({ refresh: () => refreshed++ });
  await svc.check(["fiskk", "fiskk.", "andt", "ok"]);
  assert.ok(handler, "listened");
  wrong.delete("andt"); // added elsewhere meanwhile
  await handler("fiskk");
  assert.equal(svc.status("fiskk"), true);
  assert.equal(svc.status("fiskk."), true);
  assert.equal(svc.status("andt"), true);
  assert.deepEqual(calls.at(-1), ["andt"]);
  assert.ok(refreshed >= 6);
});

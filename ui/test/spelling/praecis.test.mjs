// Precise words on editor states: which words are marked at each level,
// what is never marked, and the suggestions' slot and inflection.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { EditorState } from "@codemirror/state";
import { loadPraecis, marksOfState, suggestionsFor } from "../../spelling/praecis.js";

const index = await loadPraecis();

const marks = (doc, level = 1, ignore = []) =>
  marksOfState(index, EditorState.create({ doc }), { level, ignore }).map((m) => ({
    text: doc.slice(m.from, m.to),
    head: m.head,
    strong: m.strong,
    n: m.inParagraph,
  }));
const texts = (doc, level) => marks(doc, level).map((m) => m.text);

test("which words each level marks", () => {
  const rows = [
    // [text, level, marked texts]
    ["Det er en interessant bog.", 1, ["interessant"]],
    ["Han gjorde det på sin egen facon, og den måde var ny.", 1, []],
    ["Den måde han taler. Den måde hun skriver.", 1, ["måde", "måde"]],
    ["Den måde han taler.\n\nDen måde hun skriver.", 1, []],
    ["Den måde han taler.\n\nDen måde hun skriver.", 2, ["måde", "måde"]],
    ["Bogen er god.", 1, []],
    ["Bogen er god.", 2, []],
    ["Bogen er god.", 3, ["god"]],
    ["Jeg er meget glad.", 1, ["meget glad"]],
    ["Jeg er glad.", 1, []],
    ["Jeg er glad.", 3, []],
    ["Vi skal kigge på sagen.", 1, ["kigge på"]],
    ["Vi har fokus på kvalitet.", 1, ["har fokus på"]],
    ["De kigger på hinanden.", 1, []],
    ["Hun gav mig gode råd.", 3, []],
    ["Det var godt nok.", 3, []],
    ["Han har en god idé.", 3, ["god"]],
  ];
  for (const [doc, level, want] of rows) assert.deepEqual(texts(doc, level), want, `${doc} @${level}`);
  const [strong] = marks("Jeg er meget glad.");
  assert.equal(strong.strong, true);
  assert.equal(marks("Den måde han taler. Den måde hun skriver.")[0].n, 2);
});

test("a form that is also another word is marked only where the sentence shows the head", () => {
  const rows = [
    // [text, head words looked at, marked texts at level 3]
    ["Efter så mange dage var vi trætte.", ["se", "se på"], []],
    ["Det er så godt, og det er ikke så mærkeligt.", ["se", "se på"], []],
    ["Han kom sent. Så sagde hun ingenting.", ["se", "se på"], []],
    ["Vi skrev dem, så de kunne køre igen.", ["se", "se på"], []],
    ["Hun så en ræv i haven.", ["se", "se på"], ["så"]],
    ["Vi skal se filmen i aften.", ["se", "se på"], ["se"]],
    ["Et dyr løb over vejen.", ["dyr"], []],
    ["Bilen er dyr i drift.", ["dyr"], ["dyr"]],
    ["Vi fik hjælp af naboen.", ["hjælpe"], []],
    ["Han fik en ny styrke af det.", ["styrke"], []],
  ];
  for (const [doc, heads, want] of rows) {
    const got = marks(doc, 3).filter((m) => heads.includes(m.head)).map((m) => m.text);
    assert.deepEqual(got, want, doc);
  }

  // Ordinary prose: every "så" read as the verb "se" follows its subject.
  const prose = readFileSync(new URL("../../../tests/data/prosa_da.md", import.meta.url), "utf8");
  const state = EditorState.create({ doc: prose });
  const saa = marksOfState(index, state, { level: 3, ignore: [] }).filter((m) => prose.slice(m.from, m.to).toLowerCase() === "så");
  const before = saa.map((m) => prose.slice(Math.max(0, m.from - 4), m.from).trim().toLowerCase());
  assert.deepEqual(before, ["vi"]);
});

test("reported speech, quotations, headings and addresses are never marked", () => {
  const rows = [
    "Det er interessant, siger han.",
    "Det er meget interessant, fortæller Jens Hansen.",
    "Hun sagde: »Det er interessant.«",
    'Han skrev "en interessant bog" i sit brev.',
    "# En interessant overskrift",
    "### Interessant",
    "Se https://interessant.dk/udfordring nu.",
    "Skriv til udfordring@firma.dk i dag.",
  ];
  for (const doc of rows) assert.deepEqual(texts(doc, 3), [], doc);
  assert.deepEqual(texts("Det er interessant, siger han. Det er interessant.", 1), ["interessant"]);
  assert.deepEqual(texts("# Titel\n\nEn interessant tekst.", 1), ["interessant"]);
  // A capitalised word in mid-sentence is a name.
  assert.deepEqual(texts("Vi bor i Flot by. Flot er det.", 1), ["Flot"]);
});

const suggest = (doc, at) => {
  const state = EditorState.create({ doc });
  const m = marksOfState(index, state, { level: 3, ignore: [] }).find((x) => doc.slice(x.from, x.to).includes(at));
  assert.ok(m, `no mark on ${at} in ${doc}`);
  return suggestionsFor(index, doc, m);
};
const words = (s) => s.senses.flatMap((x) => x.words);
const find = (s, text) => words(s).find((w) => w.text === text);

test("suggestions take the slot the sentence asks for", () => {
  const rows = [
    ["Det var et vigtigt skridt.", "vigtigt", "nødvendigt"],
    ["Det var en vigtig dag.", "vigtig", "nødvendig"],
    ["Vi tog de vigtige beslutninger.", "vigtige", "nødvendige"],
    ["Det vigtige valg kom sidst.", "vigtige", "nødvendige"],
    ["Huset er vigtigt for os.", "vigtigt", "nødvendigt"],
  ];
  for (const [doc, at, want] of rows) {
    const s = suggest(doc, at);
    assert.equal(s.senses[0].words[0].text, want, doc);
    assert.equal(s.senses[0].words[0].inflected, true, doc);
  }
  const plural = suggest("Der var mange vigtige møder.", "vigtige");
  assert.equal(plural.senses[0].words[0].text, "nødvendige");
});

test("the sense order follows the next word, stronger words only for strong marks", () => {
  const til = suggest("Hun er god til tal.", "god");
  assert.equal(til.senses[0].label, "dygtig til");
  assert.ok(!til.senses.some((s) => s.label === "om mulighed"));
  assert.deepEqual(til.stronger, []);
  const chance = suggest("Det er en god chance.", "god");
  assert.equal(chance.senses[0].label, "om mulighed");
  assert.ok(!chance.senses.some((s) => s.label === "dygtig til"));
  const strong = suggest("Det er en meget interessant bog.", "interessant");
  assert.deepEqual(strong.stronger.map((w) => w.text), ["fascinerende", "fængslende", "enestående"]);
  assert.equal(strong.q, "Hvad fanger interessen? Sig, hvad der er nyt eller overraskende.");
});

test("no suggestion is an inflection of a word the head's sense does not mean", () => {
  const s = suggest("Værdien af huset steg.", "Værdien");
  assert.ok(!words(s).some((w) => /^værd(et|ets)?$/i.test(w.text)), JSON.stringify(words(s)));
  assert.ok(words(s).some((w) => w.text === "Prisen" && w.inflected), JSON.stringify(words(s)));
});

test("a noun of the other gender after en is offered uninflected, capitals kept", () => {
  const s = suggest("Det er en mulighed.", "mulighed");
  assert.deepEqual(find(s, "valg"), { text: "valg", inflected: false });
  assert.deepEqual(find(s, "chance"), { text: "chance", inflected: true });
  const def = suggest("Løsningen er enkel.", "Løsningen");
  assert.ok(words(def).some((w) => w.text === "Svaret" && w.inflected));
  const reflexive = suggest("Vi skal fokusere på sagen.", "fokusere på");
  assert.ok(words(reflexive).some((w) => w.text === "koncentrere os om"), JSON.stringify(words(reflexive)));
});

test("marking 2,000 sentences finds every mark", () => {
  const doc = "Det er en interessant og vigtig sag, som vi skal kigge på.\n".repeat(2000);
  assert.equal(marks(doc).length, 6000);
});

// The Danish style check's rules, called directly and through analyze().
import { test } from "node:test";
import assert from "node:assert/strict";
import { analyze } from "../../spelling/styleWorker.js";
import { categoryOf, maskMarkdown, quotedRanges, registerStyleFamily, removeStyleFamily, rewriteMessage, styleFamilies } from "../../spelling/styleEngine.js";
import { sentenceRules, sentences } from "../../spelling/styleSentences.js";
import { isTitleCase, machineRules, tricolonRate } from "../../spelling/styleMachine.js";

const words = (n) => Array.from({ length: n }, (_, i) => (i === 0 ? "Ord" : "ord")).join(" ") + ".";
const kinds = (findings) => findings.map((f) => f.kind);
const spanOf = (text, f) => text.slice(f.from, f.to);
const strict = (text) => analyze(text, null, "start", true).flags;

test("sentence splitting", () => {
  const cases = [
    ["Det er vigtigt. Den er ny", ["Det er vigtigt.", "Den er ny"]],
    ["Vi så bl.a. Jensen i går.", ["Vi så bl.a. Jensen i går."]],
    ["Mødet er kl. 14.30 i dag.", ["Mødet er kl. 14.30 i dag."]],
    ["Det koster 10 kr. Det er billigt.", ["Det koster 10 kr.", "Det er billigt."]],
    ["Det koster 10 kr. om dagen.", ["Det koster 10 kr. om dagen."]],
    ["Hvad? Ja! Nej.", ["Hvad?", "Ja!", "Nej."]],
    ["»Kom nu!« sagde hun. Så gik vi.", ["»Kom nu!« sagde hun.", "Så gik vi."]],
    ["Første linje\nanden linje", ["Første linje", "anden linje"]],
    ["Version 2.5 er ude. Den er god.", ["Version 2.5 er ude.", "Den er god."]],
    ["Se f.eks. Hansen.  Godt.", ["Se f.eks. Hansen.", "Godt."]],
    ["  \n\n  ", []],
  ];
  for (const [text, want] of cases) {
    const got = sentences(text);
    assert.deepEqual(got.map((s) => s.text), want, text);
    for (const s of got) assert.equal(text.slice(s.offset, s.offset + s.text.length), s.text, "offsets point into the text");
  }
});

test("sentence rules: length, passive, repetition, openings, adverbs", () => {
  const only = (text, kind) => sentenceRules(text).findings.filter((f) => f.kind === kind);
  // Length: 24 words nothing, 25 "lang", 39 "lang", 40 "meget-lang".
  for (const [n, want] of [[24, []], [25, ["lang"]], [39, ["lang"]], [40, ["meget-lang"]]]) {
    const text = words(n);
    const got = sentenceRules(text).findings.filter((f) => f.kind === "lang" || f.kind === "meget-lang");
    assert.deepEqual(kinds(got), want, `${n} words`);
    for (const f of got) assert.equal(spanOf(text, f), text, "the whole sentence");
    if (got.length) assert.match(got[0].message, new RegExp(`\\(${n} ord\\)`));
  }
  const passive = [
    ["Huset blev solgt.", ["blev solgt"]],
    ["Han blev glad.", []],
    ["Bogen blev ikke læst.", ["blev ikke læst"]],
    ["Han blev så glad.", []],
    ["Huset blev solgt, og bilen blev stjålet.", ["blev solgt"]],
    ["Han blev glad, og huset blev revet ned.", ["blev revet"]],
    ["Det bliver spændende.", []],
  ];
  for (const [text, want] of passive) assert.deepEqual(only(text, "passiv").map((f) => spanOf(text, f)), want, text);

  const rep = "Statsministeren talte længe, og statsministeren smilede.";
  assert.deepEqual(only(rep, "gentagelse").map((f) => [f.from, spanOf(rep, f)]), [[32, "statsministeren"]]);
  assert.match(only(rep, "gentagelse")[0].message, /“statsministeren”/);
  assert.deepEqual(only("Vi så Jensen, og senere talte Jensen med os igen.", "gentagelse"), [], "capitalised names are not repetitions");
  assert.deepEqual(only("Huset huset huset.", "gentagelse").length, 1, "flagged once per sentence");
  assert.deepEqual(only("Huset a b c d e f g h i huset.", "gentagelse"), [], "more than eight tokens apart");

  const weak = "Der er mange måder at gøre det på.";
  assert.deepEqual(only(weak, "svagt-anslag").map((f) => spanOf(weak, f)), ["Der er"]);
  assert.deepEqual(only("Dermed er sagen klar.", "svagt-anslag"), []);

  const lead = "Fordi vi havde ventet på toget i næsten to timer uden at nogen sagde noget om det, gik vi hjem.";
  assert.deepEqual(kinds(only(lead, "tung-optakt")), ["tung-optakt"]);
  assert.match(only(lead, "tung-optakt")[0].message, new RegExp(`\\(${lead.indexOf(",")} tegn før hovedsætningen\\)`));
  const short = `Fordi ${"x".repeat(68)}, gik vi.`; // the comma at index 74
  assert.deepEqual(only(short, "tung-optakt"), []);
  assert.equal(only(`Fordi ${"x".repeat(69)}, gik vi.`, "tung-optakt").length, 1, "a comma at index 75 is heavy");
  assert.deepEqual(only("Fordi vi ventede, gik vi.", "tung-optakt"), []);

  const adv = only("Det var virkeligt, egentligt og økonomisk vanskeligt.", "adverbier");
  assert.match(adv[0].message, /\(3: virkeligt, egentligt, vanskeligt\)/);

  const nominal = only("Vurderingen af implementeringen og ledelsens beslutning tog tid.", "nominalisering");
  assert.equal(nominal.length, 1);
});

test("phrase rules and their exceptions", () => {
    const PHRASE_KINDS = ["floskel", "fyldord", "omstaendeligt", "vis-ikke-fortael", "ladet-attribution", "upraecis-maengde", "fremmedord"];
  const phrases = (text) => sentenceRules(text).findings.filter((f) => PHRASE_KINDS.includes(f.kind));
  const cases = [
    ["Vi fik en del af kagen.", []],
    ["Vi fik en del kage.", [["upraecis-maengde", "en del"]]],
    ["I den forbindelse gik vi.", [["floskel", "I den forbindelse"]]],
    ["Det var faktisk fint.", [["fyldord", "faktisk"]]],
    ["Faktiskt ikke.", []],
    ["Vi skal anvende den.", [["omstaendeligt", "anvende"]]],
    ["Den efterfølgende dag.", []],
    ["Efterfølgende gik vi.", [["omstaendeligt", "Efterfølgende"]]],
    ["Det var på en måde sjovt.", [["fyldord", "på en måde"]]],
    ["Det var på en måde, så alle så det.", []],
    ["Det var helt vildt.", [["vis-ikke-fortael", "helt vildt"], ["vis-ikke-fortael", "vildt"]]],
    ["Projektet var en tikkende bomberne.", [["floskel", "en tikkende bombe"]]],
    ["Vi skal implementere det.", [["fremmedord", "implementere"]]],
  ];
  for (const [text, want] of cases) {
    assert.deepEqual(phrases(text).map((f) => [f.kind, spanOf(text, f)]), want, text);
  }
  const [wordy] = phrases("Vi skal anvende den.");
  assert.equal(wordy.replacement, "bruge");
  assert.equal(wordy.message, "Omstændeligt – prøv “bruge” (tjek konteksten).");
});

test("LIX and its label", () => {
  const cases = [
    ["", 0, "meget let"],
    ["Jeg så en kat. Den var sort.", 4, "meget let"],
    ["Kommunalbestyrelsen vedtog budgetforslaget enstemmigt.", 79, "meget svær"],
    ["Vi gik en lang tur i skoven i går. Bagefter drak vi kaffe.", 14, "meget let"],
  ];
  for (const [text, lix, label] of cases) {
    const r = analyze(text, null, "start", false);
    assert.deepEqual([r.lix, r.lixLabel], [lix, label], text);
  }
});

test("machine-trait rules", () => {
  const cases = [
    ["Han kom — og gik.", "em-dash", "—"],
    ["Han kom; han gik.", "semikolon", ";"],
    ["Der var 1,402 gæster.", "tusindtal", "1,402"],
    ["✅ Hurtig levering", "emoji-punkt", "✅"],
    ["- 🚀 Hurtig levering", "emoji-punkt", "- 🚀"],
    ["- **Hurtig**: levering", "fed-punkt", "- **Hurtig**:"],
    ["# Sådan Skriver Du Bedre Breve", "title-case", "# Sådan Skriver Du Bedre Breve"],
    ["Det handler ikke om penge, men om tid.", "negativ-parallelisme", "handler ikke om penge, men om"],
    ["Kort sagt, det virker.", "formel-afslutning", "Kort sagt,"],
    ["På den ene side er det dyrt, på den anden side godt.", "tvangsbalance", "På den ene side er det dyrt, på den anden side"],
    ["Ved at bruge værktøjet, sparer man tid.", "deltager-optakt", "Ved at bruge værktøjet, "],
    ["Det vidner om mod.", "ai-ord", "vidner om"],
    ["Forskning viser det.", "vag-kilde", "Forskning viser"],
  ];
  for (const [text, kind, span] of cases) {
    const found = machineRules(text, text);
    assert.deepEqual(found.map((f) => [f.kind, spanOf(text, f)]), [[kind, span]], text);
  }
  for (const text of ["Der var 1.402 gæster.", "Kl. 3,5 timer", "Der var 12,4025 mm.", "Han kom ; han gik."]) {
    assert.deepEqual(machineRules(text, text), [], text);
  }
  const dash = machineRules("Han kom — og gik.", "Han kom — og gik.")[0];
  assert.equal(dash.replacement, " – ");
  assert.equal(machineRules("Det vidner om mod.", "Det vidner om mod.")[0].message, "«vidner om» står nul gange i 90.000 ord af dit eget. Prøv “viser”.");
});

test("Title Case headings", () => {
  const cases = [
    ["# Sådan Skriver Du Bedre Breve", true],
    ["# Sådan skriver du bedre breve", false],
    ["## Om Huset", false],
    ["### Et Nyt Liv I Byen", false],
    ["# Bedre Breve Med Mere Kraft", true],
    ["# Sådan Skriver du bedre breve", false],
  ];
  for (const [line, want] of cases) assert.equal(isTitleCase(line), want, line);
});

test("three-part lists count only when frequent", () => {
  const filler = "Han gik hjem fra arbejde i går aftes sammen med sin bror.";
  const list = "Vi købte æbler, pærer og blommer på torvet den dag.";
  const text = (lists) => {
    const sentencesOf = [];
    for (let i = 0; i < 90; i++) sentencesOf.push(i % 20 === 5 && i / 20 < lists ? list : filler);
    return sentencesOf.join(" ").replace(/(\. )/g, (m, _, at) => (at % 7 === 0 ? ".\n\n" : m));
  };
  const two = text(2);
  const four = text(4);
  const { rate: r2, count: c2 } = tricolonRate(two, []);
  const { rate: r4, count: c4 } = tricolonRate(four, []);
  assert.equal(c2, 2);
  assert.equal(c4, 4);
  assert.ok(r2 > 1.8 && r2 < 2.5 && r4 > 3.5 && r4 < 5, `rates ${r2} ${r4} per about 1,000 words`);
  assert.deepEqual(strict(two).filter((f) => f.kind === "hus:tricolon"), []);
  const found = strict(four).filter((f) => f.kind === "hus:tricolon");
  assert.equal(found.length, 4);
  assert.deepEqual(new Set(found.map((f) => spanOf(four, f))), new Set(["æbler, pærer og blommer"]));
  assert.match(found[0].message, new RegExp(`^Tre-leddede opremsninger ${r4.toFixed(1).replace(".", "\\.")} pr\\. 1\\.000 ord\\.`));
  // Lists inside quotations do not count.
  assert.equal(tricolonRate(`»${list}«`, quotedRanges(`»${list}«`)).count, 0);
});

test("analyze: messages rewritten, kinds prefixed, default set unless strict", () => {
  const neg = "Han er ikke dum – det er klogt.";
  const [f] = strict(neg).filter((x) => x.kind === "hus:negativ-parallelisme");
  assert.equal(f.message, "Negativ parallelisme «X er ikke Y: X er Z», nul forekomster i korpus. Sig bare det, du mener.");

  const long = words(30);
  assert.deepEqual(analyze(long, null, "start", false).flags, [], "a long sentence is not shown by default");
  const [lang] = strict(long);
  assert.equal(lang.kind, "lang");
  assert.equal(lang.message, "Lang sætning (30 ord): kan den deles?");

  const typo = "Han kom — og gik; 1,402 var der.\n\n✅ Klar\n\n- **Fed**: tekst\n\n# Sådan Skriver Du Bedre Breve\n\nForskning viser det. Det er i øjenhøjde.";
  const shown = kinds(analyze(typo, null, "start", false).flags);
  assert.deepEqual(shown, [
    "floskel",
    "hus:semikolon",
    "hus:tusindtal",
    "hus:emoji-punkt",
    "hus:fed-punkt",
    "hus:title-case",
    "hus:vag-kilde",
  ]);
  assert.ok(kinds(strict(typo)).includes("hus:em-dash"), "the em dash only in strict mode");
  // A machine finding on the exact range of a shown sentence finding is dropped.
  assert.deepEqual(
    kinds(strict("Det er i øjenhøjde.")),
    ["svagt-anslag", "floskel"],
    "\"i øjenhøjde\" is both a cliché and a machine word: shown once",
  );
  // passive and nominal style are counted, never shown
  const r = analyze("Huset blev solgt. Bilen blev stjålet.", null, "start", true);
  assert.deepEqual(r.density, { sentences: 2, passive: 2, nominal: 0 });
  assert.ok(!kinds(r.flags).includes("passiv"));
  assert.equal(rewriteMessage("a – b — c – d"), "a: b, c, d");
});

test("findings in quotations, quote lines and dialogue are dropped", () => {
  const cases = [
    "Han sagde »i den forbindelse – forskning viser det; 1,402« og gik.",
    '"I den forbindelse; 1,402" sagde han.',
    "> I den forbindelse; 1,402",
    "– I den forbindelse; 1,402",
    "  – I den forbindelse; 1,402",
    "„I den forbindelse; 1,402“ sagde han.",
  ];
  for (const text of cases) assert.deepEqual(strict(text).filter((f) => f.kind !== "svagt-anslag"), [], text);
  assert.deepEqual(kinds(strict("I den forbindelse; 1,402")), ["floskel", "hus:semikolon", "hus:tusindtal"], "outside quotes they show");
});

test("masking keeps the length and blanks code, links and comments", () => {
  const cases = [
    ["a <!-- I den\nforbindelse --> b", "a           \n                b"],
    ["```\nI den forbindelse\n```\nud", "   \n                 \n   \nud"],
    ["se `i den forbindelse` her", `se ${" ".repeat(19)} her`],
    ["[tekst](https://x.dk/i-den-forbindelse) slut", `[tekst${" ".repeat(33)} slut`],
    ["# Overskrift\n> citat\n- punkt\n- [x] gjort\n12. tal", "  Overskrift\n  citat\n  punkt\n      gjort\n    tal"],
    ["Ord[^1] her\n[^1]: note", "Ord     her\n      note"],
    ["**fed** __og__ ~~væk~~ {++ny++} {--ud--} {~~a~>b~~} <u>u</u> {>>note<<}", "  fed     og     væk      ny       ud       a  b  }    u               "],
  ];
  for (const [text, want] of cases) {
    const masked = maskMarkdown(text);
    assert.equal(masked.length, text.length, text);
    assert.equal(masked, want, text);
  }
  // Comments that never close are left alone, and cost no more than one pass.
  const open = "<!-- a ".repeat(20000) + "i den forbindelse";
  assert.equal(maskMarkdown(open), open);
  assert.equal(maskMarkdown("a <!-- b --> c <!-- d"), `a ${" ".repeat(10)} c <!-- d`);
  const text = "Se `i den forbindelse` og [link](i-den-forbindelse) <!-- i den forbindelse -->.";
  assert.deepEqual(strict(text).filter((f) => f.kind === "floskel"), []);
});

test("categories", () => {
  const cases = [
    ["grammatik:bøjning", "grammatik"],
    ["ro:tal", "grammatik"],
    ["hus:em-dash", "hus"],
    ["floskel", "stryg"],
    ["fyldord", "stryg"],
    ["omkring", "enklere"],
    ["papirord-2", "enklere"],
    ["gentagelse", "saetning"],
    ["ukendt", "saetning"],
  ];
  for (const [kind, want] of cases) assert.equal(categoryOf(kind), want, kind);
});

test("a rule family plugs in without touching the engine", () => {
  const before = styleFamilies().length;
  registerStyleFamily({
    name: "proeve",
    order: 40,
    treatment: "append",
    run: (ctx) => [...ctx.text.matchAll(/xyz/g)].map((m) => ({ from: m.index, to: m.index + 3, kind: "ro:tal", message: "Prøve – ja." })),
  });
  registerStyleFamily({
    name: "proeve-ord",
    order: 50,
    treatment: "append",
    needsWordData: true,
    run: () => [{ from: 0, to: 1, kind: "grammatik:x", message: "m" }],
  });
  try {
    const text = "xyz »xyz« ok";
    assert.deepEqual(analyze(text, null, "start", false).flags, [{ from: 0, to: 3, kind: "ro:tal", message: "Prøve – ja." }]);
    assert.deepEqual(kinds(analyze(text, { ord: 1 }, "start", false).flags), ["ro:tal", "grammatik:x"]);
  } finally {
    removeStyleFamily("proeve");
    removeStyleFamily("proeve-ord");
  }
  assert.equal(styleFamilies().length, before);
});

test("the worker's answer to a request", async () => {
  const { answer } = await import("../../spelling/styleWorker.js");
  const got = answer({ id: 7, doc: "Han kom; han gik.", comma: "nonsens", strict: false });
  assert.equal(got.id, 7);
  assert.deepEqual(kinds(got.flags), ["hus:semikolon"]);
  assert.deepEqual(got.density, { sentences: 1, passive: 0, nominal: 0 });
  for (const bad of [null, {}, { id: 1, doc: 42 }, { id: 2, doc: "\ud800 løs halvdel; ja" }]) {
    assert.doesNotThrow(() => answer(bad), JSON.stringify(bad));
  }
});

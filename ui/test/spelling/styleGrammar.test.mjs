// The Danish grammar, comma, structure and wording rules through analyze(),
// with the word data the program ships.
import { test } from "node:test";
import assert from "node:assert/strict";
import { analyze, answer, wordDataReady } from "../../spelling/styleWorker.js";
import { loadWordFiles, wordSetsOf } from "../../spelling/wordData.js";
import { inflectedForms } from "../../spelling/styleGrammar.js";
import { keepCase, omkringRules, paperWordRules, wordingRules } from "../../spelling/styleWording.js";

const data = wordSetsOf(await loadWordFiles());
const found = (text, comma = "start", strict = true) =>
  analyze(text, data, comma, strict).flags.map((f) => ({ span: text.slice(f.from, f.to), ...f }));
const ofKind = (list, prefix) => list.filter((f) => f.kind.startsWith(prefix));

// [text, comma style, span, kind, replacement, message pattern?]; span null: none of that kind.
const CASES = [
  ["Vi ses idag.", "start", "idag", "ro:to-ord", "i dag", /^Skrives i to ord: »i dag«\.$/],
  ["Idag regner det.", "start", "Idag", "ro:to-ord", "I dag"],
  ["En Standart hang over døren.", "start", null, "ro:forveksling"],
  ["Det er en standart metode.", "start", "standart", "ro:forveksling", "standard", /fane/],
  ["Vi sagde, at han kunde ikke komme.", "start", "kunde", "ro:forveksling", "kunne"],
  ["Hun er en kunde i banken.", "start", null, "ro:forveksling"],
  ["Han gik ned af trappen.", "start", "af", "ro:forveksling", "ad"],
  ["Vi bliver hjemme pga. vejret.", "start", null, "ro:forkortelse"],
  ["Vi bliver hjemme pga vejret.", "start", "pga", "ro:forkortelse", "pga.", /»pga\.«/],
  ["Prisen er 10 kr incl. moms.", "start", "incl.", "ro:forkortelse", "inkl."],
  ["Hun er 50 årig.", "start", "50 årig", "ro:tal", "50-årig"],
  ["Det skete i 1990erne.", "start", "1990erne", "ro:tal", "1990'erne"],
  ["Det var godt. Men, det var sent.", "start", "Men,", "ro:komma", "Men", /^Intet komma efter »Men«\.$/],
  ["Men, det var sent, sagde hun.", "start", null, "ro:komma"],
  ["Men, det var sent – alt for sent.", "start", null, "ro:komma"],
  ["Vi har æbler og pærer samt kaffe.", "start", null, "papirord-2"],
  ["Vi har æbler samt kaffe.", "start", "samt", "papirord-2", "og", /^Tungt for mange læsere: prøv »og«\.$/],
  ["Han håber at have fået svar.", "start", null, "grammatik:navnemaade"],
  ["Han lovede at har fået svar.", "start", "har", "grammatik:navnemaade", "have", /Efter »at« .*»have«/],
  ["Hun drømmer om at lærer noget.", "start", null, "grammatik:navnemaade"],
  ["I morgen jeg gå hjem.", "start", "gå", "grammatik:nutid", "går", /^Efter »jeg« skal udsagnsordet stå i nutid: »går«\.$/],
  ["Og jeg være træt, da det var sent.", "start", "være", "grammatik:nutid", "var", /»var« \(eller »er«\)/],
  ["Og jeg gå hjem, da det var sent.", "start", "gå", "grammatik:nutid", "går", /»går« i nutid, eller datid/],
  ["Vi så et stor hus.", "start", "stor", "grammatik:bestemt", "stort", /^Efter »et« og foran et et-ord: »stort«\.$/],
  ["Vi bor i en hus i byen.", "start", "en", "grammatik:koen", "et", /^»hus« er et et-ord: »et hus«\.$/],
  ["Det er en hus-båd.", "start", null, "grammatik:koen"],
  ["Vi kørte i den stor bil.", "start", "stor", "grammatik:bestemt", "store", /^Efter »den« står tillægsordet i bestemt form: »store«\.$/],
  ["Den stor bil kørte.", "start", "stor", "grammatik:bestemt", "store"],
  ["Vi gav den stor ros.", "start", null, "grammatik:bestemt"],
  ["Han så og og smilede.", "start", "og", "grammatik:dobbelt", "", /^»og« står to gange\.$/],
  ["Jeg tror at han kommer.", "start", "tror", "grammatik:komma", "tror,", /^Med startkomma: komma foran »at«\.$/],
  ["Jeg tror at han kommer.", "fra", null, "grammatik:komma"],
  ["Jeg tror at han kommer.", "uden", null, "grammatik:komma"],
  ["Jeg tror, at han kommer.", "uden", ", ", "grammatik:komma", " ", /intet komma foran »at«/],
  ["Når jeg kommer hjem spiser jeg.", "start", "hjem", "grammatik:komma", "hjem,", /før »spiser«/],
  ["Når jeg kommer hjem spiser jeg.", "fra", null, "grammatik:komma"],
  ["Det er Mette, der har skrevet bogen.", "start", "Det er Mette, der", "kloevning", undefined, /»Mette …« i stedet for »Det er Mette, der …«/],
  ["Vi talte omkring sagen.", "start", "omkring", "omkring", "om"],
  ["Vi talte omkring 5 minutter.", "start", null, "omkring"],
];

test("the rules, one case each, through analyze() with the shipped word data", () => {
  for (const [text, comma, span, kind, replacement, message] of CASES) {
    const got = found(text, comma).filter((f) => f.kind === kind);
    const label = `${comma}: ${text} → ${JSON.stringify(got)}`;
    if (span === null) {
      assert.deepEqual(got, [], label);
      continue;
    }
    assert.equal(got.length, 1, label);
    assert.equal(got[0].span, span, label);
    assert.equal(got[0].replacement, replacement, label);
    if (message) assert.match(got[0].message, message, label);
  }
});

test("comma style consistency: the minority gives way to one consistency finding", () => {
  const start = "Han sagde at han kom. Hun mener at det går. De siger at de kommer. Vi tror, at han kan.";
  const strictStart = found(start, "start");
  assert.deepEqual(ofKind(strictStart, "grammatik:komma"), [], "the plain findings give way");
  const c = ofKind(strictStart, "ro:komma-konsistens");
  assert.equal(c.length, 1);
  assert.equal(c[0].span, ", ");
  assert.equal(c[0].replacement, " ");
  assert.equal(c[0].message, "Teksten skriver mest uden startkomma (3 steder mod 1). Her står der et komma foran »at«.");
  assert.deepEqual(ofKind(found(start, "start", false), "ro:komma"), [], "only in strict mode");

  const uden = "Han sagde, at han kom. Hun mener, at det går. De siger, at de kommer. Vi tror at han kan.";
  const strictUden = found(uden, "uden");
  assert.deepEqual(ofKind(strictUden, "grammatik:komma"), []);
  const u = ofKind(strictUden, "ro:komma-konsistens");
  assert.equal(u.length, 1);
  assert.equal(u[0].span, "tror");
  assert.equal(u[0].replacement, "tror,");
  assert.match(u[0].message, /mest med startkomma \(3 steder mod 1\)/);

  // Two against one is no majority: each plain candidate keeps its finding.
  const few = "Han sagde at han kom. Hun mener at det går. Vi tror, at han kan.";
  assert.deepEqual(ofKind(found(few, "start"), "grammatik:komma").map((f) => f.span), ["sagde", "mener"]);
  assert.deepEqual(ofKind(found(start, "fra"), "ro:komma"), []);
  assert.deepEqual(ofKind(found(start, "fra"), "grammatik:komma"), []);
});

test("nothing is reported inside quotations or quote lines, grammar included", () => {
  const text = [
    "Hun sagde: »Vi så et stor hus idag, og han kunde ikke.«",
    "> Vi bor i en hus i byen idag.",
    "– Jeg tror at han kommer idag.",
    "Vi så et stor hus idag.",
  ].join("\n");
  const got = found(text);
  const last = text.lastIndexOf("Vi så");
  assert.ok(got.length >= 2, JSON.stringify(got));
  for (const f of got) assert.ok(f.from >= last, `${f.kind} at ${f.from}: ${f.span}`);
  assert.deepEqual(got.map((f) => f.kind).sort(), ["grammatik:bestemt", "ro:to-ord"]);
});

test("default set and the families that need word data", () => {
  const text = "Det er Mette, der har skrevet bogen idag. Vi så et stor hus.";
  const kinds = (flags) => flags.map((f) => f.kind);
  assert.deepEqual(kinds(analyze(text, data, "start", false).flags), ["ro:to-ord", "grammatik:bestemt"], "no structure outside strict");
  assert.ok(kinds(analyze(text, data, "start", true).flags).includes("kloevning"));
  assert.deepEqual(kinds(analyze(text, null, "start", true).flags).filter((k) => k.startsWith("grammatik") || k === "kloevning"), []);
});

test("the worker reads the word data once and answers with grammar findings", async () => {
  await wordDataReady;
  const got = answer({ id: 3, doc: "Vi så et stor hus.", comma: "start", strict: false });
  assert.deepEqual(got.flags.map((f) => [f.kind, f.replacement]), [["grammatik:bestemt", "stort"]]);
});

test("inflected forms of adjectives outside the agreement data", () => {
  const d = { a: new Set(["venlig", "lystig", "dyrebar", "langsom", "grøn", "stor"]), adjectives: new Map([["stor", ["stort", "store"]]]) };
  const cases = [
    ["stor", ["stort", "store"]],
    ["venlig", ["venligt", "venlige"]],
    ["lystig", ["lystigt", "lystige"]],
    ["dyrebar", ["dyrebart", "dyrebare"]],
    ["langsom", ["langsomt", "langsomme"]],
    ["grøn", null],
    ["ukendtlig", null],
  ];
  for (const [base, want] of cases) assert.deepEqual(inflectedForms(d, base), want, base);
  // With the shipped data: a -lig adjective outside the agreement data is
  // inflected by the rule, but its t-form is not mapped back.
  assert.deepEqual(ofKind(found("Vi så et udsædvanlig hus."), "grammatik:bestemt").map((f) => f.replacement), ["udsædvanligt"]);
  assert.deepEqual(ofKind(found("Han er en udsædvanligt mand."), "grammatik:bestemt"), []);
  assert.deepEqual(ofKind(found("Han er en venligt mand."), "grammatik:bestemt").map((f) => f.replacement), ["venlig"]);
});

test("wording rules: boundaries, case and the dot taken along", () => {
  const spans = (text) => wordingRules(text).map((f) => [text.slice(f.from, f.to), f.kind, f.replacement]);
  const cases = [
    ["idagens", []],
    ["x-idag", []],
    ["Al ting er godt", [["Al ting", "ro:to-ord", "Alting"]]],
    ["Se feks. side 2", [["feks.", "ro:forkortelse", "f.eks."]]],
    ["Jvf. side 2", []],
    ["hvad heder du", [["heder", "ro:forveksling", "hedder"]]],
    ["vel og mærket", [["vel og mærket", "ro:forveksling", "vel at mærke"]]],
    ["min ynglingsfarve", [["ynglingsfarve", "ro:forveksling", "yndlingsfarve"]]],
    ["han kendte ikke sin besøgstid", [["besøgstid", "ro:forveksling", "besøgelsestid"]]],
    ["kl 14 og Kl 15", [["kl", "ro:forkortelse", "kl."]]],
    ["Han sagde bla. at", [["bla.", "ro:forkortelse", "bl.a."]]],
    ["se fx. dette", [["fx.", "ro:forkortelse", "fx"]]],
    ["i 80erne og 1980'erne og 12345erne", [["80erne", "ro:tal", "80'erne"]]],
    ["tresserne og 60tallet", [["60tallet", "ro:tal", "60-tallet"]]],
    ["Og, det var det", [["Og,", "ro:komma", "Og"]]],
    ["sagde han. Men,\tså", [["Men,", "ro:komma", "Men"]]],
  ];
  for (const [text, want] of cases) assert.deepEqual(spans(text), want, text);
  assert.equal(keepCase("Idag", "i dag"), "I dag");
  assert.equal(keepCase("idag", "i dag"), "i dag");
});

test("paper words: one search, any white space, the three skip rules", () => {
  const spans = (text) => paperWordRules(text).map((f) => [text.slice(f.from, f.to), f.kind, f.replacement ?? null]);
  const cases = [
    ["Vi vil Anmode\nom hjælp.", [["Anmode\nom", "papirord", "Bede om"]]],
    ["Pr. dags dato er det slut.", [["Pr. dags dato", "papirord", "I dag"]]],
    ["Det er erholdt.", [["erholdt", "papirord", null]]],
    ["Han har modtaget brevet.", [["modtaget", "papirord-2", "fået"]]],
    ["Brevet blev modtaget.", []],
    ["Brevet er der modtaget.", []],
    ["Vi spurgte om, og hvorvidt det gik.", []],
    ["Vi vil undersøge hvorvidt det går.", [["hvorvidt", "papirord", "om"]]],
    ["Kaffe samt kage og is.", []],
    ["Kaffe samt kage, is og te.", [["samt", "papirord-2", "og"]]],
    ["fremsendelse og re-fremsende", []],
  ];
  for (const [text, want] of cases) assert.deepEqual(spans(text), want, text);
  const m = paperWordRules("Vi foretager en undersøgelse.")[0];
  assert.equal(m.message, "Tungt for mange læsere: prøv »lave eller gøre«.");
  assert.equal("replacement" in m, false);
});

test("omkring after words of talking and of discussing", () => {
  const cases = [
    ["De drøftede omkring planen.", "»omkring« betyder rundt om eller cirka. Man drøfter noget.", undefined],
    ["De diskuterer omkring planen.", "»omkring« betyder rundt om eller cirka. Man diskuterer noget.", undefined],
    ["En debat omkring skatten.", "»omkring« betyder rundt om eller cirka. Her er det »om«.", "om"],
  ];
  for (const [text, message, replacement] of cases) {
    const got = omkringRules(text);
    assert.equal(got.length, 1, text);
    assert.equal(text.slice(got[0].from, got[0].to), "omkring");
    assert.equal(got[0].message, message);
    assert.equal(got[0].replacement, replacement);
  }
  assert.deepEqual(omkringRules("Vi gik omkring søen. En snak omkringliggende."), []);
});

test("hostile text: huge, lone surrogates, soft hyphens", () => {
  assert.doesNotThrow(() => analyze("\ud800 et stor\u00ad hus \udfff idag ".repeat(2000), data, "start", true));
  const soft = "Vi så et st\u00ador hus.";
  const got = found(soft).filter((f) => f.kind === "grammatik:bestemt");
  assert.equal(got.length, 1);
  assert.equal(got[0].replacement, "stort");
});

test("long insertions between subject and verb", () => {
  const long = "Manden, som vi mødte i går ved den gamle kirke nede ved havnen i den lille by på øen ude i havet, kom hjem.";
  const got = found(long).filter((f) => f.kind === "indskud");
  assert.equal(got.length, 1, JSON.stringify(got));
  assert.equal(got[0].span, "som vi mødte i går ved den gamle kirke nede ved havnen i den lille by på øen ude i havet");
  assert.equal(
    got[0].message,
    "Indskud på 21 ord mellem grundled og udsagnsled. Læseren venter på »kom«. Prøv at gøre indskuddet til sin egen sætning.",
  );
  const none = [
    "Manden, som vi mødte i går ved kirken, kom hjem.",
    "Når manden, som vi mødte i går ved den gamle kirke nede ved havnen i den lille by på øen ude i havet, kom hjem.",
    "Manden, som vi mødte i går ved den gamle kirke (nede ved havnen i den lille by på øen ude i havet), kom hjem.",
    "De, som vi mødte i går ved den gamle kirke nede ved havnen i den lille by på øen ude i havet, kom hjem.",
  ];
  for (const text of none) assert.deepEqual(found(text).filter((f) => f.kind === "indskud"), [], text);
});

// The shipped precise-word data: the heads, their classes and parts of
// speech, and that every part of it is usable by the marks and suggestions.
import assert from "node:assert/strict";
import { test } from "node:test";
import { readFileSync } from "node:fs";
import { SLOTS } from "../../../tools/build-praecis-data.mjs";

const data = JSON.parse(readFileSync(new URL("../../spelling/data/praecis.json", import.meta.url), "utf8"));
const source = JSON.parse(readFileSync(new URL("../../../tools/data/praecis.json", import.meta.url), "utf8"));

const LEVELS = {
  1: "flot pæn interessant fantastisk speciel positiv voldsom vigtig relevant udfordrende kigge_på opleve håndtere have_fokus_på problemstilling udfordring element fokus mulighed løsning betydning initiativ",
  2: "træls nervøs problematisk se_på lave snakke påvirke fokusere_på sikre måde ændring ressource perspektiv folk",
  3: "dårlig dejlig glad vred trist utilfreds lille lav lang langsom nem hård stærk væsentlig central tydelig klar kompleks farlig varm ny",
  4: "god fin smuk sød rar hyggelig sjov spændende kedelig perfekt super sej fed irriterende mærkelig underlig negativ sur tilfreds bekymret frustreret stor høj kort hurtig svær let svag kraftig alvorlig særlig forskellig almindelig normal effektiv enkel kompliceret kold dyr billig gammel gå se kigge løbe ændre arbejde_med hjælpe skabe elske hade spise drikke grine græde råbe kaste forbedre udvikle styrke øge mindske ting sag forhold område situation problem aspekt faktor del emne oplevelse indsats udvikling resultat effekt rolle tiltag proces kvalitet værdi niveau person menneske sted form type slags information størrelse",
};
const words = (line) => line.split(" ").map((w) => w.replace(/_/g, " "));
const VERBS = new Set(
  "kigge_på opleve håndtere have_fokus_på se_på lave snakke påvirke fokusere_på sikre gå se kigge løbe ændre arbejde_med hjælpe skabe elske hade spise drikke grine græde råbe kaste forbedre udvikle styrke øge mindske".split(" ").map((w) => w.replace(/_/g, " ")),
);
const NOUNS = new Set(
  "problemstilling udfordring element fokus mulighed løsning betydning initiativ måde ændring ressource perspektiv folk ting sag forhold område situation problem aspekt faktor del emne oplevelse indsats udvikling resultat effekt rolle tiltag proces kvalitet værdi niveau person menneske sted form type slags information størrelse".split(" "),
);

test("the heads are exactly the list, with their levels and parts of speech", () => {
  const expected = new Map();
  for (const [level, line] of Object.entries(LEVELS)) for (const w of words(line)) expected.set(w, Number(level));
  assert.equal(expected.size, 148);
  assert.equal(data.heads.length, 148);
  assert.deepEqual(new Set(data.heads.map((h) => h.w)), new Set(expected.keys()));
  const counts = { a: 0, n: 0, v: 0 };
  for (const h of data.heads) {
    assert.equal(h.l, expected.get(h.w), h.w);
    assert.equal(h.p, VERBS.has(h.w) ? "v" : NOUNS.has(h.w) ? "n" : "a", h.w);
    counts[h.p]++;
  }
  assert.deepEqual(counts, { a: 75, n: 42, v: 31 });
  assert.deepEqual(source.heads.map((h) => h.w), data.heads.map((h) => h.w));
  assert.match(data.source, /^written for Penvik; inflections: hunspell-da 7\.5\.0 \(Stavekontrolden 2\.7\.001\), MPL 1\.1$/);
});

test("every head is usable: question, senses, forms, slots, skip phrases, entries", () => {
  for (const h of data.heads) {
    assert.ok(typeof h.q === "string" && h.q.endsWith("."), h.w);
    assert.ok(h.s.length >= 1 && h.s.every((s) => s.t && s.w.length >= 1), h.w);
    for (const s of h.s) for (const a of s.a ?? []) assert.equal(a, a.toLowerCase(), `${h.w}: ${a}`);
    const forms = Object.keys(h.f);
    assert.ok(forms.includes(h.w.split(" ")[0]), h.w);
    for (const [form, slots] of Object.entries(h.f)) {
      assert.equal(form, form.toLowerCase());
      assert.ok(slots.length > 0 && slots.every((n) => Number.isInteger(n) && n >= 0 && n < SLOTS[h.p].length), `${h.w}: ${form}`);
    }
    for (const form of h.amb ?? []) assert.ok(forms.includes(form), `${h.w}: ambiguous ${form}`);
    for (const phrase of h.sk ?? []) {
      assert.ok(phrase.split(" ").some((w) => w === "~" || forms.includes(w)), `${h.w}: skip ${phrase}`);
    }
    for (const word of [...h.s.flatMap((s) => s.w), ...(h.st ?? [])]) {
      const key = `${h.p}:${word.split(" ")[0]}`;
      assert.ok(Object.hasOwn(data.infl, key), `${h.w}: ${key}`);
    }
    if (h.g) assert.ok(h.p === "n" && (h.g === "fk" || h.g === "itk"), h.w);
  }
  for (const [key, entry] of Object.entries(data.infl)) {
    if (entry === null) continue;
    const p = key.split(":")[0];
    assert.equal(entry.p, p, key);
    assert.equal(entry.f.length, SLOTS[p].length, key);
  }
});

test("the examples: solid, antal, vigtig → nødvendig", () => {
  assert.deepEqual(data.infl["a:solid"], { p: "a", f: ["solid", "solidt", "solide", "solide"] });
  assert.deepEqual(data.infl["n:antal"], {
    p: "n",
    f: ["antal", "antallet", "antal", "antallene", "antals", "antallets", "antals", "antallenes"],
    g: "itk",
  });
  const vigtig = data.heads.find((h) => h.w === "vigtig");
  assert.ok(vigtig.s.some((s) => !s.a && s.w.includes("nødvendig")));
});

test("the head god is as described", () => {
  const god = data.heads.find((h) => h.w === "god");
  assert.equal(god.p, "a");
  assert.equal(god.l, 4);
  assert.equal(god.q, "Hvad er godt ved det? Sig, hvad det gør eller kan.");
  assert.deepEqual(god.s.map((s) => s.t), ["om kvalitet", "om løn og vilkår", "dygtig til", "om mulighed"]);
  assert.deepEqual(god.s.map((s) => s.a ?? null), [null, null, ["til"], ["mulighed", "muligheder", "chance"]]);
  const first = (t) => god.s.find((s) => s.t === t).w.slice(0, 3);
  assert.deepEqual(first("om kvalitet"), ["solid", "grundig", "gennemarbejdet"]);
  assert.deepEqual(first("om løn og vilkår"), ["høj", "ordentlig", "rimelig"]);
  assert.deepEqual(first("dygtig til"), ["dygtig", "skarp", "sikker"]);
  assert.deepEqual(first("om mulighed"), ["oplagt", "reel", "realistisk"]);
  assert.deepEqual(god.st, ["fremragende", "glimrende", "suveræn", "førsteklasses"]);
  assert.deepEqual(god.f, { god: [0], godt: [1], gode: [2, 3] });
  assert.deepEqual(god.amb, ["godt"]);
  for (const phrase of ["gode råd", "~ råd", "godt nok", "kan godt", "have det godt"]) assert.ok(god.sk.includes(phrase), phrase);
});

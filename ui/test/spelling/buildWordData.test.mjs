// The word-data builder on a small treebank and dictionary: which forms,
// genders and adjective forms each source gives.
import assert from "node:assert/strict";
import { test } from "node:test";
import { buildWordData } from "../../../tools/build-word-data.mjs";

const row = (id, form, lemma, tag, feats = "_") => [id, form, lemma, tag, "_", feats, "0", "root", "_", "_"].join("\t");

const CONLLU = [
  "# sent_id = 1",
  row(1, "Hus", "hus", "NOUN", "Definite=Ind|Gender=Neut|Number=Sing"),
  row(2, "vægge", "væg", "NOUN", "Definite=Ind|Gender=Com|Number=Plur"),
  row(3, "øl", "øl", "NOUN", "Gender=Com"),
  row(4, "øl", "øl", "NOUN", "Gender=Neut"),
  row(5, "huse", "huse", "VERB", "VerbForm=Inf"),
  row(6, "stort", "stor", "ADJ", "Definite=Ind|Degree=Pos|Gender=Neut|Number=Sing"),
  row(7, "store", "stor", "ADJ", "Degree=Pos|Number=Plur"),
  row(8, "grøn", "grøn", "ADJ", "Definite=Ind|Degree=Pos|Gender=Com|Number=Sing"),
  row(9, "hurtigt", "hurtig", "ADV"),
  row(10, "1.", "1.", "ADJ", "NumType=Ord"),
  row(11, "Aarhus", "Aarhus", "PROPN"),
  row("12-13", "iøvrigt", "_", "_"),
  row(12, "hus", "hus", "NOUN", "Gender=Neut"),
  row(13, "i", "i", "ADP"),
  row(14, "i", "i", "ADP"),
  row(15, "i", "i", "ADV"),
  row(16, "ud", "ud", "ADV"),
  row(17, "ud", "ud", "ADP"),
  "",
].join("\n");

const AFF = [
  "FLAG num",
  "NEEDAFFIX 8",
  "FORBIDDENWORD 6",
  "ONLYINCOMPOUND 36",
  "COMPOUNDBEGIN 32",
  "",
  "#Verbum, svagt bøjet",
  "SFX 21 Y 3",
  "SFX 21 0 r .\t+NUTID",
  "SFX 21 se s/34 se\t+IMPERATIV",
  "SFX 21 0 de/22 e\t+DATID",
  "#Verbum, passiv",
  "SFX 22 Y 1",
  "SFX 22 0 s/34 .\t+PASSIV",
  "#Substantiv, intetkøn",
  "SFX 4 Y 1",
  "SFX 4 0 et/34 [^e]\t+BESTEMT_ENTAL",
  "#Substantiv, fælleskøn",
  "SFX 2 Y 1",
  "SFX 2 0 en/34 [^e]\t+BESTEMT_ENTAL",
  "#Substantiv, konsonantfordobling, fælleskøn, -e i flertal",
  "SFX 19 Y 1",
  "SFX 19 0 g/8,5,2 g\t+KONSONANT_FORDOBLING",
  "#Substantiv, flertal, med -e",
  "SFX 5 Y 2",
  "SFX 5 0 e .\t+PLUR_UBEK",
  "SFX 5 0 ene .\t+PLUR_BEK",
  "#Adjektiv, svagt bøjet uden komparation, dobbeltkonsonant",
  "SFX 59 Y 1",
  "SFX 59 0 ne n\t+KONSONANT_FORDOBLING",
  "#Adjektiv, svagt bøjet, intetkøn",
  "SFX 49 Y 1",
  "SFX 49 0 t [^t]\t+BESTEMT_ENTAL",
  "#Adjektiv, svagt bøjet, komparation -est",
  "SFX 38 Y 1",
  "SFX 38 0 est .\t+SUPERLATIV",
  "#Sammensætning, fugeelement -s-",
  "SFX 29 Y 1",
  "SFX 29 0 s/32,36 .",
  "",
].join("\n");

const DIC = ["9", "hus/4,5,29", "huse/21", "væg/19", "øl/2", "øl/4", "grøn/49,59,38", "stor/49", "forkert/6,4"].join("\n");

function build() {
  const out = buildWordData({ conllu: [CONLLU], aff: AFF, dic: DIC });
  return { t: JSON.parse(out.ordklasser), h: JSON.parse(out.ordformer), text: out };
}

test("the treebank gives its forms by tag, genders by majority and the adjective pairs it shows", () => {
  const { t } = build();
  assert.deepEqual(t.n, ["hus", "vægge", "øl"]);
  assert.deepEqual(t.v, ["huse"]);
  assert.deepEqual(t.a, ["grøn", "store", "stort"]);
  // A word mostly tagged as a preposition is no adverb; a tie keeps it.
  assert.deepEqual(t.d, ["hurtigt", "ud"]);
  assert.equal(t.c.length, 25);
  // "øl" is seen once in each gender: no gender.
  assert.deepEqual(t.gender, { hus: "n", vægge: "c" });
  assert.deepEqual(t.adjectives, { stor: ["stort", "store"] });
});

test("the dictionary adds the other forms of the treebank's lemmas, with the gender of their classes", () => {
  const { h } = build();
  // The doubled stem of "væg" needs an affix and is no word; its continuations are.
  // "vægge" is the treebank's already; compound-only stems never count.
  // "øl" has an entry in each gender; each entry's forms take its own.
  assert.deepEqual(h.n, ["husene", "huset", "væg", "væggen", "væggene", "ølen", "ølet"]);
  assert.deepEqual(h.gender, { husene: "n", huset: "n", væg: "c", væggen: "c", væggene: "c", ølen: "c", ølet: "n" });
  // "hus" as the imperative of "huse" is left to the noun; the passive runs on from the past.
  assert.deepEqual(h.v, ["husede", "husedes", "huser"]);
  // The lemma counts as a form; superlatives are no inflection; "stor" has its pair from the treebank.
  assert.deepEqual(h.a, ["grønest", "grønne", "grønt", "stor"]);
  assert.deepEqual(h.adjectives, { grøn: ["grønt", "grønne"] });
});

test("two builds give the same bytes", () => {
  const a = build().text;
  const b = build().text;
  assert.equal(a.ordklasser, b.ordklasser);
  assert.equal(a.ordformer, b.ordformer);
  assert.ok(a.ordklasser.endsWith("}\n"));
});

// The committed word data: its shape and labels, the lists' order, and that a
// rebuild from the sources gives the same bytes.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { buildFromFiles, defaultSources } from "../../../tools/build-word-data.mjs";
import { loadWordFiles, wordSetsOf } from "../../spelling/wordData.js";

const dataDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../spelling/data");
const read = (name) => readFileSync(path.join(dataDir, name), "utf8");
const classes = JSON.parse(read("ordklasser.json"));
const forms = JSON.parse(read("ordformer.json"));
const more = JSON.parse(read("ordbogsformer.json"));

const CONJUNCTIONS = [
  "altimens", "da", "eller", "fordi", "før", "hvis", "hvorvidt", "idet", "indtil", "jamen", "ligesom",
  "medens", "medmindre", "men", "mens", "når", "og", "omend", "qua", "samt", "selvom", "skønt",
  "såfremt", "såsom", "åååårrr",
];

test("each file keeps one source under its own label and the keys it should", () => {
  assert.deepEqual(Object.keys(classes), ["source", "n", "v", "a", "d", "c", "gender", "adjectives"]);
  assert.equal(classes.source, "UD Danish-DDT (dev and test parts), CC BY-SA 4.0");
  assert.deepEqual(Object.keys(forms), ["source", "n", "v", "a", "gender", "adjectives"]);
  assert.equal(forms.source, "hunspell-da 7.5.0 (Stavekontrolden 2.7.001), MPL 1.1 (of GPL 2.0 / LGPL 2.1 / MPL 1.1)");
  assert.deepEqual(Object.keys(more), ["source", "n", "v", "a"]);
  assert.equal(more.source, forms.source);
});

test("every list is lower-case words, sorted and without duplicates", () => {
  for (const [name, data] of [["ordklasser", classes], ["ordformer", forms], ["ordbogsformer", more]]) {
    for (const key of ["n", "v", "a", "d", "c"]) {
      if (!(key in data)) continue;
      const list = data[key];
      assert.ok(list.length > 0, `${name}.${key} is empty`);
      for (let i = 0; i < list.length; i++) {
        const w = list[i];
        assert.equal(w, w.toLowerCase(), `${name}.${key}: ${w}`);
        assert.match(w, /^\p{L}(?:[\p{L}-]*\p{L})?$/u, `${name}.${key}: ${w}`);
        if (i > 0) assert.ok(list[i - 1] < w, `${name}.${key}: ${list[i - 1]} before ${w}`);
      }
    }
    for (const key of ["gender", "adjectives"]) {
      if (!(key in data)) continue;
      const keys = Object.keys(data[key]);
      assert.deepEqual(keys, [...keys].sort(), `${name}.${key} in order`);
    }
  }
  assert.deepEqual(classes.c, CONJUNCTIONS);
});

test("genders are only c and n, adjectives carry two forms, and the two files do not overlap", () => {
  for (const data of [classes, forms]) {
    for (const [w, g] of Object.entries(data.gender)) assert.ok(g === "c" || g === "n", `${w}: ${g}`);
    for (const [w, pair] of Object.entries(data.adjectives)) {
      assert.ok(Array.isArray(pair) && pair.length === 2 && pair.every((f) => typeof f === "string" && f), w);
    }
  }
  for (const w of Object.keys(forms.gender)) assert.ok(!(w in classes.gender), `gender twice: ${w}`);
  for (const w of Object.keys(forms.adjectives)) assert.ok(!(w in classes.adjectives), `adjective twice: ${w}`);
  const treebankWords = new Set(["n", "v", "a", "d", "c"].flatMap((k) => classes[k]));
  for (const key of ["n", "v", "a"]) for (const w of forms[key]) assert.ok(!treebankWords.has(w), `${w} in both files`);
});

test("known words: hus is a neuter noun, bil a common one, stor gives stort and store", () => {
  const genderOf = (w) => classes.gender[w] ?? forms.gender[w];
  assert.ok(classes.n.includes("hus") && genderOf("hus") === "n");
  assert.ok(classes.n.includes("bil") && genderOf("bil") === "c");
  assert.deepEqual(classes.adjectives.stor ?? forms.adjectives.stor, ["stort", "store"]);
  // Forms only the dictionary knows, with the gender of their noun.
  assert.ok(forms.n.includes("husene") && genderOf("husene") === "n");
  assert.ok(forms.n.includes("bilen") && genderOf("bilen") === "c");
  assert.deepEqual(forms.adjectives.dyster, ["dystert", "dystre"]);
  assert.deepEqual(forms.adjectives.aktiv, ["aktivt", "aktive"]);
});

test("a rebuild from the sources gives the committed bytes", (t) => {
  const sources = defaultSources();
  const missing = [...sources.conllu, sources.aff, sources.dic].filter((p) => !existsSync(p));
  if (missing.length > 0) {
    t.skip(`sources not found: ${missing.join(", ")}`);
    return;
  }
  const built = buildFromFiles(sources);
  assert.equal(built.ordklasser, read("ordklasser.json"));
  assert.equal(built.ordformer, read("ordformer.json"));
  assert.equal(built.ordbogsformer, read("ordbogsformer.json"));
});

test("both files load as one set of word data for the style rules", async () => {
  const files = await loadWordFiles();
  assert.deepEqual(files, [classes, forms]);
  const data = wordSetsOf(files);
  assert.ok(data.n.has("hus") && data.n.has("husene") && data.v.has("løber") && data.a.has("stort") && data.d.has("hurtigt"));
  assert.equal(data.gender.get("hus"), "n");
  assert.equal(data.gender.get("bilen"), "c");
  assert.deepEqual(data.adjectives.get("stor"), ["stort", "store"]);
  assert.deepEqual(data.adjectives.get("dyster"), ["dystert", "dystre"]);
  // Damaged entries are left out.
  const odd = wordSetsOf([{ n: ["hus", 3], gender: { hus: "x", bil: "c" }, adjectives: { god: ["godt"], ny: ["nyt", "nye"] } }, null]);
  assert.deepEqual([...odd.n], ["hus"]);
  assert.deepEqual([...odd.gender], [["bil", "c"]]);
  assert.deepEqual([...odd.adjectives], [["ny", ["nyt", "nye"]]]);
});

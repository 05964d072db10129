// The Danish word data shipped with the interface: the treebank's lists
// (ordklasser.json) and the dictionary's further forms (ordformer.json),
// loaded together on first use, and for the word classes in colour only the
// dictionary's forms of its short words (ordbogsformer.json). No DOM here, so
// a worker can use it too.

/** The word-class keys in the order their lists are read. */
export const WORD_CLASS_KEYS = ["n", "v", "a", "d", "c"];

/** Both data files, [treebank, dictionary forms]. */
export async function loadWordFiles() {
  const [classes, forms] = await Promise.all([
    import("./data/ordklasser.json", { with: { type: "json" } }),
    import("./data/ordformer.json", { with: { type: "json" } }),
  ]);
  return [classes.default, forms.default];
}

/** The word classes' files: [treebank, dictionary forms, the dictionary's short words]. */
export async function loadWordClassFiles() {
  const [files, more] = await Promise.all([
    loadWordFiles(),
    import("./data/ordbogsformer.json", { with: { type: "json" } }),
  ]);
  return [...files, more.default];
}

function listOf(file, key) {
  return file && Array.isArray(file[key]) ? file[key].filter((w) => typeof w === "string") : [];
}

function entriesOf(file, key) {
  const value = file && file[key];
  return value && typeof value === "object" && !Array.isArray(value) ? Object.entries(value) : [];
}

/** One map word → class, the lists read n, v, a, d, c across the files (the last wins). */
export function wordMapOf(files) {
  const map = new Map();
  for (const cls of WORD_CLASS_KEYS) for (const file of files) for (const word of listOf(file, cls)) map.set(word, cls);
  return map;
}

/**
 * The word classes' map from [treebank, dictionary forms, short words]: the
 * first two as `wordMapOf` reads them, the third only for words they lack.
 * With `nouns`: the verbs of the map that a list also names as nouns.
 */
export function wordClassDataOf(files) {
  const map = wordMapOf(files.slice(0, 2));
  for (const [word, cls] of wordMapOf(files.slice(2))) if (!map.has(word)) map.set(word, cls);
  const nouns = new Set();
  for (const file of files) for (const word of listOf(file, "n")) if (map.get(word) === "v") nouns.add(word);
  return { map, nouns };
}

/**
 * The word data as sets: {n, v, a, d} word forms of each class (a form may be
 * in several), gender (form → "c" | "n") and adjectives (base → [neuter
 * singular, definite or plural]); an earlier file's entry is kept.
 */
export function wordSetsOf(files) {
  const out = { n: new Set(), v: new Set(), a: new Set(), d: new Set(), gender: new Map(), adjectives: new Map() };
  for (const file of files) {
    for (const cls of ["n", "v", "a", "d"]) for (const word of listOf(file, cls)) out[cls].add(word);
    for (const [word, g] of entriesOf(file, "gender")) {
      if ((g === "c" || g === "n") && !out.gender.has(word)) out.gender.set(word, g);
    }
    for (const [base, forms] of entriesOf(file, "adjectives")) {
      if (Array.isArray(forms) && forms.length === 2 && !out.adjectives.has(base)) out.adjectives.set(base, [...forms]);
    }
  }
  return out;
}

// Word classes in colour (Danish texts): nouns, verbs, adjectives, adverbs and
// conjunctions from the built-in word lists, with fall-backs for inflected
// nouns, compounds and typical endings; the colouring of the editor's visible
// text, the settings that switch it, and the summary the language tab shows.
//
// The word data is two files, loaded together the first time the colouring
// or the summary needs it: the treebank's lists and the dictionary's further
// forms. Their lists are read in the order n, v, a, d, c into one map, so a
// word on several lists gets the class of the last.

import { StateEffect } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin } from "@codemirror/view";
import { currentSettings, patchSettings } from "../shared/settings.js";
import { loadWordClassFiles, wordClassDataOf, wordMapOf } from "./wordData.js";

export const CLASSES = ["n", "v", "a", "d", "c"];

export const CLASS_INFO = {
  n: { name: "Navneord", description: "ting, personer og begreber" },
  v: { name: "Udsagnsord", description: "det, der sker" },
  a: { name: "Tillægsord", description: "beskriver navneord" },
  d: { name: "Biord", description: "beskriver udsagnsord og sætninger" },
  c: { name: "Bindeord", description: "binder sætninger sammen" },
};

// The theme's colour of each class (light and dark in the shared style sheet).
const COLOUR = { n: "var(--wc-n)", v: "var(--wc-v)", a: "var(--wc-a)", d: "var(--wc-d)", c: "var(--wc-c)" };

/** Classes shown without colour until the writer changes it. */
export const DEFAULT_OFF = ["n", "v", "c"];

export const CACHE_LIMIT = 50_000;

const NOUN_ENDINGS = ["ernes", "erne", "enes", "ene", "ens", "ets", "en", "et", "er", "es", "s"];
const NOUN_SUFFIXES = [
  "hed", "heden", "heder", "hederne", "else", "elsen", "elser", "tion", "tionen", "tioner", "ning",
  "ningen", "ninger", "skab", "skabet", "dom", "dommen", "isme", "ist", "isten", "ister",
];
const ADJECTIVE_SUFFIXES = ["lig", "lige", "isk", "iske", "som", "somme", "bar", "bare", "agtig", "agtige"];

// A word: a letter, then letters and "-".
const WORD = /\p{L}[\p{L}-]*/gu;

// ---------------------------------------------------------------- data

export { wordMapOf };

let wordMap = null;
let nounForms = new Set();
let loading = null;
const cache = new Map();

/** Loads the word data once (later calls share the first load); the map. */
export function loadWordClasses(loader = loadWordClassFiles) {
  if (wordMap) return Promise.resolve(wordMap);
  if (!loading) {
    loading = loader().then(
      (files) => {
        const { map, nouns } = wordClassDataOf(files);
        setWordMap(map, nouns);
        return wordMap;
      },
      (err) => {
        // A failed load may be tried again.
        loading = null;
        throw err;
      },
    );
  }
  return loading;
}

/**
 * Puts a word map in place of the data (null forgets it), with its verbs that
 * are also nouns; the cache starts over.
 */
export function setWordMap(map, nouns = null) {
  wordMap = map;
  nounForms = nouns ?? new Set();
  if (!map) loading = null;
  cache.clear();
}

export function wordClassesLoaded() {
  return wordMap !== null;
}

/** Entries held by the classification cache. */
export function cachedWords() {
  return cache.size;
}

// ---------------------------------------------------------------- classification

// The map's class, or a noun through one of its endings.
function lookUp(word, map) {
  const hit = map.get(word);
  if (hit) return hit;
  for (const ending of NOUN_ENDINGS) {
    if (!word.endsWith(ending) || word.length - ending.length < 3) continue;
    if (map.get(word.slice(0, word.length - ending.length)) === "n") return "n";
  }
  return null;
}

/** The class of a lower-case word in `map`, or null. */
export function classify(word, map) {
  const direct = lookUp(word, map);
  if (direct) return direct;
  if (word.length < 6) return null;
  // Compounds: the longest listed tail that is a noun or an adjective.
  for (let at = 2; at <= word.length - 4; at++) {
    const tail = lookUp(word.slice(at), map);
    if (tail === "n" || tail === "a") return tail;
  }
  if (NOUN_SUFFIXES.some((s) => word.endsWith(s))) return "n";
  if (ADJECTIVE_SUFFIXES.some((s) => word.endsWith(s))) return "a";
  return null;
}

/** The class of a word as written, through the cache; null before the data is loaded. */
export function wordClassOf(word) {
  if (!wordMap) return null;
  if (cache.has(word)) return cache.get(word);
  const cls = classify(word.toLowerCase(), wordMap);
  if (cache.size > CACHE_LIMIT) cache.clear();
  cache.set(word, cls);
  return cls;
}

// Words before a noun: "en ramme", "denne ramme", "en fast ramme", "den
// nye ramme". "den", "det" and "de" are pronouns too ("det rammer"), so they
// count only with a describing word between.
const DETERMINERS = new Set(
  "en et denne dette disse min mit mine din dit dine sin sit sine hans hendes dens dets vores jeres deres ingen intet hver hvert enhver ethvert nogen noget samme".split(" "),
);
const ARTICLES = new Set([...DETERMINERS, "den", "det", "de"]);
const ONLY_SPACE = /^[^\S\n]*\n?[^\S\n]*$/;

// Whether the words before `at` (in `words`) make it a noun.
function afterDeterminer(text, words, at) {
  let k = at - 1;
  let between = 0;
  for (; k >= 0 && between <= 2; k--) {
    if (!ONLY_SPACE.test(text.slice(words[k].to, words[k + 1].from))) return false;
    if (between > 0 ? ARTICLES.has(words[k].lower) : DETERMINERS.has(words[k].lower)) return true;
    if (words[k].cls !== "a" && words[k].cls !== "d") return false;
    between++;
  }
  return false;
}

/**
 * The words of `text` with their classes in context: [{from, to, cls}]. A
 * form that is a verb and a noun alike ("ramme") is the noun after a
 * determiner, also with up to two describing words between.
 */
export function wordClassesIn(text) {
  const out = [];
  for (const m of String(text).matchAll(WORD)) {
    const lower = m[0].toLowerCase();
    out.push({ from: m.index, to: m.index + m[0].length, cls: wordClassOf(m[0]), lower });
    const at = out.length - 1;
    if (out[at].cls === "v" && nounForms.has(lower) && afterDeterminer(text, out, at)) out[at].cls = "n";
  }
  return out;
}

function countLoaded(text) {
  const counts = { n: 0, v: 0, a: 0, d: 0, c: 0 };
  for (const { cls } of wordClassesIn(text)) if (cls) counts[cls]++;
  return counts;
}

/** Counts {n, v, a, d, c} over every word of `text`, loading the data if needed. */
export async function countWordClasses(text) {
  await loadWordClasses();
  return countLoaded(text);
}

// ---------------------------------------------------------------- colouring

const redraw = StateEffect.define();
const MARKS = Object.fromEntries(CLASSES.map((c) => [c, Decoration.mark({ class: `kx-wc-${c}` })]));
// view → {on, hidden}
const configs = new WeakMap();

function configOf(view) {
  let cfg = configs.get(view);
  if (!cfg) configs.set(view, (cfg = { on: false, hidden: new Set(DEFAULT_OFF) }));
  return cfg;
}

function marksOf(view) {
  const cfg = configs.get(view);
  if (!cfg || !cfg.on || !wordMap) return Decoration.none;
  const marks = [];
  for (const range of view.visibleRanges) {
    // From the line's start, so the first word has the words before it.
    const from = view.state.doc.lineAt(range.from).from;
    const text = view.state.doc.sliceString(from, range.to);
    for (const w of wordClassesIn(text)) {
      if (w.cls && !cfg.hidden.has(w.cls) && from + w.to > range.from) marks.push(MARKS[w.cls].range(from + w.from, from + w.to));
    }
  }
  return Decoration.set(marks, true);
}

function sameRanges(a, b) {
  return a.length === b.length && a.every((r, i) => r.from === b[i].from && r.to === b[i].to);
}

const colouring = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.ranges = view.visibleRanges;
      this.decorations = marksOf(view);
    }
    update(u) {
      const asked = u.transactions.some((tr) => tr.effects.some((e) => e.is(redraw)));
      const moved = !sameRanges(this.ranges, u.view.visibleRanges);
      if (!asked && !moved && !u.docChanged && !u.viewportChanged) return;
      this.ranges = u.view.visibleRanges;
      this.decorations = marksOf(u.view);
    }
  },
  { decorations: (p) => p.decorations },
);

const colours = EditorView.baseTheme(
  Object.fromEntries(CLASSES.map((c) => [`.kx-wc-${c}`, { color: COLOUR[c] }])),
);

/** The editor extension of the colouring. */
export const wordClassExtension = [colouring, colours];

function redrawView(view) {
  try {
    view.dispatch({ effects: redraw.of(null) });
  } catch {
    // a view that is gone needs no colours
  }
}

/**
 * Switches the colouring of `view`; turning it on loads the data first when
 * needed. Resolves true once the colours are drawn (false when the data could
 * not be loaded).
 */
export async function setWordClasses(view, on) {
  const cfg = configOf(view);
  const changed = cfg.on !== !!on;
  cfg.on = !!on;
  if (cfg.on && !wordMap) {
    try {
      await loadWordClasses();
    } catch (err) {
      console.error(err);
      return false;
    }
    redrawView(view);
    return true;
  }
  if (changed) redrawView(view);
  return true;
}

/** The classes shown without colour; redraws only when the set changes. */
export function setHiddenWordClasses(view, list) {
  const cfg = configOf(view);
  const next = new Set((Array.isArray(list) ? list : []).filter((c) => CLASSES.includes(c)));
  if (next.size === cfg.hidden.size && [...next].every((c) => cfg.hidden.has(c))) return;
  cfg.hidden = next;
  redrawView(view);
}

/** The colouring as the settings ask: only with a Danish interface. */
export function applyWordClassSettings(view, settings, lang) {
  const off = settings && Array.isArray(settings.wordClassesOff) ? settings.wordClassesOff : DEFAULT_OFF;
  setHiddenWordClasses(view, off);
  return setWordClasses(view, lang === "da" && settings?.wordClasses === true);
}

// ---------------------------------------------------------------- summary

const RATIO_TIP = "Jo flere navneord i forhold til udsagnsord, jo tungere læses teksten. Udsagnsordene driver den frem.";

/** "2,5": one decimal with a decimal comma. */
export function decimalComma(value) {
  return value.toFixed(1).replace(".", ",");
}

function settingsOff() {
  try {
    const s = currentSettings();
    return Array.isArray(s.wordClassesOff) ? s.wordClassesOff : DEFAULT_OFF;
  } catch {
    return DEFAULT_OFF;
  }
}

/**
 * The body of "Ordklasser i farver": a bar of the classes' shares, a toggle
 * per class and the noun-per-verb ratio. `opts`: doc () => the text (a
 * CodeMirror Text or a string; counted once per value), hidden () => the
 * classes without colour, setHidden (list) => stores them (by default the
 * settings' `wordClassesOff`). `update()` draws again; it resolves once drawn.
 */
export function mountWordClassSummary(parent, opts = {}) {
  const doc = parent.ownerDocument;
  const hidden = opts.hidden ?? settingsOff;
  const setHidden = opts.setHidden ?? ((list) => patchSettings({ wordClassesOff: list }));
  const el = doc.createElement("div");
  el.className = "kx-wc-summary";
  parent.append(el);
  let memo = null;
  let drawing = 0;

  async function countsOf(text) {
    if (memo && memo.version === text) return memo.counts;
    const counts = await countWordClasses(typeof text === "string" ? text : String(text ?? ""));
    memo = { version: text, counts };
    return counts;
  }

  function draw(counts) {
    const total = CLASSES.reduce((sum, c) => sum + counts[c], 0);
    const off = new Set(hidden());
    const bar = doc.createElement("div");
    bar.className = "kx-wc-bar";
    for (const c of CLASSES) {
      if (counts[c] === 0) continue;
      const part = doc.createElement("span");
      part.className = `kx-wc-part kx-wc-part-${c}`;
      part.style.flex = `${counts[c]} 1 0px`;
      part.style.minWidth = "2px";
      part.style.background = COLOUR[c];
      bar.append(part);
    }
    const toggles = doc.createElement("div");
    toggles.className = "kx-wc-toggles";
    for (const c of CLASSES) {
      const b = doc.createElement("button");
      b.type = "button";
      b.className = "kx-wc-toggle";
      b.dataset.cls = c;
      b.title = CLASS_INFO[c].description;
      b.setAttribute("aria-pressed", off.has(c) ? "false" : "true");
      b.style.color = COLOUR[c];
      const dot = doc.createElement("span");
      dot.className = "kx-wc-dot";
      dot.style.background = COLOUR[c];
      const name = doc.createElement("span");
      name.className = "kx-wc-name";
      name.textContent = CLASS_INFO[c].name;
      const share = doc.createElement("span");
      share.className = "kx-wc-share";
      share.textContent = total > 0 ? `${Math.round((100 * counts[c]) / total)} %` : "";
      b.append(dot, name, share);
      b.addEventListener("click", async () => {
        const now = hidden();
        const next = now.includes(c) ? now.filter((x) => x !== c) : [...now, c];
        await setHidden(next);
        draw(counts);
      });
      toggles.append(b);
    }
    const parts = [bar, toggles];
    if (counts.n > 0 && counts.v > 0) {
      const ratio = doc.createElement("p");
      ratio.className = "kx-wc-ratio";
      ratio.textContent = `${decimalComma(counts.n / counts.v)} navneord pr. udsagnsord`;
      ratio.title = RATIO_TIP;
      parts.push(ratio);
    }
    el.replaceChildren(...parts);
  }

  return {
    el,
    async update() {
      const ticket = ++drawing;
      const counts = await countsOf(opts.doc ? opts.doc() : "");
      // A newer call draws instead.
      if (ticket === drawing) draw(counts);
    },
    destroy() {
      el.remove();
    },
  };
}

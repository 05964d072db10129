// The sentence and phrase rules of the Danish style check: sentence
// splitting, long and heavy sentences, passive and nominal style, weak
// openings, adverbs, repetitions, the phrase lists, and the LIX figure.
// All of it reads the masked text.

import {
  ABBREVIATIONS_MAY_END,
  ABBREVIATIONS_NOT_ENDING,
  ATTRIBUTION_VERBS,
  CLICHES,
  DEAD_METAPHORS,
  DEGREE_WORDS,
  DETERMINERS,
  FILLER_WORDS,
  FOREIGN_WORDS,
  NEVER_REPEATED,
  NON_PARTICIPLES,
  TELLING_WORDS,
  VAGUE_QUANTITIES,
  WORDY_PHRASES,
} from "./styleData.js";
import { lixLabel, lixOf } from "./styleEngine.js";

const NOT_ENDING = new Set(ABBREVIATIONS_NOT_ENDING);
const MAY_END = new Set(ABBREVIATIONS_MAY_END);
const NON_PARTICIPLE = new Set(NON_PARTICIPLES);
const DEGREE = new Set(DEGREE_WORDS);
const DETERMINER = new Set(DETERMINERS);
const NEVER_COUNTED = new Set(NEVER_REPEATED);

const CLOSERS = new Set([".", "!", "?", "»", "«", "”", "'", ")", "]", '"'].map((c) => c.charCodeAt(0)));
const WHITE = /\s/;
const isWhiteCode = (c) => c === 32 || c === 10 || c === 9 || c === 13 || (c > 127 && WHITE.test(String.fromCharCode(c)));
const isUpper = (c) => /\p{Lu}/u.test(c);
const isLower = (c) => /\p{Ll}/u.test(c);
const isDigit = (c) => c >= "0" && c <= "9";

/** Escapes a literal for a regular expression. */
export function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function nextNonWhite(text, from) {
  for (let i = from; i < text.length; i++) if (!isWhiteCode(text.charCodeAt(i))) return text[i];
  return null;
}

// The abbreviation-like word before a "." at `dot`: the run of letters and
// dots among the 12 characters before it, lower-cased when it is all lower
// case or a capital followed by lower case; otherwise null.
const RUN_BEFORE = /[\p{L}.]+$/u;
function wordBeforeDot(text, dot) {
  const m = RUN_BEFORE.exec(text.slice(Math.max(0, dot - 12), dot));
  if (!m) return null;
  const w = m[0];
  const lower = w.toLowerCase();
  if (w === lower) return w;
  if (isUpper(w[0]) && w.slice(1) === lower.slice(1)) return lower;
  return null;
}

function endsAt(text, i, j) {
  // i: the ".", "!" or "?"; j: just after its run of closers.
  if (j < text.length && !isWhiteCode(text.charCodeAt(j))) return false;
  const next = nextNonWhite(text, j);
  if (next !== null && isLower(next)) return false;
  if (text.charCodeAt(i) === 46) {
    const w = wordBeforeDot(text, i);
    if (w !== null && NOT_ENDING.has(w) && !(next !== null && isUpper(next) && MAY_END.has(w))) return false;
    if (w !== null && MAY_END.has(w) && next !== null && !isUpper(next)) return false;
    if (i > 0 && isDigit(text[i - 1]) && next !== null && isDigit(next)) return false;
  }
  return true;
}

/** The sentences of `text`: [{text (trimmed), offset}], empty ones left out. */
export function sentences(text) {
  const out = [];
  const push = (from, to) => {
    let a = from;
    let b = to;
    while (a < b && isWhiteCode(text.charCodeAt(a))) a++;
    while (b > a && isWhiteCode(text.charCodeAt(b - 1))) b--;
    if (b > a) out.push({ text: text.slice(a, b), offset: a });
  };
  let start = 0;
  const n = text.length;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c === 10) {
      push(start, i);
      start = i + 1;
    } else if (c === 46 || c === 33 || c === 63) {
      let j = i + 1;
      while (j < n && CLOSERS.has(text.charCodeAt(j))) j++;
      if (endsAt(text, i, j)) {
        push(start, j);
        start = j;
      }
      i = j - 1;
    }
  }
  push(start, n);
  return out;
}

/** The sentences of the context's masked text, split once per run. */
export function sentencesOf(ctx) {
  if (!ctx.cache) return sentences(ctx.text);
  if (!ctx.cache.has("sentences")) ctx.cache.set("sentences", sentences(ctx.text));
  return ctx.cache.get("sentences");
}

// ---------------------------------------------------------------------------
// Per sentence.

const tokensOf = (s) => s.split(/\s+/).filter(Boolean);

function looksLikeParticiple(word) {
  const w = word.toLowerCase();
  if (NON_PARTICIPLE.has(w)) return false;
  if (/(igt|ligt|skt|sk|somt|ende)$/.test(w)) return false;
  return /(et|t|de)$/.test(w);
}

const AUXILIARY = new Set(["blev", "bliver", "blevet"]);

// runs: the sentence's letter runs as [index, word] pairs.
function passiveIn(s, runs) {
  for (let k = 0; k < runs.length; k++) {
    const [index, word] = runs[k];
    if (word.length > 6 || word.length < 4 || !AUXILIARY.has(word.toLowerCase())) continue;
    const first = runs[k + 1];
    if (!first) return null;
    const second = runs[k + 2];
    const start = s.offset + index;
    if (looksLikeParticiple(first[1])) return { from: start, to: s.offset + first[0] + first[1].length };
    const f = first[1].toLowerCase();
    if (second && looksLikeParticiple(second[1]) && !DEGREE.has(f) && !DETERMINER.has(f) && !NON_PARTICIPLE.has(f)) {
      return { from: start, to: s.offset + second[0] + second[1].length };
    }
  }
  return null;
}

const NOMINAL = /^\p{L}+(?:ning|else|tion|ering|hed|itet|isme)(?:en|er|erne|s)?$/iu;
const NOMINAL_END = /(?:ng|se|on|ed|et|me|en|er|ne|s)$/i;
const WEAK_OPENING = /^(?:der|det)\s+(?:er|var|bliver|blev|findes|fandtes)(?!\p{L})/iu;
const LEAD_IN = /^(?:da|fordi|selvom|selv om|hvis|mens|efter at|inden|idet|eftersom|når|såfremt)(?!\p{L})/iu;
const ADVERB = /(?:ligt|mæssigt)$/iu;
const LETTERS = /\p{L}+/gu;

function letterRunsOf(text) {
  const runs = [];
  LETTERS.lastIndex = 0;
  for (let m = LETTERS.exec(text); m; m = LETTERS.exec(text)) runs.push([m.index, m[0]]);
  return runs;
}

function sentenceFindings(s, n) {
  const found = [];
  const whole = (kind, message) => found.push({ from: s.offset, to: s.offset + s.text.length, kind, message });
  if (n >= 40) whole("meget-lang", `Meget lang sætning (${n} ord) – del den for læsbarhed.`);
  else if (n >= 25) whole("lang", `Lang sætning (${n} ord) – kan den deles?`);

  const runs = letterRunsOf(s.text);
  const passive = passiveIn(s, runs);
  if (passive) found.push({ ...passive, kind: "passiv", message: "Passiv – hvem gør det? Aktiv er ofte klarere." });

  let nominal = 0;
  const adverbs = [];
  for (const [, word] of runs) {
    if (word.length > 3 && NOMINAL_END.test(word) && NOMINAL.test(word)) nominal++;
    if (word.length >= 4 && ADVERB.test(word)) adverbs.push(word);
  }
  if (nominal >= 3) {
    whole("nominalisering", `Mange tunge/abstrakte navneord (${nominal}) – gør det konkret; kan nogle blive udsagnsord?`);
  }

  const first = s.text.charCodeAt(0) | 0x20;
  if (first === 0x64 /* d */) {
    const weak = WEAK_OPENING.exec(s.text);
    if (weak) {
      found.push({
        from: s.offset,
        to: s.offset + weak[0].length,
        kind: "svagt-anslag",
        message: "Svagt anslag – start hellere med hvem der gør hvad (stærkt verbum).",
      });
    }
  }

  if (s.text.length > 75 && LEAD_IN.test(s.text)) {
    const comma = s.text.indexOf(",");
    if (comma >= 75) {
      whole("tung-optakt", `Tung optakt (${comma} tegn før hovedsætningen) – kom hurtigere til hvem der gør hvad.`);
    }
  }

  if (adverbs.length >= 2) {
    const list = [...new Set(adverbs)].slice(0, 3).join(", ");
    whole("adverbier", `Mange adverbier (${adverbs.length}: ${list}) – kan verberne bære betydningen?`);
  }

  let seen = null;
  let flagged = null;
  for (let index = 0; index < runs.length; index++) {
    const word = runs[index][1];
    const number = index + 1;
    if (word.length < 5) continue;
    if (number > 1 && isUpper(word[0])) continue;
    const lower = word.toLowerCase();
    if (NEVER_COUNTED.has(lower)) continue;
    seen ??= new Map();
    const last = seen.get(lower);
    if (last !== undefined && number - last <= 8 && !flagged?.has(lower)) {
      (flagged ??= new Set()).add(lower);
      const from = s.offset + runs[index][0];
      found.push({ from, to: from + word.length, kind: "gentagelse", message: `Gentagelse – “${word}” igen i samme sætning; varier?` });
    }
    seen.set(lower, number);
  }
  return found;
}

// ---------------------------------------------------------------------------
// Phrase lists.

const PHRASE_LISTS = [
  { entries: CLICHES, kind: "floskel", message: () => "Kliché/floskel – sig det konkret." },
  { entries: FILLER_WORDS, kind: "fyldord", message: () => "Fyldord – ofte overflødigt." },
  { entries: WORDY_PHRASES, kind: "omstaendeligt", message: (w) => `Omstændeligt – prøv “${w}” (tjek konteksten).` },
  {
    entries: TELLING_WORDS,
    kind: "vis-ikke-fortael",
    message: () => "Fortæller læseren hvad de skal føle – vis det med en konkret detalje.",
  },
  { entries: ATTRIBUTION_VERBS, kind: "ladet-attribution", message: () => "Ladet attributionsverbum – gengiv neutralt (siger/sagde)?" },
  { entries: VAGUE_QUANTITIES, kind: "upraecis-maengde", message: () => "Upræcis mængde – hvor mange præcist?" },
  {
    entries: DEAD_METAPHORS,
    kind: "floskel",
    inWords: true,
    message: () => "Dødt billede/kliché – sig det ligeud eller find et friskt billede.",
  },
  { entries: FOREIGN_WORDS, kind: "fremmedord", message: (w) => `Fremmedord – dansk: “${w}”? (tjek konteksten)` },
];

// Each entry once, with whether it must stand as a whole word.
const phraseEntries = PHRASE_LISTS.flatMap((list) =>
  list.entries.map((e) => {
    const [entry, plain] = Array.isArray(e) ? e : [e, null];
    return { list, entry, plain, re: new RegExp(escapeRegExp(entry), "giu") };
  }),
);

const LETTER = /\p{L}/u;
const letterAt = (text, i) => {
  if (i < 0 || i >= text.length) return false;
  const c = text.charCodeAt(i);
  if (c < 0x80) return (c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a;
  // A surrogate half: look at the whole character.
  if (c >= 0xd800 && c <= 0xdfff) {
    const start = c >= 0xdc00 ? i - 1 : i;
    return LETTER.test(String.fromCodePoint(text.codePointAt(Math.max(0, start))));
  }
  return LETTER.test(text[i]);
};

/** Every non-overlapping occurrence of `entry` in `text`, ignoring case: [from, to] pairs. */
function occurrences(text, lower, entry, re, wholeWord) {
  const out = [];
  const accept = (from, to) => !wholeWord || (!letterAt(text, from - 1) && !letterAt(text, to));
  if (lower.length === text.length) {
    // Lower-casing kept every length, so offsets agree: a plain search.
    for (let at = lower.indexOf(entry); at >= 0; ) {
      const to = at + entry.length;
      if (accept(at, to)) {
        out.push([at, to]);
        at = lower.indexOf(entry, to);
      } else {
        at = lower.indexOf(entry, at + 1);
      }
    }
    return out;
  }
  re.lastIndex = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const to = m.index + m[0].length;
    if (accept(m.index, to)) out.push([m.index, to]);
    else re.lastIndex = m.index + 1;
  }
  return out;
}

function phraseFindings(text, lower) {
  const found = [];
  for (const { list, entry, plain, re } of phraseEntries) {
    if (!lower.includes(entry)) continue;
    const message = list.message(plain);
    for (const [from, to] of occurrences(text, lower, entry, re, !list.inWords)) {
      const f = { from, to, kind: list.kind, message };
      if (plain !== null) f.replacement = plain;
      found.push(f);
    }
  }
  return found;
}

function isException(text, f) {
  const phrase = text.slice(f.from, f.to).toLowerCase();
  if (f.kind === "upraecis-maengde" && phrase === "en del") return /^\s+af(?!\p{L})/iu.test(text.slice(f.to, f.to + 40));
  if (f.kind === "omstaendeligt" && phrase === "efterfølgende") {
    return /(?<!\p{L})(?:den|det|de|en|et|i|og)\s+$/iu.test(text.slice(Math.max(0, f.from - 8), f.from));
  }
  if (f.kind === "fyldord" && phrase === "på en måde") {
    return /^,?\s+(?:hvor|så|der|som|at)(?!\p{L})/iu.test(text.slice(f.to, f.to + 40));
  }
  return false;
}

/** The sentence and phrase rules: {findings, lix, lixLabel, words, sentences}. */
export function sentenceRules(text, list = sentences(text)) {
  const found = [];
  let words = 0;
  let longWords = 0;
  for (const s of list) {
    const tokens = tokensOf(s.text);
    words += tokens.length;
    for (const token of tokens) if (token.length > 6 && token.replace(/\P{L}/gu, "").length > 6) longWords++;
    for (const f of sentenceFindings(s, tokens.length)) found.push(f);
  }
  for (const f of phraseFindings(text, text.toLowerCase())) found.push(f);
  const kept = found.filter((f) => !isException(text, f));
  kept.sort((a, b) => a.from - b.from || a.to - b.to);
  const lix = lixOf(words, longWords, list.length);
  return { findings: kept, lix, lixLabel: lixLabel(lix), words, sentences: list.length };
}

/** The family as the engine runs it. */
export const sentenceFamily = {
  name: "saetninger",
  order: 20,
  treatment: "sentence",
  run: (ctx) => sentenceRules(ctx.text, sentencesOf(ctx)),
};

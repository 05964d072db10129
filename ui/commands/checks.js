// Check commands: they only point at places. A body is the writer's word
// list ("from => to", one rule per line) or "builtin:" and one of the
// checks "gaps", "names", "repeats" or "all".

import { uiLang } from "../shared/i18n.js";
import { FOOTNOTE_DEFINITION, htmlComments, matches, pairs } from "./spans.js";

const MAX_FINDINGS = 200;
const WORD_CHAR = /[\p{L}\p{N}]/u;
const isWordChar = (c) => c !== undefined && WORD_CHAR.test(c);
const WORD = /[\p{L}\p{N}]+(?:[-'’][\p{L}\p{N}]+)*/gu;

/** The rules ({from, to, line}) of a word list and its errors ({line, message}). */
export function parseRules(body, lang = uiLang()) {
  const en = lang === "en";
  const rules = [];
  const errors = [];
  String(body ?? "")
    .replace(/\r\n?/g, "\n")
    .split("\n")
    .forEach((raw, i) => {
      if (!raw.trim()) return;
      const line = i + 1;
      const at = raw.indexOf("=>");
      if (at < 0) {
        errors.push({ line, message: en ? "The line has no arrow. Write the rule as: from => to" : "Linjen mangler en pil. Skriv reglen som: fra => til" });
      } else if (!raw.slice(0, at).trim()) {
        errors.push({ line, message: en ? "There is nothing before the arrow." : "Der står ikke noget foran pilen." });
      } else {
        rules.push({ from: raw.slice(0, at).trim(), to: raw.slice(at + 2).trim(), line });
      }
    });
  return { rules, errors };
}

/** The name of a built-in check when the body is one ("builtin: all"), else null. */
export function builtinName(body) {
  const m = /^\s*builtin:\s*(\S+)\s*$/.exec(String(body ?? ""));
  return m ? m[1] : null;
}

// The text searched: program tags, footnote definition lines, comments and
// dimmed text blanked, line breaks kept, so positions stay those of the text.
function masked(text) {
  const spans = htmlComments(text, []);
  matches(text, FOOTNOTE_DEFINITION, spans);
  pairs(text, "{>>", "<<}", spans);
  pairs(text, "{--", "--}", spans);
  if (spans.length === 0) return text;
  spans.sort((a, b) => a[0] - b[0]);
  let out = "";
  let at = 0;
  for (const [from, to] of spans) {
    if (to <= at) continue;
    const start = Math.max(from, at);
    const gone = text.slice(start, to);
    out += text.slice(at, start) + (gone.includes("\n") ? gone.replace(/[^\n]/g, " ") : " ".repeat(gone.length));
    at = to;
  }
  return out + text.slice(at);
}

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function wordList(rules, text, search, say) {
  const out = [];
  for (const rule of rules) {
    const re = new RegExp(escapeRe(rule.from), "giu");
    const first = isWordChar(rule.from[0]);
    const last = isWordChar(rule.from[rule.from.length - 1]);
    for (let m; (m = re.exec(search)); ) {
      const end = m.index + m[0].length;
      if ((first && isWordChar(search[m.index - 1])) || (last && isWordChar(search[end]))) {
        re.lastIndex = m.index + 1;
        continue;
      }
      out.push({ from: m.index, to: end, excerpt: text.slice(m.index, end), comment: rule.to || say.onList });
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Gaps: the places the writer marked as unfinished.

const UNFINISHED = /TK|X{3,}|\?{2,}|\[(?:\?+|\.\.\.|…)\]/g;
const LINK = /\[([^\]\n]*)\]\(([^)\n]*)\)/g;
const TO_CHECK = /^\s*(?:TJEK|CHECK)(?![\p{L}\p{N}])/u;

function gaps(text, search, say) {
  const found = [];
  const add = (from, to, comment) => found.push({ from, to, excerpt: text.slice(from, to), comment });
  for (const m of search.matchAll(UNFINISHED)) {
    const end = m.index + m[0].length;
    // TK and XXX only as whole words.
    if (/^[TX]/.test(m[0]) && (isWordChar(search[m.index - 1]) || isWordChar(search[end]))) continue;
    add(m.index, end, say.unfinished);
  }
  for (const m of search.matchAll(LINK)) {
    if (search[m.index - 1] === "!") continue;
    if (!m[2].trim()) add(m.index, m.index + m[0].length, say.noAddress);
    else if (!m[1].trim()) add(m.index, m.index + m[0].length, say.noText);
  }
  // Comments are blanked in the searched copy, so these are looked for in the text.
  for (const [from, to] of htmlComments(text, [], (tag) => !tag)) {
    if (TO_CHECK.test(text.slice(from + 4, to))) add(from, to, say.toCheck);
  }
  for (const [from, to] of pairs(text, "{>>", "<<}", [])) {
    if (TO_CHECK.test(text.slice(from + 3, to))) add(from, to, say.toCheck);
  }
  found.sort((a, b) => a.from - b.from || b.to - a.to);
  const kept = [];
  let end = -1;
  for (const f of found) {
    if (f.from < end) continue;
    kept.push(f);
    end = f.to;
  }
  return kept;
}

// ---------------------------------------------------------------------------
// Names written in two ways, and figures that differ.

const SENTENCE_SKIP = new Set([" ", "\t", '"', "'", "»", "«", "“", "”", "„", "‘", "’", "‚", "(", ")", "[", "]", "{", "}", "*", "_", "#", ">", "-"]);
const SENTENCE_END = new Set(["\n", ".", "!", "?", "…", ":"]);

function atSentenceStart(text, at) {
  let i = at - 1;
  while (i >= 0 && SENTENCE_SKIP.has(text[i])) i--;
  return i < 0 || SENTENCE_END.has(text[i]);
}

const nameKey = (word) => word.toLowerCase().replace(/(?:['’]s|s)$/, "");

/** The edit distance with swaps of neighbours counting one, or `limit + 1` once it passes `limit`. */
export function editDistance(a, b, limit = Infinity) {
  if (Math.abs(a.length - b.length) > limit) return limit + 1;
  let prev2 = null;
  let prev = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const row = [i];
    let best = i;
    for (let j = 1; j <= b.length; j++) {
      const cost = a[i - 1] === b[j - 1] ? 0 : 1;
      let v = Math.min(prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost);
      if (prev2 && i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) v = Math.min(v, prev2[j - 2] + 1);
      row.push(v);
      if (v < best) best = v;
    }
    if (best > limit) return limit + 1;
    prev2 = prev;
    prev = row;
  }
  return prev[b.length];
}

const limitFor = (a, b) => ([...a].length >= 9 && [...b].length >= 9 ? 2 : 1);

// The spellings within `depth` deletions of `key`: two keys alike share one.
function deletions(key, depth, out = new Set()) {
  out.add(key);
  if (depth === 0) return out;
  const chars = [...key];
  for (let i = 0; i < chars.length; i++) deletions(chars.slice(0, i).join("") + chars.slice(i + 1).join(""), depth - 1, out);
  return out;
}

// The words of the searched text, found once for the checks that need them.
// Kept as start and end positions, not objects: a long text has many.
function wordsOf(search, cache) {
  if (cache.words) return cache.words;
  // Words are separated, so there are at most half as many as characters.
  const from = new Int32Array((search.length >> 1) + 1);
  const to = new Int32Array((search.length >> 1) + 1);
  let n = 0;
  const re = new RegExp(WORD.source, "gu");
  for (let m; (m = re.exec(search)); ) {
    from[n] = m.index;
    to[n++] = re.lastIndex;
  }
  cache.words = { from, to, n };
  return cache.words;
}

const NAME_START = /^\p{Lu}\p{Ll}/u;

function names(text, search, say, cache) {
  const candidates = [];
  const words = wordsOf(search, cache);
  for (let i = 0; i < words.n; i++) {
    const from = words.from[i];
    const to = words.to[i];
    if (to - from < 5) continue;
    const c = search.charCodeAt(from);
    if (c < 128 && (c < 65 || c > 90)) continue;
    const w = search.slice(from, to);
    if (!NAME_START.test(w) || [...w].length < 5) continue;
    candidates.push({ from, to, word: w, key: nameKey(w), start: atSentenceStart(search, from) });
  }
  const inside = new Set(candidates.filter((c) => !c.start).map((c) => c.key));
  const insideIndex = new Map();
  for (const key of inside) for (const d of deletions(key, 1)) (insideIndex.get(d) ?? insideIndex.set(d, []).get(d)).push(key);
  const near = new Map();
  const nearInside = (key) => {
    if (inside.has(key)) return true;
    if (!near.has(key)) {
      let found = false;
      for (const d of deletions(key, 1)) for (const other of insideIndex.get(d) ?? []) found ||= editDistance(key, other, 1) <= 1;
      near.set(key, found);
    }
    return near.get(key);
  };
  // Each key: its counted occurrences and the form first counted.
  const keys = new Map();
  for (const c of candidates) {
    if (c.start && !nearInside(c.key)) continue;
    const entry = keys.get(c.key) ?? keys.set(c.key, { key: c.key, form: c.word, at: [] }).get(c.key);
    entry.at.push(c);
  }
  const list = [...keys.values()];
  const order = new Map(list.map((e, i) => [e.key, i]));
  const index = new Map();
  for (const e of list) {
    for (const d of deletions(e.key, [...e.key].length >= 9 ? 2 : 1)) (index.get(d) ?? index.set(d, []).get(d)).push(e);
  }
  const out = [];
  for (const e of list) {
    const seen = new Set();
    let alike = null;
    for (const d of deletions(e.key, [...e.key].length >= 9 ? 2 : 1)) {
      for (const o of index.get(d) ?? []) {
        if (o === e || seen.has(o)) continue;
        seen.add(o);
        const limit = limitFor(e.key, o.key);
        if (editDistance(e.key, o.key, limit) <= limit && (!alike || order.get(o.key) < order.get(alike.key))) alike = o;
      }
    }
    if (!alike || e.at.length > alike.at.length) continue;
    for (const c of e.at) out.push({ from: c.from, to: c.to, excerpt: text.slice(c.from, c.to), comment: say.sameName(alike.form) });
  }
  return out;
}

const UNITS = new Set(
  (
    "år års kr kroner procent pct procentpoint timer time dage dag uger uge måneder måned minutter mio mia millioner milliarder " +
    "tusind gange gang meter km kilometer kg gram liter grader stk sider side years year percent days day hours hour weeks week " +
    "months month minutes million billion thousand times pounds dollars euro euros miles pages page"
  ).split(" "),
);
const FIGURE = /(?<![\p{L}\p{N}.,])\d+(?:[.,]\d+)*[ \u00A0](\p{L}+)/gu;

function figures(text, search, say) {
  const byWord = new Map();
  for (const m of search.matchAll(FIGURE)) {
    const word = m[1];
    const lower = word.toLowerCase();
    if ([...word].length < 3 || UNITS.has(lower)) continue;
    const number = m[0].slice(0, m[0].length - word.length - 1);
    const entry = byWord.get(lower) ?? byWord.set(lower, { numbers: [], at: [] }).get(lower);
    if (!entry.numbers.includes(number)) entry.numbers.push(number);
    entry.at.push({ from: m.index, to: m.index + number.length, number, word });
  }
  const out = [];
  for (const { numbers, at } of byWord.values()) {
    if (numbers.length < 2) continue;
    for (const a of at) {
      const others = numbers.filter((n) => n !== a.number).join(say.and);
      out.push({ from: a.from, to: a.to, excerpt: text.slice(a.from, a.to), comment: say.figures(others, a.word) });
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Repeats: doubled words, and runs of sentences that open with the same word.

const CLOSERS = "»«”“’‘\"')]}";
const OPENERS = "»«“”„\"'‘’‚([{";

const GAP = /^(?:[ \t]+|[ \t]*\n[ \t]*)$/;

function doubled(text, search, say, cache) {
  const out = [];
  const { from, to, n } = wordsOf(search, cache);
  for (let i = 1; i < n; i++) {
    const length = to[i] - from[i];
    if (to[i - 1] - from[i - 1] !== length) continue;
    const a = search.slice(from[i - 1], to[i - 1]);
    const b = search.slice(from[i], to[i]);
    if (a.toLowerCase() !== b.toLowerCase() || /^\p{N}/u.test(a) || !GAP.test(search.slice(to[i - 1], from[i]))) continue;
    out.push({ from: from[i - 1], to: to[i], excerpt: text.slice(from[i - 1], to[i]), comment: say.twice(a) });
  }
  return out;
}

const SENTENCE_BREAK = /[.!?…][»«”“’‘"')\]}]*[^\S\n]+(?=\S)/g;
const LINE_BLOCK = /#{1,6}(?:[ \t]|$)|[-*+][ \t]|\d+[.)][ \t]|\|/y;
const LINE_WORD = /[\p{L}\p{N}]+(?:[-'’][\p{L}\p{N}]+)*/uy;

// Sentence openings in the whole searched text, line by line: one scan
// for the breaks inside lines, then a walk over the lines.
function openings(text, search, say) {
  const out = [];
  const breaks = [];
  for (const m of search.matchAll(SENTENCE_BREAK)) breaks.push(m.index + m[0].length);
  let next = 0;
  let run = null;
  const take = (s, lineEnd) => {
    while (s < lineEnd && OPENERS.includes(search[s])) s++;
    LINE_WORD.lastIndex = s;
    const m = LINE_WORD.exec(search);
    if (!m) return;
    const word = m[0];
    if (run && run.lower === word.toLowerCase()) run.count++;
    else run = { word, lower: word.toLowerCase(), count: 1 };
    if (run.count >= 3) out.push({ from: s, to: s + word.length, excerpt: text.slice(s, s + word.length), comment: say.openings(run.count, run.word) });
  };
  for (let start = 0; start <= search.length; ) {
    let end = search.indexOf("\n", start);
    if (end < 0) end = search.length;
    let p = start;
    while (p < end && (search[p] === " " || search[p] === "\t")) p++;
    while (next < breaks.length && breaks[next] < p) next++;
    if (p < end && /\S/.test(search.slice(p, end))) {
      LINE_BLOCK.lastIndex = p;
      if (LINE_BLOCK.test(search)) {
        run = null;
      } else {
        take(p, end);
        for (; next < breaks.length && breaks[next] < end; next++) take(breaks[next], end);
      }
    }
    start = end + 1;
  }
  return out;
}

function texts(lang) {
  const en = lang === "en";
  return {
    onList: en ? "Is on your word list." : "Står på din ordliste.",
    unfinished: en ? "Marked as unfinished." : "Markeret som ufærdigt.",
    noAddress: en ? "The link has no address." : "Linket har ingen adresse.",
    noText: en ? "The link has no text." : "Linket har ingen tekst.",
    toCheck: en ? "Comment to check." : "Kommentar, der skal tjekkes.",
    sameName: (form) => (en ? `Also written “${form}”. Is it the same name?` : `Står også som »${form}«. Er det samme navn?`),
    and: en ? " and " : " og ",
    figures: (numbers, word) => (en ? `Elsewhere it says ${numbers} ${word}. Do the figures agree?` : `Et andet sted står der ${numbers} ${word}. Stemmer tallene?`),
    twice: (word) => (en ? `“${word}” appears twice in a row.` : `»${word}« står to gange i træk.`),
    openings: (count, word) => (en ? `${count} sentences in a row start with “${word}”.` : `${count} sætninger i træk begynder med »${word}«.`),
  };
}

const BUILTIN = {
  gaps: [gaps],
  names: [names, figures],
  repeats: [doubled, openings],
  all: [gaps, names, figures, doubled, openings],
};

/**
 * The findings ({from, to, excerpt, comment}) of a check command on `text`,
 * sorted by `from` and `to`, at most 200.
 */
export function runCheck(command, text, lang = uiLang()) {
  text = String(text ?? "");
  const say = texts(lang);
  const search = masked(text);
  const body = String(command?.body ?? "");
  const name = builtinName(body);
  let findings;
  if (name !== null) {
    const cache = {};
    findings = (Object.hasOwn(BUILTIN, name) ? BUILTIN[name] : []).flatMap((check) => check(text, search, say, cache));
  } else {
    findings = wordList(parseRules(body, lang).rules, text, search, say);
  }
  return findings.sort((a, b) => a.from - b.from || a.to - b.to).slice(0, MAX_FINDINGS);
}

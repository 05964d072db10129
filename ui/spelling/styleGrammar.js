// The Danish grammar rules (doubled words, infinitive and present tense,
// gender and definiteness agreement, commas) and the two sentence-structure
// patterns (cleft sentences and long insertions). Both need the word data:
// {n, v, a, d} sets of word forms, gender (noun → "c" | "n") and adjectives
// (base → [neuter singular, definite or plural]).

import {
  BEFORE_DETERMINER,
  CLAUSE_OPENERS,
  CLAUSE_STARTERS,
  COMMA_CONJUNCTIONS,
  COMMON_FINITE_VERBS,
  CONJUNCTION_EXCLUDERS,
  DEFINITE_DETERMINERS,
  DOUBLING_WORDS,
  ER_NOUNS_AFTER_AT,
  FINITE_MODALS,
  INFINITIVE_EXEMPT_PRONOUNS,
  INFINITIVE_OF,
  INSERTION_OPENERS,
  INSERTION_SUBJECTS,
  MODAL_VERBS,
  NEVER_DEFINITE,
  NOT_AGREEMENT_NOUNS,
  PAST_MARKERS,
  PAST_OF,
  PHRASE_END_AFTER,
  PRESENT_EXEMPT,
  PRESENT_OF,
  PRESENT_PRONOUNS,
  QUESTION_BEFORE_NAAR,
  RELATIVE_WORDS,
  SAYING_VERBS,
  SPECIAL_DEFINITE,
  SUBJECT_WORDS,
} from "./grammarData.js";
import { keepCase } from "./styleWording.js";

const set = (list) => new Set(list);
const MODAL = set(MODAL_VERBS);
const PRONOUN = set(PRESENT_PRONOUNS);
const ER_NOUN = set(ER_NOUNS_AFTER_AT);
const NOT_PRESENT = set(PRESENT_EXEMPT);
const EXEMPT_PRONOUN = set(INFINITIVE_EXEMPT_PRONOUNS);
const DOUBLING = set(DOUBLING_WORDS);
const PAST_MARKER = set(PAST_MARKERS);
const BEFORE_DET = set(BEFORE_DETERMINER);
const PHRASE_END = set(PHRASE_END_AFTER);
const DEFINITE = set(DEFINITE_DETERMINERS);
const NEVER_DEF = set(NEVER_DEFINITE);
const NOT_NOUN = set(NOT_AGREEMENT_NOUNS);
const OPENER = set(CLAUSE_OPENERS);
const CONJ = set(COMMA_CONJUNCTIONS);
const SUBJECT = set(SUBJECT_WORDS);
const QUESTION = set(QUESTION_BEFORE_NAAR);
const SAYING = set(SAYING_VERBS);
const STARTER = set(CLAUSE_STARTERS);
const EXCLUDER = set(CONJUNCTION_EXCLUDERS);
const FIN_MODAL = set(FINITE_MODALS);
const COMMON_FINITE = set(COMMON_FINITE_VERBS);
const RELATIVE = set(RELATIVE_WORDS);
const INS_SUBJECT = set(INSERTION_SUBJECTS);
const INS_OPENER = set(INSERTION_OPENERS);

const capitalised = (w) => w[0] !== w[0].toLowerCase();
// NFC only matters when a combining mark is present; most words have none.
const COMBINING = /\p{M}/u;
const lowerOf = (w) => {
  let l = w.toLowerCase();
  if (l.includes("\u00ad")) l = l.replace(/\u00ad/g, "");
  return COMBINING.test(l) ? l.normalize("NFC") : l;
};

// ---------------------------------------------------------------------------
// Word data helpers.

const derived = new WeakMap();

/** The word data with the reverse map of neuter forms, built once per data. */
function dataOf(wordData) {
  let d = derived.get(wordData);
  if (!d) {
    // Anything missing or of the wrong shape counts as empty.
    const asSet = (x) => (x instanceof Set ? x : new Set());
    const asMap = (x) => (x instanceof Map ? x : new Map());
    const w = wordData ?? {};
    d = { n: asSet(w.n), v: asSet(w.v), a: asSet(w.a), d: asSet(w.d), gender: asMap(w.gender), adjectives: asMap(w.adjectives) };
    d.neuterBase = new Map();
    for (const [base, forms] of d.adjectives) if (Array.isArray(forms) && !d.neuterBase.has(forms[0])) d.neuterBase.set(forms[0], base);
    if (wordData && typeof wordData === "object") derived.set(wordData, d);
  }
  return d;
}

/** [neuter, definite] of an adjective's base, or null. */
export function inflectedForms(data, base) {
  const known = data.adjectives.get(base);
  if (known) return known;
  if (!data.a.has(base)) return null;
  if (/(?:lig|ig|bar)$/.test(base)) return [base + "t", base + "e"];
  if (base.endsWith("som")) return [base + "t", base + "me"];
  return null;
}

function isNoun(data, tok) {
  return (
    !capitalised(tok.text) &&
    data.n.has(tok.lower) &&
    !data.a.has(tok.lower) &&
    !NOT_NOUN.has(tok.lower) &&
    data.gender.has(tok.lower)
  );
}

// ---------------------------------------------------------------------------
// Tokens: letters and combining marks, joined by "-" or a soft hyphen.

const TOKEN = /\p{L}[\p{L}\p{M}]*(?:[-\u00ad]\p{L}[\p{L}\p{M}]*)*/gu;

/** The tokens of a text: {text, lower, from, to}. */
export function grammarTokens(text) {
  const out = [];
  TOKEN.lastIndex = 0;
  for (const m of text.matchAll(TOKEN)) out.push({ text: m[0], lower: lowerOf(m[0]), from: m.index, to: m.index + m[0].length });
  return out;
}

const BLANKS = /^[ \t]+$/;
const SENTENCE_BREAK = /[.!?\n]/;

// ---------------------------------------------------------------------------
// The pair rules and agreement.

function midSentenceCapital(text, tok) {
  if (!capitalised(tok.text)) return false;
  let i = tok.from - 1;
  while (i >= 0 && /\s/.test(text[i])) {
    if (text[i] === "\n") return false;
    i--;
  }
  return i >= 0 && !'.!?:»«"”'.includes(text[i]);
}

function sentenceOf(text, at) {
  let a = at;
  while (a > 0 && !SENTENCE_BREAK.test(text[a - 1])) a--;
  let b = at;
  while (b < text.length && !SENTENCE_BREAK.test(text[b])) b++;
  return text.slice(a, b);
}

const PAST_WORD = /\p{L}+/gu;
function hasPastMarker(sentence) {
  for (const m of sentence.matchAll(PAST_WORD)) {
    const w = m[0].toLowerCase();
    if (w !== "så" && PAST_MARKER.has(w)) return true;
  }
  return false;
}

const ENDS_PHRASE = new Set([".", ",", ";", ":", "!", "?", ")", "»", "”", '"']);

function pairRules(text, data, toks, adjacent, out) {
  const add = (tok, kind, message, replacement) => out.push({ from: tok.from, to: tok.to, kind, message, replacement });
  for (let i = 1; i < toks.length; i++) {
    if (!adjacent[i]) continue;
    const prev = toks[i - 1];
    const cur = toks[i];
    const p = prev.lower;
    const w = cur.lower;

    if (p === w && DOUBLING.has(w)) {
      const before = text[prev.from - 1];
      if (before !== "." && before !== "’" && before !== "'") {
        add(cur, "grammatik:dobbelt", `»${cur.text}« står to gange.`, "");
        continue;
      }
    }

    if ((p === "at" || MODAL.has(p)) && !midSentenceCapital(text, prev)) {
      if (p === "at" && ER_NOUN.has(w)) continue;
      if (text[cur.to] === ",") continue;
      if (adjacent[i + 1] && EXEMPT_PRONOUN.has(toks[i + 1].lower)) continue;
      let inf = INFINITIVE_OF[w];
      if (!inf && w.endsWith("r") && w.length > 2 && data.v.has(w) && data.v.has(w.slice(0, -1))) inf = w.slice(0, -1);
      if (inf && !MODAL.has(w)) {
        add(cur, "grammatik:navnemaade", `Efter »${prev.text}« skal udsagnsordet stå i navnemåde: »${inf}«.`, keepCase(cur.text, inf));
      }
      continue;
    }

    if (PRONOUN.has(p) && !MODAL.has(w) && !NOT_PRESENT.has(w)) {
      if (i >= 2 && adjacent[i - 1]) {
        const pp = toks[i - 2].lower;
        if (MODAL.has(pp) || pp === "at" || data.v.has(pp) || pp.endsWith("ede")) continue;
      }
      let modalBefore = false;
      for (let k = i - 1, n = 0; k >= 1 && n < 5 && adjacent[k]; k--, n++) {
        if (MODAL.has(toks[k - 1].lower)) modalBefore = true;
      }
      if (modalBefore) continue;
      let present = PRESENT_OF[w];
      if (!present && data.v.has(w) && data.v.has(w + "r")) present = w + "r";
      if (!present) continue;
      const past = PAST_OF[w];
      if (hasPastMarker(sentenceOf(text, cur.from))) {
        if (past) {
          add(cur, "grammatik:nutid", `Udsagnsordet skal bøjes. Sætningen står i datid: »${past}« (eller »${present}«).`, keepCase(cur.text, past));
        } else {
          add(cur, "grammatik:nutid", `Udsagnsordet skal bøjes: »${present}« i nutid, eller datid som resten af sætningen.`, keepCase(cur.text, present));
        }
      } else {
        add(cur, "grammatik:nutid", `Efter »${prev.text}« skal udsagnsordet stå i nutid: »${present}«.`, keepCase(cur.text, present));
      }
    }
  }
}

function agreementRules(text, data, toks, adjacent, out) {
  for (let i = 1; i < toks.length; i++) {
    if (!adjacent[i]) continue;
    const first = toks[i - 1];
    const second = toks[i];
    const third = adjacent[i + 1] ? toks[i + 1] : null;
    const f = first.lower;
    const s = second.lower;

    if (f === "en" || f === "et") {
      const want = f === "en" ? "c" : "n";
      if (isNoun(data, second)) {
        const next = /\S/.exec(text.slice(second.to, second.to + 64));
        const ends = !next ? second.to + 64 >= text.length : ENDS_PHRASE.has(next[0]);
        const genitive = s.endsWith("s") && data.gender.has(s.slice(0, -1));
        if ((ends || (third && PHRASE_END.has(third.lower))) && !genitive && text[second.to] !== "-") {
          const g = data.gender.get(s);
          if (g !== want) {
            const fit = g === "c" ? "en" : "et";
            out.push({
              from: first.from,
              to: first.to,
              kind: "grammatik:koen",
              message: `»${second.text}« er et ${fit}-ord: »${fit} ${second.text}«.`,
              replacement: keepCase(first.text, fit),
            });
          }
          continue;
        }
      }
      if (data.a.has(s) && third && isNoun(data, third) && data.gender.get(third.lower) === want) {
        if (f === "et") {
          const forms = inflectedForms(data, s);
          if (forms && s !== forms[0]) {
            out.push({
              from: second.from,
              to: second.to,
              kind: "grammatik:bestemt",
              message: `Efter »et« og foran et et-ord: »${forms[0]}«.`,
              replacement: keepCase(second.text, forms[0]),
            });
          }
        } else if (s !== "enkelt" && data.neuterBase.has(s)) {
          const base = data.neuterBase.get(s);
          out.push({
            from: second.from,
            to: second.to,
            kind: "grammatik:bestemt",
            message: `Efter »en« og foran et en-ord: »${base}«.`,
            replacement: keepCase(second.text, base),
          });
        }
      }
      continue;
    }

    if (DEFINITE.has(f) && data.a.has(s) && third && isNoun(data, third)) {
      if ((f === "den" || f === "det" || f === "de") && i >= 2 && adjacent[i - 1] && !BEFORE_DET.has(toks[i - 2].lower)) continue;
      let definite = SPECIAL_DEFINITE[s];
      if (!definite) {
        const base = data.adjectives.has(s) ? s : data.neuterBase.get(s) ?? s;
        const forms = inflectedForms(data, base);
        if (!forms || s === forms[1] || NEVER_DEF.has(s) || NEVER_DEF.has(base)) continue;
        definite = forms[1];
      }
      out.push({
        from: second.from,
        to: second.to,
        kind: "grammatik:bestemt",
        message: `Efter »${first.text}« står tillægsordet i bestemt form: »${definite}«.`,
        replacement: keepCase(second.text, definite),
      });
    }
  }
}

// ---------------------------------------------------------------------------
// Commas.

const COMMA_GAP = /^,?[ \t]+$/;
const DASHES = /[,–—]/;

function commaRules(text, data, toks, style, out) {
  if (style !== "start" && style !== "uden") return;
  const finite = (w) => MODAL.has(w) || PAST_MARKER.has(w) || (data.v.has(w) && (w.endsWith("r") || w.endsWith("ede")));
  const gap = (i) => text.slice(toks[i - 1].to, toks[i].from);

  const sentences = [];
  let start = 0;
  for (let i = 1; i <= toks.length; i++) {
    if (i === toks.length || SENTENCE_BREAK.test(gap(i))) {
      sentences.push([start, i]);
      start = i;
    }
  }

  const candidates = [];
  for (const [a, b] of sentences) {
    const n = b - a;
    const w = (k) => toks[a + k].lower;
    const adj = (k) => k > 0 && BLANKS.test(gap(a + k));

    let o = -1;
    if (n > 1 && w(0) === "selv" && w(1) === "om") o = 1;
    else if (n > 0 && OPENER.has(w(0))) o = 0;
    if (o >= 0 && n > 1 && !DASHES.test(text.slice(toks[a].to, toks[b - 1].from))) {
      let seenFinite = false;
      for (let p = o + 1; p + 1 < n; p++) {
        if (p >= o + 3 && seenFinite && finite(w(p)) && SUBJECT.has(w(p + 1)) && adj(p) && adj(p + 1)) {
          const before = toks[a + p - 1];
          out.push({
            from: before.from,
            to: before.to,
            kind: "grammatik:komma",
            message: `Sæt komma efter ledsætningen, før »${toks[a + p].text}«.`,
            replacement: before.text + ",",
          });
          break;
        }
        if (finite(w(p))) seenFinite = true;
      }
    }

    for (let k = 1; k < n; k++) {
      const g = gap(a + k);
      if (!COMMA_GAP.test(g)) continue;
      const prev = toks[a + k - 1];
      const cur = toks[a + k];
      let at = false;
      if (cur.lower === "at" && SAYING.has(prev.lower) && k + 1 < n) {
        const next = toks[a + k + 1];
        at = (STARTER.has(next.lower) || capitalised(next.text)) && !data.v.has(next.lower);
        if (!at) continue;
      } else if (CONJ.has(cur.text) && k >= 2) {
        const pw = prev.lower;
        if (EXCLUDER.has(pw) || data.d.has(pw)) continue;
        if (cur.text === "når" && (SUBJECT.has(pw) || QUESTION.has(pw) || data.n.has(pw) || capitalised(prev.text))) continue;
      } else continue;
      candidates.push({ prev, cur, comma: g.startsWith(","), at, gapFrom: prev.to, gapTo: cur.from });
    }
  }

  const C = candidates.filter((c) => c.comma).length;
  const N = candidates.length - C;
  for (const c of candidates) {
    if (style === "start" && N >= 3 && 3 * C <= N) {
      if (c.comma) {
        out.push({
          from: c.gapFrom,
          to: c.gapTo,
          kind: "ro:komma-konsistens",
          message: `Teksten skriver mest uden startkomma (${N} steder mod ${C}). Her står der et komma foran »${c.cur.text}«.`,
          replacement: " ",
        });
      }
    } else if (style === "uden" && C >= 3 && 3 * N <= C) {
      if (!c.comma) {
        out.push({
          from: c.prev.from,
          to: c.prev.to,
          kind: "ro:komma-konsistens",
          message: `Teksten skriver mest med startkomma (${C} steder mod ${N}). Her mangler kommaet foran »${c.cur.text}«.`,
          replacement: c.prev.text + ",",
        });
      }
    } else if (style === "start" && !c.comma) {
      out.push({
        from: c.prev.from,
        to: c.prev.to,
        kind: "grammatik:komma",
        message: `Med startkomma: komma foran »${c.cur.text}«.`,
        replacement: c.prev.text + ",",
      });
    } else if (style === "uden" && c.comma && c.at) {
      out.push({ from: c.gapFrom, to: c.gapTo, kind: "grammatik:komma", message: "Uden startkomma: intet komma foran »at«.", replacement: " " });
    }
  }
}

/** The grammar findings of a masked text with the word data and a comma style. */
export function grammarRules(text, wordData, style = "start") {
  const data = dataOf(wordData);
  const toks = grammarTokens(text);
  // adjacent[i]: token i follows token i − 1 with only blanks or tabs between.
  const adjacent = toks.map((t, i) => i > 0 && BLANKS.test(text.slice(toks[i - 1].to, t.from)));
  const out = [];
  pairRules(text, data, toks, adjacent, out);
  agreementRules(text, data, toks, adjacent, out);
  commaRules(text, data, toks, style, out);
  return out;
}

// ---------------------------------------------------------------------------
// Sentence structure.

const STRUCTURE_TOKEN =
  /(\p{L}[\p{L}\p{M}\p{Nd}]*(?:[-\u00ad'’]\p{L}[\p{L}\p{M}\p{Nd}]*)*)|\d[\d.,]*|[.!?]+(?=\s+[\p{Lu}\d»"”„]|\s*$)|\n/gu;

/** The sentences of a text for the structure rules: lists of word tokens. */
export function structureSentences(text) {
  const out = [];
  let words = [];
  STRUCTURE_TOKEN.lastIndex = 0;
  for (const m of text.matchAll(STRUCTURE_TOKEN)) {
    if (m[1] !== undefined) words.push({ text: m[1], lower: lowerOf(m[1]), from: m.index, to: m.index + m[0].length });
    else if (!/^\d/.test(m[0])) {
      if (words.length) out.push(words);
      words = [];
    }
  }
  if (words.length) out.push(words);
  return out;
}

const NON_WHITE = /\S/;
const CLEFT_GAP = /^\s*,?\s*$/;
const INSERT_BREAK = /[–—()]/;

function structureIn(text, data, words, out) {
  const finite = (w) => FIN_MODAL.has(w) || COMMON_FINITE.has(w) || (data.v.has(w) && !data.n.has(w) && (w.endsWith("r") || w.endsWith("ede")));
  const gap = (k) => text.slice(words[k - 1].to, words[k].from);
  const n = words.length;

  if (words[0].lower === "det" && (words[1].lower === "er" || words[1].lower === "var") && capitalised(words[2].text)) {
    for (let k = 3; k <= Math.min(n - 3, 8); k++) {
      const w = words[k].lower;
      if ((w === "der" || w === "som") && !finite(words[k - 1].lower)) {
        let plain = CLEFT_GAP.test(gap(k));
        for (let j = 3; j < k && plain; j++) if (NON_WHITE.test(gap(j))) plain = false;
        if (plain) {
          const x = text.slice(words[2].from, words[k - 1].to);
          out.push({
            from: words[0].from,
            to: words[k].to,
            kind: "kloevning",
            message: `Sig det, sætningen handler om, først: »${x} …« i stedet for »Det ${words[1].lower} ${x}, ${w} …«.`,
          });
        }
        break;
      }
    }
  }

  if (INS_OPENER.has(words[0].lower) || INS_SUBJECT.has(words[0].lower)) return;
  let u = -1;
  for (let k = 1; k < n; k++) {
    if (gap(k).includes(",")) {
      u = k;
      break;
    }
  }
  if (u < 1 || u > 5 || !RELATIVE.has(words[u].lower)) return;
  for (let k = 0; k < u; k++) if (finite(words[k].lower)) return;
  if (u === 1 && words[0].lower.endsWith("er") && data.n.has(words[0].lower)) return;
  let d = -1;
  for (let k = u + 1; k < n; k++) {
    if (gap(k).includes(",")) {
      d = k;
      break;
    }
  }
  if (d < 0 || d - u < 15 || !finite(words[d].lower)) return;
  if (INSERT_BREAK.test(text.slice(words[u].from, words[d].from))) return;
  out.push({
    from: words[u].from,
    to: words[d - 1].to,
    kind: "indskud",
    message: `Indskud på ${d - u} ord mellem grundled og udsagnsled. Læseren venter på »${words[d].text}«. Prøv at gøre indskuddet til sin egen sætning.`,
  });
}

/** The sentence-structure findings ("kloevning", "indskud") of a masked text. */
export function structureRules(text, wordData, inQuote = () => false) {
  const data = dataOf(wordData);
  const out = [];
  for (const words of structureSentences(text)) {
    if (words.length < 5 || inQuote(words[0].from)) continue;
    structureIn(text, data, words, out);
  }
  return out;
}

export const grammarFamily = {
  name: "grammatik",
  order: 50,
  treatment: "append",
  needsWordData: true,
  run: (ctx) => grammarRules(ctx.text, ctx.wordData, ctx.comma),
};

export const structureFamily = {
  name: "struktur",
  order: 51,
  treatment: "append",
  needsWordData: true,
  run: (ctx) => structureRules(ctx.text, ctx.wordData, ctx.inQuote),
};

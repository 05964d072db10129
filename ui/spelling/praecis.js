// Precise words: broad, worn Danish words marked in the editor, with more
// precise words for them chosen by the sense of the sentence and inflected
// to fit it. One runner per editor view finds the marks in the page (the
// search is plain string work, fast enough not to need the worker); the
// language tab and the context menu use the operations at the end.
//
// Questions and suggestions reach the page only as text (a title attribute,
// textContent), never as markup.

import { StateEffect, StateField } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin } from "@codemirror/view";
import { uiLang } from "../shared/i18n.js";
import { maskMarkdown, quotedRanges, inRanges } from "./styleEngine.js";
import { textForCheck } from "./styleCheck.js";

export const PRECISE_DEBOUNCE_MS = 400;
export const PRECISE_RETRY_MS = 100;
export const PRECISE_EVENT = "kx-praecis";

export const SLOT_TAGS = {
  a: ["adj.sg.ubest.fk", "adj.sg.ubest.itk", "adj.sg.best", "adj.pl"],
  v: [
    "vb.inf.akt", "vb.præs.akt", "vb.præt.akt", "vb.perf.part", "vb.perf.part.pl",
    "vb.inf.pass", "vb.præs.pass", "vb.præt.pass", "vb.imp", "vb.præs.part",
  ],
  n: [
    "sb.sg.ubest", "sb.sg.best", "sb.pl.ubest", "sb.pl.best",
    "sb.sg.ubest.gen", "sb.sg.best.gen", "sb.pl.ubest.gen", "sb.pl.best.gen",
  ],
};

const set = (text) => new Set(text.split(" "));
const DET_DEGREE = set("en et den det de meget så for mere mest helt ret lidt min din sin vores jeres deres hans hendes dens dets");
const VERB_USE = set("at skal vil kan må kunne skulle ville måtte jeg vi du man han hun der de det ikke også selv");
const SUPPORT = {
  v: set("at skal vil kan må kunne skulle ville måtte bør burde har havde have er var blev bliver jeg du han hun vi man som der ikke også aldrig altid gerne ofte"),
  a: set("meget så for mere mest helt ret lidt temmelig ganske særligt er var blev bliver være været virker virkede ikke"),
  n: DET_DEGREE,
};
const INTENSIFIERS = set("meget rigtig rigtigt virkelig virkeligt utrolig utroligt vildt mega super enormt ekstremt særdeles yderst sindssygt pisse hammer totalt vanvittig vanvittigt");
const PLURAL_WORDS = set("mange flere alle disse nogle få færre begge adskillige forskellige sådanne to tre fire fem seks syv otte ni ti tolv tyve hundrede tusind de andre masser massevis mængder snesevis hundredvis tusindvis dusinvis rækker");
const DEGREE_BEFORE_ADJ = set("meget så for mere mest helt ret lidt temmelig ganske særligt rigtig virkelig utrolig ekstremt yderst");
const DEFINITE = set("den det de denne dette disse min mit mine din dit dine sin sit sine hans hendes dens dets vores jeres deres");
const COPULAS = set("er var blev bliver virker virkede forekommer synes lyder lød");
const COMMON_DET = set("en den denne ingen nogen min din sin hver enhver anden sådan hvilken vor");
const NEUTER_DET_ADJ = set("et det noget intet dette hvert ethvert andet mit dit sit vort hvilket");
const NEUTER_DET_NOUN = new Set([...NEUTER_DET_ADJ, "sådant"]);
const REFLEXIVE = { jeg: "mig", du: "dig", vi: "os", i: "jer", han: "sig", hun: "sig", de: "sig", man: "sig", den: "sig", det: "sig" };

const SPEECH_VERBS =
  "siger|sagde|fortæller|fortalte|forklarer|forklarede|mener|mente|tilføjer|tilføjede|uddyber|uddybede|svarer|svarede|vurderer|vurderede|påpeger|påpegede|understreger|understregede|skriver|skrev|lyder det fra";
// The comma, the verb and the speaker of reported speech; the sentence
// around it is found by hand, which is much faster than one expression.
const REPORTED = new RegExp(
  `,\\s+(?:${SPEECH_VERBS})\\s+(?:han|hun|de|den|det|vi|jeg|man|\\p{Lu}[\\p{L}\\p{M}]*)(?![\\p{L}\\p{M}])`,
  "gu",
);
const isEnd = (c) => c === "." || c === "!" || c === "?" || c === "\n";

function reportedRanges(text, out) {
  REPORTED.lastIndex = 0;
  let m;
  while ((m = REPORTED.exec(text)) !== null) {
    let from = m.index;
    while (from > 0 && !isEnd(text[from - 1])) from--;
    let to = m.index + m[0].length;
    while (to < text.length && !isEnd(text[to])) to++;
    if (to < text.length && text[to] !== "\n") to++;
    out.push([from, to]);
  }
}
const WEB = /(?:https?:\/\/|www\.)[^\s)»«"”]*/g;
const EMAIL = /[^\s@<>()[\]"'»«”“]+@[^\s@<>()[\]"'»«”“]+\.\p{L}{2,}/gu;
const HEADING = /^#{1,6}[ \t].*$/gm;
const TOKEN = /[\p{L}\p{M}]+(?:[-'’][\p{L}\p{M}]+)*/gu;
const CONTEXT_TOKEN = /[\p{L}\p{M}\p{N}]+(?:[-'’.,][\p{L}\p{M}\p{N}]+)*/gu;
const BREAK_GAP = /[,.;:!?()–]/;

// ---------------------------------------------------------------------------
// The data, loaded on first use and then kept.

let data = null;
let loading = null;

/** The data with its lookups: {source, heads, infl, byForm: form → [head]}. */
export function indexPraecis(raw) {
  const heads = [];
  const byForm = new Map();
  for (const h of raw?.heads ?? []) {
    if (!h || typeof h.w !== "string" || !SLOT_TAGS[h.p] || !h.f) continue;
    const head = {
      ...h,
      words: h.w.split(" "),
      forms: new Map(Object.entries(h.f)),
      amb: new Set(h.amb ?? []),
      skips: (h.sk ?? []).map((p) => p.split(" ")),
    };
    // A head of several words: each phrase also with "~" standing for them all.
    if (head.words.length > 1) {
      const rest = head.words.slice(1);
      for (const p of h.sk ?? []) {
        const words = p.split(" ");
        if (words.includes("~")) head.skips.push(words.flatMap((w) => (w === "~" ? ["~", ...rest] : [w])));
      }
    }
    heads.push(head);
    for (const form of head.forms.keys()) {
      if (!byForm.has(form)) byForm.set(form, []);
      byForm.get(form).push(head);
    }
  }
  return { source: raw?.source ?? "", heads, infl: raw?.infl ?? {}, byForm };
}

/** Loads the data (once); resolves to the index. */
export function loadPraecis() {
  if (data) return Promise.resolve(data);
  if (!loading) {
    loading = import("./data/praecis.json", { with: { type: "json" } }).then((m) => (data = indexPraecis(m.default)));
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

/** The data when loaded, else null. */
export function praecisData() {
  return data;
}

// ---------------------------------------------------------------------------
// Finding the marks.

/** The searched text: reference spans and Markdown masked, heading lines blanked; same length. */
export function searchedText(text) {
  // The masking blanks the "#" marks, so the heading lines are found first.
  const headings = [];
  HEADING.lastIndex = 0;
  for (const m of text.matchAll(HEADING)) headings.push([m.index, m.index + m[0].length]);
  const masked = maskMarkdown(text);
  if (!headings.length) return masked;
  const parts = [];
  let at = 0;
  for (const [from, to] of headings) parts.push(masked.slice(at, from), " ".repeat(to - from)), (at = to);
  parts.push(masked.slice(at));
  return parts.join("");
}

/** Sorted, merged ranges never marked: quotations, reported speech, web and e-mail addresses. */
export function excludedRanges(text) {
  const ranges = quotedRanges(text).map((r) => [r[0], r[1]]);
  reportedRanges(text, ranges);
  for (const re of [WEB, EMAIL]) {
    if (re === WEB ? !text.includes("://") && !text.includes("www.") : !text.includes("@")) continue;
    re.lastIndex = 0;
    for (const m of text.matchAll(re)) if (m[0].length) ranges.push([m.index, m.index + m[0].length]);
  }
  ranges.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged = [];
  for (const r of ranges) {
    const last = merged[merged.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else merged.push(r);
  }
  return merged;
}

const FILLER = new Set([..." \t\r\u00a0\"'»«“”„‘’()[]{}-–—"]);

// Whether the text between two tokens ends a sentence: ".", "!", "?", ":" or
// a line break, followed only by white space, quotes, brackets, dashes or
// apostrophes.
function endsSentence(text, from, to) {
  for (let i = to - 1; i >= from; i--) {
    const c = text[i];
    if (c === "\n" || c === "." || c === "!" || c === "?" || c === ":") return true;
    if (!FILLER.has(c)) return false;
  }
  return false;
}

// The blank lines between two tokens.
function blankLines(text, from, to) {
  let n = 0;
  let i = text.indexOf("\n", from);
  while (i >= 0 && i < to) {
    let j = i + 1;
    while (j < to && (text[j] === " " || text[j] === "\t" || text[j] === "\r")) j++;
    if (j < to && text[j] === "\n") n++;
    i = j < to && text[j] === "\n" ? j : text.indexOf("\n", j);
  }
  return n;
}

/** The tokens of a text: {from, to, text, lower, start (of a sentence), para}. */
export function tokensOf(text, re = TOKEN) {
  const out = [];
  let para = 0;
  let prevEnd = 0;
  re.lastIndex = 0;
  let m;
  while ((m = re.exec(text)) !== null) {
    const from = m.index;
    if (out.length && from - prevEnd > 1) para += blankLines(text, prevEnd, from);
    const word = m[0];
    out.push({
      from,
      to: from + word.length,
      text: word,
      lower: word.toLowerCase(),
      start: out.length === 0 || endsSentence(text, prevEnd, from),
      para,
    });
    prevEnd = from + word.length;
  }
  return out;
}

const isCapital = (s) => s[0] !== s[0].toLowerCase();

// The words of the searched text as parallel lists, cheaper than one object a word.
function scan(text) {
  const from = [];
  const to = [];
  const lower = [];
  TOKEN.lastIndex = 0;
  let m;
  while ((m = TOKEN.exec(text)) !== null) {
    from.push(m.index);
    to.push(m.index + m[0].length);
    lower.push(m[0].toLowerCase());
  }
  return { from, to, lower, length: from.length };
}

function skipFits(head, tokens, t) {
  const lower = tokens.lower[t];
  for (const phrase of head.skips) {
    for (let r = 0; r < phrase.length; r++) {
      if (phrase[r] !== "~" && phrase[r] !== lower) continue;
      const s = t - r;
      if (s < 0 || s + phrase.length > tokens.length) continue;
      let ok = true;
      for (let k = 0; k < phrase.length && ok; k++) {
        const tok = tokens.lower[s + k];
        ok = phrase[k] === "~" ? head.forms.has(tok) : phrase[k] === tok;
      }
      if (ok) return true;
    }
  }
  return false;
}

const onlySpace = (text, from, to) => from < to && /^\s+$/.test(text.slice(from, to));

// A finite verb form follows its subject; an auxiliary before it ("er så
// godt", "kan så") shows the other word.
const FINITE_SLOTS = new Set([1, 2, 6, 7]);
const SUBJECTS = set("jeg du han hun vi man");

// Whether the word before an ambiguous form, in the same sentence, shows the head's use.
function supported(head, slots, tokens, t, text) {
  if (t === 0 || endsSentence(text, tokens.to[t - 1], tokens.from[t])) return false;
  const prev = tokens.lower[t - 1];
  if (head.p === "v" && slots.every((s) => FINITE_SLOTS.has(s))) return SUBJECTS.has(prev);
  return SUPPORT[head.p].has(prev);
}

function failsAt(head, form, tokens, t, text, ignore) {
  if (ignore.has(head.w)) return true;
  const prev = t > 0 ? tokens.lower[t - 1] : "";
  const slots = head.forms.get(form);
  if (head.p === "v" && (slots.includes(0) || slots.includes(8)) && DET_DEGREE.has(prev)) return true;
  if (head.amb.has(form) && !supported(head, slots, tokens, t, text)) return true;
  for (let k = 1; k < head.words.length; k++) {
    if (t + k >= tokens.length || tokens.lower[t + k] !== head.words[k]) return true;
    if (!onlySpace(text, tokens.to[t + k - 1], tokens.from[t + k])) return true;
  }
  return skipFits(head, tokens, t);
}

/** The key a skipped mark is remembered by: head, "|", its sentence on its line. */
export function skipKey(text, head, from) {
  const lineStart = text.lastIndexOf("\n", from - 1) + 1;
  let lineEnd = text.indexOf("\n", from);
  if (lineEnd < 0) lineEnd = text.length;
  let start = lineStart;
  for (let i = from - 1; i >= lineStart; i--) {
    if (".!?".includes(text[i])) {
      start = i + 1;
      break;
    }
  }
  let end = lineEnd;
  for (let i = from; i < lineEnd; i++) {
    if (".!?".includes(text[i])) {
      end = i;
      break;
    }
  }
  return `${head}|${text.slice(start, end).trim()}`;
}

/**
 * The marks of a text: [{from, to, head, slots, strong, inParagraph}].
 * `text` is the editor text, `searched` its masked form of the same length.
 */
export function findMarks(index, text, searched, { level = 1, ignore = new Set(), skipped = new Set() } = {}) {
  const tokens = scan(searched);
  const excluded = excludedRanges(text);
  const found = [];
  // Paragraph numbers, counted forward as far as each mark.
  let para = 0;
  let counted = tokens.length ? tokens.from[0] : 0;
  const paraAt = (pos) => {
    para += blankLines(searched, counted, pos);
    counted = pos;
    return para;
  };
  for (let t = 0; t < tokens.length; t++) {
    const lower = tokens.lower[t];
    const candidates = index.byForm.get(lower);
    if (!candidates) continue;
    const from = tokens.from[t];
    const first = searched[from];
    if (first !== lower[0] && t > 0 && !endsSentence(searched, tokens.to[t - 1], from)) continue;
    if (inRanges(excluded, from)) continue;
    let list = candidates;
    if (list.length > 1) {
      list = [...list].sort((a, b) => b.words.length - a.words.length);
      const verbs = list.filter((h) => h.p === "v").length;
      if (verbs && verbs < list.length) {
        const prev = t > 0 ? tokens.lower[t - 1] : "";
        if (DET_DEGREE.has(prev)) list = list.filter((h) => h.p !== "v");
        else if (VERB_USE.has(prev)) list = list.filter((h) => h.p === "v");
        else list = [];
      }
    }
    for (const head of list) {
      if (failsAt(head, lower, tokens, t, searched, ignore)) continue;
      const strong =
        head.p === "a" &&
        Array.isArray(head.st) &&
        head.st.length > 0 &&
        t > 0 &&
        INTENSIFIERS.has(tokens.lower[t - 1]) &&
        onlySpace(searched, tokens.to[t - 1], from);
      if (head.l === 3 && !strong) break;
      if (head.l === 4 && level < 3) break;
      found.push({
        from: strong ? tokens.from[t - 1] : from,
        to: tokens.to[t + head.words.length - 1],
        head: head.w,
        slots: head.forms.get(lower).slice(),
        strong,
        para: paraAt(from),
      });
      t += head.words.length - 1;
      break;
    }
  }
  found.sort((a, b) => a.from - b.from || b.to - a.to);
  const kept = [];
  let end = -1;
  for (const m of found) {
    if (m.from < end) continue;
    if (skipped.size && skipped.has(skipKey(text, m.head, m.from))) continue;
    kept.push(m);
    end = m.to;
  }
  const counts = new Map();
  for (const m of kept) counts.set(`${m.para}|${m.head}`, (counts.get(`${m.para}|${m.head}`) ?? 0) + 1);
  const levelOf = new Map(index.heads.map((h) => [h.w, h.l]));
  const out = [];
  for (const m of kept) {
    const inParagraph = counts.get(`${m.para}|${m.head}`);
    const cls = levelOf.get(m.head);
    const keep =
      level >= 3 || m.strong || cls === 1 || (cls === 2 && (level === 2 || inParagraph >= 2));
    if (!keep) continue;
    out.push({ from: m.from, to: m.to, head: m.head, slots: m.slots, strong: m.strong, inParagraph });
  }
  return out;
}

// ---------------------------------------------------------------------------
// Suggestions.

function chooseSlot(head, slots, context) {
  if (slots.length === 1) return slots[0];
  const words = context.map((t) => t.lower);
  const plural = words.some((w) => PLURAL_WORDS.has(w) || /^\p{N}/u.test(w));
  const tags = SLOT_TAGS[head.p];
  if (head.p === "a") {
    let j = words.length - 1;
    while (j >= 0 && DEGREE_BEFORE_ADJ.has(words[j])) j--;
    const w = j >= 0 ? words[j] : "";
    let slot;
    if (DEFINITE.has(w)) slot = plural || w === "de" || w === "disse" ? 3 : 2;
    else if (plural) slot = 3;
    else {
      let lastDet = "";
      for (const x of words) if (COMMON_DET.has(x) || NEUTER_DET_ADJ.has(x)) lastDet = x;
      const before = j > 0 ? words[j - 1] : "";
      if (NEUTER_DET_ADJ.has(lastDet) || (COPULAS.has(w) && /[\p{L}]et$/u.test(before) && !/eet$/.test(before))) slot = 1;
      else slot = 0;
    }
    return slots.includes(slot) ? slot : slots[0];
  }
  if (head.p === "n") {
    const want = head.pl || plural ? ".pl." : ".sg.";
    return slots.find((s) => tags[s].includes(want)) ?? slots.find((s) => tags[s].includes(".sg.")) ?? slots[0];
  }
  return slots[0];
}

function lastGender(context) {
  let g = null;
  for (const t of context) {
    if (COMMON_DET.has(t.lower)) g = "fk";
    else if (NEUTER_DET_NOUN.has(t.lower)) g = "itk";
  }
  return g;
}

function reflexiveObject(context) {
  let obj = null;
  for (const t of context) {
    if (t.lower === "i" && (t.text !== "I" || t.start)) continue;
    if (Object.hasOwn(REFLEXIVE, t.lower)) obj = REFLEXIVE[t.lower];
  }
  return obj;
}

function inflectOne(index, head, word, slot, ctx) {
  const words = word.split(" ");
  const key = `${head.p}:${words[0]}`;
  const entry = Object.hasOwn(index.infl, key) ? index.infl[key] : undefined;
  const tag = SLOT_TAGS[head.p][slot];
  const reflexive = words.includes("sig");
  let text = word;
  let inflected;
  const baseOnly =
    (words.length > 1 && /\.pass$/.test(tag)) ||
    (/^vb\.perf\.part/.test(tag) && /^(blive|være) /.test(word)) ||
    (reflexive && ctx.next && Object.hasOwn(REFLEXIVE, ctx.next));
  if (baseOnly) inflected = false;
  else if (entry && typeof entry.f?.[slot] === "string" && entry.f[slot] !== "") {
    text = [entry.f[slot], ...words.slice(1)].join(" ");
    inflected = true;
  } else inflected = slot === 0 && entry !== null;
  if (reflexive && ctx.object) text = text.split(" ").map((w) => (w === "sig" ? ctx.object : w)).join(" ");
  if (ctx.capital) text = text[0].toUpperCase() + text.slice(1);
  if (head.p === "n" && tag.includes(".sg.") && ctx.gender && entry?.g && entry.g !== ctx.gender) inflected = false;
  return { text, inflected };
}

/**
 * The suggestions for a mark, read from the editor text around it:
 * {word, q, senses [{label, words [{text, inflected}]}], stronger}; null
 * while the data is not loaded or the mark's head is unknown.
 */
export function suggestionsFor(index, text, mark) {
  const head = index?.heads.find((h) => h.w === mark?.head);
  if (!head) return null;
  const lo = Math.max(0, mark.from - 40);
  const hi = Math.min(text.length, mark.to + 40);
  const tokens = tokensOf(text.slice(lo, hi), CONTEXT_TOKEN).map((t) => ({ ...t, from: t.from + lo, to: t.to + lo }));
  const h = tokens.findIndex((t) => t.from >= mark.from && head.forms.has(t.lower));
  if (h < 0) return null;
  const context = [];
  for (let i = h - 1; i >= 0 && context.length < 3; i--) {
    if (BREAK_GAP.test(text.slice(tokens[i].to, tokens[i + 1].from))) break;
    context.unshift(tokens[i]);
  }
  const next = tokens[h + head.words.length]?.lower ?? "";
  const slots = head.forms.get(tokens[h].lower);
  const slot = chooseSlot(head, slots, context);
  const ctx = {
    next,
    object: reflexiveObject(context),
    capital: isCapital(text.slice(mark.from, mark.from + 1) || "a"),
    gender: lastGender(context),
  };
  const senses = [];
  const selected = head.s.filter((s) => Array.isArray(s.a) && s.a.includes(next));
  const plain = head.s.filter((s) => !Array.isArray(s.a) || s.a.length === 0);
  for (const s of [...selected, ...plain]) {
    senses.push({ label: s.t, words: s.w.map((w) => inflectOne(index, head, w, slot, ctx)) });
  }
  const stronger = mark.strong ? (head.st ?? []).map((w) => inflectOne(index, head, w, slot, ctx)) : [];
  return { word: head.w, q: head.q, senses, stronger };
}

// ---------------------------------------------------------------------------
// Marks in the editor.

const setMarks = StateEffect.define();

function decorationsFor(index, marks, doc) {
  const qOf = new Map(index ? index.heads.map((h) => [h.w, h.q]) : []);
  const ranges = [];
  for (const m of marks) {
    if (!(m.from < m.to) || m.to > doc.length) continue;
    ranges.push(
      Decoration.mark({
        class: m.strong ? "kx-praecis kx-praecis-staerk" : "kx-praecis",
        attributes: { title: qOf.get(m.head) ?? "" },
        mark: m,
      }).range(m.from, m.to),
    );
  }
  return Decoration.set(ranges, true);
}

const preciseMarks = StateField.define({
  create: () => Decoration.none,
  update(marks, tr) {
    let next = marks.map(tr.changes);
    for (const e of tr.effects) if (e.is(setMarks)) next = decorationsFor(data, e.value, tr.state.doc);
    return next;
  },
  provide: (field) => EditorView.decorations.from(field),
});

function present(from, to, value) {
  const m = value.spec.mark;
  return { from, to, head: m.head, slots: m.slots.slice(), strong: m.strong, inParagraph: m.inParagraph };
}

/** All current marks with their present ranges (none when off). */
export function preciseList(state) {
  const field = state.field(preciseMarks, false);
  const out = [];
  if (!field) return out;
  field.between(0, state.doc.length, (from, to, value) => {
    if (from < to && value.spec.mark) out.push(present(from, to, value));
  });
  return out;
}

/** The mark covering `pos` (from ≤ pos ≤ to), or null. */
export function preciseAt(state, pos) {
  const field = state.field(preciseMarks, false);
  let found = null;
  field?.between(pos, pos, (from, to, value) => {
    if (from < to && value.spec.mark) {
      found = present(from, to, value);
      return false;
    }
  });
  return found;
}

/** The suggestions for a mark on the current editor text; null before the data is loaded. */
export function preciseSuggestions(state, mark) {
  if (!data || !mark) return null;
  return suggestionsFor(data, state.doc.toString(), mark);
}

/** The head word of a mark: the value the ignore list keeps. */
export function preciseHead(mark) {
  return mark?.head ?? "";
}

// ---------------------------------------------------------------------------
// The runner, one per editor view; its state outlives the view's states.

const runners = new WeakMap();
// Skipped sentences live as long as the page.
const skipped = new Set();
let lastView = null;

function runnerOf(view) {
  let r = runners.get(view);
  if (!r) {
    r = { on: false, level: 1, ignore: [], ready: false, shown: false, driver: null, current: null };
    runners.set(view, r);
  }
  return r;
}

function announce(view) {
  const win = view.dom?.ownerDocument?.defaultView;
  if (win && typeof win.CustomEvent === "function") win.dispatchEvent(new win.CustomEvent(PRECISE_EVENT));
}

/** The marks of the view's present text, with the runner's settings. */
export function marksOfState(index, state, runner) {
  const text = state.doc.toString();
  return findMarks(index, text, searchedText(textForCheck(state)), {
    level: runner.level,
    ignore: new Set(runner.ignore),
    skipped,
  });
}

class Runner {
  constructor(view) {
    this.view = view;
    this.r = runnerOf(view);
    this.r.driver = this;
    this.timer = null;
    lastView = view;
    this.schedule(0);
  }

  update(u) {
    if (u.docChanged && this.r.on) {
      this.r.ready = false;
      this.schedule(PRECISE_DEBOUNCE_MS);
    }
    if (u.focusChanged && u.view.hasFocus) lastView = u.view;
    if (u.selectionSet || u.docChanged) {
      const at = preciseAt(u.state, u.state.selection.main.head);
      const key = at ? `${at.from}:${at.head}` : null;
      if (key !== this.r.current) {
        this.r.current = key;
        if (u.selectionSet) queueMicrotask(() => announce(this.view));
      }
    }
  }

  destroy() {
    this.cancel();
    if (this.r.driver === this) this.r.driver = null;
    if (lastView === this.view) lastView = null;
  }

  cancel() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  schedule(ms) {
    this.cancel();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.run();
    }, ms);
  }

  async run() {
    const r = this.r;
    if (!r.on) {
      r.ready = false;
      if (r.shown) this.view.dispatch({ effects: setMarks.of([]) });
      r.shown = false;
      announce(this.view);
      return;
    }
    let index;
    try {
      index = await loadPraecis();
    } catch (err) {
      console.error(err);
      return;
    }
    if (!r.on || r.driver !== this) return;
    const doc = this.view.state.doc;
    const marks = marksOfState(index, this.view.state, r);
    if (this.view.state.doc !== doc) {
      this.schedule(PRECISE_RETRY_MS);
      return;
    }
    this.view.dispatch({ effects: setMarks.of(marks) });
    r.shown = marks.length > 0;
    r.ready = true;
    announce(this.view);
  }
}

const runnerPlugin = ViewPlugin.fromClass(Runner);

// Longhands only: WebKit drops a text-decoration shorthand that carries a
// style or a colour. Dashes 3 px of every 5 px, drawn as a gradient.
const markTheme = EditorView.baseTheme({
  ".kx-praecis": {
    backgroundImage: "linear-gradient(to right, var(--praecis, #2e8b57) 3px, transparent 3px)",
    backgroundSize: "5px 1.5px",
    backgroundRepeat: "repeat-x",
    backgroundPosition: "left bottom",
    paddingBottom: "1px",
  },
  ".kx-praecis-staerk": {
    backgroundImage: "linear-gradient(var(--praecis, #2e8b57), var(--praecis, #2e8b57))",
    backgroundSize: "100% 1.5px",
  },
});

/** The editor's extensions: the marks with their look, and the runner. */
export const preciseExtension = [[preciseMarks, markTheme], runnerPlugin];

// ---------------------------------------------------------------------------
// Operations.

/** Stores on, level and ignore list; when any changed, runs at once. */
export function setPrecise(view, on, level, ignore) {
  const r = runnerOf(view);
  const lvl = level === 3 ? 3 : level === 2 ? 2 : 1;
  const list = Array.isArray(ignore) ? ignore.filter((w) => typeof w === "string") : [];
  if (r.on === !!on && r.level === lvl && r.ignore.length === list.length && r.ignore.every((w, i) => w === list[i])) return;
  r.on = !!on;
  r.level = lvl;
  r.ignore = list;
  r.ready = false;
  r.driver?.schedule(0);
}

/** On, and the marks of the current text computed. */
export function preciseReady(view = lastView) {
  if (!view) return false;
  const r = runnerOf(view);
  return r.on && r.ready;
}

/** The runner's settings {on, level, ignore} for a view. */
export function preciseSettings(view) {
  const r = runnerOf(view);
  return { on: r.on, level: r.level, ignore: r.ignore.slice() };
}

/** Whether `from`–`to` of the text still holds a form of the head. */
function holdsHead(state, mark) {
  const head = data?.heads.find((h) => h.w === mark.head);
  if (!head || mark.from < 0 || mark.to > state.doc.length || mark.from >= mark.to) return false;
  const span = state.sliceDoc(mark.from, mark.to);
  return tokensOf(span).some((t) => head.forms.has(t.lower));
}

/** Replaces the mark's range with `text` when it still holds a form of the head; cursor after it. */
export function applyPrecise(view, mark, text) {
  if (!mark || typeof text !== "string" || text === "" || !holdsHead(view.state, mark)) return false;
  view.dispatch({
    changes: { from: mark.from, to: mark.to, insert: text },
    selection: { anchor: mark.from + text.length },
    userEvent: "input.precise",
    scrollIntoView: true,
  });
  return true;
}

/** Selects the first mark that starts after `pos`, else the first, and scrolls to it. */
export function jumpPrecise(view, pos) {
  const marks = preciseList(view.state);
  if (!marks.length) return null;
  const m = marks.find((x) => x.from > pos) ?? marks[0];
  view.dispatch({ selection: { anchor: m.from, head: m.to }, scrollIntoView: true });
  return m;
}

/** Stops marking this head in this sentence and runs again. */
export function skipPrecise(view, mark) {
  if (!mark) return;
  skipped.add(skipKey(view.state.doc.toString(), mark.head, mark.from));
  runnerOf(view).driver?.schedule(0);
}

/** Applies the settings record: on with Danish text language, level, ignore list. */
export function applyPreciseSettings(view, settings, lang = uiLang()) {
  const s = settings ?? {};
  const textLang = typeof s.textLanguage === "string" && s.textLanguage ? s.textLanguage : lang;
  const level = s.preciseLevel === 3 ? 3 : s.preciseLevel === 2 ? 2 : 1;
  setPrecise(view, s.preciseWords === true && textLang === "da", level, Array.isArray(s.preciseIgnore) ? s.preciseIgnore : []);
}

// The names the context menu and the language tab know them by.
export {
  preciseAt as precise_mark_at,
  preciseSuggestions as precise_card,
  applyPrecise as replace_precise_word,
  preciseHead as precise_head_word,
};

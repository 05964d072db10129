// The engine of the Danish style check: Markdown masked out of the text
// (every offset kept), the quoted material found, and the rule families run
// in their order. A family plugs in with `registerStyleFamily`; the engine
// decides what happens to its findings by the family's `treatment`.
//
// A finding is {from, to, kind, message, replacement?}, offsets in UTF-16
// code units, `to` exclusive. This module runs in the worker and in the page
// (the page uses `categoryOf`), so it touches no DOM.

/** The five categories, in the order the language tab shows them. */
export const CATEGORIES = [
  { id: "grammatik", name: "Grammatik", description: "bøjning, komma, faste udtryk og forkortelser" },
  { id: "stryg", name: "Floskler og fyld", description: "kan strøges" },
  { id: "enklere", name: "Tunge ord", description: "kan siges enklere" },
  { id: "saetning", name: "Tunge sætninger", description: "lange sætninger, svagt anslag og gentagelser" },
  { id: "hus", name: "Lyder som AI", description: "vendinger, der afslører maskinskrevet tekst" },
];

const KIND_CATEGORY = new Map([
  ["floskel", "stryg"],
  ["fyldord", "stryg"],
  ...["omstaendeligt", "fremmedord", "upraecis-maengde", "ladet-attribution", "vis-ikke-fortael", "papirord", "papirord-2", "omkring"].map(
    (k) => [k, "enklere"],
  ),
  ...["lang", "meget-lang", "svagt-anslag", "tung-optakt", "adverbier", "gentagelse", "indskud", "kloevning"].map((k) => [k, "saetning"]),
]);

/** The category of a finding's kind; unknown kinds are "saetning". */
export function categoryOf(kind) {
  const k = String(kind ?? "");
  if (k.startsWith("grammatik:") || k.startsWith("ro:")) return "grammatik";
  if (k.startsWith("hus:")) return "hus";
  return KIND_CATEGORY.get(k) ?? "saetning";
}

// Shown without strict mode; kinds beginning "grammatik:" always are.
const DEFAULT_KINDS = new Set([
  "floskel",
  "hus:vag-kilde",
  "hus:semikolon",
  "hus:tusindtal",
  "hus:title-case",
  "hus:emoji-punkt",
  "hus:fed-punkt",
  "ro:to-ord",
  "ro:forkortelse",
  "ro:tal",
  "ro:forveksling",
  "papirord",
  "omkring",
]);

/** Whether a kind belongs to the set shown outside strict mode. */
export function inDefaultSet(kind) {
  return kind.startsWith("grammatik:") || DEFAULT_KINDS.has(kind);
}

// ---------------------------------------------------------------------------
// Masking: each masked character becomes a blank, line breaks stay.

const blank = (s) => s.replace(/[^\n]/g, " ");

// Each pass runs only when its mark can occur at all: a plain search is far
// cheaper than a regular expression over a long text.
const MASKS = [
  ["```", /^```[\s\S]*?^```/gm],
  ["`", /`[^`\n]*`/g],
];
const LINK_TARGET = /\]\([^)\n]*\)/g;

// From each `open` to the next `close`, across lines. Once a `close` is
// missing no later `open` can end either, so the scan stays linear.
function maskPairs(text, open, close) {
  let at = text.indexOf(open);
  if (at < 0) return text;
  let out = "";
  let done = 0;
  while (at >= 0) {
    const end = text.indexOf(close, at + open.length);
    if (end < 0) break;
    out += text.slice(done, at) + blank(text.slice(at, end + close.length));
    done = end + close.length;
    at = text.indexOf(open, done);
  }
  return out + text.slice(done);
}
const LINE_MARKS = [
  /^#{1,6}[^\S\n]/,
  /^>[^\S\n]?/,
  /^[^\S\n]*[-*+][^\S\n](?:\[[ xX]\][^\S\n])?/,
  /^[^\S\n]*\d+[.)][^\S\n]/,
];
const FOOTNOTE_DEFINITION = /^\[\^[^\]\s]+\]:/gm;
const FOOTNOTE_REFERENCE = /\[\^[^\]\s]+\]/g;
const EMPHASIS = /\{--|--\}|\{\+\+|\+\+\}|\{~~|~>|<\/u>|<u>|\*\*|__|~~/g;

// The marks at the start of each line, in order: heading, quote, list,
// numbered list (a quoted list item loses both marks).
function maskLineStarts(text) {
  const parts = [];
  let at = 0;
  while (at <= text.length) {
    let end = text.indexOf("\n", at);
    if (end < 0) end = text.length;
    let line = text.slice(at, end);
    const first = /\S/.exec(line.slice(0, 64));
    if (first && "#>-*+0123456789".includes(first[0])) {
      for (const re of LINE_MARKS) line = line.replace(re, blank);
    }
    parts.push(line);
    at = end + 1;
  }
  return parts.join("\n");
}

/** The text with Markdown, code, comments and review marks blanked; same length. */
export function maskMarkdown(text) {
  let out = maskPairs(String(text ?? ""), "<!--", "-->");
  for (const [key, re] of MASKS) if (out.includes(key)) out = out.replace(re, blank);
  out = maskPairs(out, "{>>", "<<}");
  if (out.includes("](")) out = out.replace(LINK_TARGET, blank);
  out = maskLineStarts(out);
  if (out.includes("[^")) out = out.replace(FOOTNOTE_DEFINITION, blank).replace(FOOTNOTE_REFERENCE, blank);
  return out.replace(EMPHASIS, blank);
}

// ---------------------------------------------------------------------------
// Quoted material, from the text before masking.

const QUOTES = [
  /"[^"”\n]{1,1500}["”]/g,
  /»[^«\n]{1,1500}«/g,
  /„[^"“”\n]{1,1500}["“”]/g,
  /“[^”"\n]{1,1500}[”"]/g,
  /”[^”“"\n]{1,1500}”/g,
  /^>.*$/gm,
  /^[ \t]*–[ \t].*$/gm,
];

/** Sorted, merged [from, to) ranges of quotations, quote lines and dialogue lines. */
export function quotedRanges(text) {
  const ranges = [];
  for (const re of QUOTES) {
    re.lastIndex = 0;
    for (const m of String(text ?? "").matchAll(re)) {
      if (m[0].length) ranges.push([m.index, m.index + m[0].length]);
    }
  }
  ranges.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged = [];
  for (const r of ranges) {
    const last = merged[merged.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else merged.push([r[0], r[1]]);
  }
  return merged;
}

/** Whether `pos` lies in one of the sorted, merged ranges (start inclusive, end exclusive). */
export function inRanges(ranges, pos) {
  let lo = 0;
  let hi = ranges.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const [from, to] = ranges[mid];
    if (pos < from) hi = mid - 1;
    else if (pos >= to) lo = mid + 1;
    else return true;
  }
  return false;
}

/** The first spaced dash becomes ": ", every later one ", ". */
export function rewriteMessage(message) {
  let n = 0;
  return String(message).replace(/\s+[–—]\s+/g, () => (n++ === 0 ? ": " : ", "));
}

const byPosition = (a, b) => a.from - b.from || a.to - b.to;

// ---------------------------------------------------------------------------
// Rule families.
//
// A family: {name, order, treatment, needsWordData?, run(ctx)}. `run` answers
// a list of findings (or, for the sentence family, {findings, lix, lixLabel,
// sentences}). `treatment`:
//   "sentence": quoted findings dropped, "passiv" and "nominalisering"
//               counted, only the kinds of the category table kept, messages
//               rewritten; the family gives LIX and the sentence count.
//   "machine":  quoted findings and findings on the exact range of a kept
//               sentence finding dropped, kinds prefixed "hus:", messages
//               rewritten.
//   "append":   quoted findings dropped, the rest kept as they are.
// Families run by `order`; `needsWordData` families only when word data is given.

const families = [];

/** Adds a rule family; a family of the same name is replaced. */
export function registerStyleFamily(family) {
  if (!family || typeof family.run !== "function" || typeof family.name !== "string") {
    throw new TypeError("a style family needs a name and run()");
  }
  const at = families.findIndex((f) => f.name === family.name);
  if (at >= 0) families.splice(at, 1);
  families.push(family);
  families.sort((a, b) => (a.order ?? 0) - (b.order ?? 0));
}

/** Takes a family out again (tests). */
export function removeStyleFamily(name) {
  const at = families.findIndex((f) => f.name === name);
  if (at >= 0) families.splice(at, 1);
}

/** The registered families in their order (tests). */
export function styleFamilies() {
  return families.slice();
}

function labelOfLix(lix) {
  if (lix < 25) return "meget let";
  if (lix < 35) return "let";
  if (lix < 45) return "middel";
  if (lix < 55) return "svær";
  return "meget svær";
}

/** The LIX figure of a word count, long-word count and sentence count. */
export function lixOf(words, longWords, sentences) {
  if (!sentences || !words) return 0;
  return Math.round(words / sentences + (longWords * 100) / words);
}

export { labelOfLix as lixLabel };

/**
 * Runs every family over `text`. `wordData` (or null) goes to the families
 * that need it, `comma` is the comma style, `strict` keeps every finding.
 * Answers {flags, lix, lixLabel, density: {sentences, passive, nominal}}.
 */
export function analyze(text, wordData = null, comma = "start", strict = false) {
  const raw = typeof text === "string" ? text : String(text ?? "");
  const masked = maskMarkdown(raw);
  const quoted = quotedRanges(raw);
  const inQuote = (pos) => inRanges(quoted, pos);
  const ctx = { text: masked, raw, quoted, inQuote, wordData: wordData ?? null, comma: comma ?? "start", cache: new Map() };

  const flags = [];
  const density = { sentences: 0, passive: 0, nominal: 0 };
  let lix = 0;
  let lixLabel = labelOfLix(0);
  const keptRanges = new Set();

  for (const family of families) {
    if (family.needsWordData && !ctx.wordData) continue;
    const answer = family.run(ctx) ?? [];
    const found = Array.isArray(answer) ? answer : answer.findings ?? [];
    const out = [];
    if (family.treatment === "sentence") {
      lix = answer.lix ?? 0;
      lixLabel = answer.lixLabel ?? labelOfLix(lix);
      density.sentences = answer.sentences ?? 0;
      for (const f of found) {
        if (inQuote(f.from)) continue;
        if (f.kind === "passiv") density.passive++;
        else if (f.kind === "nominalisering") density.nominal++;
        if (!KIND_CATEGORY.has(f.kind)) continue;
        keptRanges.add(`${f.from}:${f.to}`);
        out.push({ ...f, message: rewriteMessage(f.message) });
      }
    } else if (family.treatment === "machine") {
      for (const f of found) {
        if (inQuote(f.from) || keptRanges.has(`${f.from}:${f.to}`)) continue;
        out.push({ ...f, kind: `hus:${f.kind}`, message: rewriteMessage(f.message) });
      }
    } else {
      for (const f of found) if (!inQuote(f.from)) out.push(f);
    }
    out.sort(byPosition);
    for (const f of out) flags.push(f);
  }

  return {
    flags: strict ? flags : flags.filter((f) => inDefaultSet(f.kind)),
    lix,
    lixLabel,
    density,
  };
}

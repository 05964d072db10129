// Running a transform chain on a text. The program's own markup is left
// alone: program tags and footnote definition lines cut the text into
// stretches that run on their own, and inside a stretch the markup a block
// must not touch is swapped for placeholders while the block runs.

import { uiLang } from "../shared/i18n.js";
import { FOOTNOTE_DEFINITION, htmlComments, matches, pairs } from "./spans.js";

const OPEN = "\uE000";
const CLOSE = "\uE001";
const PLACEHOLDER = /\uE000([\uE010-\uE019]+)\uE001/g;

let daStyle = null;

const DANISH_STYLES = {
  guillemets: ["»", "«", "›", "‹"],
  curly: ["”", "”", "’", "’"],
  low: ["„", "“", "‚", "‘"],
};

/** The writer's Danish quotation style from the settings ("guillemets", "curly", "low"; else the default). */
export function setQuoteStyle(style) {
  daStyle = Object.hasOwn(DANISH_STYLES, style) ? style : null;
}

// ---------------------------------------------------------------------------
// Spans.

/** The hidden spans of a text: program tags and footnote definition lines, in text order. */
function hiddenSpans(text) {
  const spans = htmlComments(text, [], (tag) => tag);
  matches(text, FOOTNOTE_DEFINITION, spans);
  spans.sort((a, b) => a[0] - b[0]);
  const out = [];
  for (const s of spans) {
    const last = out[out.length - 1];
    if (last && s[0] < last[1]) last[1] = Math.max(last[1], s[1]);
    else out.push([...s]);
  }
  return out;
}

const LINK_TARGET = /\]\([^()\n]*(?:\([^()\n]*\)[^()\n]*)*\)/g;

// The protected spans of a stretch, kinds in their order; a span that
// overlaps one taken before is left out.
function protectedSpans(text, kinds) {
  const groups = [];
  groups.push(htmlComments(text, [], (tag) => tag).concat(matches(text, FOOTNOTE_DEFINITION, [])));
  groups.push(htmlComments(text, [], (tag) => !tag).concat(pairs(text, "{>>", "<<}", [])));
  const dims = [];
  for (const [from, to] of pairs(text, "{--", "--}", [])) {
    if (to - from >= 6) dims.push([from, from + 3], [to - 3, to]);
  }
  groups.push(dims);
  groups.push(pairs(text, "{++", "++}", []).concat(pairs(text, "{~~", "~~}", []), matches(text, /\[\^[^\]\s]+\]/g, [])));
  if (kinds.includes("code")) groups.push(pairs(text, "```", "```", []).concat(matches(text, /`[^`\n]+`/g, [])));
  if (kinds.includes("target")) {
    const targets = [];
    for (const m of text.matchAll(LINK_TARGET)) targets.push([m.index + 1, m.index + m[0].length]);
    groups.push(targets.concat(matches(text, /https?:\/\/[^\s<>"]+/g, [])));
  }
  if (kinds.includes("tag")) groups.push(matches(text, /<\/?[A-Za-z][A-Za-z0-9-]*(?:\s[^<>]*)?\/?>/g, []));
  let taken = [];
  for (const group of groups) {
    group.sort((a, b) => a[0] - b[0] || b[1] - a[1]);
    const accepted = [];
    for (const span of group) {
      const last = accepted[accepted.length - 1];
      if ((last && span[0] < last[1]) || overlapsAny(taken, span)) continue;
      accepted.push(span);
    }
    if (accepted.length) taken = taken.concat(accepted).sort((a, b) => a[0] - b[0]);
  }
  return taken;
}

// Whether `span` overlaps one of the sorted, disjoint `spans`.
function overlapsAny(spans, [from, to]) {
  let lo = 0;
  let hi = spans.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (spans[mid][1] <= from) lo = mid + 1;
    else hi = mid;
  }
  return lo < spans.length && spans[lo][0] < to;
}

const digits = (n) => [...String(n)].map((d) => String.fromCharCode(0xe010 + Number(d))).join("");

/** Runs `fn` on `text` with the protected spans of `kinds` swapped for placeholders. */
function guarded(text, kinds, fn) {
  if (kinds === null) return fn(text);
  const spans = protectedSpans(text, kinds);
  if (spans.length === 0) return fn(text);
  const kept = [];
  let masked = "";
  let at = 0;
  for (const [from, to] of spans) {
    masked += text.slice(at, from) + OPEN + digits(kept.length) + CLOSE;
    kept.push(text.slice(from, to));
    at = to;
  }
  masked += text.slice(at);
  return fn(masked).replace(PLACEHOLDER, (_, d) => kept[Number([...d].map((c) => c.charCodeAt(0) - 0xe010).join(""))] ?? "");
}

// ---------------------------------------------------------------------------
// Line helpers.

const eachLine = (text, fn) => {
  let k = 0;
  return text
    .split("\n")
    .map((l) => (l.trim() ? fn(l, k++) : l))
    .join("\n");
};

const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const isWordChar = (c) => c !== undefined && LETTER_OR_DIGIT.test(c);

// ---------------------------------------------------------------------------
// The blocks.

function replace(text, [search, by, ...options]) {
  const escaped = search.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const re = new RegExp(escaped, options.includes("case") ? "gu" : "giu");
  const word = options.includes("word");
  const firstWord = isWordChar(search[0]);
  const lastWord = isWordChar(search[search.length - 1]);
  let out = "";
  let at = 0;
  for (let m; (m = re.exec(text)); ) {
    const end = m.index + m[0].length;
    if (word && ((firstWord && isWordChar(text[m.index - 1])) || (lastWord && isWordChar(text[end])))) {
      re.lastIndex = m.index + 1;
      continue;
    }
    out += text.slice(at, m.index) + by;
    at = end;
    if (m[0].length === 0) re.lastIndex++;
  }
  return out + text.slice(at);
}

const QUOTE_MARKS = "\"“”„‟»«";

const OPENS_AFTER = "([{–—/-";

function quoteSet(options, lang) {
  if (options.includes("en") || (!options.includes("da") && lang === "en")) return ["“", "”", "‘", "’"];
  if (!options.includes("da") && daStyle) return DANISH_STYLES[daStyle];
  return ["»", "«", "›", "‹"];
}

const MARK_RE = /["“”„‟»«]/g;

function setMarks(text, open, close) {
  const parts = [];
  let at = 0;
  let wasOpen = false;
  for (const m of text.matchAll(MARK_RE)) {
    const i = m.index;
    const before = text[i - 1];
    const after = text[i + 1];
    const openBefore = before === undefined || /\s/.test(before) || OPENS_AFTER.includes(before);
    const spaceAfter = after === undefined || /\s/.test(after);
    let opens;
    if (openBefore && !spaceAfter) opens = true;
    else if (!openBefore && spaceAfter) opens = false;
    else opens = !wasOpen;
    wasOpen = opens;
    parts.push(text.slice(at, i), opens ? open : close);
    at = i + 1;
  }
  parts.push(text.slice(at));
  return parts.join("");
}

function quotes(text, options, lang) {
  const [open, close, innerOpen, innerClose] = quoteSet(options, lang);
  if (!options.includes("around")) return setMarks(text, open, close);
  const lead = /^\s*/.exec(text)[0];
  let body = text.slice(lead.length);
  if (body.length >= 2 && QUOTE_MARKS.includes(body[0]) && QUOTE_MARKS.includes(body[body.length - 1])) body = body.slice(1, -1);
  return lead + open + setMarks(body, innerOpen, innerClose) + close;
}

// A protected span (a link target, a footnote reference, code) counts as
// the mark it ends with.
const TIGHT_BEFORE = /[\p{L}\p{N}»«”’")\]\uE001]/u;
const TIGHT_AFTER = /[\s»«”’"]/u;

const SPACE_BEFORE_MARK = / [,.;:!?]/;

function tidyLine(line) {
  let n = 0;
  while (n < line.length && (line[n] === " " || line[n] === "\t")) n++;
  if (n === line.length) return "";
  let rest = n ? line.slice(n) : line;
  // Most lines need none of this; the cheap tests keep a long text fast.
  if (rest.includes("  ")) rest = rest.replace(/ {2,}/g, " ");
  if (SPACE_BEFORE_MARK.test(rest)) {
    rest = rest.replace(/(?<=(.)) ([,.;:!?])(?=(.?))/gu, (all, before, mark, after) =>
      TIGHT_BEFORE.test(before) && (after === "" || TIGHT_AFTER.test(after)) ? mark : all,
    );
  }
  if (rest.includes(" ,")) rest = rest.replace(/(?<=\p{L}) ,(?=\p{L})/gu, ", ");
  const last = rest[rest.length - 1];
  if (last === " " || last === "\t") rest = rest.replace(/[ \t]+$/, "");
  return line.slice(0, n) + rest;
}

const tidy = (text) => text.split("\n").map(tidyLine).join("\n");

const HTML_BLOCK = /^<\/?(?:div|p|table|details|summary|section|figure|pre|h[1-6]|ul|ol|li|blockquote|hr)(?=[\s>/]|$)/i;

function beginsBlock(line, placeholder = true) {
  const t = line.replace(/^[ \t]+/, "");
  return (
    /^#{1,6}(?:[ \t]|$)/.test(t) ||
    /^(?:[-*+][ \t]|\d+[.)](?:[ \t]|$))/.test(t) ||
    t.startsWith(">") ||
    t.startsWith("|") ||
    t.startsWith("```") ||
    t.startsWith("~~~") ||
    /^([-*_=+])(?:[ \t]*\1){2,}[ \t]*$/.test(t) ||
    HTML_BLOCK.test(t) ||
    (placeholder && t.startsWith(OPEN))
  );
}

const hardBreak = (line) => / {2}$/.test(line) || /\\$/.test(line) || /<br\s*\/?>$/i.test(line);
const onlyPlaceholders = (line) => line.replace(PLACEHOLDER, "").trim() === "";

function joinLines(text) {
  const lines = text.split("\n");
  const out = [];
  let i = 0;
  if (/^---[ \t]*$/.test(lines[0] ?? "")) {
    const end = lines.findIndex((l, k) => k > 0 && /^(?:---|\.\.\.)[ \t]*$/.test(l));
    if (end > 0) {
      out.push(...lines.slice(0, end + 1));
      i = end + 1;
    }
  }
  // Whether the last line out belongs to a paragraph, a list item or a quote,
  // and whether that is a quote.
  let open = false;
  let inQuote = false;
  for (; i < lines.length; i++) {
    const line = lines[i];
    const quoteLine = /^[ \t]*>/.test(line);
    const inner = quoteLine ? line.replace(/^[ \t]*>[ \t]?/, "") : line;
    if (open && line.trim() && !hardBreak(out[out.length - 1])) {
      const joinable = quoteLine ? inQuote && inner.trim() && !beginsBlock(inner) : !beginsBlock(line);
      if (joinable) {
        out[out.length - 1] = out[out.length - 1].replace(/[ \t]+$/, "") + " " + inner.trim();
        continue;
      }
    }
    out.push(line);
    inQuote = quoteLine;
    const t = inner.trim();
    const listItem = /^(?:[-*+][ \t]|\d+[.)][ \t])/.test(t);
    // A line that begins with protected markup may still be a paragraph's.
    open = t !== "" && (listItem || (!beginsBlock(inner, false) && !onlyPlaceholders(inner)));
  }
  return out.join("\n");
}

const ABBREVIATIONS = new Set(
  "bl.a. f.eks. ca. kr. mio. mia. pct. nr. evt. dvs. jf. inkl. ekskl. tlf. kl. dr. hr. fr. prof. mr. mrs. ms. st. vs. no. e.g. i.e.".split(" "),
);
const CLOSERS = "»«”“’‘\"')]}";
const OPENERS = "»«“”„\"'‘’‚([{";

// Whether the full stop at `dot` ends an abbreviation, a single letter, or a
// one- or two-digit number at the start of a line.
function abbreviationAt(text, dot) {
  let start = dot;
  while (start > 0 && !/\s/.test(text[start - 1])) start--;
  const word = text.slice(start, dot + 1).replace(/^[«»“”„"'‘’‚([{]+/, "");
  if (ABBREVIATIONS.has(word.toLowerCase())) return true;
  if (/^\p{L}\.$/u.test(word)) return true;
  if (/^\d{1,2}\.$/.test(word)) {
    const lineStart = text.lastIndexOf("\n", start - 1) + 1;
    return text.slice(lineStart, start).trim() === "";
  }
  return false;
}

// Where sentences end: the index after the end mark and its closing marks,
// and the white space that follows.
function sentenceEnds(text, next) {
  const out = [];
  const re = /[.!?…]/g;
  for (let m; (m = re.exec(text)); ) {
    let j = m.index + 1;
    while (j < text.length && CLOSERS.includes(text[j])) j++;
    let k = j;
    while (k < text.length && /\s/.test(text[k])) k++;
    if (k === j) continue;
    if (m[0] === "." && (text[m.index + 1] === "." || (m.index > 0 && text[m.index - 1] === "."))) {
      // A run of full stops is an ellipsis, not an end.
    } else if (m[0] === "." && abbreviationAt(text, m.index)) {
      continue;
    }
    if (next(text[k] ?? "")) out.push({ from: j, to: k });
  }
  return out;
}

function splitSentences(text) {
  const ends = sentenceEnds(text, (c) => /[\p{Lu}\p{N}]/u.test(c) || OPENERS.includes(c)).filter((e) => /^[ \t]+$/.test(text.slice(e.from, e.to)));
  let out = "";
  let at = 0;
  for (const e of ends) {
    out += text.slice(at, e.from) + "\n";
    at = e.to;
  }
  return out + text.slice(at);
}

function sentenceCase(text) {
  const lower = text.toLowerCase();
  const starts = [0];
  for (let i = lower.indexOf("\n"); i >= 0; i = lower.indexOf("\n", i + 1)) starts.push(i + 1);
  const lineStarts = new Set(starts);
  for (const e of sentenceEnds(lower, () => true)) starts.push(e.to);
  let out = lower;
  for (const s of new Set(starts)) {
    let j = s;
    if (lineStarts.has(s)) {
      const m = /^(?:[ \t]*(?:#{1,6}[ \t]+|>[ \t]?|[-*+][ \t]+(?:\[[ xX]\][ \t]+)?|\d+[.)][ \t]+))*[ \t]*/.exec(out.slice(s, s + 200));
      j += m[0].length;
    }
    while (j < out.length && OPENERS.includes(out[j])) j++;
    const cp = out.codePointAt(j);
    if (cp === undefined) continue;
    const ch = String.fromCodePoint(cp);
    if (/\p{L}/u.test(ch)) out = out.slice(0, j) + ch.toUpperCase() + out.slice(j + ch.length);
  }
  return out;
}

function sortLines(text, desc, lang) {
  const collator = new Intl.Collator(lang === "en" ? "en" : "da", { numeric: true });
  const lines = text.split("\n").filter((l) => l.trim()).sort(collator.compare);
  return (desc ? lines.reverse() : lines).join("\n");
}

function unique(text) {
  const seen = new Set();
  return text
    .split("\n")
    .filter((l) => {
      const t = l.trim();
      if (!t) return true;
      if (seen.has(t)) return false;
      seen.add(t);
      return true;
    })
    .join("\n");
}

const LIST_MARKER = /^([ \t]*)(?:[-*+] \[[ xX]\] |[-*+] |\d+[.)] )?/;

function list(text, how) {
  return eachLine(text, (l, k) => {
    const m = LIST_MARKER.exec(l);
    const mark = how === "bullets" ? "- " : how === "numbered" ? `${k + 1}. ` : how === "tasks" ? "- [ ] " : "";
    return m[1] + mark + l.slice(m[0].length);
  });
}

function table(text) {
  const lines = text.split("\n").filter((l) => l.trim());
  if (lines.length === 0) return text;
  const sep = lines.some((l) => l.includes("\t"))
    ? "\t"
    : lines.some((l) => l.includes(";"))
      ? ";"
      : lines.some((l) => l.includes(" | "))
        ? " | "
        : null;
  const rows = lines.map((l) => (sep ? l.split(sep) : [l]).map((c) => c.trim().replace(/\|/g, "\\|")));
  const width = Math.max(...rows.map((r) => r.length));
  for (const r of rows) while (r.length < width) r.push("");
  const row = (r) => "| " + r.join(" | ") + " |";
  return [row(rows[0]), "|" + Array(width).fill("---").join("|") + "|", ...rows.slice(1).map(row)].join("\n");
}

function heading(text, level) {
  return eachLine(text, (l) => {
    const rest = l.replace(/^[ \t]*#{1,6}(?:[ \t]+|$)/, "");
    return level > 0 ? "#".repeat(level) + " " + rest.trimStart() : rest;
  });
}

const stripLinks = (text) => text.replace(/(?<!!)\[([^\]\n]*)\]\([^()\n]*(?:\([^()\n]*\)[^()\n]*)*\)/g, "$1").replace(/<(https?:\/\/[^<>\s]+)>/g, "$1");

const SPAN = "(?:[^\\n]|\\n(?![ \\t]*\\n))*?";

function stripFormat(text) {
  return text
    .replace(/<\/?u>/gi, "")
    .replace(new RegExp(`(\\*{1,3})(?=\\S)(${SPAN}\\S)\\1`, "g"), "$2")
    .replace(new RegExp(`(?<![\\p{L}\\p{N}_])(_{1,3})(?=\\S)(${SPAN}\\S)\\1(?![\\p{L}\\p{N}_])`, "gu"), "$2")
    .replace(new RegExp(`~~(?=\\S)(${SPAN}\\S)~~`, "g"), "$1")
    .replace(/(`+)([^`\n]+?)\1/g, "$2");
}

// Each non-blank stretch outside `spans` wrapped by `wrap` (given the trimmed
// stretch), its surrounding white space kept.
function wrapOutside(text, spans, wrap) {
  let out = "";
  let at = 0;
  const piece = (s) => {
    if (!s.trim()) return s;
    const lead = /^\s*/.exec(s)[0];
    const trail = /\s*$/.exec(s)[0];
    return lead + wrap(s.trim()) + trail;
  };
  for (const [from, to] of spans) {
    out += piece(text.slice(at, from)) + text.slice(from, to);
    at = to;
  }
  return out + piece(text.slice(at));
}

function dim(text) {
  return wrapOutside(text, pairs(text, "{--", "--}", []), (s) => "{--" + s + "--}");
}

function note(text) {
  const spans = htmlComments(text, []).concat(pairs(text, "{>>", "<<}", [])).sort((a, b) => a[0] - b[0]);
  const merged = [];
  for (const s of spans) if (!merged.length || s[0] >= merged[merged.length - 1][1]) merged.push(s);
  return wrapOutside(text, merged, (s) => "<!-- " + s.replace(/-->/g, "-- >") + " -->");
}

const CODE_TARGET_TAG = ["code", "target", "tag"];
const ALWAYS = [];

/** One block run on one stretch's text. */
function runBlock(step, text, lang) {
  const args = step.args ?? [];
  const options = args;
  switch (step.block) {
    case "wrap":
      return args[0] + text + args[1];
    case "prefix-lines":
      return eachLine(text, (l) => args[0] + l);
    case "suffix-lines":
      return eachLine(text, (l) => l + args[0]);
    case "replace":
      return guarded(text, ALWAYS, (t) => replace(t, args));
    case "quotes":
      return guarded(text, CODE_TARGET_TAG, (t) => quotes(t, options, lang));
    case "tidy":
      return guarded(text, CODE_TARGET_TAG, tidy);
    case "ellipsis":
      return guarded(text, CODE_TARGET_TAG, (t) => t.replace(/(?<!\.)\.\.\.(?!\.)/g, "…"));
    case "join-lines":
      return guarded(text, ["code"], joinLines);
    case "split-sentences":
      return guarded(text, CODE_TARGET_TAG, splitSentences);
    case "sort":
      return sortLines(text, options.includes("desc"), lang);
    case "unique":
      return unique(text);
    case "reverse":
      return text.split("\n").reverse().join("\n");
    case "number":
      return list(text, "numbered");
    case "list":
      return list(text, options[0]);
    case "case":
      return guarded(text, CODE_TARGET_TAG, (t) =>
        options[0] === "upper" ? t.toUpperCase() : options[0] === "lower" ? t.toLowerCase() : sentenceCase(t),
      );
    case "table":
      return guarded(text, ALWAYS, table);
    case "heading":
      return heading(text, Number(options[0]));
    case "strip": {
      let t = text;
      if (options.includes("links")) t = guarded(t, ["code"], stripLinks);
      if (options.includes("format")) t = guarded(t, ["target"], stripFormat);
      return t;
    }
    case "dim":
      return dim(text);
    case "note":
      return note(text);
    default:
      return text;
  }
}

// One stretch through the chain: its leading blank lines and trailing white
// space stay where they are.
function runStretch(chain, text, lang) {
  const lead = /^(?:[ \t]*\n)*/.exec(text)[0].length;
  let end = text.length;
  while (end > lead && /\s/.test(text[end - 1])) end--;
  let mid = text.slice(lead, end);
  for (const step of chain) mid = runBlock(step, mid, lang);
  return text.slice(0, lead) + mid + text.slice(end);
}

/** The text after the steps, and what comes next: "clip", "footnote" or null. */
export function runTransform(steps, text, lang = uiLang()) {
  const last = steps[steps.length - 1];
  const then = last && (last.block === "clip" || last.block === "footnote") ? last.block : null;
  const chain = steps.filter((s) => s.block !== "clip" && s.block !== "footnote");
  text = String(text ?? "");
  if (chain.length === 0 || text.includes(OPEN) || text.includes(CLOSE)) return { text, then };
  let out = "";
  let at = 0;
  const stretch = (s) => (s.trim() ? runStretch(chain, s, lang) : s);
  for (const [from, to] of hiddenSpans(text)) {
    out += stretch(text.slice(at, from)) + text.slice(from, to);
    at = to;
  }
  out += stretch(text.slice(at));
  return { text: out, then };
}

/** How many line breaks "join-lines" takes out of the whole text. */
export function joinedLineCount(text) {
  const before = String(text ?? "").split("\n").length;
  const after = runTransform([{ block: "join-lines", args: [] }], text, "da").text.split("\n").length;
  return before - after;
}

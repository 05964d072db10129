// The Markdown text made ready for print: the program's own blocks and
// pending suggestions out, typographic rules applied, page breaks and
// extra space turned into marks, citations resolved.

import { uiLang } from "../shared/i18n.js";
import { removeDims } from "../editor/inline.js";
import { withoutParked } from "../editor/parked.js";
import { fixDialogue } from "../editor/notLists.js";
import { codeRanges, commentRanges } from "../editor/textSyntax.js";
import { resolveCitations } from "./citations.js";

/** Alone in a paragraph: a page break; at the start of one: a reference list entry. */
export const PAGE_MARK = "\u2064";
/** Alone in a paragraph: extra space. */
export const SPACE_MARK = "\u2063";

const NBSP = "\u00a0";
const MONTHS = "januar|februar|marts|april|maj|juni|juli|august|september|oktober|november|december";

// Lines whose hyphens are Markdown itself: a thematic break ("- - -") and a
// table's delimiter row ("| - | - |").
const MARKUP_DASHES = /^ {0,3}(?:-[ \t]*){3,}$|^[ \t]*\|?(?:[ \t]*:?-+:?[ \t]*\|)+(?:[ \t]*:?-+:?[ \t]*)?$/;

const LINES_CHARS = 100_000;

/**
 * `fn`, a rewrite that works line by line, over the text a stretch of whole
 * lines at a time: yields after each stretch, returns the text rewritten.
 */
export function* byLines(text, fn) {
  let out = "";
  for (let from = 0; from < text.length; ) {
    const cut = text.indexOf("\n", from + LINES_CHARS);
    const to = cut < 0 ? text.length : cut + 1;
    out += fn(text.slice(from, to));
    from = to;
    yield;
  }
  return out;
}

// The typographic rules as steps: yields between passes over the text.
function* typographySteps(text) {
  let s = fixDialogue(text);
  yield;
  s = s.replace(/^([ \t>]*[-*+][ \t]+)\[ \][ \t]?/gm, "$1☐ ");
  s = s.replace(/^([ \t>]*[-*+][ \t]+)\[[xX]\][ \t]?/gm, "$1☒ ");
  yield;
  s = yield* byLines(s, (part) => part.replace(/^.*$/gm, (line) => (MARKUP_DASHES.test(line) ? line : line.replace(/(\S) - (?=\S)/g, "$1 – "))));
  s = s.replace(/(\S) (?=–)/g, `$1${NBSP}`);
  s = s.replace(/(\d) (?=(?:%|km|kg|cm|mm|m²)(?![\p{L}\p{N}]))/gu, `$1${NBSP}`);
  yield;
  // A stretch of lines a step: the engine runs these patterns (a look back,
  // letters by their Unicode class) without its compiler, over 100 ms for
  // 1 MB. None of them reaches over a line end.
  if (uiLang() !== "en") s = yield* byLines(s, danishSpaces);
  return s;
}

const DANISH_DATE = new RegExp(String.raw`(?<!\d)(\d{1,2}\\?\.) (?=(?:${MONTHS})(?![\p{L}\p{N}]))`, "gu");

/** The Danish interface's fixed spaces: amounts, abbreviations before numbers, dates. */
export function danishSpaces(text) {
  let s = text.replace(/(\d) (?=(?:kr|mio|mia|pct)\.)/g, `$1${NBSP}`);
  s = s.replace(/(?<![\p{L}\p{N}])([Kk]l|[Nn]r|[Ss]|[Cc]a)\. (?=\d)/gu, `$1.${NBSP}`);
  return s.replace(DANISH_DATE, `$1${NBSP}`);
}

/** The typographic rules, applied to text outside code. */
export function typography(text) {
  return finish(typographySteps(text));
}

// Rules that look at whole lines must see the text around a code span, so
// each span stands in for one private-use character while they run.
function* outsideCode(text, steps) {
  const ranges = codeRanges(text);
  if (ranges.length === 0) return yield* steps(text);
  let code = 0xe000;
  while (text.includes(String.fromCharCode(code))) code++;
  const stand = String.fromCharCode(code);
  let masked = "";
  let pos = 0;
  for (const r of ranges) {
    masked += text.slice(pos, r.from) + stand;
    pos = r.to;
  }
  masked += text.slice(pos);
  let i = 0;
  const done = yield* steps(masked);
  return done.replace(new RegExp(stand, "g"), () => {
    const r = ranges[i++];
    return text.slice(r.from, r.to);
  });
}

function* marksAndSpace(text) {
  let s = yield* typographySteps(text);
  yield;
  // Whole runs of empty lines, matched once each (a nested repeat would
  // take quadratic time on a long run that ends in blanks).
  s = s.replace(/\n(?:[ \t]*\n)+/g, (run, at, all) => {
    const empty = run.split("\n").length - 2;
    return empty >= 2 && /\S/.test(all[at + run.length] ?? "") ? `\n\n${SPACE_MARK}\n\n` : run;
  });
  yield;
  s = s.replace(/^[ \t]*\+\+\+[ \t]*$/gm, `\n${PAGE_MARK}\n`);
  return s.replace(/\n{3,}/g, "\n\n");
}

// A page break first or last would only print an empty page.
function withoutOuterPageMarks(text) {
  let s = text;
  for (let t = s.trimStart(); t.startsWith(PAGE_MARK); t = s.trimStart()) s = t.slice(PAGE_MARK.length);
  if (s !== text) s = s.trimStart();
  for (let t = s.trimEnd(); t.endsWith(PAGE_MARK); t = s.trimEnd()) s = t.slice(0, -PAGE_MARK.length);
  return s.trimEnd();
}

// A comment on lines of its own goes with its line, and with one empty line
// when it stood between two, so that it cannot leave extra space behind.
function withoutCommentLines(text) {
  let out = "";
  let pos = 0;
  for (const c of commentRanges(text)) {
    const start = text.lastIndexOf("\n", c.from - 1) + 1;
    if (start < pos) continue;
    const lineEnd = text.indexOf("\n", c.to);
    let end = lineEnd < 0 ? text.length : lineEnd + 1;
    if (!/^[ \t]*$/.test(text.slice(start, c.from)) || !/^[ \t]*$/.test(text.slice(c.to, lineEnd < 0 ? text.length : lineEnd))) continue;
    const emptyBefore = start === 0 || /(?:^|\n)[ \t]*\n$/.test(text.slice(Math.max(0, start - 200), start));
    const emptyAfter = /^[ \t]*\n/.exec(text.slice(end, end + 200));
    if (emptyBefore && emptyAfter) end += emptyAfter[0].length;
    out += text.slice(pos, start);
    pos = end;
  }
  return out + text.slice(pos);
}

// `prepare` a pass at a time: yields between its passes over the whole text
// (each some milliseconds on a long one) and returns the prepared text.
function* prepareSteps(text, includeDimmed, style) {
  const source = String(text ?? "").replace(/\r\n?/g, "\n");
  let s = withoutCommentLines(source);
  yield;
  s = withoutParked(s);
  yield;
  s = removeDims(s, Boolean(includeDimmed));
  yield;
  s = yield* outsideCode(s, marksAndSpace);
  yield;
  s = withoutOuterPageMarks(s);
  yield;
  s = resolveCitations(source, s, uiLang() === "en" ? "en" : "da", style);
  return s.trimEnd();
}

/** The text as markdown-it gets it. `style` is "forfatter-aar" or "fodnoter". */
export function prepare(text, includeDimmed, style = "forfatter-aar") {
  return finish(prepareSteps(text, includeDimmed, style));
}

const TITLE_LINE = /^\s*#[^\S\n]+[^\n]*(?:\n|$)/;

/** `bodyFor` as steps: yields between passes, returns the body. */
export function* bodySteps(text, includeDimmed, meta, style = "forfatter-aar") {
  const s = yield* prepareSteps(text, includeDimmed, style);
  return meta?.startsWithTitle ? s.replace(TITLE_LINE, "") : s;
}

/** The prepared text without the title line when the meta says the text starts with one. */
export function bodyFor(text, includeDimmed, meta, style) {
  return finish(bodySteps(text, includeDimmed, meta, style));
}

/** A generator of steps run to its end: its value. */
export function finish(steps) {
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

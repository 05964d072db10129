// Parked text: passages moved out of the body into "<!-- kx:parkeret" blocks
// at the end of the text, where the clippings panel lists them. Plus the
// date and clean-up functions that the clippings and commands share.

import { closingFence, commentRanges } from "./textSyntax.js";
import { removeDims } from "./inline.js";
import { findStatusTag, stripTagLine } from "./textStatus.js";
import { resolvePending } from "./critic.js";
import { uiLang } from "../shared/i18n.js";

// The text inside a program comment must never close or open a comment.
// Runs of "amp;" after "&" before "#45;" grow by one, so that every text,
// "&amp;#45;" included, reads back exactly as it was written.
const AMP_RUN = /&((?:amp;)*)#45;/g;
const AMP_RUN_ESCAPED = /&amp;((?:amp;)*)#45;/g;

/** The text made safe to stand inside an HTML comment. */
export function escapeComment(text) {
  return String(text)
    .replace(AMP_RUN, "&amp;$1#45;")
    .replaceAll("<!--", "<!-&#45;")
    .replaceAll("--!>", "-&#45;!>")
    .replaceAll("-->", "-&#45;>");
}

/** Undoes `escapeComment`. */
export function unescapeComment(text) {
  return String(text)
    .replaceAll("-&#45;>", "-->")
    .replaceAll("-&#45;!>", "--!>")
    .replaceAll("<!-&#45;", "<!--")
    .replace(AMP_RUN_ESCAPED, "&$1#45;");
}

const PARKED = /^<!-- kx:parkeret id=(\S+) dato=(\S+?)(?: farve=(\S+?))?(?:[ \t][^\n]*?)?(?:\n([\s\S]*?))?\n?-->$/;

/** The parked blocks {id, date, color?, text, from, to} in text order; `to` includes one following line break. */
export function findParked(text) {
  if (!text.includes("<!-- kx:parkeret")) return [];
  const found = [];
  for (const r of commentRanges(text)) {
    if (!text.startsWith("<!-- kx:parkeret ", r.from)) continue;
    const m = PARKED.exec(text.slice(r.from, r.to));
    if (!m) continue;
    const block = { id: m[1], date: m[2], text: unescapeComment(m[4] ?? ""), from: r.from, to: text[r.to] === "\n" ? r.to + 1 : r.to };
    if (m[3] !== undefined) block.color = m[3];
    found.push(block);
  }
  return found;
}

/** "p" and one more than the largest number among the parked ids. */
export function nextParkedId(text) {
  let max = 0;
  for (const b of findParked(text)) {
    const m = /^p(\d+)$/.exec(b.id);
    if (m) max = Math.max(max, Number(m[1]));
  }
  return `p${max + 1}`;
}

/** The text of one parked block, ending in a line break. */
export function parkedBlock(id, date, text, colour) {
  const colourPart = colour ? ` farve=${colour}` : "";
  return `<!-- kx:parkeret id=${id} dato=${date}${colourPart}\n${escapeComment(String(text).trim())}\n-->\n`;
}

// A fence left open at the end is closed first: a block after it would be code.
function separatorAfter(text) {
  const fence = closingFence(text);
  if (fence) return `${fence}\n`;
  if (text === "" || text.endsWith("\n\n")) return "";
  return text.endsWith("\n") ? "\n" : "\n\n";
}

/** The change {from, to, insert} that appends `block` at the end of `text`, after a blank line. */
export function appendBlock(text, block) {
  return { from: text.length, to: text.length, insert: separatorAfter(text) + block };
}

// A removed range of whole lines leaves no empty line behind: after a blank
// line (or at the start) the blank lines that follow go too, after a line
// break one of them, so paragraphs keep one blank line between them.
function withEmptyLine(text, from, to) {
  const before = text.slice(0, from);
  if (from > 0 && !before.endsWith("\n")) return to;
  const blank = /^(?:[ \t]*\n)+/.exec(text.slice(to));
  if (!blank) return to;
  if (from === 0 || /\n[ \t]*\n$/.test(before)) return to + blank[0].length;
  return to + blank[0].indexOf("\n") + 1;
}

/**
 * The changes (on `text` as it is) that remove `ranges` and append one parked
 * block per entry of `texts`, with consecutive ids.
 */
export function parkChanges(text, texts, ranges, date = isoDate(new Date())) {
  const sorted = [...ranges].filter((r) => r.to > r.from).sort((a, b) => a.from - b.from);
  const changes = [];
  let after = "";
  let pos = 0;
  for (const r of sorted) {
    const from = Math.max(r.from, pos);
    if (r.to <= from) continue;
    const to = withEmptyLine(text, from, r.to);
    after += text.slice(pos, from);
    changes.push({ from, to, insert: "" });
    pos = to;
  }
  after += text.slice(pos);
  let n = Number(nextParkedId(text).slice(1));
  let insert = "";
  for (const t of texts) {
    const block = parkedBlock(`p${n++}`, date, t);
    insert += separatorAfter(after + insert) + block;
  }
  if (insert) changes.push({ from: text.length, to: text.length, insert });
  return changes;
}

const PROGRAM_TAG = /^<!-- kx:(?:parkeret|claude|maal|farve|struktur|del|slut|lyd|kilder)(?![\p{L}\p{N}_])/u;

/** The text as it reads, for counting, printing and exporting: without program tags, tag line and pending suggestions. */
export function withoutParked(text) {
  let out = "";
  let pos = 0;
  for (const c of commentRanges(text)) {
    if (!PROGRAM_TAG.test(text.slice(c.from, c.from + 20))) continue;
    out += text.slice(pos, c.from);
    pos = text[c.to] === "\n" ? c.to + 1 : c.to;
  }
  out += text.slice(pos);
  const status = findStatusTag(out);
  if (status) out = out.slice(0, status.from) + out.slice(status.to);
  out = resolvePending(stripTagLine(out));
  return out.replace(/\n{3,}$/, "\n");
}

// ---------------------------------------------------------------------------
// Dates and times.

const pad = (n) => String(n).padStart(2, "0");

/** The local date as YYYY-MM-DD. */
export function isoDate(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

const MONTHS = ["januar", "februar", "marts", "april", "maj", "juni", "juli", "august", "september", "oktober", "november", "december"];
const SHORT_MONTHS = ["jan.", "feb.", "marts", "april", "maj", "juni", "juli", "aug.", "sept.", "okt.", "nov.", "dec."];

export function danishDate(date) {
  return `${date.getDate()}. ${MONTHS[date.getMonth()]} ${date.getFullYear()}`;
}

export function danishShortDate(date) {
  return `${date.getDate()}. ${SHORT_MONTHS[date.getMonth()]} ${date.getFullYear()}`;
}

export function longDate(date) {
  if (uiLang() !== "en") return danishDate(date);
  return date.toLocaleDateString("en-GB", { day: "numeric", month: "long", year: "numeric" });
}

export function shortDate(date) {
  if (uiLang() !== "en") return danishShortDate(date);
  return date.toLocaleDateString("en-GB", { day: "numeric", month: "short", year: "numeric" });
}

/** Hours and minutes, "14.05" in Danish and "14:05" in English. */
export function clockTime(date) {
  return `${pad(date.getHours())}${uiLang() === "en" ? ":" : "."}${pad(date.getMinutes())}`;
}

// ---------------------------------------------------------------------------
// Clean-up of pasted and selected text.

/** Pasted text split into clippings: at blank lines, trimmed, without empty ones or a "FRAKLIP" heading. */
export function splitParagraphs(text) {
  return String(text)
    .replace(/\r\n/g, "\n")
    .split(/\n[ \t]*\n/)
    .map((p) => p.trim())
    .filter((p) => p !== "" && !/^#{0,6}\s*fraklip$/i.test(p));
}

/** A Markdown table of the non-blank lines; the first line is the header. */
export function makeTable(text) {
  const lines = String(text)
    .replace(/\r\n/g, "\n")
    .split("\n")
    .filter((l) => l.trim() !== "");
  if (lines.length === 0) return "";
  const sep = lines.some((l) => l.includes("\t")) ? "\t" : lines.some((l) => l.includes(";")) ? ";" : lines.some((l) => l.includes(" | ")) ? " | " : null;
  const rows = lines.map((l) => (sep ? l.split(sep) : [l]).map((c) => c.trim().replaceAll("|", "\\|")));
  const width = Math.max(...rows.map((r) => r.length));
  for (const r of rows) while (r.length < width) r.push("");
  const line = (cells) => `| ${cells.join(" | ")} |`;
  const out = [line(rows[0]), line(rows[0].map(() => "---")), ...rows.slice(1).map(line)];
  return out.join("\n");
}

/** The text without dim marks, underline tags, links and emphasis, strikethrough and code marks. */
export function clearFormatting(text) {
  return removeDims(String(text), true)
    .replace(/<\/?u>/gi, "")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/(\*\*|__)(?=\S)([\s\S]*?\S)\1/g, "$2")
    .replace(/(\*|_)(?=\S)([\s\S]*?\S)\1/g, "$2")
    .replace(/~~(?=\S)([\s\S]*?\S)~~/g, "$1")
    .replace(/(`+)([\s\S]*?)\1/g, "$2");
}

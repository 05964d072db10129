// The count of a text: words, characters, standard pages of 2,400
// characters and reading time at 220 words a minute, counted on the text
// as it reads (no markup, no parked or dimmed passages, no citations).

import { withoutParked } from "./parked.js";
import { removeDims } from "./inline.js";
import { findCitations } from "./references.js";
import { LINE_PREFIX } from "./format.js";
import { uiLocale, uiText, uiLang } from "../shared/i18n.js";

export const CHARS_PER_PAGE = 2400;
export const WORDS_PER_MINUTE = 220;

function withoutCitations(text) {
  let out = "";
  let pos = 0;
  for (const c of findCitations(text)) {
    let from = c.from;
    while (from > pos && (text[from - 1] === " " || text[from - 1] === "\t")) from--;
    out += text.slice(pos, from);
    pos = c.to;
  }
  return out + text.slice(pos);
}

const FENCE = /^ {0,3}(`{3,})[^`\n]*(?:\n|$)[\s\S]*?(?:^ {0,3}\1`*[ \t]*$|(?![\s\S]))/gm;
const THEMATIC_BREAK = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const DELIMITER_ROW = /^[ \t]*\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;

/** The text that is counted. */
export function countText(text) {
  let t = withoutParked(String(text ?? ""));
  t = removeDims(t, false);
  t = withoutCitations(t);
  t = t.replace(/^\[\^[^\]\s]+\]: ?/gm, "");
  t = t.replace(FENCE, "");
  t = t.replace(/\[\^[^\]\s]+\]/g, "");
  t = t.replace(/!?\[([^\]\n]*)\]\([^)\n]*\)/g, "$1");
  t = t.replace(/<\/?u>/g, "");
  t = t
    .split("\n")
    .filter((line) => !THEMATIC_BREAK.test(line) && !(line.includes("-") && DELIMITER_ROW.test(line)))
    .map((line) => line.slice(LINE_PREFIX.exec(line)[0].length))
    .join("\n");
  t = t.replace(/\*\*|__|~~|[*_`]/g, "");
  return t.replace(/\|/g, " ");
}

/** {words, chars, pages, minutes} of an already counted text. */
export function countOf(counted) {
  const words = counted.split(/\s+/).filter((w) => w !== "").length;
  let chars = 0;
  for (const c of counted) if (c !== "\n" && c !== "\r") chars++;
  return { words, chars, pages: chars / CHARS_PER_PAGE, minutes: words / WORDS_PER_MINUTE };
}

/** The count of a text. */
export function count(text) {
  return countOf(countText(text));
}

function number(n, decimals = 0) {
  return new Intl.NumberFormat(uiLocale(), {
    minimumFractionDigits: decimals,
    maximumFractionDigits: decimals,
  }).format(n);
}

/** The words text: "{n} ord" / "{n} words" ("1 word"). */
export function wordsText(words) {
  return uiLang() === "en" ? `${number(words)} ${words === 1 ? "word" : "words"}` : `${number(words)} ord`;
}

/** The three texts of the long line: characters, standard pages and reading time. */
export function countParts(c) {
  const chars =
    uiLang() === "en" ? `${number(c.chars)} ${c.chars === 1 ? "character" : "characters"}` : `${number(c.chars)} anslag`;
  const pages = `${number(c.pages, 1)} ${uiText("normalsider", "standard pages")}`;
  const m = Math.round(c.minutes);
  const time = m < 1 ? uiText("under 1 min. at læse", "under 1 min. to read") : `${number(m)} ${uiText("min. at læse", "min. to read")}`;
  return { chars, pages, time };
}

/** {short, long}: the words, then the words, characters, pages and reading time joined by " · ". */
export function formatCount(c) {
  const short = wordsText(c.words);
  const { chars, pages, time } = countParts(c);
  return { short, long: [short, chars, pages, time].join(" · ") };
}

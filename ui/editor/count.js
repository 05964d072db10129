// The count of a text: words, characters, standard pages of 2,400
// characters and reading time at 220 words a minute, counted on the text
// as it reads (no markup, no parked or dimmed passages, no citations).

import { withoutParked } from "./parked.js";
import { removeDims } from "./inline.js";
import { findCitations } from "./references.js";
import { LINE_PREFIX } from "./format.js";
import { findStatusTag } from "./textStatus.js";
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

// A fenced code block, closed by a fence of the same character at least as
// long, or running to the end of the text. A backtick fence's info string
// holds no backtick.
const FENCE =
  /^ {0,3}(?:(`{3,})[^`\n]*(?:\n|$)[\s\S]*?(?:^ {0,3}\1`*[ \t]*$|(?![\s\S]))|(~{3,})[^\n]*(?:\n|$)[\s\S]*?(?:^ {0,3}\2~*[ \t]*$|(?![\s\S])))/gm;
const THEMATIC_BREAK = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const DELIMITER_ROW = /^[ \t]*\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;

/** The text that is counted. */
export function countText(text) {
  let t = withoutParked(String(text ?? ""));
  t = removeDims(t, false);
  t = withoutCitations(t);
  return countLines(t);
}

// The steps of the count that read no further than a line (or a fence).
function countLines(t) {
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

// What \s matches.
function isSpace(c) {
  return (
    (c >= 9 && c <= 13) || c === 32 || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff
  );
}

// Words (runs without blanks) and characters (code points but line breaks)
// in one pass, without the arrays a split would make of a long text.
function tally(counted) {
  let words = 0;
  let chars = 0;
  let inWord = false;
  for (let i = 0; i < counted.length; i++) {
    const c = counted.charCodeAt(i);
    const space = isSpace(c);
    if (!space && !inWord) words++;
    inWord = !space;
    if (c === 10 || c === 13) continue;
    // The second half of a surrogate pair is the same character.
    if (c >= 0xdc00 && c <= 0xdfff && i > 0) {
      const p = counted.charCodeAt(i - 1);
      if (p >= 0xd800 && p <= 0xdbff) continue;
    }
    chars++;
  }
  return { words, chars };
}

function withRates({ words, chars }) {
  return { words, chars, pages: chars / CHARS_PER_PAGE, minutes: words / WORDS_PER_MINUTE };
}

/** {words, chars, pages, minutes} of an already counted text. */
export function countOf(counted) {
  return withRates(tally(counted));
}

/** The count of a text. */
export function count(text) {
  return countOf(countText(text));
}

// A paragraph without these characters holds nothing that reaches past it
// (comments, dims, suggestions, code, citations, HTML) and nothing that is
// read only at the start or the end of a text.
const REACHES = /[<{}`~@]/;
const HAS_TEXT = /\S/;

/**
 * Counts the versions of one text as it is edited: the same figures as
 * `count`, but the plain paragraphs at the head of the text (up to the
 * first that is not plain) are counted one by one and remembered, so a new
 * version costs the paragraphs that changed and the rest after them. Given
 * the change {from, to, insert} from the version counted last, only the
 * paragraphs it touches are read again.
 */
export class TextCounter {
  constructor() {
    this.parts = new Map();
    this.rest = { text: null, counts: null };
    // The last version's head paragraphs: their lengths and counts, and their sums.
    this.last = null;
  }

  count(text, change = null) {
    text = String(text ?? "");
    if (change && this.last) {
      const counts = this.afterChange(text, change);
      if (counts) return counts;
    }
    this.last = null;
    // The status tag counts for nothing; only the text's very start holds one.
    const status = findStatusTag(text);
    let start = 0;
    if (status) {
      if (status.from !== 0 || findStatusTag(text.slice(status.to))) return count(text);
      start = status.to;
    }
    // The plain paragraphs from the start, each with its blank line.
    const plain = [];
    let lastText = -1;
    const reach = text.slice(start).search(REACHES);
    const stop = reach < 0 ? text.length : start + reach;
    for (let pos = start; ; ) {
      const end = text.indexOf("\n\n", pos);
      if (end < 0 || end + 2 > stop) break;
      const part = text.slice(pos, end + 2);
      if (HAS_TEXT.test(part)) lastText = plain.length;
      plain.push(part);
      pos = end + 2;
    }
    // The last of them with text stays with the rest, so that the text's
    // last line (a tag line perhaps) and its end are read as a whole.
    if (lastText <= 0) return count(text);
    const parts = new Map();
    const lengths = [];
    const words = [];
    const chars = [];
    let pos = start;
    for (let i = 0; i < lastText; i++) {
      const part = plain[i];
      let c = parts.get(part) ?? this.parts.get(part);
      if (!c) c = tally(countLines(part));
      parts.set(part, c);
      lengths.push(part.length);
      words.push(c.words);
      chars.push(c.chars);
      pos += part.length;
    }
    const rest = text.slice(pos);
    if (this.rest.text !== rest) this.rest = { text: rest, counts: tally(countText(rest)) };
    this.parts = parts;
    const sum = (a) => a.reduce((x, y) => x + y, 0);
    this.last = { length: text.length, start, lengths, words, chars, headWords: sum(words), headChars: sum(chars) };
    return this.figures();
  }

  figures() {
    const { headWords, headChars } = this.last;
    return withRates({ words: headWords + this.rest.counts.words, chars: headChars + this.rest.counts.chars });
  }

  // The new version counted from the last one's head paragraphs: those the
  // change touches are split and counted again up to the first paragraph
  // end both versions share, where the rest of the text is as it was. Null
  // when the change could reach further (it writes or removes a character
  // that reaches past a paragraph, or comes near the head's end or start).
  afterChange(text, { from, to, insert }) {
    const last = this.last;
    if (text.length !== last.length - (to - from) + insert.length || from < last.start) return null;
    const { lengths } = last;
    let i = 0;
    let at = last.start;
    while (i < lengths.length && at + lengths[i] <= from) at += lengths[i++];
    // Typing at the end of a text: the rest after the head is counted as a
    // whole anyway and nothing in the head reaches into it, so the head stays.
    if (i === lengths.length) {
      const rest = text.slice(at);
      if (this.rest.text !== rest) this.rest = { text: rest, counts: tally(countText(rest)) };
      last.length = text.length;
      return this.figures();
    }
    if (REACHES.test(insert)) return null;
    // Old paragraph ends after the change, moved to where they are now.
    const shift = insert.length - (to - from);
    let k = i;
    let oldEnd = at;
    while (k < lengths.length && oldEnd < to) oldEnd += lengths[k++];
    const fresh = [];
    let pos = at;
    const changeEnd = from + insert.length;
    for (;;) {
      if (k >= lengths.length - 1) return null;
      const end = text.indexOf("\n\n", pos);
      if (end < 0) return null;
      const part = text.slice(pos, end + 2);
      fresh.push({ length: part.length, ...tally(countLines(part)) });
      pos = end + 2;
      if (pos < changeEnd) continue;
      while (k < lengths.length && oldEnd + shift < pos) oldEnd += lengths[k++];
      if (oldEnd + shift === pos) break;
    }
    const removed = { words: 0, chars: 0 };
    for (let j = i; j < k; j++) {
      removed.words += last.words[j];
      removed.chars += last.chars[j];
    }
    lengths.splice(i, k - i, ...fresh.map((c) => c.length));
    last.words.splice(i, k - i, ...fresh.map((c) => c.words));
    last.chars.splice(i, k - i, ...fresh.map((c) => c.chars));
    last.headWords += fresh.reduce((x, c) => x + c.words, 0) - removed.words;
    last.headChars += fresh.reduce((x, c) => x + c.chars, 0) - removed.chars;
    last.length = text.length;
    return this.figures();
  }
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

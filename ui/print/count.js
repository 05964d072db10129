// The count of a text as the running heads print it: words, characters and
// standard pages of the text as it reads.

import { uiLocale, uiText } from "../shared/i18n.js";
import { LINE_PREFIX } from "../editor/format.js";
import { removeDims } from "../editor/inline.js";
import { withoutParked } from "../editor/parked.js";
import { findCitations } from "../editor/references.js";
import { byLines, finish } from "./prepare.js";

// `countText` as steps: yields between its passes over the text.
function* countTextSteps(text) {
  let s = withoutParked(String(text ?? "").replace(/\r\n?/g, "\n"));
  yield;
  s = removeDims(s, false);
  yield;
  const cites = findCitations(s);
  for (let i = cites.length - 1; i >= 0; i--) {
    let from = cites[i].from;
    while (from > 0 && /\s/.test(s[from - 1])) from--;
    s = s.slice(0, from) + s.slice(cites[i].to);
  }
  yield;
  // A pass over the whole text each, a step each: together they held the
  // page too long with a long text.
  s = s.replace(/^\[\^[^\]\s]+\]: ?/gm, "");
  yield;
  s = s.replace(
    /^[ \t]*(?:(`{3,})[^\n]*\n[\s\S]*?(?:^[ \t]*\1`*[ \t]*$|(?![\s\S]))|(~{3,})[^\n]*\n[\s\S]*?(?:^[ \t]*\2~*[ \t]*$|(?![\s\S])))/gm,
    "",
  );
  yield;
  s = s.replace(/\[\^[^\]\s]+\]/g, "");
  s = s.replace(/!?\[([^\]\n]*)\]\([^)\n]*\)/g, "$1");
  yield;
  s = s.replace(/<\/?u>/gi, "");
  s = s.replace(/^[ \t]*([-*_])(?:[ \t]*\1){2,}[ \t]*$/gm, "");
  yield;
  s = yield* byLines(s, (part) => part.split("\n").map((line) => line.replace(LINE_PREFIX, "")).join("\n"));
  s = s.replace(/\*\*|__|~~|[*_`]/g, "");
  yield;
  s = s.replace(/^[ \t]*\|?(?:[ \t]*:?-+:?[ \t]*\|)+[ \t]*(?::?-+:?[ \t]*)?$/gm, "");
  yield;
  return s.replace(/\|/g, " ");
}

/** The text that is counted. */
export function countText(text) {
  return finish(countTextSteps(text));
}

const SPACE = /\s/;

// Words (runs of anything but white space) and characters (code points, line
// ends left out) in one pass: splitting a long text on a pattern takes the
// engine the better part of a second at 1 MB. Yields after each stretch of
// TALLY_CHARS.
const TALLY_CHARS = 100_000;
function* tally(s) {
  let words = 0;
  let chars = 0;
  let inWord = false;
  let high = false;
  for (let i = 0; i < s.length; i++) {
    if (i % TALLY_CHARS === TALLY_CHARS - 1) yield;
    const c = s.charCodeAt(i);
    const space = c <= 32 ? c === 32 || (c >= 9 && c <= 13) : c >= 128 && SPACE.test(s[i]);
    if (space) inWord = false;
    else if (!inWord) {
      inWord = true;
      words++;
    }
    if (c === 10 || c === 13) continue;
    // A low surrogate after a high one (line ends left out) ends one character.
    const pair = high && c >= 0xdc00 && c <= 0xdfff;
    if (!pair) chars++;
    high = !pair && c >= 0xd800 && c <= 0xdbff;
  }
  return { words, chars };
}

/** {words, chars, pages, minutes} of a text. */
export function count(text) {
  return finish(countSteps(text));
}

/** `count` as steps: yields between its passes over the text. */
export function* countSteps(text) {
  const { words, chars } = yield* tally(yield* countTextSteps(text));
  return { words, chars, pages: chars / 2400, minutes: words / 220 };
}

/** The three count texts: {words, characters, pages}. */
export function countTexts(c) {
  const n = (v, digits = 0) => new Intl.NumberFormat(uiLocale(), { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v);
  return {
    words: `${n(c.words)} ${c.words === 1 ? uiText("ord", "word") : uiText("ord", "words")}`,
    characters: `${n(c.chars)} ${c.chars === 1 ? uiText("anslag", "character") : uiText("anslag", "characters")}`,
    pages: `${n(c.pages, 1)} ${uiText("normalsider", "standard pages")}`,
  };
}

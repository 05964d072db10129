// Facts about a text for the running heads and the file name: its title,
// author, date and count.

import { uiText } from "../shared/i18n.js";
import { longDate, withoutParked } from "../editor/parked.js";
import { blankRanges, codeRanges, commentRanges } from "../editor/textSyntax.js";
import { countSteps, countTexts } from "./count.js";
import { finish } from "./prepare.js";

const HEADING = /^ {0,3}(?:(?:[-*+]|\d{1,9}[.)]) +)?(#{1,6})[ \t]+(.*)$/;

/** The text of the first level-one heading outside code and comments, or null. */
function firstTitleHeading(text) {
  const multiLine = codeRanges(text).filter((r) => text.slice(r.from, r.to).includes("\n"));
  const masked = blankRanges(text, [...multiLine, ...commentRanges(text)]);
  for (const line of masked.split("\n")) {
    const m = HEADING.exec(line);
    if (!m || m[1].length !== 1) continue;
    const body = m[2].replace(/[ \t]+$/, "").replace(/(?:^|[ \t]+)#+$/, "").trim();
    if (body !== "") return body;
  }
  return null;
}

function stem(fileName) {
  const name = String(fileName ?? "").split(/[\\/]/).pop();
  return name.replace(/\.(?:md|markdown|txt)$/i, "");
}

/** `metaFor` as steps: yields between its passes over the text, returns the facts. */
export function* metaSteps(text, fileName, author, now = new Date()) {
  const source = String(text ?? "");
  const stripped = withoutParked(source);
  yield;
  const heading = firstTitleHeading(stripped);
  yield;
  const c = countTexts(yield* countSteps(source));
  return {
    // Without its marks; an escaped mark is text and keeps its character.
    title: heading === null ? stem(fileName) : heading.replace(/\\([!-/:-@[-`{-~])|[*_`]/g, (_, mark) => mark ?? ""),
    author: String(author ?? ""),
    date: longDate(now),
    countLine: uiText(`${c.characters} inkl. mellemrum (${c.pages}) · ${c.words}`, `${c.characters} incl. spaces (${c.pages}) · ${c.words}`),
    words: c.words,
    startsWithTitle: /^#\s/.test(stripped.trimStart()),
    fromHeading: heading !== null,
  };
}

/** {title, author, date, countLine, words, startsWithTitle, fromHeading} of a text. */
export function metaFor(text, fileName, author, now = new Date()) {
  return finish(metaSteps(text, fileName, author, now));
}

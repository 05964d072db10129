// Saved command results: what a check or language-model command found, kept
// in the window's memory (never in the text) as a short list, newest first,
// and drawn as cards the writer can jump from, dim or comment with.

import { findNotes } from "../editor/critic.js";
import { dimmedRanges } from "../editor/dim.js";
import { hiddenBlocks } from "../editor/parkRange.js";
import { insertionPlace, noPlaceText } from "../editor/insertPlace.js";
import { codeRanges, commentRanges, joinRanges, strictlyInside } from "../editor/textSyntax.js";
import { showNotice } from "../shared/banner.js";
import { uiText } from "../shared/i18n.js";

const MAX_RESULTS = 4;
const MAX_CARDS = 100;

let entries = [];
let counter = 0;
const observers = [];

function tell(added) {
  for (const fn of [...observers]) {
    try {
      fn(added);
    } catch (err) {
      console.error(err);
    }
  }
}

/** Keeps `result` in front; an older result of the same title goes, and only four stay. */
export function saveResult(view, result, offset = 0) {
  counter += 1;
  const entry = { id: counter, view, result, offset: Number.isFinite(offset) ? offset : 0, gone: new Set() };
  entries = [entry, ...entries.filter((e) => e.result.title !== result.title)].slice(0, MAX_RESULTS);
  tell(true);
  return entry.id;
}

export function clearResults() {
  if (entries.length === 0) return;
  entries = [];
  tell(false);
}

export const hasResults = () => entries.length > 0;

/** The saved entries, newest first (a copy). */
export const savedResults = () => [...entries];

/** `fn(added)` on every change of the list; returns a function that stops it. */
export function onResultsChange(fn) {
  observers.push(fn);
  return () => {
    const at = observers.indexOf(fn);
    if (at >= 0) observers.splice(at, 1);
  };
}

function removeEntry(id) {
  const before = entries.length;
  entries = entries.filter((e) => e.id !== id);
  if (entries.length !== before) tell(false);
}

/** The findings placed in `text`: a repeated excerpt points at its next occurrence each time. */
export function locateFindings(text, findings) {
  const after = new Map();
  const out = [];
  for (const f of findings ?? []) {
    const excerpt = typeof f?.excerpt === "string" ? f.excerpt : "";
    if (!excerpt) continue;
    let at = text.indexOf(excerpt, after.get(excerpt) ?? 0);
    if (at < 0) at = text.indexOf(excerpt);
    if (at < 0) continue;
    after.set(excerpt, at + excerpt.length);
    out.push({ from: at, to: at + excerpt.length, excerpt, comment: typeof f.comment === "string" ? f.comment : "" });
  }
  return out;
}

let closedCache = { text: null, ranges: [] };

/**
 * What the writer's own text is not: HTML comments (the program's blocks among
 * them), "{>>" notes, code, and the blocks the editor hides. Nothing of ours
 * is ever written inside them: it would be lost, shown as code, or unseen.
 */
function closedRanges(text) {
  if (closedCache.text !== text) {
    closedCache = { text, ranges: joinRanges([...commentRanges(text), ...findNotes(text), ...codeRanges(text), ...hiddenBlocks(text)]) };
  }
  return closedCache.ranges;
}

/**
 * The occurrences of `part` in the writer's text, in order: one that lies in
 * a comment, a note, code or a hidden block, or cuts into one, is no place to
 * write. One that holds such a range whole (a "{>>TJEK …<<}" note that a check
 * points at) is.
 */
export function* writersOccurrences(text, part) {
  if (!part) return;
  const closed = closedRanges(text);
  for (let at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + 1)) {
    if (!strictlyInside(closed, at) && !strictlyInside(closed, at + part.length)) yield at;
  }
}

/**
 * Where something written at `pos` stays in the writer's text, or -1 when
 * there is no such place (the editor's rule for every insertion of ours).
 */
export function writersPlace(text, pos, state = null) {
  return insertionPlace(text, pos, state);
}

export { noPlaceText };

const noPlaceNotice = () => showNotice(noPlaceText());

/** The place of `excerpt` in `doc`'s writer's text: exactly at `position`, else its occurrence nearest to it; or null. */
export function locateExcerpt(doc, excerpt, position) {
  const text = String(doc);
  if (!excerpt) {
    if (!(position >= 0 && position <= text.length)) return null;
    return strictlyInside(closedRanges(text), position) ? null : { from: position, to: position };
  }
  let best = -1;
  for (const at of writersOccurrences(text, excerpt)) {
    if (at === position) return { from: at, to: at + excerpt.length };
    if (best < 0 || Math.abs(at - position) < Math.abs(best - position)) best = at;
    if (at > position) break;
  }
  return best < 0 ? null : { from: best, to: best + excerpt.length };
}

/** An HTML comment holding `text` on one line, never closed early. */
export function commentTag(text) {
  return `<!-- ${String(text ?? "").replace(/\s+/g, " ").trim().replaceAll("-->", "-- >")} -->`;
}

// ---------------------------------------------------------------------------
// Drawing.

function el(doc, tag, className, text) {
  const e = doc.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function button(doc, className, label, run) {
  const b = el(doc, "button", className, label);
  b.type = "button";
  b.addEventListener("click", run);
  return b;
}

function headText(result) {
  const title = String(result.title ?? "");
  if (result.kind === "questions") {
    const n = (result.questions ?? []).length;
    if (n === 0) return title;
    return uiText(`${title}: ${n} spørgsmål`, `${title}: ${n} ${n === 1 ? "question" : "questions"}`);
  }
  const n = (result.findings ?? []).length;
  if (n === 0) return title;
  return uiText(`${title}: ${n} fund`, `${title}: ${n} ${n === 1 ? "finding" : "findings"}`);
}

function excerptText(excerpt) {
  const s = String(excerpt ?? "").replace(/\s+/g, " ").trim();
  if (!s) return uiText("(stedet i teksten)", "(the place in the text)");
  return s.length > 200 ? `${s.slice(0, 197)}…` : s;
}

// The place of finding `i` in the text as it is now; a place that is gone is remembered and drawn so.
function placeOf(entry, i) {
  const f = entry.result.findings[i];
  const at = locateExcerpt(entry.view.state.doc.toString(), String(f.excerpt ?? ""), entry.offset + (Number(f.from) || 0));
  if (!at && !entry.gone.has(i)) {
    entry.gone.add(i);
    tell(false);
  }
  return at;
}

function select(view, place) {
  view.dispatch({ selection: { anchor: place.from, head: place.to }, scrollIntoView: true });
  view.focus();
}

function dim(entry, i) {
  const place = placeOf(entry, i);
  if (!place || place.from === place.to) return;
  const view = entry.view;
  if (dimmedRanges(view.state.doc.toString()).some((r) => r.from < place.to && r.to > place.from)) return;
  view.dispatch({
    changes: [
      { from: place.from, insert: "{--" },
      { from: place.to, insert: "--}" },
    ],
    userEvent: "input.dim",
  });
}

function comment(entry, i) {
  const place = placeOf(entry, i);
  if (!place) return;
  const { state } = entry.view;
  const at = writersPlace(state.doc.toString(), place.to, state);
  if (at < 0) return noPlaceNotice();
  entry.view.dispatch({ changes: { from: at, insert: ` ${commentTag(entry.result.findings[i].comment)}` }, userEvent: "input.note" });
}

function findingCard(doc, entry, i) {
  const f = entry.result.findings[i];
  const card = el(doc, "div", "rp-card cl-card");
  const quote = button(doc, "cl-quote", excerptText(f.excerpt), () => {
    const place = placeOf(entry, i);
    if (place) select(entry.view, place);
  });
  quote.title = uiText("Gå til stedet", "Go to the place");
  card.append(quote);
  const note = String(f.comment ?? "");
  if (note) card.append(el(doc, "p", "cr-comment", note));
  if (entry.gone.has(i)) {
    card.append(el(doc, "p", "cl-unverified", uiText("Stedet står ikke længere sådan i teksten.", "The text no longer reads like this here.")));
    return card;
  }
  const tools = el(doc, "div", "cl-tools");
  tools.append(button(doc, "rp-btn", uiText("Dæmp", "Dim"), () => dim(entry, i)));
  if (note) tools.append(button(doc, "rp-btn", uiText("Kommentar", "Comment"), () => comment(entry, i)));
  card.append(tools);
  return card;
}

function questionCard(doc, entry, question) {
  const card = el(doc, "div", "rp-card cl-card");
  card.append(el(doc, "p", "cr-comment", String(question ?? "")));
  const tools = el(doc, "div", "cl-tools");
  tools.append(
    button(doc, "rp-btn", uiText("Som kommentar", "As comment"), () => {
      const { state } = entry.view;
      const at = writersPlace(state.doc.toString(), state.selection.main.head, state);
      if (at < 0) return noPlaceNotice();
      entry.view.dispatch({ changes: { from: at, insert: commentTag(question) }, userEvent: "input.note" });
    }),
  );
  card.append(tools);
  return card;
}

function section(doc, entry) {
  const { result } = entry;
  const out = el(doc, "section", "cr-result");
  out.dataset.id = String(entry.id);
  out.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    entry.view.focus();
  });
  const head = el(doc, "div", "cl-saved-head");
  head.append(el(doc, "span", "cl-saved-title", headText(result)));
  head.append(button(doc, "cl-x", uiText("Luk", "Close"), () => removeEntry(entry.id)));
  out.append(head);
  const note = String(result.note ?? "");
  if (note) out.append(el(doc, "p", "cl-note", note));
  if (result.kind === "questions") {
    const questions = result.questions ?? [];
    if (questions.length === 0 && !note) out.append(el(doc, "p", "cl-note", uiText("Ingen spørgsmål.", "No questions.")));
    for (const q of questions.slice(0, MAX_CARDS)) out.append(questionCard(doc, entry, q));
    return out;
  }
  const findings = result.findings ?? [];
  if (findings.length === 0 && !note) out.append(el(doc, "p", "cl-note", uiText("Ingen fund.", "No findings.")));
  for (let i = 0; i < Math.min(findings.length, MAX_CARDS); i++) out.append(findingCard(doc, entry, i));
  if (findings.length > MAX_CARDS) {
    out.append(el(doc, "p", "cl-note", uiText("Her står de første 100. Ret dem, og kør kommandoen igen.", "These are the first 100. Fix them and run the command again.")));
  }
  return out;
}

/** One section per saved result, newest first. */
export function renderResults() {
  return entries.map((entry) => section(entry.view.dom.ownerDocument, entry));
}

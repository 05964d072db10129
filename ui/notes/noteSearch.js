// What the note list and the note overview share: the search over the notes'
// title and text, the grey snippet under a title, the time label, the colour
// of a note and which notes the overview shows as cards.

export const NOTE_COLORS = ["gul", "groen", "blaa", "rosa", "papir", "graa"];

const SNIPPET_LEN = 140;
const HIT_FAR = 40;
const BEFORE_HIT = 30;
const AFTER_HIT = 110;
export const OVERVIEW_LATEST = 6;
export const OVERVIEW_SEARCH_MAX = 20;

const str = (value) => (typeof value === "string" ? value : "");

function lower(text, locale) {
  try {
    return text.toLocaleLowerCase(locale);
  } catch {
    return text.toLowerCase();
  }
}

/** The query's pieces, lower-cased: split at runs of white space, empty pieces dropped. */
export function queryPieces(query, locale) {
  return lower(str(query), locale)
    .split(/\s+/u)
    .filter((piece) => piece !== "");
}

// What a search reads of a note, made once per note and locale: the list
// filters every note again on each key.
const searched = new WeakMap();

function searchedOf(entry, locale) {
  const title = str(entry?.title);
  const text = str(entry?.text);
  let s = entry && typeof entry === "object" ? searched.get(entry) : null;
  if (!s || s.locale !== locale || s.title !== title || s.text !== text) {
    s = { locale, title, text, hay: null, flat: null, flatLower: null };
    if (entry && typeof entry === "object") searched.set(entry, s);
  }
  return s;
}

/** True when every piece of the query occurs in the note's title or text. */
export function noteMatches(entry, query, locale) {
  return notePiecesMatch(entry, queryPieces(query, locale), locale);
}

/** The same for the query's pieces (`queryPieces`), made once for a whole list. */
export function notePiecesMatch(entry, pieces, locale) {
  if (pieces.length === 0) return true;
  const s = searchedOf(entry, locale);
  s.hay ??= lower(`${s.title}\n${s.text}`, locale);
  return pieces.every((piece) => s.hay.includes(piece));
}

// A cut never leaves half of a surrogate pair at either end.
function cut(text, from, to) {
  let piece = text.slice(Math.max(0, from), to);
  if (/^[\uDC00-\uDFFF]/u.test(piece)) piece = piece.slice(1);
  if (/[\uD800-\uDBFF]$/u.test(piece)) piece = piece.slice(0, -1);
  return piece;
}

/** The grey line under a title, for the current query. */
export function noteSnippet(entry, query, locale) {
  return noteSnippetFor(entry, queryPieces(query, locale)[0], locale);
}

/** The same for the query's first piece (none without a query). */
export function noteSnippetFor(entry, first, locale) {
  const s = searchedOf(entry, locale);
  s.flat ??= s.text.replace(/\s+/gu, " ").trim();
  const text = s.flat;
  if (first) {
    s.flatLower ??= lower(text, locale);
    const at = s.flatLower.indexOf(first);
    if (at > HIT_FAR) return `… ${cut(text, at - BEFORE_HIT, at + AFTER_HIT)}`;
  }
  const title = str(entry?.title);
  const bare = text.replace(/^#+\s*/u, "");
  const body = title !== "" && bare.startsWith(title) ? bare.slice(title.length).trim() : text;
  return cut(body, 0, SNIPPET_LEN);
}

// Making a date format costs far more than using one: one per locale and kind.
const formats = new Map();

function format(locale, options, date) {
  const key = `${locale}\u0000${JSON.stringify(options)}`;
  let f = formats.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, options);
    formats.set(key, f);
  }
  return f.format(date);
}

/**
 * The note list's time label for a time in milliseconds: the time of day on
 * the same calendar day as `now`, day and short month within the same year,
 * else day, short month and year.
 */
export function timeLabel(ms, now = new Date(), locale = "da-DK") {
  const date = new Date(Number.isFinite(ms) ? ms : 0);
  const sameYear = date.getFullYear() === now.getFullYear();
  if (sameYear && date.getMonth() === now.getMonth() && date.getDate() === now.getDate()) {
    return format(locale, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }, date);
  }
  if (sameYear) return format(locale, { day: "numeric", month: "short" }, date);
  return format(locale, { day: "numeric", month: "short", year: "numeric" }, date);
}

/** The colour a note is drawn in: its own when the pages know it, else "gul". */
export function noteColor(entry) {
  const value = entry?.color;
  return NOTE_COLORS.includes(value) ? value : "gul";
}

/**
 * The overview's cards: with a query the matching notes, open ones first, at
 * most 20; without one every open note, or when none is open the six latest
 * under the sub-heading (`latest` true when there are such notes).
 */
export function overviewCards(notes, query, locale) {
  const list = Array.isArray(notes) ? notes : [];
  if (queryPieces(query, locale).length > 0) {
    const hits = list.filter((entry) => noteMatches(entry, query, locale));
    const open = hits.filter((entry) => entry?.open === true);
    const closed = hits.filter((entry) => entry?.open !== true);
    return { cards: [...open, ...closed].slice(0, OVERVIEW_SEARCH_MAX), latest: false };
  }
  const open = list.filter((entry) => entry?.open === true);
  if (open.length > 0) return { cards: open, latest: false };
  const cards = list.slice(0, OVERVIEW_LATEST);
  return { cards, latest: cards.length > 0 };
}

/** The notes of "notes_list": {notes, failed}; a failure gives no notes and its error. */
export async function fetchNotes(invoke) {
  try {
    const answer = await invoke("notes_list");
    return { notes: Array.isArray(answer) ? answer.filter((e) => e && typeof e === "object") : [], failed: null };
  } catch (err) {
    return { notes: [], failed: err ?? new Error("notes_list") };
  }
}

// Suggested changes and comments written into the text with CriticMarkup:
// insertions "{++new++}", substitutions "{~~old~>new~~}" (a deletion has no
// new text), comments "{>>note<<}" and plain HTML comments (the program's
// own "kx:" tags are no comments). Marks inside code or HTML comments do not
// count. Positions are UTF-16 offsets, `to` exclusive. The one
// implementation: the editor, the history panel, counting and printing all
// read the marks through this module.

import { blankRanges, codeRanges, commentRanges } from "./textSyntax.js";

const CLOSER = { "{++": "++}", "{~~": "~~}", "{>>": "<<}" };

function revisionOf(kind, from, to, separator, slice) {
  if (kind === "{++") {
    return Object.freeze({ kind: "ins", from, to, old: "", next: slice(from + 3, to - 3), oldFrom: from + 3, nextFrom: from + 3 });
  }
  return Object.freeze({
    kind: "sub",
    from,
    to,
    old: slice(from + 3, separator),
    next: slice(separator + 2, to - 3),
    oldFrom: from + 3,
    nextFrom: separator + 2,
  });
}

function braceNote(from, to, slice) {
  return Object.freeze({ from, to, text: slice(from + 3, to - 3).trim(), open: 3, close: 3 });
}

// Every HTML comment is kept, tags too: an edit inside one can make it a tag or no tag.
function htmlComment(from, to, slice) {
  const inner = slice(from + 4, to - 3);
  return Object.freeze({ from, to, text: inner.trim(), open: 4, close: 3, tag: /^\s*kx:/.test(inner) });
}

// The comment as the finders give it, without the tag flag; one per comment object.
const asComment = new WeakMap();
function commentOf(c) {
  let out = asComment.get(c);
  if (!out) {
    const { tag: _tag, ...rest } = c;
    out = Object.freeze(rest);
    asComment.set(c, out);
  }
  return out;
}

function joined(revisions, braces, html) {
  const comments = [...braces, ...html.filter((c) => !c.tag).map(commentOf)];
  comments.sort((a, b) => a.from - b.from);
  return Object.freeze({ revisions: Object.freeze(revisions), braces: Object.freeze(braces), html: Object.freeze(html), comments: Object.freeze(comments) });
}

/** The marks of a whole text: {revisions, comments} as the finders give them, and what `updateMarks` needs. */
export function scanMarks(text) {
  text = String(text ?? "");
  const html = commentRanges(text);
  const plain = blankRanges(text, [...codeRanges(text), ...html]);
  const slice = (a, b) => text.slice(a, b);
  const revisions = [];
  const braces = [];
  let open = null;
  const re = /\{\+\+|\{~~|\{>>|\+\+\}|~~\}|<<\}|~>/g;
  for (let m; (m = re.exec(plain)); ) {
    const t = m[0];
    if (CLOSER[t]) {
      // Marks do not nest: a new opening drops the one still open.
      open = { from: m.index, kind: t, separator: -1 };
    } else if (t === "~>") {
      if (open && open.kind === "{~~" && open.separator < 0) open.separator = m.index;
    } else if (open && CLOSER[open.kind] === t) {
      if (open.kind === "{>>") braces.push(braceNote(open.from, m.index + 3, slice));
      else if (open.kind !== "{~~" || open.separator >= 0) revisions.push(revisionOf(open.kind, open.from, m.index + 3, open.separator, slice));
      open = null;
    }
  }
  return joined(
    revisions,
    braces,
    html.map((r) => htmlComment(r.from, r.to, slice)),
  );
}

// Characters of every mark the scan looks for (suggestions, comments, code).
const MARK_CHAR = /[{}+~<>!\-`]/;
const FENCE_RUN = /```|~~~/;

/**
 * Whether edits ({fromA, toA, fromB, toB}) leave every mark, comment and
 * code range where it was (moved along): they touch no mark character and no
 * line that may be a code fence.
 */
export function marksStay(changes, oldDoc, newDoc) {
  for (const c of changes) {
    if (c.toA - c.fromA > 4096 || c.toB - c.fromB > 4096) return false;
    if (MARK_CHAR.test(oldDoc.sliceString(c.fromA, c.toA)) || MARK_CHAR.test(newDoc.sliceString(c.fromB, c.toB))) return false;
    // A new neighbour pair may form a mark, or an old one lose a character.
    if (MARK_CHAR.test(newDoc.sliceString(Math.max(0, c.fromB - 1), c.fromB))) return false;
    if (MARK_CHAR.test(newDoc.sliceString(c.toB, Math.min(newDoc.length, c.toB + 1)))) return false;
    const first = newDoc.lineAt(c.fromB);
    const last = newDoc.lineAt(c.toB);
    if (FENCE_RUN.test(newDoc.sliceString(first.from, last.to))) return false;
  }
  return true;
}

/**
 * The marks after an edit, worked out from the marks before it without
 * reading the whole text, or null when the edit may have changed which marks
 * there are (it touches a mark character or a line that may be a code
 * fence): then the text must be scanned again. `changes` are
 * {fromA, toA, fromB, toB}; `mapPos` maps old positions to new ones; the two
 * documents answer `sliceString` and `lineAt` (the editor's text does).
 */
export function updateMarks(marks, changes, mapPos, oldDoc, newDoc) {
  if (changes.length === 0) return marks;
  if (!marksStay(changes, oldDoc, newDoc)) return null;
  const slice = (a, b) => newDoc.sliceString(a, b);
  const touched = (from, to) => changes.some((c) => c.fromB <= to && c.toB >= from);
  // No edit sits on a mark's own characters, so its ends map plainly.
  const span = (item) => [mapPos(item.from, 1), mapPos(item.to, -1)];
  // Marks away from every edit only move; one an edit reaches is read again.
  const moved = (item, fresh) => {
    const [from, to] = span(item);
    if (touched(from, to)) return fresh(from, to);
    if (from === item.from) return item;
    const d = from - item.from;
    return Object.freeze("oldFrom" in item ? { ...item, from, to, oldFrom: item.oldFrom + d, nextFrom: item.nextFrom + d } : { ...item, from, to });
  };
  const revisions = marks.revisions.map((r) =>
    moved(r, (from, to) => revisionOf(r.kind === "ins" ? "{++" : "{~~", from, to, r.kind === "ins" ? -1 : mapPos(r.nextFrom - 2, 1), slice)),
  );
  const braces = marks.braces.map((n) => moved(n, (from, to) => braceNote(from, to, slice)));
  const html = marks.html.map((n) => moved(n, (from, to) => htmlComment(from, to, slice)));
  return joined(revisions, braces, html);
}

// Kept for the latest text value only: the editor asks many times per state.
let cache = { text: null, result: null };

function scanned(text) {
  text = String(text ?? "");
  if (cache.text !== text) cache = { text, result: scanMarks(text) };
  return cache.result;
}

/** The suggested insertions and substitutions, sorted by position. */
export function findRevisions(text) {
  return scanned(text).revisions;
}

/** The comments ("{>>" notes and HTML comments that are no tags), sorted by position. */
export function findNotes(text) {
  return scanned(text).comments;
}

/** The edits {from, to, insert} that accept one suggestion. */
export function acceptChanges(rev) {
  if (rev.kind === "ins") {
    return [
      { from: rev.from, to: rev.from + 3, insert: "" },
      { from: rev.to - 3, to: rev.to, insert: "" },
    ];
  }
  return [
    { from: rev.from, to: rev.nextFrom, insert: "" },
    { from: rev.to - 3, to: rev.to, insert: "" },
  ];
}

/** The edits {from, to, insert} that reject one suggestion. */
export function rejectChanges(rev) {
  if (rev.kind === "ins") return [{ from: rev.from, to: rev.to, insert: "" }];
  return [
    { from: rev.from, to: rev.from + 3, insert: "" },
    { from: rev.oldFrom + rev.old.length, to: rev.to, insert: "" },
  ];
}

function withBlankBefore(text, from) {
  return from > 0 && (text[from - 1] === " " || text[from - 1] === "\t") ? from - 1 : from;
}

/** The text with suggestions rejected (insertions out, substitutions back to their old text) and comments removed. */
export function resolvePending(text) {
  text = String(text ?? "");
  const { revisions, comments } = scanned(text);
  if (revisions.length === 0 && comments.length === 0) return text;
  const edits = [];
  for (const r of revisions) edits.push({ from: r.from, to: r.to, insert: r.old === "" ? "" : resolvePending(r.old) });
  for (const c of comments) edits.push({ from: withBlankBefore(text, c.from), to: c.to, insert: "" });
  edits.sort((a, b) => a.from - b.from);
  let out = "";
  let pos = 0;
  for (const e of edits) {
    if (e.from < pos) continue;
    out += text.slice(pos, e.from) + e.insert;
    pos = e.to;
  }
  return out + text.slice(pos);
}

/**
 * For edits already applied to `old` ({from, to} in the old text, `insert`),
 * the insertions (positions in the new text) that turn them into suggestions.
 * `skip(pos, length)` may exempt an edit.
 */
export function suggestionMarks(edits, old, skip = () => false) {
  const out = [];
  let shift = 0;
  for (const e of [...edits].sort((a, b) => a.from - b.from)) {
    const at = e.from + shift;
    shift += e.insert.length - (e.to - e.from);
    if (skip(at, e.insert.length)) continue;
    if (e.to > e.from) {
      out.push({ from: at, to: at, insert: "{~~" + old.slice(e.from, e.to) + "~>" });
    } else {
      out.push({ from: at, to: at, insert: "{++" });
    }
    out.push({ from: at + e.insert.length, to: at + e.insert.length, insert: e.to > e.from ? "~~}" : "++}" });
  }
  return out;
}

/** The text with each change {from, to, insert} written in as a suggestion. */
export function changesToSuggestions(text, changes) {
  let out = "";
  let pos = 0;
  for (const c of [...changes].sort((a, b) => a.from - b.from)) {
    if (c.from < pos) continue;
    out += text.slice(pos, c.from);
    out += c.to > c.from ? "{~~" + text.slice(c.from, c.to) + "~>" + c.insert + "~~}" : "{++" + c.insert + "++}";
    pos = c.to;
  }
  return out + text.slice(pos);
}

// The names the rest of the program also knows these by.
export { findNotes as findComments, acceptChanges as acceptEdits, rejectChanges as rejectEdits, changesToSuggestions as markedText };

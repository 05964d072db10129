// Suggested changes and comments written into the text with CriticMarkup:
// insertions "{++new++}", substitutions "{~~old~>new~~}" (a deletion has no
// new text), comments "{>>note<<}" and plain HTML comments (the program's
// own "kx:" tags are no comments). Marks inside code or HTML comments do not
// count. Positions are UTF-16 offsets, `to` exclusive. The one
// implementation: the editor, the history panel, counting and printing all
// read the marks through this module.

import { blankRanges, codeRanges, commentRanges } from "./textSyntax.js";

const CLOSER = { "{++": "++}", "{~~": "~~}", "{>>": "<<}" };

function scan(text) {
  const html = commentRanges(text);
  const plain = blankRanges(text, [...codeRanges(text), ...html]);
  const marks = [];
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
      if (open.kind !== "{~~" || open.separator >= 0) marks.push({ ...open, to: m.index + 3 });
      open = null;
    }
  }
  const revisions = [];
  const comments = [];
  for (const mark of marks) {
    if (mark.kind === "{++") {
      const next = text.slice(mark.from + 3, mark.to - 3);
      revisions.push(
        Object.freeze({ kind: "ins", from: mark.from, to: mark.to, old: "", next, oldFrom: mark.from + 3, nextFrom: mark.from + 3 }),
      );
    } else if (mark.kind === "{~~") {
      revisions.push(
        Object.freeze({
          kind: "sub",
          from: mark.from,
          to: mark.to,
          old: text.slice(mark.from + 3, mark.separator),
          next: text.slice(mark.separator + 2, mark.to - 3),
          oldFrom: mark.from + 3,
          nextFrom: mark.separator + 2,
        }),
      );
    } else {
      comments.push(Object.freeze({ from: mark.from, to: mark.to, text: text.slice(mark.from + 3, mark.to - 3).trim(), open: 3, close: 3 }));
    }
  }
  for (const r of html) {
    const inner = text.slice(r.from + 4, r.to - 3);
    if (/^\s*kx:/.test(inner)) continue;
    comments.push(Object.freeze({ from: r.from, to: r.to, text: inner.trim(), open: 4, close: 3 }));
  }
  comments.sort((a, b) => a.from - b.from);
  return { revisions: Object.freeze(revisions), comments: Object.freeze(comments) };
}

// Kept for the latest text value only: the editor asks many times per state.
let cache = { text: null, result: null };

function scanned(text) {
  text = String(text ?? "");
  if (cache.text !== text) cache = { text, result: scan(text) };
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

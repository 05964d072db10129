// Structure markers of a text: the part markers ("<!-- kx:del", "<!-- kx:slut")
// and the model tag ("<!-- kx:struktur"). The editor hides and protects them.

import { commentRanges } from "./textSyntax.js";

export const STRUCTURE_MARKERS = Object.freeze(["<!-- kx:del", "<!-- kx:slut", "<!-- kx:struktur"]);

/** The structure comments {from, to} (to just after "-->"), in text order. */
export function findStructureBlocks(text) {
  if (!text.includes("<!-- kx:")) return [];
  return commentRanges(text).filter((r) => STRUCTURE_MARKERS.some((m) => text.startsWith(m, r.from)));
}

// What the markers' JSON may hold, in UTF-16 units.
const PART_ID = /^[A-Za-z0-9_-]{1,80}$/;
const MAX_MODEL = 80;
const MAX_TITLE = 240;
const MAX_ROLE = 80;
const MAX_NOTE = 10000;

const TAG_OPEN = "<!-- kx:struktur ";
const START_OPEN = "<!-- kx:del ";
const END_OPEN = "<!-- kx:slut ";
const CLOSE = " -->";

/** The JSON between `open` and " -->" when the whole comment has that form, else null. */
function commentBody(text, range, open) {
  const comment = text.slice(range.from, range.to);
  if (!comment.startsWith(open) || !comment.endsWith(CLOSE) || comment.length < open.length + CLOSE.length) return null;
  return comment.slice(open.length, comment.length - CLOSE.length);
}

function parseObject(json) {
  try {
    const value = JSON.parse(json);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

const textWithin = (value, max) => typeof value === "string" && value.length <= max;

/** The line break right at `pos` ("\n" or "\r\n"), as its length. */
function lineBreakAt(text, pos) {
  if (text[pos] === "\n") return 1;
  return text.startsWith("\r\n", pos) ? 2 : 0;
}

/** The text's model tag {model, from, to}: the first valid one, or null. */
export function structureModelTag(text) {
  if (!text.includes(TAG_OPEN)) return null;
  for (const r of commentRanges(text)) {
    const body = commentBody(text, r, TAG_OPEN);
    if (body === null) continue;
    const tag = parseObject(body);
    if (tag && tag.version === 1 && textWithin(tag.model, MAX_MODEL)) return { model: tag.model, from: r.from, to: r.to };
  }
  return null;
}

/**
 * The parts between start and end markers, in text order: {id, title, role, note,
 * from, markerTo, contentFrom, contentTo, to}. One part is open at a time; a start
 * marker inside an open part drops both, a part never closed is dropped, and a
 * second part with an id already used is ignored.
 */
export function structureParts(text) {
  if (!text.includes(START_OPEN)) return [];
  const parts = [];
  const used = new Set();
  let open = null;
  for (const r of commentRanges(text)) {
    const start = commentBody(text, r, START_OPEN);
    if (start !== null) {
      if (open) {
        open = null;
        continue;
      }
      const m = parseObject(start);
      if (
        m &&
        m.version === 1 &&
        typeof m.id === "string" &&
        PART_ID.test(m.id) &&
        !used.has(m.id) &&
        textWithin(m.title, MAX_TITLE) &&
        textWithin(m.role, MAX_ROLE) &&
        textWithin(m.note, MAX_NOTE)
      ) {
        open = {
          id: m.id,
          title: m.title,
          role: m.role,
          note: m.note,
          from: r.from,
          markerTo: r.to,
          contentFrom: r.to + lineBreakAt(text, r.to),
        };
      }
      continue;
    }
    const endId = commentBody(text, r, END_OPEN);
    if (open && endId === open.id) {
      parts.push({ ...open, contentTo: r.from, to: r.to + lineBreakAt(text, r.to) });
      used.add(open.id);
      open = null;
    }
  }
  return parts;
}

/** What the editor hides: the model tag and each part's two markers, sorted by start. */
export function structureMarkerSpans(text) {
  const spans = [];
  const tag = structureModelTag(text);
  if (tag) spans.push({ from: tag.from, to: tag.to });
  for (const p of structureParts(text)) {
    spans.push({ from: p.from, to: p.markerTo });
    // The end marker's comment, without the line break after it.
    spans.push({ from: p.contentTo, to: p.contentTo + END_OPEN.length + p.id.length + CLOSE.length });
  }
  return spans.sort((a, b) => a.from - b.from);
}

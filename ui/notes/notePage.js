// What the note page decides without a window: the note's plain text, its
// title and whether it is empty, its colour and the edit that changes it,
// where the cursor starts, what a key does, and the test audit's log line.

import { uiText } from "../shared/i18n.js";
import { commentRanges } from "../editor/textSyntax.js";
import { COLOURS, COLOUR_LABELS, findColourTag, findStatusTag, setColourTag, stripTagLine } from "../editor/textStatus.js";
import { findRevisions } from "../editor/critic.js";

export const NOTE_COLOURS = COLOURS;
export const DEFAULT_COLOUR = "gul";
export const TITLE_DELAY_MS = 150;

// The program's own blocks; other HTML comments are the writer's and stay.
const PROGRAM_BLOCK = /^<!-- kx:(?:parkeret|claude|maal|farve|struktur|del|slut|lyd|kilder)(?![\p{L}\p{N}_])/u;

function withoutProgramBlocks(text) {
  let out = "";
  let pos = 0;
  for (const c of commentRanges(text)) {
    if (c.from < pos || !PROGRAM_BLOCK.test(text.slice(c.from, c.from + 24))) continue;
    out += text.slice(pos, c.from);
    pos = text[c.to] === "\n" ? c.to + 1 : c.to;
  }
  return out + text.slice(pos);
}

// Suggested changes still pending read as they were before the suggestion.
function withOldTexts(text) {
  let out = "";
  let pos = 0;
  for (const r of findRevisions(text)) {
    if (r.from < pos) continue;
    out += text.slice(pos, r.from) + r.old;
    pos = r.to;
  }
  return out + text.slice(pos);
}

/** The note's text as the writer reads it, trimmed: no program blocks, tag line, status tag or pending suggestions. */
export function plainNoteText(text) {
  let out = withoutProgramBlocks(String(text ?? ""));
  out = stripTagLine(out);
  const status = findStatusTag(out);
  if (status) out = out.slice(0, status.from) + out.slice(status.to);
  out = withOldTexts(out);
  return out.replace(/\n{3,}$/, "\n").trim();
}

/** True when nothing of the writer's is left in the note. */
export function noteIsEmpty(text) {
  return plainNoteText(text) === "";
}

/** The first line of the plain text without its leading "#" characters, or "Tom note" / "Empty note". */
export function noteTitle(text) {
  const first = plainNoteText(text).split("\n", 1)[0];
  const title = first.replace(/^#+\s*/u, "").trim();
  return title === "" ? uiText("Tom note", "Empty note") : title;
}

/** The note's colour: its colour tag's value, else yellow. */
export function noteColour(text) {
  return findColourTag(String(text ?? ""))?.color ?? DEFAULT_COLOUR;
}

/** The colour's label in the interface language. */
export function colourLabel(colour) {
  const pair = COLOUR_LABELS[colour] ?? COLOUR_LABELS[DEFAULT_COLOUR];
  return uiText(pair[0], pair[1]);
}

/** The one change {from, to, insert} that gives the note this colour; null for an unknown colour. */
export function colourChange(text, colour) {
  if (!NOTE_COLOURS.includes(colour)) return null;
  return setColourTag(String(text ?? ""), colour);
}

/** Where the cursor starts: the end, or before the colour tag and the white space that leads up to it. */
export function startCursor(text) {
  text = String(text ?? "");
  const tag = findColourTag(text);
  let at = tag ? tag.from : text.length;
  while (at > 0 && /\s/u.test(text[at - 1])) at -= 1;
  return tag ? at : text.length;
}

/**
 * What a key pressed in the note window does: "nothing" (eaten, e.g. a reload),
 * "new", "list", "close", "trash", "escape", or null (it goes on to the editor).
 */
export function noteKey(e) {
  if (e.key === "F5") return "nothing";
  if (e.key === "Escape") return "escape";
  if (!e.ctrlKey || e.altKey) return null;
  switch (String(e.key).toLowerCase()) {
    case "r":
      return "nothing";
    case "n":
      return "new";
    case "h":
      return "list";
    case "w":
      return "close";
    case "d":
      return "trash";
    default:
      return null;
  }
}

/** Where the "Mere" menu opens: 200 pixels left of the button's right edge, at least 4 from the window's, 4 below it. */
export function moreMenuPlace(rect) {
  return { x: Math.max(4, rect.right - 200), y: rect.bottom + 4 };
}

/** The test audit's line for the editor's bottom padding p and its gap g to the window's bottom. */
export function auditLine(p, g) {
  const ok = p >= 12 && g >= 11;
  const n = (v) => String(Math.round(v * 10) / 10);
  return `scenarie: audit ${ok ? "OK" : "FAIL"} note bundmargen ${n(p)}/${n(g)}`;
}

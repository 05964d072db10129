// The outline of a text: its headings, where the text itself ends (before
// the trailing tags and footnote definitions), moving paragraphs and whole
// sections, and folding sections under their headings.

import { Prec } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { codeFolding, foldCode, unfoldCode } from "@codemirror/language";
import { blankRanges, codeRanges, commentRanges, unescapeMarkdown } from "./textSyntax.js";
import { bodyEnd } from "./dim.js";
import { uiText } from "../shared/i18n.js";

const HEADING = /^ {0,3}(?:(?:[-*+]|\d{1,9}[.)])[ \t]+)?(#{1,6})[ \t]+(.*)$/;

function multiLine(text, ranges) {
  return ranges.filter((r) => text.slice(r.from, r.to).includes("\n"));
}

/** Every heading {level, text, from} (from: the start of its line), in text order. */
export function headings(text) {
  const masked = blankRanges(text, [...multiLine(text, codeRanges(text)), ...multiLine(text, commentRanges(text))]);
  const out = [];
  let from = 0;
  for (const line of masked.split("\n")) {
    const m = HEADING.exec(line);
    if (m) {
      const title = m[2]
        .replace(/\s+$/, "")
        .replace(/(^|[ \t])#+$/, "")
        .trim();
      // Shown as it reads: an escaped mark without its backslash.
      if (title) out.push({ level: m[1].length, text: unescapeMarkdown(title), from });
    }
    from += line.length + 1;
  }
  return out;
}

// The outline, the moves, the clean-up and trim share one end of the text.
export { bodyEnd };

/** The headings before the body end. */
export function headingsInBody(text) {
  const end = bodyEnd(text);
  return headings(text).filter((h) => h.from < end);
}

/** The end of the section of heading `index`: the next heading of the same or a lower level, or `end`. */
function sectionEnd(list, index, end) {
  for (let i = index + 1; i < list.length; i++) if (list[i].level <= list[index].level) return Math.min(list[i].from, end);
  return end;
}

function trimEndPos(text, from, to) {
  let t = to;
  while (t > from && /\s/.test(text[t - 1])) t--;
  return t;
}

/** The blocks around `pos` that Alt+Up/Down swaps: sibling sections on a heading, else paragraphs. */
function blocksAt(text, pos, end) {
  const list = headingsInBody(text);
  const lineFrom = text.lastIndexOf("\n", pos - 1) + 1;
  const at = list.findIndex((h) => h.from === lineFrom);
  if (at >= 0) {
    const level = list[at].level;
    let first = at;
    while (first > 0 && list[first - 1].level >= level) first--;
    let last = at;
    while (last + 1 < list.length && list[last + 1].level >= level) last++;
    const blocks = [];
    for (let i = first; i <= last; i++) {
      if (list[i].level !== level) continue;
      const to = trimEndPos(text, list[i].from, sectionEnd(list, i, end));
      blocks.push({ from: list[i].from, to, current: i === at });
    }
    return blocks;
  }
  const blocks = [];
  let from = 0;
  for (const line of text.slice(0, end).split("\n")) {
    const to = from + line.length;
    if (line.trim() !== "") {
      const last = blocks[blocks.length - 1];
      if (last && last.open) last.to = to;
      else blocks.push({ from, to, open: true });
    } else if (blocks.length) {
      blocks[blocks.length - 1].open = false;
    }
    from = to + 1;
  }
  for (const b of blocks) b.current = pos >= b.from && pos <= b.to;
  return blocks;
}

/**
 * The change that swaps the block at `pos` with its neighbour in `dir`
 * (−1 up, +1 down): {changes: {from, to, insert}, selection: {anchor}}, or null.
 */
export function moveBlock(text, pos, dir) {
  const end = bodyEnd(text);
  if (pos > end) return null;
  const blocks = blocksAt(text, pos, end);
  const i = blocks.findIndex((b) => b.current);
  if (i < 0) return null;
  const j = i + (dir < 0 ? -1 : 1);
  if (j < 0 || j >= blocks.length) return null;
  const [a, b] = i < j ? [blocks[i], blocks[j]] : [blocks[j], blocks[i]];
  const aText = text.slice(a.from, a.to);
  const bText = text.slice(b.from, b.to);
  const between = text.slice(a.to, b.from);
  const moved = blocks[i];
  const offset = pos - moved.from;
  const anchor = moved === a ? a.from + bText.length + between.length + offset : a.from + offset;
  return { changes: { from: a.from, to: b.to, insert: bText + between + aText }, selection: { anchor } };
}

function sectionOf(text, pos, end, list) {
  const lineFrom = text.lastIndexOf("\n", pos - 1) + 1;
  const i = list.findIndex((h) => h.from === lineFrom);
  if (i < 0) return null;
  return { from: list[i].from, to: sectionEnd(list, i, end) };
}

/**
 * The change that moves the section of the heading at `pos` before or after
 * ("before" | "after") the section of the heading at `target`:
 * {changes, selection: {anchor}}, or null when nothing would move.
 */
export function moveSection(text, pos, target, where) {
  const end = bodyEnd(text);
  const list = headingsInBody(text);
  const moved = sectionOf(text, pos, end, list);
  const goal = sectionOf(text, target, end, list);
  if (!moved || !goal) return null;
  const point = where === "after" ? goal.to : goal.from;
  if (point >= moved.from && point <= moved.to) return null;
  const up = point < moved.from;
  const from = up ? point : moved.from;
  const to = up ? moved.to : point;
  const stretch = text.slice(from, to);
  const tail = /\s*$/.exec(stretch)[0] || "\n\n";
  const section = text.slice(moved.from, moved.to).trimEnd();
  const between = (up ? text.slice(point, moved.from) : text.slice(moved.to, point)).trimEnd();
  const insert = up ? `${section}\n\n${between}${tail}` : `${between}\n\n${section}${tail}`;
  const anchor = up ? from : from + between.length + 2;
  return { changes: { from, to, insert }, selection: { anchor } };
}

// ---------------------------------------------------------------------------
// The editor extension: folding and the keys.

function moveKey(dir) {
  return (view) => {
    const { state } = view;
    if (state.readOnly || state.selection.ranges.length !== 1) return false;
    const move = moveBlock(state.doc.toString(), state.selection.main.head, dir);
    if (!move) return false;
    view.dispatch({ ...move, userEvent: "move.section", scrollIntoView: true });
    return true;
  };
}

function foldPlaceholder(view, onclick) {
  const el = view.dom.ownerDocument.createElement("span");
  el.className = "kx-fold";
  el.textContent = " · · ·";
  el.title = uiText("Foldet. Klik eller Alt+Shift+→ for at folde ud", "Folded. Click or press Alt+Shift+→ to unfold");
  el.setAttribute("aria-label", el.title);
  el.onclick = onclick;
  return el;
}

export const outlineExtension = [
  codeFolding({ placeholderDOM: foldPlaceholder }),
  Prec.high(
    keymap.of([
      { key: "Alt-ArrowUp", run: moveKey(-1) },
      { key: "Alt-ArrowDown", run: moveKey(1) },
      { key: "Alt-Shift-ArrowLeft", run: foldCode },
      { key: "Alt-Shift-ArrowRight", run: unfoldCode },
    ]),
  ),
  EditorView.theme({
    ".kx-fold": { color: "var(--svag)", cursor: "pointer", padding: "0 2px" },
  }),
];

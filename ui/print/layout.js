// The page layout shared by the print view, the PDF and the Word export:
// A4, four margins in centimetres, a typeface, the title on or off, and up
// to six running-head slots, with the option of a different first page.

import { uiText } from "../shared/i18n.js";

/** How far wide elements reach into the side margins, in centimetres. */
export const UDFALD = 2;

export const BASES = Object.freeze(["manuskript", "laeseudgave"]);

/** The name a base template is shown by. */
export function baseName(base) {
  return base === "laeseudgave" ? uiText("Læseudgave", "Reading edition") : uiText("Manuskript", "Manuscript");
}

export const MARGINS = Object.freeze({
  manuskript: Object.freeze({ top: 3.5, right: 4.5, bottom: 4.5, left: 4.5 }),
  laeseudgave: Object.freeze({ top: 2.5, right: 4, bottom: 4, left: 4 }),
});

export const MARGIN_BOUNDS = Object.freeze({
  top: Object.freeze([1, 8]),
  bottom: Object.freeze([1, 8]),
  left: Object.freeze([2.5, 8]),
  right: Object.freeze([2.5, 8]),
});

export const FONTS = Object.freeze(["skaerm", "newsreader", "grotesk"]);
export const SLOTS = Object.freeze(["top-left", "top-center", "top-right", "bottom-left", "bottom-center", "bottom-right"]);
export const KINDS = Object.freeze(["author", "date", "title", "pageNumber", "counts", "text"]);

/** The page-number element of a running-head sequence. */
export const PAGE_NUMBER = Object.freeze({ pageNumber: true });

const TEXT_MAX = 200;
const NAME_MAX = 40;

const isPlainObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v) && Object.getPrototypeOf(v) === Object.prototype;
const baseOf = (base) => (base === "laeseudgave" ? "laeseudgave" : "manuskript");

export function defaultFont(base) {
  return base === "laeseudgave" ? "newsreader" : "skaerm";
}

export function defaultLayout(base) {
  return {
    margins: { ...MARGINS[baseOf(base)] },
    font: defaultFont(base),
    title: true,
    firstDifferent: true,
    pages: { "top-center": [{ kind: "author" }, { kind: "date" }], "bottom-center": [{ kind: "pageNumber" }] },
    first: { "top-center": [{ kind: "author" }, { kind: "date" }], "bottom-center": [{ kind: "counts" }] },
  };
}

export function copyLayout(layout) {
  return JSON.parse(JSON.stringify(layout));
}

/** The slots that fill a page: `first` on a different first page, otherwise `pages`. */
export function slotsForPage(layout, firstPage) {
  return firstPage && layout.firstDifferent ? layout.first : layout.pages;
}

/** Whether a piece prints under the print options {byline, counts, pageNumbers}. */
export function pieceShown(piece, options = {}) {
  switch (piece.kind) {
    case "author":
    case "date":
      return options.byline !== false;
    case "counts":
      return options.counts !== false;
    case "pageNumber":
      return options.pageNumbers !== false;
    default:
      return true;
  }
}

/** A slot's pieces as a running-head sequence: texts and `PAGE_NUMBER`, adjacent texts merged. */
export function slotSequence(pieces, meta, options = {}) {
  const values = [];
  for (const piece of pieces ?? []) {
    if (!pieceShown(piece, options)) continue;
    let value;
    if (piece.kind === "pageNumber") value = PAGE_NUMBER;
    else if (piece.kind === "author") value = meta.author;
    else if (piece.kind === "date") value = meta.date;
    else if (piece.kind === "title") value = meta.title;
    else if (piece.kind === "counts") value = meta.countLine;
    else if (piece.kind === "text") value = String(piece.text ?? "").trim();
    if (value === PAGE_NUMBER || (typeof value === "string" && value !== "")) values.push({ kind: piece.kind, value });
  }
  const seq = [];
  const add = (x) => {
    if (typeof x === "string" && typeof seq.at(-1) === "string") seq[seq.length - 1] += x;
    else seq.push(x);
  };
  values.forEach((v, i) => {
    if (i > 0) add(v.value === PAGE_NUMBER && values[i - 1].kind === "text" ? " " : " · ");
    add(v.value);
  });
  return seq;
}

/** A sequence as the text of a running head on page `page`. */
export function sequenceText(seq, page) {
  return seq.map((x) => (x === PAGE_NUMBER ? String(page) : x)).join("");
}

function triple(slots, row, meta, options) {
  const at = (col) => slotSequence(slots?.[`${row}-${col}`], meta, options);
  return { left: at("left"), center: at("center"), right: at("right") };
}

/** {first, pages}, each {header, footer}, each {left, center, right} sequences. */
export function runningHeads(layout, meta, options = {}) {
  const page = (first) => {
    const slots = slotsForPage(layout, first);
    return { header: triple(slots, "top", meta, options), footer: triple(slots, "bottom", meta, options) };
  };
  return { first: page(true), pages: page(false) };
}

export function isEmptyTriple(t) {
  return t.left.length === 0 && t.center.length === 0 && t.right.length === 0;
}

// ---- stored layouts and templates -------------------------------------------

function cleanSlots(value, fallback) {
  if (!isPlainObject(value)) return copyLayout(fallback);
  const out = {};
  for (const slot of SLOTS) {
    if (!Array.isArray(value[slot])) continue;
    const pieces = [];
    for (const p of value[slot]) {
      if (!isPlainObject(p) || !KINDS.includes(p.kind)) continue;
      pieces.push(p.kind === "text" ? { kind: "text", text: String(p.text ?? "").slice(0, TEXT_MAX) } : { kind: p.kind });
    }
    if (pieces.length) out[slot] = pieces;
  }
  return out;
}

/** A stored layout made safe to use; anything unusable falls back to the base's defaults. */
export function cleanLayout(value, base) {
  const defaults = defaultLayout(base);
  if (!isPlainObject(value)) return defaults;
  const stored = isPlainObject(value.margins) ? value.margins : {};
  const margins = {};
  for (const side of ["top", "right", "bottom", "left"]) {
    const v = stored[side];
    const [min, max] = MARGIN_BOUNDS[side];
    margins[side] = typeof v === "number" && Number.isFinite(v) && v >= min && v <= max ? v : defaults.margins[side];
  }
  return {
    margins,
    font: FONTS.includes(value.font) ? value.font : defaults.font,
    title: value.title !== false,
    firstDifferent: value.firstDifferent === true,
    pages: cleanSlots(value.pages, defaults.pages),
    first: cleanSlots(value.first, defaults.first),
  };
}

/** A stored list of the writer's templates made safe; the first of two equal names wins. */
export function cleanTemplates(value) {
  if (!Array.isArray(value)) return [];
  const out = [];
  for (const entry of value) {
    if (!isPlainObject(entry) || typeof entry.name !== "string" || entry.name.trim() === "") continue;
    const name = entry.name.trim().slice(0, NAME_MAX);
    if (out.some((t) => t.name === name)) continue;
    const base = entry.base === "laeseudgave" ? "laeseudgave" : "manuskript";
    out.push({ name, base, layout: cleanLayout(entry.layout, base) });
  }
  return out;
}

/** The list with the template put in by name: replacing one of that name, else appended. */
export function upsertTemplate(list, template) {
  const entry = { ...template, layout: copyLayout(template.layout) };
  const i = list.findIndex((t) => t.name === template.name);
  return i < 0 ? [...list, entry] : list.map((t, k) => (k === i ? entry : t));
}

/** A margin typed by the writer ("3,25 cm") as centimetres to a tenth, or null. */
export function parseMargin(text, min, max) {
  const s = String(text ?? "").replace(/cm/gi, "").trim().replace(",", ".");
  if (!/^(?:\d+\.?\d*|\.\d+)$/.test(s)) return null;
  const n = Number(s);
  if (!Number.isFinite(n) || n < min || n > max) return null;
  // Rounded in decimal, so 1.15 gives 1.2 as written and not 1.1 from binary.
  return Number(`${Math.round(Number(`${n}e1`))}e-1`);
}

// ---- designer edits ------------------------------------------------------------

const viewSlots = (layout, view) => (view === "first" ? layout.first : layout.pages);

function withoutPiece(layout, from) {
  const out = copyLayout(layout);
  if (from.target === "title") {
    out.title = false;
    return out;
  }
  const slots = viewSlots(out, from.view);
  const pieces = slots[from.target];
  if (!Array.isArray(pieces) || from.index < 0 || from.index >= pieces.length) return out;
  pieces.splice(from.index, 1);
  if (pieces.length === 0) delete slots[from.target];
  return out;
}

/** The layout with a piece put on a slot or the title; `from` ({view, target, index}) is its old place when moved. */
export function addPiece(layout, view, target, piece, from = null) {
  if (target === "title" && piece.kind !== "title") return layout;
  if (from && from.view === view && from.target === target) return layout;
  const out = from ? withoutPiece(layout, from) : copyLayout(layout);
  if (target === "title") {
    out.title = true;
    return out;
  }
  if (piece.kind === "text" && String(piece.text ?? "").trim() === "") return out;
  const slots = viewSlots(out, view);
  const pieces = slots[target] ?? [];
  if (pieces.some((p) => p.kind === piece.kind)) return out;
  slots[target] = [...pieces, piece.kind === "text" ? { kind: "text", text: String(piece.text) } : { kind: piece.kind }];
  return out;
}

/** The layout without the piece at `from` ({view, target, index}); the title target switches the title off. */
export function removePiece(layout, from) {
  return withoutPiece(layout, from);
}

/** The layout with a different first page on or off; switched on with an empty first page, it starts as a copy of the others. */
export function setFirstDifferent(layout, on) {
  const out = copyLayout(layout);
  out.firstDifferent = Boolean(on);
  if (on && Object.values(out.first ?? {}).every((p) => p.length === 0)) out.first = copyLayout(out.pages);
  return out;
}

/** Whether a piece of `kind` is in use on the view ("first" or "pages"). */
export function kindUsed(layout, view, kind) {
  if (kind === "title") return layout.title === true && (view === "first" || !layout.firstDifferent);
  return Object.values(viewSlots(layout, view) ?? {}).some((pieces) => pieces.some((p) => p.kind === kind));
}

/** The place an arrow key moves to in the designer's grid of slots (and the title when it may take a piece). */
export function arrowMove(current, key, withTitle) {
  const rows = [["top-left", "top-center", "top-right"], ...(withTitle ? [["title"]] : []), ["bottom-left", "bottom-center", "bottom-right"]];
  let row = rows.findIndex((r) => r.includes(current));
  let col = row < 0 ? 1 : rows[row].indexOf(current);
  if (row < 0) row = 0;
  if (key === "ArrowLeft") col = Math.max(0, col - 1);
  else if (key === "ArrowRight") col = Math.min(rows[row].length - 1, col + 1);
  else if (key === "ArrowUp" || key === "ArrowDown") {
    const next = Math.min(rows.length - 1, Math.max(0, row + (key === "ArrowUp" ? -1 : 1)));
    if (next !== row) {
      if (rows[next].length === 1) col = 0;
      else if (rows[row].length === 1) col = 1;
      row = next;
    }
  } else {
    return current;
  }
  return rows[row][col];
}

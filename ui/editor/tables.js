// Tables edited in place: each pipe table becomes a grid of editable cells;
// typing rewrites the cell's line, structural changes rewrite the table.
// Tables inside quotes and lists stay Markdown lines, so their prefix is
// never lost.

import { EditorSelection, EditorState, Prec, StateEffect, StateField } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, WidgetType, keymap } from "@codemirror/view";
import { redo, undo } from "@codemirror/commands";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { uiText } from "../shared/i18n.js";
import { currentMarkMode, rebuildMarks } from "./run.js";
import {
  addColumn,
  addRow,
  copyModel,
  joinWrappedTableRows,
  moveColumn,
  moveRow,
  parseTableLines,
  readCell,
  removeColumn,
  removeRow,
  renderCell,
  sameModel,
  setAlign,
  setCell,
  writeRow,
  writeTable,
} from "./tableModel.js";
import { drawnHeights } from "./drawnHeights.js";

// ---------------------------------------------------------------------------
// The mark mode decides whether tables become grids. The mark display owns
// the mode and sends `rebuildMarks` when it changes; tests may read it
// from elsewhere.

let markModeOf = () => currentMarkMode();

export function setTableMarkModeReader(fn) {
  markModeOf = typeof fn === "function" ? fn : () => currentMarkMode();
}

export const rebuildTables = StateEffect.define();

const GRID_MODES = new Set(["skjul", "markoer"]);

// ---------------------------------------------------------------------------
// Finding tables.

/** [{from, to, index, lines, model}] of the tables shown as grids. */
const BLOCK_CONTAINERS = new Set(["Document", "Blockquote", "BulletList", "OrderedList", "ListItem"]);

export function findTables(state) {
  const out = [];
  const doc = state.doc;
  syntaxTree(state).iterate({
    enter(node) {
      // Tables are blocks: the walk goes into containers of blocks only, so
      // it stays short in a long text.
      if (node.name !== "Table") return BLOCK_CONTAINERS.has(node.name) ? undefined : false;
      const first = doc.lineAt(node.from);
      const last = doc.lineAt(Math.max(node.from, node.to - (node.to > node.from && doc.sliceString(node.to - 1, node.to) === "\n" ? 1 : 0)));
      // A quote or list prefix before the table: keep it as Markdown lines.
      if (doc.sliceString(first.from, node.from).trim() !== "") return false;
      const lines = [];
      for (let n = first.number; n <= last.number; n++) lines.push(doc.line(n).text);
      if (lines.some((l) => !/^[ \t]*\|/.test(l) && !/\|/.test(l))) return false;
      const model = parseTableLines(lines);
      if (model) out.push({ from: first.from, to: last.to, index: out.length, lines, model });
      return false;
    },
  });
  return out;
}

function buildDecorations(state, tables) {
  if (!GRID_MODES.has(markModeOf(state))) return Decoration.none;
  return Decoration.set(
    tables.map((t) =>
      Decoration.replace({ widget: new TableWidget(t.lines.join("\n"), t.index, t.model), block: true }).range(t.from, t.to),
    ),
  );
}

/** The tables of the text and their grid decorations. */
function tablesOf(state) {
  const tables = findTables(state);
  return { tables, decorations: buildDecorations(state, tables), parsed: syntaxTree(state).length };
}

// An edit of lines without "|", away from every table, cannot make or change
// one: the tables only move. (A line right after a table may join it.)
function movedTables(value, tr) {
  const { startState: old, state } = tr;
  let quiet = true;
  tr.changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    if (!quiet) return;
    const a = old.doc.lineAt(fromA);
    const b = old.doc.lineAt(toA);
    const c = state.doc.lineAt(fromB);
    const d = state.doc.lineAt(toB);
    if (b.to - a.from > 4096 || d.to - c.from > 4096) quiet = false;
    else if (old.doc.sliceString(a.from, b.to).includes("|") || state.doc.sliceString(c.from, d.to).includes("|")) quiet = false;
    else {
      const before = a.number > 1 ? old.doc.line(a.number - 1).from : a.from;
      const after = b.number < old.doc.lines ? old.doc.line(b.number + 1).to : b.to;
      if (value.tables.some((t) => t.from <= after && t.to >= before)) quiet = false;
    }
  });
  if (!quiet) return null;
  const tables = value.tables.map((t) => ({ ...t, from: tr.changes.mapPos(t.from, 1), to: tr.changes.mapPos(t.to, -1) }));
  const parsed = value.parsed >= old.doc.length ? state.doc.length : tr.changes.mapPos(value.parsed, -1);
  return { tables, decorations: value.decorations.map(tr.changes), parsed };
}

// The parse after an edit works for a few milliseconds and leaves the rest
// for later; on a busy machine it may stop before a table it had reached
// before. Such a table stays a grid, its lines read anew, until the parse
// gets there again: it never falls back to Markdown lines for a moment and
// takes the caret from the cell being typed in.
function keepUnreached(fresh, old, changes, state) {
  const reach = fresh.parsed;
  if (reach >= state.doc.length || !old.tables.length) return fresh;
  const doc = state.doc;
  const kept = [];
  for (const t of old.tables) {
    const from = changes ? changes.mapPos(t.from, 1) : t.from;
    const to = changes ? changes.mapPos(t.to, -1) : t.to;
    if (to < reach || from >= to) continue;
    const first = doc.lineAt(from);
    const last = doc.lineAt(to);
    const lines = [];
    for (let n = first.number; n <= last.number; n++) lines.push(doc.line(n).text);
    const model = lines.every((l) => l.includes("|")) ? parseTableLines(lines) : null;
    if (model) kept.push({ from: first.from, to: last.to, lines, model });
  }
  if (!kept.length) return fresh;
  const tables = fresh.tables
    .filter((t) => !kept.some((k) => k.from <= t.to && t.from <= k.to))
    .concat(kept)
    .sort((a, b) => a.from - b.from)
    .map((t, index) => ({ ...t, index }));
  return { tables, decorations: buildDecorations(state, tables), parsed: reach };
}

export const tableField = StateField.define({
  create: tablesOf,
  update(value, tr) {
    const rebuild = tr.effects.some((e) => e.is(rebuildTables) || e.is(rebuildMarks));
    if (rebuild) return keepUnreached(tablesOf(tr.state), value, tr.changes, tr.state);
    if (tr.docChanged) return movedTables(value, tr) ?? keepUnreached(tablesOf(tr.state), value, tr.changes, tr.state);
    // The parse of a long text going on: only a tree that reaches further can show new tables.
    if (syntaxTree(tr.state) !== syntaxTree(tr.startState) && syntaxTree(tr.state).length > value.parsed) {
      return keepUnreached(tablesOf(tr.state), value, null, tr.state);
    }
    return value;
  },
  provide: (f) => EditorView.decorations.from(f, (v) => v.decorations),
});

function tableByIndex(state, index) {
  return state.field(tableField, false)?.tables[index] ?? null;
}

// ---------------------------------------------------------------------------
// Focus requests and per-table marks, kept per view.

const viewData = new WeakMap();

function dataOf(view) {
  let d = viewData.get(view);
  if (!d) {
    d = { pendingFocus: null, cellSel: null };
    viewData.set(view, d);
  }
  return d;
}

/** Whether a cell of one of the view's tables has the focus. */
export function tableCellFocused(view) {
  const active = view.dom.ownerDocument.activeElement;
  return !!active?.closest?.(".kx-tablebox [data-row]") && view.contentDOM.contains(active);
}

// The grid of the table with that index, when it is drawn. Only the tables
// near the visible part are drawn, so the n-th box on the page need not be
// the n-th table of the text.
function boxOf(view, index) {
  for (const box of view.contentDOM.querySelectorAll(".kx-tablebox")) if (box.kxIndex === index) return box;
  return null;
}

function tableAt(state, from) {
  return state.field(tableField, false)?.tables.find((x) => x.from === from) ?? null;
}

/**
 * Focuses a cell of the table that starts at `tableStart`: at once when its
 * grid is drawn, else after the next frame. A table just written may lie
 * beyond what the parse has reached; it is parsed first.
 */
export function focusTableCell(view, tableStart, row, col, caret = "start") {
  let t = tableAt(view.state, tableStart);
  if (!t && tableStart <= view.state.doc.length) {
    const doc = view.state.doc;
    let n = doc.lineAt(tableStart).number;
    while (n < doc.lines && doc.line(n).text.trim() !== "") n++;
    if (ensureSyntaxTree(view.state, doc.line(n).to, 500)) view.dispatch({ effects: rebuildTables.of(null) });
    t = tableAt(view.state, tableStart);
  }
  if (!t) return;
  askFocus(view, { index: t.index, row, col, caret });
}

// A cell asked for: focused now when its grid is drawn (so that keys typed
// right after go into it, not into the text), else on the next frame.
function askFocus(view, pending) {
  dataOf(view).pendingFocus = pending;
  if (!applyPendingFocus(view)) {
    const t = view.state.field(tableField, false)?.tables[pending.index];
    if (t && !boxOf(view, pending.index)) view.dispatch({ effects: EditorView.scrollIntoView(t.from, { y: "nearest" }) });
    requestAnimationFrame(() => applyPendingFocus(view));
  }
}

function applyPendingFocus(view) {
  const d = dataOf(view);
  const p = d.pendingFocus;
  if (!p) return false;
  const box = boxOf(view, p.index);
  if (!box) return false;
  d.pendingFocus = null;
  const cell = cellElement(box, p.row, p.col) ?? clampedCell(box, p.row, p.col);
  if (cell) placeCaret(cell, p.caret);
  return true;
}

function cellElement(box, row, col) {
  return box.querySelector(`[data-row="${row}"][data-col="${col}"]`);
}

function clampedCell(box, row, col) {
  const rows = box.querySelectorAll("tr").length;
  const cols = box.querySelectorAll("thead th").length;
  return cellElement(box, Math.max(0, Math.min(rows - 1, row)), Math.max(0, Math.min(cols - 1, col)));
}

function placeCaret(cell, where) {
  cell.focus({ preventScroll: false });
  const sel = cell.ownerDocument.getSelection();
  const range = cell.ownerDocument.createRange();
  if (where && typeof where === "object" && typeof where.x === "number") {
    const doc = cell.ownerDocument;
    const rect = cell.getBoundingClientRect();
    const y = where.edge === "top" ? rect.top + 4 : rect.bottom - 4;
    const pos = doc.caretRangeFromPoint?.(where.x, y) ?? null;
    if (pos && cell.contains(pos.startContainer)) {
      sel.removeAllRanges();
      sel.addRange(pos);
      return;
    }
  }
  range.selectNodeContents(cell);
  range.collapse(where !== "end");
  sel.removeAllRanges();
  sel.addRange(range);
}

// ---------------------------------------------------------------------------
// The grid.

// The height each grid had when it was last drawn, by its table's text.
const gridHeights = drawnHeights();

class TableWidget extends WidgetType {
  constructor(source, index, model) {
    super();
    this.source = source;
    this.index = index;
    this.model = model;
  }

  eq(other) {
    return other.source === this.source && other.index === this.index;
  }

  // The space above and below the grid is the padding of an outer block: the
  // editor measures a block by its border box, and a margin there would put
  // every line under the table off from where a click or an arrow key finds it.
  toDOM(view) {
    const wrap = document.createElement("div");
    wrap.className = "kx-tablewrap";
    wrap.contentEditable = "false";
    const box = document.createElement("div");
    box.className = "kx-tablebox";
    box.contentEditable = "false";
    box.kxModel = this.model;
    box.kxIndex = this.index;
    fillGrid(box, this.model);
    addChrome(view, box);
    attachHandlers(view, box);
    wrap.append(box);
    wrap.addEventListener("mousedown", (e) => clickBesideGrid(view, wrap, e));
    gridHeights.measure(view, wrap, this.source);
    return wrap;
  }

  updateDOM(wrap, view) {
    const box = wrap.firstChild;
    box.kxIndex = this.index;
    gridHeights.measure(view, wrap, this.source);
    const d = dataOf(view);
    const waiting = d.pendingFocus && d.pendingFocus.index === this.index;
    if (!waiting && sameModel(gridModel(box), this.model)) {
      box.kxModel = this.model;
      return true;
    }
    const focused = box.ownerDocument.activeElement;
    const had = focused && box.contains(focused) && focused.dataset.row !== undefined
      ? { row: +focused.dataset.row, col: +focused.dataset.col }
      : null;
    box.kxModel = this.model;
    fillGrid(box, this.model);
    if (waiting) requestAnimationFrame(() => applyPendingFocus(view));
    else if (had) {
      const cell = clampedCell(box, had.row, had.col);
      if (cell) placeCaret(cell, "end");
    }
    return true;
  }

  ignoreEvent() {
    return true;
  }

  // The caret at the table's edge (where keys go on a line of their own
  // beside the table) is drawn a line high over or under the grid, at the
  // start of the line, not as a bar the height of the whole table.
  coordsAt(dom, pos, side) {
    if (pos !== 0 && pos !== this.source.length) return null;
    const rect = dom.getBoundingClientRect();
    const line = parseFloat(getComputedStyle(dom).lineHeight) || 24;
    const top = pos === 0 ? rect.top : rect.bottom - line;
    return { left: rect.left, right: rect.left, top, bottom: top + line };
  }

  get estimatedHeight() {
    return gridHeights.get(this.source) ?? (this.model.rows.length + 1) * 28 + 71;
  }
}

function fillGrid(box, model) {
  let table = box.querySelector("table");
  if (table) table.remove();
  table = document.createElement("table");
  const head = document.createElement("thead");
  const body = document.createElement("tbody");
  const makeRow = (cells, r) => {
    const tr = document.createElement("tr");
    cells.forEach((text, c) => {
      const cell = document.createElement(r === 0 ? "th" : "td");
      cell.contentEditable = "true";
      cell.spellcheck = false;
      cell.dataset.row = String(r);
      cell.dataset.col = String(c);
      cell.style.textAlign = model.align[c] ?? "left";
      if (r === 0) cell.dataset.placeholder = uiText("Kolonne", "Column");
      renderCell(document, cell, text);
      tr.appendChild(cell);
    });
    return tr;
  };
  head.appendChild(makeRow(model.header, 0));
  model.rows.forEach((row, i) => body.appendChild(makeRow(row, i + 1)));
  table.append(head, body);
  box.prepend(table);
  markSelection(box, null);
}

/** The model the grid shows now. */
function gridModel(box) {
  const base = box.kxModel;
  if (!base) return null;
  const m = copyModel(base);
  for (const cell of box.querySelectorAll("[data-row]")) {
    const r = +cell.dataset.row;
    const c = +cell.dataset.col;
    if (r === 0) m.header[c] = readCell(cell);
    else if (m.rows[r - 1]) m.rows[r - 1][c] = readCell(cell);
  }
  return m;
}

function rowCount(box) {
  return box.querySelectorAll("tr").length;
}

function colCount(box) {
  return box.querySelectorAll("thead th").length;
}

// ---------------------------------------------------------------------------
// Writing back.

function currentTable(view, box) {
  return tableByIndex(view.state, box.kxIndex);
}

/** Typing in a cell rewrites only that row's line. */
function writeCellLine(view, box, cell) {
  const t = currentTable(view, box);
  if (!t) return;
  const r = +cell.dataset.row;
  const model = gridModel(box);
  const lineNo = view.state.doc.lineAt(t.from).number + (r === 0 ? 0 : r + 1);
  const lastNo = view.state.doc.lineAt(t.to).number;
  let change;
  if (lineNo > lastNo) change = { from: t.from, to: t.to, insert: writeTable(model) };
  else {
    const line = view.state.doc.line(lineNo);
    change = { from: line.from, to: line.to, insert: writeRow(r === 0 ? model.header : model.rows[r - 1]) };
  }
  box.kxModel = model;
  view.dispatch({ changes: change, userEvent: "input.type.table", scrollIntoView: false });
}

/** A structural change: the whole table from the model, then a cell focused. */
function rewriteTable(view, box, model, focus) {
  const t = currentTable(view, box);
  if (!t) return;
  if (focus) dataOf(view).pendingFocus = { index: t.index, ...focus };
  view.dispatch({ changes: { from: t.from, to: t.to, insert: writeTable(model) }, userEvent: "input.table" });
  if (focus && !applyPendingFocus(view)) requestAnimationFrame(() => applyPendingFocus(view));
}

// ---------------------------------------------------------------------------
// Leaving the table.

// Leaving moves the caret only: a moving key never changes the text. The
// caret goes past the blank line that keeps a table apart from the text
// beside it, onto the text the writer goes on with; into the next table's
// grid when that is what lies there. With no line on that side (the table
// begins or ends the text) it rests at the table's edge, and what is typed
// there goes on a line of its own beside the table.

function leaveAbove(view, t) {
  const doc = view.state.doc;
  const first = doc.lineAt(t.from).number;
  let pos = t.from;
  if (first > 1) {
    const above = doc.line(first - 1);
    pos = above.text.trim() === "" && first > 2 ? doc.line(first - 2).to : above.to;
  }
  leaveTo(view, pos, false);
}

function leaveBelow(view, t) {
  const doc = view.state.doc;
  const last = doc.lineAt(t.to).number;
  let pos = t.to;
  if (last < doc.lines) {
    const below = doc.line(last + 1);
    pos = below.text.trim() === "" && last + 2 <= doc.lines ? doc.line(last + 2).from : below.from;
  }
  leaveTo(view, pos, true);
}

function leaveTo(view, pos, down) {
  const next = view.state.field(tableField, false)?.tables.find((x) => x.from <= pos && pos <= x.to && (down ? x.from === pos : x.to === pos));
  if (next && GRID_MODES.has(markModeOf(view.state))) {
    askFocus(view, { index: next.index, row: down ? 0 : next.model.rows.length, col: 0, caret: "start" });
    return;
  }
  view.dispatch({ selection: EditorSelection.cursor(pos), scrollIntoView: true, userEvent: "select" });
  view.focus();
}

// ---------------------------------------------------------------------------
// Cell selection (a rectangle of cells).

function markSelection(box, sel) {
  box.kxCellSel = sel;
  box.classList.toggle("kx-cellsel", !!sel);
  for (const cell of box.querySelectorAll("[data-row]")) {
    const r = +cell.dataset.row;
    const c = +cell.dataset.col;
    const on =
      !!sel &&
      r >= Math.min(sel.a.row, sel.b.row) &&
      r <= Math.max(sel.a.row, sel.b.row) &&
      c >= Math.min(sel.a.col, sel.b.col) &&
      c <= Math.max(sel.a.col, sel.b.col);
    cell.classList.toggle("kx-cell-selected", on);
  }
}

function selectedCells(box) {
  return [...box.querySelectorAll(".kx-cell-selected")];
}

function selectionText(box) {
  const rows = new Map();
  for (const cell of selectedCells(box)) {
    const r = +cell.dataset.row;
    if (!rows.has(r)) rows.set(r, []);
    rows.get(r).push(readCell(cell).replace(/<br>/g, " "));
  }
  return [...rows.values()].map((cells) => cells.join("\t")).join("\n");
}

function clearSelectedCells(view, box) {
  let model = gridModel(box);
  for (const cell of selectedCells(box)) model = setCell(model, +cell.dataset.row, +cell.dataset.col, "");
  const first = selectedCells(box)[0];
  markSelection(box, null);
  rewriteTable(view, box, model, first ? { row: +first.dataset.row, col: +first.dataset.col, caret: "end" } : null);
}

// ---------------------------------------------------------------------------
// Inline formats in cells.

const FORMATS = {
  bold: { open: "**", close: "**", test: /^\*\*[\s\S]*\*\*$/, header: false },
  italic: { open: "*", close: "*", test: /^\*(?!\*)[\s\S]*(?<!\*)\*$|^\*\*\*[\s\S]*\*\*\*$/, header: true },
  underline: { open: "<u>", close: "</u>", test: /^<u>[\s\S]*<\/u>$/i, header: true },
  strike: { open: "~~", close: "~~", test: /^~~[\s\S]*~~$/, header: true },
};

function hasFormat(md, f) {
  return f.test.test(md.trim());
}

function toggleFormat(md, f, on) {
  const t = md.trim();
  if (!on) {
    if (f === FORMATS.italic && t.startsWith("***")) return "**" + t.slice(3, -3) + "**";
    return t.slice(f.open.length, t.length - f.close.length);
  }
  return f.open + t + f.close;
}

function formatCells(view, box, name) {
  const f = FORMATS[name];
  const cells = selectedCells(box).filter((c) => readCell(c).trim() !== "" && (f.header || c.dataset.row !== "0"));
  if (!cells.length) return;
  const allHave = cells.every((c) => hasFormat(readCell(c), f));
  let model = gridModel(box);
  for (const c of cells) model = setCell(model, +c.dataset.row, +c.dataset.col, toggleFormat(readCell(c), f, !allHave));
  const sel = box.kxCellSel;
  rewriteTable(view, box, model, null);
  requestAnimationFrame(() => {
    const fresh = boxOf(view, box.kxIndex) ?? box;
    if (sel) markSelection(fresh, sel);
  });
}

/** Toggles a format around the selection in one cell (the word at the caret when nothing is selected). */
function formatInCell(view, box, cell, name) {
  const f = FORMATS[name];
  if (!f.header && cell.dataset.row === "0") return;
  const doc = cell.ownerDocument;
  const sel = doc.getSelection();
  if (!sel.rangeCount || !cell.contains(sel.anchorNode)) return;
  if (sel.isCollapsed) selectWordAtCaret(cell, sel);
  const range = sel.getRangeAt(0);
  if (range.collapsed) return;
  const tag = { bold: "strong", italic: "em", underline: "u", strike: "s" }[name];
  const marks = { bold: "**", italic: "*" }[name];
  // Unwrap when the selection lies inside such an element already.
  let node = range.commonAncestorContainer;
  while (node && node !== cell) {
    if (node.nodeType === 1 && node.tagName.toLowerCase() === tag) {
      const parent = node.parentNode;
      while (node.firstChild) parent.insertBefore(node.firstChild, node);
      parent.removeChild(node);
      writeCellLine(view, box, cell);
      return;
    }
    node = node.parentNode;
  }
  const el = doc.createElement(tag);
  if (marks) el.dataset.mark = marks;
  el.appendChild(range.extractContents());
  range.insertNode(el);
  sel.removeAllRanges();
  const r2 = doc.createRange();
  r2.selectNodeContents(el);
  sel.addRange(r2);
  writeCellLine(view, box, cell);
}

function selectWordAtCaret(cell, sel) {
  const node = sel.anchorNode;
  if (!node || node.nodeType !== 3) return;
  const text = node.nodeValue;
  let a = sel.anchorOffset;
  let b = a;
  while (a > 0 && /[\p{L}\p{N}_'-]/u.test(text[a - 1])) a--;
  while (b < text.length && /[\p{L}\p{N}_'-]/u.test(text[b])) b++;
  if (a === b) return;
  const range = cell.ownerDocument.createRange();
  range.setStart(node, a);
  range.setEnd(node, b);
  sel.removeAllRanges();
  sel.addRange(range);
}

// ---------------------------------------------------------------------------
// Caret position inside a cell.

function caretRect(doc) {
  const sel = doc.getSelection();
  if (!sel.rangeCount) return null;
  const r = sel.getRangeAt(0).cloneRange();
  r.collapse(true);
  const rects = r.getClientRects();
  if (rects.length) return rects[0];
  return null;
}

function atEdge(cell, dir) {
  const doc = cell.ownerDocument;
  const sel = doc.getSelection();
  if (!sel.rangeCount) return true;
  if (dir === "left" || dir === "right") {
    const range = sel.getRangeAt(0);
    const probe = doc.createRange();
    probe.selectNodeContents(cell);
    if (dir === "left") probe.setEnd(range.startContainer, range.startOffset);
    else probe.setStart(range.endContainer, range.endOffset);
    return probe.toString() === "" && !probe.cloneContents().querySelector?.("br");
  }
  // Up and down: the caret is on the first or last visual line of the cell.
  const rect = caretRect(doc);
  const box = cell.getBoundingClientRect();
  if (!rect || (rect.top === 0 && rect.bottom === 0)) return true;
  const lineHeight = rect.height || 16;
  if (dir === "up") return rect.top - box.top - parseFloat(getComputedStyle(cell).paddingTop || "0") < lineHeight - 2;
  return box.bottom - rect.bottom - parseFloat(getComputedStyle(cell).paddingBottom || "0") < lineHeight - 2;
}

// ---------------------------------------------------------------------------
// Keys in a cell.

function onKeyDown(view, box, e) {
  const cell = e.target.closest?.("[data-row]");
  if (!cell || !box.contains(cell)) return;
  const t = currentTable(view, box);
  if (!t) return;
  const r = +cell.dataset.row;
  const c = +cell.dataset.col;
  const rows = rowCount(box);
  const cols = colCount(box);
  const ctrl = e.ctrlKey || e.metaKey;
  // Shift+Tab comes as ISO_Left_Tab, which the web view names no key.
  const key = e.key === "Unidentified" && (e.code === "Tab" || e.keyCode === 9) ? "Tab" : e.key;
  const stop = () => {
    e.preventDefault();
    e.stopPropagation();
  };
  const sel = box.kxCellSel;

  // 1. Formats.
  const format =
    ctrl && !e.shiftKey && !e.altKey && (key === "b" || key === "B")
      ? "bold"
      : ctrl && !e.shiftKey && !e.altKey && (key === "i" || key === "I")
        ? "italic"
        : ctrl && !e.shiftKey && !e.altKey && (key === "u" || key === "U")
          ? "underline"
          : (ctrl && e.shiftKey && (key === "x" || key === "X")) || (e.altKey && e.shiftKey && (key === "5" || key === "%" || e.code === "Digit5"))
            ? "strike"
            : null;
  if (format) {
    stop();
    if (sel) formatCells(view, box, format);
    else formatInCell(view, box, cell, format);
    return;
  }

  // 2. With a cell selection.
  if (sel) {
    if (key === "Escape") {
      stop();
      markSelection(box, null);
      placeCaret(cell, "end");
      return;
    }
    if (key === "Delete" || key === "Backspace") {
      stop();
      clearSelectedCells(view, box);
      return;
    }
    if (ctrl && (key === "c" || key === "C" || key === "x" || key === "X")) {
      stop();
      const text = selectionText(box);
      navigator.clipboard?.writeText(text).catch(() => {});
      box.kxClipboard = text;
      if (key === "x" || key === "X") clearSelectedCells(view, box);
      return;
    }
    if (e.shiftKey && key.startsWith("Arrow")) {
      stop();
      const b = { ...sel.b };
      if (key === "ArrowUp") b.row = Math.max(0, b.row - 1);
      if (key === "ArrowDown") b.row = Math.min(rows - 1, b.row + 1);
      if (key === "ArrowLeft") b.col = Math.max(0, b.col - 1);
      if (key === "ArrowRight") b.col = Math.min(cols - 1, b.col + 1);
      markSelection(box, { a: sel.a, b });
      return;
    }
    if (!ctrl && !["Shift", "Control", "Alt", "Meta"].includes(key)) {
      markSelection(box, null);
      placeCaret(cell, "end");
    }
  }

  // 3. Shift+arrow at the cell's edge starts a cell selection.
  if (e.shiftKey && !ctrl && !e.altKey && key.startsWith("Arrow")) {
    const dir = { ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right" }[key];
    const nr = r + (dir === "up" ? -1 : dir === "down" ? 1 : 0);
    const nc = c + (dir === "left" ? -1 : dir === "right" ? 1 : 0);
    if (nr >= 0 && nr < rows && nc >= 0 && nc < cols && atEdge(cell, dir)) {
      stop();
      markSelection(box, { a: { row: r, col: c }, b: { row: nr, col: nc } });
      return;
    }
    return;
  }

  // 4. Undo and redo in the editor.
  if (ctrl && !e.altKey && (key === "z" || key === "Z" || key === "y" || key === "Y")) {
    stop();
    dataOf(view).pendingFocus = { index: box.kxIndex, row: r, col: c, caret: "end" };
    if ((key === "z" || key === "Z") && !e.shiftKey) undo(view);
    else redo(view);
    if (!applyPendingFocus(view)) requestAnimationFrame(() => applyPendingFocus(view));
    return;
  }

  // 5. Save now.
  if (ctrl && (key === "s" || key === "S")) {
    stop();
    window.dispatchEvent(new CustomEvent("kx-save-now"));
    return;
  }

  // 6. Select all; start and end of the cell.
  if (ctrl && (key === "a" || key === "A")) {
    stop();
    const s = cell.ownerDocument.getSelection();
    const whole = s.toString() === cell.textContent && cell.textContent !== "";
    if (sel || whole) markSelection(box, { a: { row: 0, col: 0 }, b: { row: rows - 1, col: cols - 1 } });
    else {
      const range = cell.ownerDocument.createRange();
      range.selectNodeContents(cell);
      s.removeAllRanges();
      s.addRange(range);
    }
    return;
  }
  if (ctrl && !e.altKey && (key === "Home" || key === "End")) {
    stop();
    const s = cell.ownerDocument.getSelection();
    const range = cell.ownerDocument.createRange();
    range.selectNodeContents(cell);
    range.collapse(key === "Home");
    if (e.shiftKey && s.rangeCount && cell.contains(s.anchorNode)) {
      s.setBaseAndExtent(s.anchorNode, s.anchorOffset, range.startContainer, range.startOffset);
    } else {
      s.removeAllRanges();
      s.addRange(range);
    }
    return;
  }

  // 7. Alt+arrow moves the row or the column.
  if (e.altKey && !ctrl && !e.shiftKey && key.startsWith("Arrow")) {
    stop();
    const model = gridModel(box);
    if (key === "ArrowUp" && r > 1) rewriteTable(view, box, moveRow(model, r - 1, r - 2), { row: r - 1, col: c, caret: "end" });
    else if (key === "ArrowDown" && r >= 1 && r < rows - 1)
      rewriteTable(view, box, moveRow(model, r - 1, r), { row: r + 1, col: c, caret: "end" });
    else if (key === "ArrowLeft" && c > 0) rewriteTable(view, box, moveColumn(model, c, c - 1), { row: r, col: c - 1, caret: "end" });
    else if (key === "ArrowRight" && c < cols - 1)
      rewriteTable(view, box, moveColumn(model, c, c + 1), { row: r, col: c + 1, caret: "end" });
    return;
  }

  // 8. Other Ctrl or Alt keys belong to the browser.
  if (ctrl || e.altKey) return;

  // 9. Tab and Shift+Tab.
  if (key === "Tab") {
    stop();
    const idx = r * cols + c + (e.shiftKey ? -1 : 1);
    if (idx < 0) {
      leaveAbove(view, t);
      return;
    }
    if (idx >= rows * cols) {
      rewriteTable(view, box, addRow(gridModel(box)), { row: rows, col: 0, caret: "start" });
      return;
    }
    placeCaret(cellElement(box, Math.floor(idx / cols), idx % cols), "end");
    return;
  }

  // 10. Enter and Shift+Enter.
  if (key === "Enter") {
    stop();
    if (e.shiftKey) {
      cell.ownerDocument.execCommand("insertLineBreak");
      writeCellLine(view, box, cell);
      return;
    }
    if (r < rows - 1) placeCaret(cellElement(box, r + 1, c), "end");
    else rewriteTable(view, box, addRow(gridModel(box)), { row: rows, col: c, caret: "start" });
    return;
  }

  // 11. Escape leaves below.
  if (key === "Escape") {
    stop();
    leaveBelow(view, t);
    return;
  }

  // 12. Up and down: within the cell, then to the cell above or below, then
  // out of the table. The arrow keys move only; they never add a row.
  if (key === "ArrowUp" || key === "ArrowDown") {
    const up = key === "ArrowUp";
    if (!atEdge(cell, up ? "up" : "down")) return;
    stop();
    if (up && r === 0) {
      leaveAbove(view, t);
      return;
    }
    if (!up && r === rows - 1) {
      leaveBelow(view, t);
      return;
    }
    const x = caretRect(cell.ownerDocument)?.left ?? cell.getBoundingClientRect().left + 4;
    placeCaret(cellElement(box, up ? r - 1 : r + 1, c), { x, edge: up ? "bottom" : "top" });
    return;
  }

  // 13. Left and right at the cell's edge: the neighbour cell in reading
  // order, and out of the table before the first cell and after the last.
  if ((key === "ArrowLeft" || key === "ArrowRight") && cell.ownerDocument.getSelection().isCollapsed) {
    const left = key === "ArrowLeft";
    if (!atEdge(cell, left ? "left" : "right")) return;
    stop();
    const idx = r * cols + c + (left ? -1 : 1);
    if (idx < 0) leaveAbove(view, t);
    else if (idx >= rows * cols) leaveBelow(view, t);
    else placeCaret(cellElement(box, Math.floor(idx / cols), idx % cols), left ? "end" : "start");
  }
}

// ---------------------------------------------------------------------------
// Mouse, buttons, handles and focus.

function addChrome(view, box) {
  const newRow = document.createElement("button");
  newRow.type = "button";
  newRow.className = "kx-table-add kx-table-add-row";
  newRow.textContent = "+";
  newRow.title = uiText("Ny række", "New row");
  newRow.setAttribute("aria-label", newRow.title);
  const newCol = document.createElement("button");
  newCol.type = "button";
  newCol.className = "kx-table-add kx-table-add-col";
  newCol.textContent = "+";
  newCol.title = uiText("Ny kolonne", "New column");
  newCol.setAttribute("aria-label", newCol.title);
  for (const b of [newRow, newCol]) b.addEventListener("mousedown", (e) => e.preventDefault());
  newRow.addEventListener("click", () => {
    const model = gridModel(box);
    rewriteTable(view, box, addRow(model), { row: model.rows.length + 1, col: 0, caret: "start" });
  });
  newCol.addEventListener("click", () => {
    const model = gridModel(box);
    rewriteTable(view, box, addColumn(model), { row: 0, col: model.header.length, caret: "start" });
  });
  const rowHandle = document.createElement("div");
  rowHandle.className = "kx-table-handle kx-table-handle-row";
  rowHandle.textContent = "⠿";
  rowHandle.title = uiText(
    "Træk for at flytte rækken (Alt+↑ og Alt+↓). Klik for at markere den",
    "Drag to move the row (Alt+↑ and Alt+↓). Click to select it",
  );
  rowHandle.hidden = true;
  const colHandle = document.createElement("div");
  colHandle.className = "kx-table-handle kx-table-handle-col";
  colHandle.textContent = "⠿";
  colHandle.title = uiText(
    "Træk for at flytte kolonnen (Alt+← og Alt+→). Klik for at markere den",
    "Drag to move the column (Alt+← and Alt+→). Click to select it",
  );
  colHandle.hidden = true;
  const dropLine = document.createElement("div");
  dropLine.className = "kx-table-drop";
  dropLine.hidden = true;
  box.append(newRow, newCol, rowHandle, colHandle, dropLine);
  box.kxChrome = { rowHandle, colHandle, dropLine };
  for (const [handle, kind] of [
    [rowHandle, "row"],
    [colHandle, "col"],
  ]) {
    handle.addEventListener("pointerdown", (e) => startHandleDrag(view, box, handle, kind, e));
  }
}

// A click on the space around the grid (the web view would put its caret
// there, where no key can write): over or under the grid the caret leaves the
// table that way, as the arrow keys do; beside a row it goes into that row's
// nearest cell.
function clickBesideGrid(view, wrap, e) {
  if (e.button !== 0 || e.target.closest?.("[data-row], button, .kx-table-handle")) return;
  const box = wrap.querySelector(".kx-tablebox");
  const table = box?.querySelector("table");
  const t = box ? currentTable(view, box) : null;
  if (!table || !t) return;
  e.preventDefault();
  const rect = table.getBoundingClientRect();
  if (e.clientY < rect.top) {
    leaveAbove(view, t);
    return;
  }
  if (e.clientY > rect.bottom) {
    leaveBelow(view, t);
    return;
  }
  const rows = [...table.rows];
  const row = rows.find((tr) => e.clientY <= tr.getBoundingClientRect().bottom) ?? rows[rows.length - 1];
  const cells = [...row.cells];
  const cell = cells.find((c) => e.clientX <= c.getBoundingClientRect().right) ?? cells[cells.length - 1];
  placeCaret(cell, e.clientX < cell.getBoundingClientRect().left + 2 ? "start" : "end");
}

// The "+" buttons sit at the table's own corners, wherever the box puts it.
function placeButtons(box) {
  const table = box.querySelector("table");
  const add = box.querySelectorAll(".kx-table-add");
  if (!table || add.length < 2) return;
  const b = box.getBoundingClientRect();
  const t = table.getBoundingClientRect();
  add[0].style.left = `${t.left - b.left + box.scrollLeft}px`;
  add[1].style.left = `${t.right - b.left + box.scrollLeft + 4}px`;
}

function placeHandles(box, cell) {
  const { rowHandle, colHandle } = box.kxChrome;
  const rows = rowCount(box);
  const cols = colCount(box);
  const r = +cell.dataset.row;
  const c = +cell.dataset.col;
  const boxRect = box.getBoundingClientRect();
  const rect = cell.getBoundingClientRect();
  rowHandle.hidden = r === 0 || rows <= 2;
  colHandle.hidden = cols <= 1;
  rowHandle.dataset.index = String(r);
  colHandle.dataset.index = String(c);
  const tableRect = box.querySelector("table").getBoundingClientRect();
  rowHandle.style.top = `${rect.top - boxRect.top + box.scrollTop + rect.height / 2 - 9}px`;
  rowHandle.style.left = `${Math.max(0, tableRect.left - boxRect.left + box.scrollLeft - 20)}px`;
  colHandle.style.left = `${rect.left - boxRect.left + box.scrollLeft + rect.width / 2 - 9}px`;
}

function startHandleDrag(view, box, handle, kind, e) {
  if (e.button !== 0) return;
  e.preventDefault();
  handle.setPointerCapture?.(e.pointerId);
  const from = +handle.dataset.index;
  const cells = () => [...box.querySelectorAll("[data-row]")];
  const source = cells().filter((cell) => (kind === "row" ? +cell.dataset.row === from : +cell.dataset.col === from));
  for (const s of source) s.classList.add("kx-drag-source");
  const { dropLine } = box.kxChrome;
  let moved = false;
  let target = from;
  const boxRect = () => box.getBoundingClientRect();
  const onMove = (ev) => {
    moved = true;
    const lines =
      kind === "row"
        ? [...box.querySelectorAll("tbody tr")].map((tr) => tr.getBoundingClientRect())
        : [...box.querySelectorAll("thead th")].map((th) => th.getBoundingClientRect());
    const p = kind === "row" ? ev.clientY : ev.clientX;
    let i = lines.findIndex((rc) => (kind === "row" ? (rc.top + rc.bottom) / 2 : (rc.left + rc.right) / 2) > p);
    if (i < 0) i = lines.length;
    target = kind === "row" ? i + 1 : i;
    const b = boxRect();
    dropLine.hidden = false;
    dropLine.className = `kx-table-drop kx-table-drop-${kind}`;
    if (kind === "row") {
      const y = i < lines.length ? lines[i].top : lines[lines.length - 1].bottom;
      dropLine.style.top = `${y - b.top + box.scrollTop - 1}px`;
      dropLine.style.left = "";
    } else {
      const x = i < lines.length ? lines[i].left : lines[lines.length - 1].right;
      dropLine.style.left = `${x - b.left + box.scrollLeft - 1}px`;
      dropLine.style.top = "";
    }
  };
  const onUp = () => {
    handle.removeEventListener("pointermove", onMove);
    handle.removeEventListener("pointerup", onUp);
    dropLine.hidden = true;
    for (const s of source) s.classList.remove("kx-drag-source");
    const rows = rowCount(box);
    const cols = colCount(box);
    if (!moved) {
      markSelection(
        box,
        kind === "row"
          ? { a: { row: from, col: 0 }, b: { row: from, col: cols - 1 } }
          : { a: { row: 0, col: from }, b: { row: rows - 1, col: from } },
      );
      cellElement(box, kind === "row" ? from : 0, kind === "row" ? 0 : from)?.focus();
      return;
    }
    const model = gridModel(box);
    if (kind === "row") {
      const dest = target > from ? target - 1 : target;
      if (dest !== from) rewriteTable(view, box, moveRow(model, from - 1, dest - 1), { row: dest, col: 0, caret: "end" });
    } else {
      const dest = target > from ? target - 1 : target;
      if (dest !== from) rewriteTable(view, box, moveColumn(model, from, dest), { row: 0, col: dest, caret: "end" });
    }
  };
  handle.addEventListener("pointermove", onMove);
  handle.addEventListener("pointerup", onUp);
}

function attachHandlers(view, box) {
  box.addEventListener("keydown", (e) => onKeyDown(view, box, e));
  box.addEventListener("input", (e) => {
    const cell = e.target.closest?.("[data-row]");
    if (cell) writeCellLine(view, box, cell);
  });
  box.addEventListener("paste", (e) => {
    const cell = e.target.closest?.("[data-row]");
    if (!cell) return;
    e.preventDefault();
    const text = (e.clipboardData?.getData("text/plain") ?? "").replace(/\t/g, " ").replace(/\r\n?/g, "\n");
    const parts = text.split("\n");
    parts.forEach((p, i) => {
      if (i > 0) cell.ownerDocument.execCommand("insertLineBreak");
      if (p) cell.ownerDocument.execCommand("insertText", false, p);
    });
    writeCellLine(view, box, cell);
  });
  let dragFrom = null;
  box.addEventListener("mousedown", (e) => {
    const cell = e.target.closest?.("[data-row]");
    if (!cell) return;
    const at = { row: +cell.dataset.row, col: +cell.dataset.col };
    const focused = box.ownerDocument.activeElement;
    if (e.shiftKey && focused && focused !== cell && box.contains(focused) && focused.dataset.row !== undefined) {
      e.preventDefault();
      markSelection(box, { a: { row: +focused.dataset.row, col: +focused.dataset.col }, b: at });
      return;
    }
    markSelection(box, null);
    dragFrom = e.button === 0 ? at : null;
  });
  box.addEventListener("mouseover", (e) => {
    const cell = e.target.closest?.("[data-row]");
    if (cell) placeHandles(box, cell);
    if (!dragFrom || !cell || !(e.buttons & 1)) return;
    const at = { row: +cell.dataset.row, col: +cell.dataset.col };
    if (at.row === dragFrom.row && at.col === dragFrom.col && !box.kxCellSel) return;
    box.ownerDocument.getSelection().removeAllRanges();
    markSelection(box, { a: dragFrom, b: at });
  });
  box.addEventListener("mouseup", () => {
    dragFrom = null;
  });
  box.addEventListener("mouseenter", () => placeButtons(box));
  box.addEventListener("focusin", (e) => {
    placeButtons(box);
    box.classList.add("kx-table-active");
    const cell = e.target.closest?.("[data-row]");
    if (cell) placeHandles(box, cell);
  });
  box.addEventListener("focusout", () => {
    setTimeout(() => {
      if (!box.ownerDocument.hasFocus()) return;
      if (box.contains(box.ownerDocument.activeElement)) return;
      box.classList.remove("kx-table-active");
      markSelection(box, null);
    }, 0);
  });
  box.addEventListener("copy", (e) => {
    if (!box.kxCellSel) return;
    e.preventDefault();
    e.clipboardData?.setData("text/plain", selectionText(box));
  });
}

// ---------------------------------------------------------------------------
// Entering a table with the arrow keys.

const enterWithArrows = ViewPlugin.fromClass(
  class {
    update(u) {
      if (!u.selectionSet || u.docChanged) return;
      if (!u.transactions.some((tr) => tr.isUserEvent("select") && !tr.isUserEvent("select.pointer"))) return;
      const active = u.view.dom.ownerDocument.activeElement;
      if (active && active.closest?.(".kx-tablebox")) return;
      const { state } = u;
      const head = state.selection.main.head;
      const prevHead = u.startState.selection.main.head;
      const tables = state.field(tableField, false)?.tables ?? [];
      if (!GRID_MODES.has(markModeOf(state))) return;
      const t = tables.find((x) => head >= x.from && head <= x.to);
      if (!t) return;
      const doc = state.doc;
      const firstNo = doc.lineAt(t.from).number;
      const lastNo = doc.lineAt(t.to).number;
      const prevNo = u.startState.doc.lineAt(prevHead).number;
      let focus = null;
      // Left from the start of the line below goes on to the last cell's end.
      if (head === t.to && prevHead === t.to + 1) focus = { row: t.model.rows.length, col: t.model.header.length - 1, caret: "end" };
      else if (prevNo < firstNo && firstNo - prevNo <= 1) focus = { row: 0, col: 0 };
      else if (prevNo > lastNo && prevNo - lastNo <= 1) focus = { row: t.model.rows.length, col: 0 };
      if (!focus) return;
      const view = u.view;
      dataOf(view).pendingFocus = { index: t.index, caret: "start", ...focus };
      requestAnimationFrame(() => applyPendingFocus(view));
    }
  },
);

// The editor moves a caret over a block widget, not into it: Down on the
// line right above a table, or Up on the line right below it, would jump over
// the grid. From there the grid takes the caret: the header's first cell going
// down, the last row's first cell going up.
function arrowIntoTable(forward) {
  return (view) => {
    const { state } = view;
    if (state.selection.ranges.length !== 1 || !GRID_MODES.has(markModeOf(state))) return false;
    const head = state.selection.main.head;
    const line = state.doc.lineAt(head);
    const tables = state.field(tableField, false)?.tables ?? [];
    const t = tables.find((x) => (forward ? x.from === line.to + 1 : x.to + 1 === line.from));
    if (!t) return false;
    // A wrapped line first moves within itself.
    if (state.doc.lineAt(view.moveVertically(state.selection.main, forward).head).number === line.number) return false;
    askFocus(view, { index: t.index, row: forward ? 0 : t.model.rows.length, col: 0, caret: "start" });
    return true;
  };
}

const arrowKeys = Prec.high(
  keymap.of([
    { key: "ArrowDown", run: arrowIntoTable(true) },
    { key: "ArrowUp", run: arrowIntoTable(false) },
  ]),
);

// ---------------------------------------------------------------------------
// The blank line under a table. A line of text right under a table's last
// row joins the table (and the grid falls back to Markdown lines), so the
// writer's typing, pasting, formatting keys and deleting never take that
// blank line away:
// text typed on it goes on the line after it, a deletion that would pull
// text up against the table is not made, and text typed at the very edge of
// the table's source (a caret the grid hides) goes outside it with a blank
// line between. Nor does a deletion bring the text beside a table onto one
// of its lines: Backspace at the start of the line under it, or Delete at
// the end of the line over it, is not made.

const WRITERS_EDITS = ["input.type", "input.paste", "input.drop", "input.complete", "input.format", "input.note", "delete.backward", "delete.forward", "delete.selection", "delete.cut"];

// The line after the one holding `pos`, or null at the end of the text.
function lineAfter(doc, pos) {
  const n = doc.lineAt(pos).number;
  return n < doc.lines ? doc.line(n + 1) : null;
}

const blank = (line) => !line || line.text.trim() === "";

// The line breaks that text inserted at a table's edge needs to stand a blank line apart.
const breaksFor = (text, atEnd) => "\n".repeat(Math.max(0, 2 - (atEnd ? /^\n*/ : /\n*$/).exec(text)[0].length));

// A line inside the syntax tree's table (a row, or text that joined it).
function inTableNode(state, pos) {
  for (let node = syntaxTree(state).resolveInner(pos, 1); node; node = node.parent) if (node.name === "Table") return true;
  return false;
}

// A key's deletion across a line break that puts a line of text and a
// table's row on one line: Backspace at the start of a line right under a
// table (one the table shows as Markdown lines, since a line of text right
// under its rows belongs to it) or Delete at the end of a line right over one.
function joinsTextToRow(state, changes) {
  return changes.some((c) => {
    if (c.text !== "" || c.toA === c.fromA) return false;
    const a = state.doc.lineAt(c.fromA);
    const b = state.doc.lineAt(c.toA);
    if (a.number === b.number) return false;
    const head = state.doc.sliceString(a.from, c.fromA);
    const tail = state.doc.sliceString(c.toA, b.to);
    if (head.trim() === "" || tail.trim() === "" || head.includes("|") === tail.includes("|")) return false;
    return inTableNode(state, a.from) || inTableNode(state, b.from);
  });
}

const keepBlankBelowTables = EditorState.transactionFilter.of((tr) => {
  if (!tr.docChanged || !WRITERS_EDITS.some((e) => tr.isUserEvent(e)) || tr.isUserEvent("input.type.table")) return tr;
  const old = tr.startState;
  if (!GRID_MODES.has(markModeOf(old))) return tr;
  const changes = [];
  tr.changes.iterChanges((fromA, toA, fromB, toB, text) => changes.push({ fromA, toA, fromB, toB, text: text.toString() }));
  if ((tr.isUserEvent("delete.backward") || tr.isUserEvent("delete.forward")) && joinsTextToRow(old, changes)) return [];
  const tables = old.field(tableField, false)?.tables ?? [];
  // A key's deletion from a caret the grid hides would take the table's source apart unseen.
  const hidden = (tr.isUserEvent("delete.backward") || tr.isUserEvent("delete.forward")) && hiddenTableCaret(old);
  if (hidden && changes.some((c) => c.fromA < hidden.table.to && c.toA > hidden.table.from)) return [];
  const typed = (c) => c.text.trim() !== "";
  const extra = [];
  for (const t of tables) {
    const below = lineAfter(old.doc, t.to);
    const near = changes.filter((c) => c.toA >= t.from && c.fromA <= (below ? below.to + 1 : t.to));
    // An edit of the table's own lines is the grid's or the writer's to make.
    if (!near.length || near.some((c) => (c.fromA < t.to && c.toA > t.from) || (c.fromA > t.from && c.fromA < t.to))) continue;
    const atEnd = near.find((c) => c.fromA === t.to && typed(c));
    const atStart = near.find((c) => c.toA === t.from && typed(c));
    if (atEnd) {
      if (breaksFor(atEnd.text, true)) extra.push({ from: atEnd.fromB, insert: breaksFor(atEnd.text, true) });
      continue;
    }
    if (atStart) {
      if (breaksFor(atStart.text, false)) extra.push({ from: atStart.toB, insert: breaksFor(atStart.text, false) });
      continue;
    }
    const doc = tr.newDoc;
    const start = tr.changes.mapPos(t.from, 1);
    const end = tr.changes.mapPos(t.to, -1);
    const joined = doc.sliceString(doc.lineAt(start).from, start).trim() !== "" || doc.sliceString(end, doc.lineAt(end).to).trim() !== "";
    if (joined && !near.some(typed)) return [];
    if (blank(below)) {
      if (blank(lineAfter(doc, end))) continue;
      if (!near.some(typed)) return [];
      extra.push({ from: end, insert: "\n" });
    }
  }
  return extra.length ? [tr, { changes: extra, sequential: true }] : tr;
});

// Where the grid hides the caret (at a table's edge: the table begins or
// ends the text, or a click beside the grid put it there) the web view has
// no line to type on and puts the key on the line above the table, or
// nowhere. Before a key that writes text (or Tab), the caret gets a line of
// its own beside the table, a blank line apart: what is typed lands there.
// Backspace after the table and Delete before it go into the grid instead of
// taking a character of the table's source away unseen.
function keyWritesText(event) {
  if (event.ctrlKey || event.metaKey || event.altKey) return false;
  const key = event.key;
  return [...key].length === 1 || key === "Dead" || key === "Process" || event.keyCode === 229 || (key === "Tab" && !event.shiftKey);
}

/** {table, before} when the single caret lies where a grid hides it, else null. */
export function hiddenTableCaret(state) {
  const sel = state.selection;
  if (sel.ranges.length !== 1 || !sel.main.empty || !GRID_MODES.has(markModeOf(state))) return null;
  const head = sel.main.head;
  const table = state.field(tableField, false)?.tables.find((x) => x.from <= head && head <= x.to);
  return table ? { table, before: head === table.from && head !== table.to } : null;
}

const keysAtHiddenCaret = EditorView.domEventHandlers({
  keydown(event, view) {
    if (tableCellFocused(view)) return false;
    const hidden = hiddenTableCaret(view.state);
    if (!hidden) return false;
    const { table: t, before } = hidden;
    if (!event.altKey && !event.metaKey && (event.key === (before ? "Delete" : "Backspace"))) {
      const last = { row: t.model.rows.length, col: t.model.header.length - 1, caret: "end" };
      askFocus(view, { index: t.index, ...(before ? { row: 0, col: 0, caret: "start" } : last) });
      return true;
    }
    if (!keyWritesText(event)) return false;
    view.dispatch({
      changes: { from: before ? t.from : t.to, insert: "\n\n" },
      selection: EditorSelection.cursor(before ? t.from : t.to + 2),
      userEvent: "input.type",
      scrollIntoView: true,
    });
    return false;
  },
});

// ---------------------------------------------------------------------------
// Paste filter.

const tablePasteFilter = EditorView.clipboardInputFilter.of((text) => joinWrappedTableRows(text));

// ---------------------------------------------------------------------------
// Blocks.

/** The change and caret that put `block` on lines of its own at `range` (or a caret position). */
export function insertBlock(state, range, block, isTable) {
  const from = typeof range === "number" ? range : range.from;
  const to = typeof range === "number" ? range : range.to;
  const doc = state.doc;
  const startLine = doc.lineAt(from);
  const endLine = doc.lineAt(to);
  const before = doc.sliceString(startLine.from, from).replace(/\s+$/, "");
  const after = doc.sliceString(to, endLine.to).replace(/^\s+/, "");
  const aboveBlank = startLine.number === 1 || doc.line(startLine.number - 1).text.trim() === "";
  const belowBlank = endLine.number === doc.lines || doc.line(endLine.number + 1).text.trim() === "";
  const sepBefore = before.trim() === "" ? (aboveBlank ? "" : "\n") : "\n\n";
  const sepAfter = after.trim() === "" ? (belowBlank ? "" : "\n") : "\n\n";
  const insert = before + sepBefore + block + sepAfter + after;
  const blockStart = startLine.from + before.length + sepBefore.length;
  const caret = isTable ? blockStart : Math.min(startLine.from + insert.length, blockStart + block.length + 1);
  return {
    changes: { from: startLine.from, to: endLine.to, insert },
    selection: EditorSelection.cursor(Math.min(caret, doc.length - (endLine.to - startLine.from) + insert.length)),
    userEvent: "input.command",
  };
}

export const EMPTY_TABLE = "|  |  |  |\n|---|---|---|\n|  |  |  |";

/** Inserts a three-by-two table at the caret and focuses its first cell. */
export function insertEmptyTable(view) {
  view.dispatch(insertBlock(view.state, view.state.selection.main, EMPTY_TABLE, true));
  focusTableCell(view, view.state.selection.main.head, 0, 0);
  return true;
}

/** Inserts "+++" as a block at the caret and focuses the editor. */
export function insertPageBreak(view) {
  view.dispatch(insertBlock(view.state, view.state.selection.main, "+++", false));
  view.focus();
  return true;
}

// ---------------------------------------------------------------------------
// Menus.

function boxAndCell(view, el) {
  const cell = el?.closest?.("[data-row]");
  const box = el?.closest?.(".kx-tablebox");
  if (!cell || !box || !view.contentDOM.contains(box)) return null;
  return { box, cell, r: +cell.dataset.row, c: +cell.dataset.col };
}

/** Row, column and alignment items for the context menu, or null outside a table. */
export function tableMenu(view, el) {
  const at = boxAndCell(view, el);
  if (!at) return null;
  const { box, r, c } = at;
  const model = gridModel(box);
  const rows = model.rows.length + 1;
  const cols = model.header.length;
  const run = (m, focus) => () => rewriteTable(view, box, m, focus);
  const items = [
    { label: uiText("Ny række over", "New row above"), run: run(addRow(model, Math.max(0, r - 1)), { row: Math.max(1, r), col: c }) },
    { label: uiText("Ny række under", "New row below"), run: run(addRow(model, r), { row: r + 1, col: c }) },
    { label: uiText("Ny kolonne til venstre", "New column to the left"), run: run(addColumn(model, c), { row: r, col: c }) },
    { label: uiText("Ny kolonne til højre", "New column to the right"), run: run(addColumn(model, c + 1), { row: r, col: c + 1 }) },
    { separator: true },
  ];
  if (r > 1) items.push({ label: uiText("Flyt række op", "Move row up"), run: run(moveRow(model, r - 1, r - 2), { row: r - 1, col: c }) });
  if (r >= 1 && r < rows - 1)
    items.push({ label: uiText("Flyt række ned", "Move row down"), run: run(moveRow(model, r - 1, r), { row: r + 1, col: c }) });
  if (c > 0) items.push({ label: uiText("Flyt kolonne til venstre", "Move column left"), run: run(moveColumn(model, c, c - 1), { row: r, col: c - 1 }) });
  if (c < cols - 1)
    items.push({ label: uiText("Flyt kolonne til højre", "Move column right"), run: run(moveColumn(model, c, c + 1), { row: r, col: c + 1 }) });
  items.push({ separator: true });
  if (r >= 1) items.push({ label: uiText("Slet række", "Delete row"), run: run(removeRow(model, r - 1), { row: r - 1, col: c }) });
  if (cols > 1) items.push({ label: uiText("Slet kolonne", "Delete column"), run: run(removeColumn(model, c), { row: r, col: Math.max(0, c - 1) }) });
  items.push({ separator: true });
  for (const [align, da, en] of [
    ["left", "Venstrestil", "Align left"],
    ["center", "Centrér", "Center"],
    ["right", "Højrestil", "Align right"],
  ]) {
    items.push({ label: uiText(da, en), checked: model.align[c] === align, run: run(setAlign(model, c, align), { row: r, col: c }) });
  }
  // No separator at the end or twice in a row.
  return items.filter((it, i, all) => !(it.separator && (i === all.length - 1 || all[i - 1]?.separator)));
}

/** Bold, italic, underline and strikethrough for a cell, or null. */
export function cellFormatMenu(view, el, x, y) {
  const at = boxAndCell(view, el);
  if (!at) return null;
  const { box, cell } = at;
  const inSelection = box.kxCellSel && cell.classList.contains("kx-cell-selected");
  const apply = (name) => () => {
    if (inSelection) {
      formatCells(view, box, name);
      return;
    }
    const doc = cell.ownerDocument;
    const sel = doc.getSelection();
    if (!sel.rangeCount || !cell.contains(sel.anchorNode)) {
      const pos = doc.caretRangeFromPoint?.(x, y);
      cell.focus();
      if (pos && cell.contains(pos.startContainer)) {
        sel.removeAllRanges();
        sel.addRange(pos);
      } else placeCaret(cell, "end");
    }
    formatInCell(view, box, cell, name);
  };
  return [
    { label: uiText("Fed (Ctrl+B)", "Bold (Ctrl+B)"), run: apply("bold") },
    { label: uiText("Kursiv (Ctrl+I)", "Italic (Ctrl+I)"), run: apply("italic") },
    { label: uiText("Understreget (Ctrl+U)", "Underline (Ctrl+U)"), run: apply("underline") },
    { label: uiText("Gennemstreget", "Strikethrough"), run: apply("strike") },
  ];
}

// ---------------------------------------------------------------------------
// Theme.

const tableTheme = EditorView.theme({
  ".kx-tablewrap": { padding: "0.5em 0 1.2em" },
  ".kx-tablebox": {
    position: "relative",
    margin: "0 calc(-1 * var(--udfald, 0px))",
    overflowX: "auto",
    padding: "18px 0 22px",
  },
  "@media (pointer: fine)": { ".kx-tablebox": { padding: "18px 20px 22px" } },
  ".kx-tablebox table": {
    borderCollapse: "collapse",
    minWidth: "calc(100% - 2 * var(--udfald, 0px))",
    margin: "0 auto",
    fontSize: "0.9em",
    lineHeight: "1.5",
  },
  ".kx-tablebox th, .kx-tablebox td": {
    minWidth: "3em",
    padding: "4px 10px",
    borderRadius: "3px",
    verticalAlign: "top",
    whiteSpace: "normal",
    overflowWrap: "break-word",
    hyphens: "auto",
    outline: "none",
    caretColor: "var(--accent)",
  },
  ".kx-tablebox th": { fontWeight: "600", borderBottom: "1px solid var(--svag)" },
  ".kx-tablebox td": { borderBottom: "1px solid var(--streg)" },
  ".kx-tablebox tr:last-child td": { borderBottom: "none" },
  ".kx-tablebox th:empty::before": { content: "attr(data-placeholder)", color: "var(--dæmpet)", fontWeight: "400" },
  ".kx-tablebox [data-row]:focus": { backgroundColor: "var(--hover)" },
  ".kx-tablebox .kx-cell-selected": { backgroundColor: "var(--markering)" },
  ".kx-tablebox.kx-cellsel [data-row]": { caretColor: "transparent" },
  ".kx-tablebox.kx-cellsel [data-row]::selection, .kx-tablebox.kx-cellsel [data-row] *::selection": {
    backgroundColor: "transparent",
  },
  ".kx-tablebox .kx-code": { fontFamily: "var(--mono, monospace)", color: "var(--kode-tekst)" },
  ".kx-tablebox .kx-link": { textDecoration: "underline", textDecorationColor: "var(--pynt)" },
  ".kx-tablebox .kx-drag-source": { opacity: "0.4" },
  ".kx-table-add, .kx-table-handle": {
    position: "absolute",
    opacity: "0",
    transition: "opacity 120ms ease",
    color: "var(--svag)",
    background: "var(--flade)",
    border: "1px solid var(--streg)",
    borderRadius: "4px",
    font: "12px/16px var(--ui)",
    padding: "0 4px",
    cursor: "pointer",
  },
  ".kx-tablebox:hover .kx-table-add, .kx-tablebox.kx-table-active .kx-table-add, .kx-tablebox:hover .kx-table-handle, .kx-tablebox.kx-table-active .kx-table-handle":
    { opacity: "1" },
  ".kx-table-add-row": { bottom: "2px" },
  ".kx-table-add-col": { top: "18px" },
  ".kx-table-handle": { cursor: "grab", touchAction: "none" },
  ".kx-table-handle-col": { top: "1px" },
  ".kx-table-drop": { position: "absolute", background: "var(--accent)", pointerEvents: "none" },
  ".kx-table-drop-row": { left: "0", right: "0", height: "2px" },
  ".kx-table-drop-col": { top: "0", bottom: "0", width: "2px" },
  "@media (pointer: coarse)": { ".kx-table-handle": { display: "none" } },
  "@media (max-width: 700px)": { ".kx-tablebox th, .kx-tablebox td": { overflowWrap: "anywhere" } },
});

/** The editor extensions of tables edited in place. */
export function tableExtensions() {
  return [tableField, enterWithArrows, arrowKeys, Prec.highest(keysAtHiddenCaret), keepBlankBelowTables, tablePasteFilter, tableTheme];
}


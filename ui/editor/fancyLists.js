// Lettered and Roman lists ("a.", "b.", "i.", "ii."): read, shown and
// continued like numbered lists, which Markdown itself does not know.

import { EditorSelection, Prec, RangeSetBuilder } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, keymap } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";

const ROMAN = ["i", "ii", "iii", "iv", "v", "vi", "vii", "viii", "ix", "x", "xi", "xii", "xiii", "xiv", "xv", "xvi", "xvii", "xviii", "xix", "xx"];

const ITEM = /^([ \t]*)([A-Za-z]+)([.)])([ \t]+)(.*)$/;

/**
 * The lettered or Roman item of a line, or null: {type ("a", "A", "i", "I"),
 * index, delim, text, indent, markerEnd}. `expected` is the type of the list
 * the line belongs to, when known: inside a letter list "i." is the ninth letter.
 */
export function parseLetteredItem(line, expected) {
  const m = ITEM.exec(line);
  if (!m) return null;
  const [, indent, marker, delim, , text] = m;
  const lower = marker.toLowerCase();
  const upper = marker === marker.toUpperCase();
  if (marker !== lower && !upper) return null;
  const roman = ROMAN.indexOf(lower);
  let type;
  let index;
  if (roman >= 0 && (marker.length > 1 || expected === "i" || expected === "I" || (!expected && lower === "i"))) {
    type = "i";
    index = roman;
  } else if (marker.length === 1) {
    type = "a";
    index = lower.charCodeAt(0) - 97;
  } else {
    return null;
  }
  return { type: upper ? type.toUpperCase() : type, index, delim, text, indent, markerEnd: indent.length + marker.length + 1 };
}

/** The marker of item `index` of a list of `type`, with its delimiter. */
export function letteredMarker(type, index, delim) {
  let marker;
  if (type === "a" || type === "A") marker = String.fromCharCode(97 + (index % 26));
  else marker = index < ROMAN.length ? ROMAN[index] : String(index + 1);
  return (type === type.toUpperCase() ? marker.toUpperCase() : marker) + delim;
}

/** Up to three spaces, then only "-" or only "=", then optional blanks. */
export function isSetextUnderline(line) {
  return /^ {0,3}(?:-+|=+)[ \t]*$/.test(line);
}

/** The items when `lines` form a lettered or Roman list (two or more, in order), else null. */
export function parseLetteredList(lines) {
  if (lines.length < 2) return null;
  const first = parseLetteredItem(lines[0]);
  if (!first || first.index !== 0) return null;
  const items = [first];
  for (let i = 1; i < lines.length; i++) {
    const item = parseLetteredItem(lines[i], first.type);
    if (!item || item.type !== first.type || item.delim !== first.delim || item.index !== items[i - 1].index + 1) return null;
    items.push(item);
  }
  return items;
}

/** Parser extension: a setext underline below a lettered list is a rule, not a heading underline. */
export const FancyListEnd = {
  parseBlock: [
    {
      name: "FancyListEnd",
      parse: () => false,
      endLeaf: (_cx, line, leaf) => isSetextUnderline(line.text.slice(line.pos)) && parseLetteredList(leaf.content.split("\n")) !== null,
    },
  ],
};

// ---------------------------------------------------------------------------
// Lists in the document.

/** The run of adjacent item lines around line `n`: [first, last] line numbers, or null. */
function runAround(doc, n) {
  const isItem = (k) => parseLetteredItem(doc.line(k).text, "a") !== null;
  if (!isItem(n)) return null;
  let first = n;
  while (first > 1 && isItem(first - 1)) first--;
  let last = n;
  while (last < doc.lines && isItem(last + 1)) last++;
  return [first, last];
}

/** The lists {first, last, items} within a run of item lines, in order (as `parseLetteredList` reads them). */
function listsInRun(doc, first, last) {
  const lists = [];
  let start = first;
  while (start < last) {
    const head = parseLetteredItem(doc.line(start).text);
    if (!head || head.index !== 0) {
      start++;
      continue;
    }
    const items = [head];
    let n = start + 1;
    for (; n <= last; n++) {
      const item = parseLetteredItem(doc.line(n).text, head.type);
      if (!item || item.type !== head.type || item.delim !== head.delim || item.index !== items[items.length - 1].index + 1) break;
      items.push(item);
    }
    if (items.length >= 2) {
      lists.push({ first: start, last: n - 1, items });
      start = n;
    } else {
      start++;
    }
  }
  return lists;
}

function listDecorations(view) {
  const builder = new RangeSetBuilder();
  const doc = view.state.doc;
  let done = 0;
  for (const { from, to } of view.visibleRanges) {
    for (let n = Math.max(doc.lineAt(from).number, done + 1), end = doc.lineAt(to).number; n <= end; n++) {
      const run = runAround(doc, n);
      if (!run) continue;
      for (const list of listsInRun(doc, run[0], run[1])) {
        list.items.forEach((item, i) => {
          const line = doc.line(list.first + i);
          builder.add(line.from, line.from, Decoration.line({ class: "kx-li" }));
          builder.add(line.from + item.indent.length, line.from + item.markerEnd, Decoration.mark({ class: "kx-ol-mark" }));
        });
      }
      done = n = run[1];
    }
  }
  return builder.finish();
}

const listDisplay = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.decorations = listDecorations(view);
    }
    update(u) {
      if (u.docChanged || u.viewportChanged) this.decorations = listDecorations(u.view);
    }
  },
  { decorations: (p) => p.decorations },
);

/** The item of line `n` as its list reads it, or alone when it is the first item of a new list. */
function itemOfLine(doc, n) {
  const run = runAround(doc, n);
  if (run) {
    for (const list of listsInRun(doc, run[0], run[1])) {
      if (n >= list.first && n <= list.last) return list.items[n - list.first];
    }
  }
  const alone = parseLetteredItem(doc.line(n).text);
  return alone && alone.index === 0 && (alone.type === "a" || alone.type === "i") ? alone : null;
}

/** Enter at the end of a lettered item: the next item, or the end of the list on an empty one. */
export function continueLetteredList({ state, dispatch }) {
  const sel = state.selection;
  if (sel.ranges.length !== 1 || !sel.main.empty) return false;
  const line = state.doc.lineAt(sel.main.head);
  if (sel.main.head !== line.to) return false;
  const item = itemOfLine(state.doc, line.number);
  if (!item) return false;
  if (item.text.trim() === "") {
    // The list ends with a blank line, as bullets and numbers do: text typed
    // right under the last item would belong to it.
    const above = line.number > 1 ? state.doc.line(line.number - 1).text : "";
    const insert = above.trim() === "" ? "" : "\n";
    dispatch(state.update({ changes: { from: line.from, to: line.to, insert }, selection: EditorSelection.cursor(line.from + insert.length), userEvent: "input", scrollIntoView: true }));
    return true;
  }
  const insert = `\n${item.indent}${letteredMarker(item.type, item.index + 1, item.delim)} `;
  dispatch(state.update({ changes: { from: line.to, insert }, selection: EditorSelection.cursor(line.to + insert.length), userEvent: "input", scrollIntoView: true }));
  return true;
}

const blankOut = (s) => s.replace(/\S/g, " ");

function continuationIndent(state, pos) {
  const doc = state.doc;
  const line = doc.lineAt(pos);
  if (/^[ \t]*>[ >\t]*$/.test(line.text)) return line.text;
  const tree = syntaxTree(state);
  for (let node = tree.resolveInner(pos, -1); node; node = node.parent) {
    if (node.name === "FencedCode" || node.name === "CodeBlock" || node.name === "InlineCode") return null;
    if (node.name === "ListItem") {
      const first = doc.lineAt(node.from);
      const mark = node.getChild("ListMark");
      if (!mark) break;
      const after = /^[ \t]*/.exec(doc.sliceString(mark.to, first.to))[0];
      return doc.sliceString(first.from, node.from) + blankOut(doc.sliceString(node.from, mark.to) + after);
    }
  }
  // A lettered item: its line or the nearest item line above in the same paragraph.
  for (let n = line.number; n >= 1; n--) {
    const text = doc.line(n).text;
    if (text.trim() === "") break;
    const item = parseLetteredItem(text, "a");
    if (item) {
      const spaces = /^[ \t]*/.exec(text.slice(item.markerEnd))[0];
      return item.indent + blankOut(text.slice(item.indent.length, item.markerEnd) + spaces);
    }
  }
  return null;
}

/** Shift-Enter: a line break that continues the item's text without a new marker. */
export function softBreakInItem({ state, dispatch }) {
  const indents = state.selection.ranges.map((r) => continuationIndent(state, r.head));
  if (indents.some((i) => i === null)) return false;
  let k = 0;
  dispatch(
    state.update(
      state.changeByRange((range) => {
        const insert = `\n${indents[k++]}`;
        return { changes: { from: range.from, to: range.to, insert }, range: EditorSelection.cursor(range.from + insert.length) };
      }),
      { userEvent: "input", scrollIntoView: true },
    ),
  );
  return true;
}

const markerTheme = EditorView.baseTheme({ ".kx-ol-mark": { color: "var(--svag)" } });

/** The lettered-list extension: display, Enter and Shift-Enter. */
export const fancyLists = [
  listDisplay,
  Prec.high(keymap.of([{ key: "Enter", run: continueLetteredList }, { key: "Shift-Enter", run: softBreakInItem }])),
  markerTheme,
];

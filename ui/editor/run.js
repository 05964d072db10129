// Markdown shown in place: the text stays plain Markdown, but headings,
// emphasis, links, lists, quotes and the rest read as they will print, with
// their marks dimmed, shown only around the caret, or hidden, by the
// writer's mark mode. With marks hidden, the caret, deletion and typing
// over a selection act on the visible text (see the second half).

import {
  Compartment,
  EditorSelection,
  EditorState,
  Prec,
  RangeSet,
  StateEffect,
  Transaction,
  findClusterBreak,
} from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, WidgetType, keymap } from "@codemirror/view";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { uiText } from "../shared/i18n.js";
import { FOOTNOTE_DEFINITION_START, dimPairs, footnoteRefs, shownFootnoteNumbers } from "./inline.js";
import { citationFormatter, findSourcesBlock, parseCitations } from "./references.js";

export { endTabStops, nextTabStop, previousTabStop, setTabStops, tabStops, tabStopsOf } from "./tabStops.js";

export const MARK_MODES = ["raa", "alle", "skjul", "markoer"];

const BULLETS = { streg: "–", prik: "•", pil: "→", stjerne: "*", ring: "○" };

/** The mark mode of a settings record; older records carry `hideMarks`. */
export function markModeOf(settings) {
  const m = settings?.markMode;
  if (MARK_MODES.includes(m)) return m;
  return settings?.hideMarks === true ? "skjul" : "markoer";
}

/** The bullet glyph of a `bulletStyle` value; anything unknown is a dash. */
export function bulletGlyphOf(style) {
  return Object.hasOwn(BULLETS, style) ? BULLETS[style] : BULLETS.streg;
}

// Page-wide: a new state for another text keeps them.
let markMode = "markoer";
let bulletGlyph = "–";

/** Rebuilds the mark display (after a mode or glyph change). */
export const rebuildMarks = StateEffect.define();

export function currentMarkMode() {
  return markMode;
}

export function setMarkMode(view, mode) {
  if (!MARK_MODES.includes(mode)) return;
  view.dom.classList.toggle("kx-raw", mode === "raa");
  if (mode === markMode) return;
  markMode = mode;
  view.dispatch({ effects: rebuildMarks.of(null) });
}

export function setBulletGlyph(view, glyph) {
  if (glyph === bulletGlyph) return;
  bulletGlyph = glyph;
  view.dispatch({ effects: rebuildMarks.of(null) });
}

// ---------------------------------------------------------------------------
// Widgets

class BulletWidget extends WidgetType {
  constructor(glyph) {
    super();
    this.glyph = glyph;
  }
  eq(o) {
    return o.glyph === this.glyph;
  }
  toDOM() {
    const s = document.createElement("span");
    s.className = "kx-bullet";
    s.textContent = this.glyph;
    return s;
  }
}

class TaskWidget extends WidgetType {
  constructor(checked) {
    super();
    this.checked = checked;
  }
  eq(o) {
    return o.checked === this.checked;
  }
  toDOM(view) {
    const box = document.createElement("input");
    box.type = "checkbox";
    box.className = "kx-task";
    box.checked = this.checked;
    box.setAttribute("aria-label", this.checked ? uiText("Opgave klaret", "Task done") : uiText("Opgave", "Task"));
    box.addEventListener("mousedown", (e) => e.preventDefault());
    box.addEventListener("click", (e) => {
      e.preventDefault();
      const pos = view.posAtDOM(box);
      const marker = view.state.sliceDoc(pos, pos + 3);
      if (!/^\[[ xX]\]$/.test(marker)) return;
      const on = marker[1] === " ";
      view.dispatch({ changes: { from: pos + 1, to: pos + 2, insert: on ? "x" : " " }, userEvent: "input.toggle" });
    });
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

class TextWidget extends WidgetType {
  constructor(className, text, title = null) {
    super();
    this.className = className;
    this.text = text;
    this.title = title;
  }
  eq(o) {
    return o.className === this.className && o.text === this.text && o.title === this.title;
  }
  toDOM() {
    const s = document.createElement("span");
    s.className = this.className;
    s.textContent = this.text;
    if (this.title) s.title = this.title;
    return s;
  }
}

class PageBreakWidget extends WidgetType {
  eq() {
    return true;
  }
  toDOM() {
    const s = document.createElement("span");
    s.className = "kx-pagebreak-mark";
    s.textContent = uiText("Sideskift", "Page break");
    return s;
  }
}

// ---------------------------------------------------------------------------
// Caches carried through changes: rescanned only when a change touches a
// line holding their marker or overlaps one of their spans.

function changeTouches(changes, startDoc, doc, markers, spans) {
  let touched = false;
  changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    if (touched) return;
    if (spans.some((s) => s.from <= toA && s.to >= fromA)) touched = true;
    const a = startDoc.sliceString(startDoc.lineAt(fromA).from, startDoc.lineAt(toA).to);
    const b = doc.sliceString(doc.lineAt(fromB).from, doc.lineAt(toB).to);
    if (markers.some((m) => a.includes(m) || b.includes(m))) touched = true;
  });
  return touched;
}

// Footnote numbers follow the order of first references, so they change
// only when a changed line's references or definitions do; code or a comment on such a
// line may hide or show references, so that rescans too. Typing beside a
// reference in a long text then costs no scan of the whole text.
const MASK_MARKS = ["`", "~~~", "<!--", "-->"];

function refLabels(text) {
  let labels = "";
  let start = 0;
  for (;;) {
    let end = text.indexOf("\n", start);
    if (end < 0) end = text.length;
    for (const r of footnoteRefs(text.slice(start, end))) labels += `${r.label}\n`;
    if (end >= text.length) return labels;
    start = end + 1;
  }
}

function footnotesTouched(changes, startDoc, doc) {
  let touched = false;
  changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    if (touched) return;
    const a = startDoc.sliceString(startDoc.lineAt(fromA).from, startDoc.lineAt(toA).to);
    const b = doc.sliceString(doc.lineAt(fromB).from, doc.lineAt(toB).to);
    if (!a.includes("[^") && !b.includes("[^")) return;
    // A definition written or emptied numbers its note or takes the number away.
    if (FOOTNOTE_DEFINITION_START.test(a) || FOOTNOTE_DEFINITION_START.test(b)) touched = true;
    else if (MASK_MARKS.some((m) => a.includes(m) || b.includes(m)) || refLabels(a) !== refLabels(b)) touched = true;
  });
  return touched;
}

function mapRange(changes, r) {
  return { from: changes.mapPos(r.from, 1), to: changes.mapPos(r.to, -1) };
}

export class MarkCaches {
  constructor(doc) {
    this.scan(doc.toString());
  }
  scan(text) {
    // Most texts have none of these; masking code is the costly part.
    this.dims = text.includes("{--") ? dimPairs(text) : [];
    this.numbers = text.includes("[^") ? shownFootnoteNumbers(text) : new Map();
    this.sources = findSourcesBlock(text);
    this.formatter = null;
  }
  update(changes, startDoc, doc) {
    const dimSpans = this.dims.map((p) => ({ from: p.open.from, to: p.close.to }));
    const sourceSpans = this.sources ? [this.sources] : [];
    let text = null;
    const fresh = () => (text ??= doc.toString());
    if (changeTouches(changes, startDoc, doc, ["{--", "--}"], dimSpans)) this.dims = fresh().includes("{--") ? dimPairs(fresh()) : [];
    else
      this.dims = this.dims.map((p) => ({
        open: mapRange(changes, p.open),
        body: mapRange(changes, p.body),
        close: mapRange(changes, p.close),
      }));
    if (footnotesTouched(changes, startDoc, doc)) this.numbers = shownFootnoteNumbers(fresh());
    if (changeTouches(changes, startDoc, doc, ["kx:kilder"], sourceSpans)) {
      this.sources = findSourcesBlock(fresh());
      this.formatter = null;
    } else if (this.sources) {
      this.sources = { ...this.sources, ...mapRange(changes, this.sources) };
    }
  }
  cite() {
    if (!this.sources) return null;
    if (!this.formatter) {
      const lang = typeof document !== "undefined" && document.documentElement.lang === "en" ? "en" : "da";
      this.formatter = citationFormatter(this.sources.refs, lang);
    }
    return this.formatter;
  }
}

// ---------------------------------------------------------------------------
// Building the decorations

const LINE_NODES = new Set(["FencedCode", "CodeBlock", "CommentBlock"]);
const CODE_NODES = new Set(["InlineCode", "FencedCode", "CodeBlock", "CommentBlock", "Comment"]);

function inCode(tree, pos) {
  for (let n = tree.resolveInner(pos, 1); n; n = n.parent) if (CODE_NODES.has(n.name)) return true;
  return false;
}

function isBullet(text) {
  return text === "-" || text === "*" || text === "+";
}

/**
 * The decorations of the ranges `ranges` of `state` in mark mode `mode`:
 * {decorations (an array of ranges), hidden ([{from, to, widget}]: the
 * replacing decorations with a length, sorted, without overlaps)}.
 */
export function buildMarks(state, ranges, { mode = markMode, glyph = bulletGlyph, caches = null, tree = null } = {}) {
  const out = { decorations: [], hidden: [] };
  if (mode === "raa") return out;
  tree ??= syntaxTree(state);
  const doc = state.doc;
  const sel = state.selection.ranges;
  const touches = (from, to) => sel.some((r) => r.from <= to && r.to >= from);
  const inlineShown = (from, to) => mode === "alle" || (mode === "markoer" && touches(from, to));
  const lineShown = (pos) => {
    if (mode === "alle") return true;
    if (mode !== "markoer") return false;
    const l = doc.lineAt(pos);
    return touches(l.from, l.to);
  };
  const seen = new Set();
  const replaced = [];
  const lineClass = (pos, cls) => {
    const l = doc.lineAt(pos);
    const key = `l${l.from}:${cls}`;
    if (seen.has(key)) return;
    seen.add(key);
    out.decorations.push(Decoration.line({ class: cls }).range(l.from));
  };
  const mark = (from, to, cls, attributes) => {
    if (from >= to) return;
    const key = `m${from}:${to}:${cls}`;
    if (seen.has(key)) return;
    seen.add(key);
    out.decorations.push(Decoration.mark(attributes ? { class: cls, attributes } : { class: cls }).range(from, to));
  };
  const hide = (from, to, widget = null) => {
    if (from >= to && !widget) return;
    replaced.push({ from, to, widget });
  };
  const spaceAfter = (pos) => (doc.sliceString(pos, pos + 1) === " " ? 1 : 0);
  const linesOf = (from, to, fn) => {
    for (let p = from; p <= to; ) {
      const l = doc.lineAt(p);
      fn(l);
      if (l.to >= to) break;
      p = l.to + 1;
    }
  };
  const uTags = [];
  const citeLines = new Set();

  for (const { from, to } of ranges) {
    tree.iterate({
      from,
      to,
      enter(n) {
        const name = n.name;
        if (/^ATXHeading[1-6]$/.test(name)) {
          lineClass(n.from, `kx-h${name.slice(-1)}`);
          const m = n.node.firstChild;
          if (m && m.name === "HeaderMark") {
            const end = m.to + spaceAfter(m.to);
            if (lineShown(n.from)) mark(m.from, end, "kx-hmark");
            else hide(m.from, end);
          }
          return true;
        }
        if (LINE_NODES.has(name)) {
          linesOf(n.from, n.to, (l) => lineClass(l.from, name === "CommentBlock" ? "kx-comment" : "kx-codeblock"));
          return false;
        }
        switch (name) {
          case "Paragraph": {
            if (n.node.parent?.name !== "Document") return true;
            if (!doc.sliceString(n.from, n.to).includes("+++")) return true;
            linesOf(n.from, n.to, (l) => {
              if (l.text.trim() !== "+++") return;
              lineClass(l.from, "kx-pagebreak");
              if (!lineShown(l.from)) hide(l.from, l.to, new PageBreakWidget());
            });
            return true;
          }
          case "Blockquote": {
            const first = doc.lineAt(n.from).number;
            const last = doc.lineAt(n.to).number - (n.to > n.from && doc.lineAt(n.to).from === n.to ? 1 : 0);
            for (let i = first; i <= last; i++) {
              const l = doc.line(i);
              lineClass(l.from, "kx-quote");
              if (i === first) lineClass(l.from, "kx-quote-first");
              if (i === last) lineClass(l.from, "kx-quote-last");
              const prefix = /^(?:[ \t]*>[ ]?)+/.exec(l.text);
              const rest = prefix ? l.text.slice(prefix[0].length) : null;
              if (rest !== null && /^[–-] /.test(rest)) {
                lineClass(l.from, "kx-quote-cite");
                citeLines.add(l.from);
                if (!lineShown(l.from)) {
                  const at = l.from + prefix[0].length;
                  hide(at, at + 2);
                }
              }
            }
            return true;
          }
          case "QuoteMark":
            if (!lineShown(n.from)) hide(n.from, n.to + spaceAfter(n.to));
            return false;
          case "Emphasis":
          case "StrongEmphasis":
          case "Strikethrough": {
            if (inlineShown(n.from, n.to)) return true;
            for (let c = n.node.firstChild; c; c = c.nextSibling) {
              if (c.name === "EmphasisMark" || c.name === "StrikethroughMark") hide(c.from, c.to);
            }
            return true;
          }
          case "InlineCode": {
            mark(n.from, n.to, "kx-code");
            if (!inlineShown(n.from, n.to)) {
              for (let c = n.node.firstChild; c; c = c.nextSibling) if (c.name === "CodeMark") hide(c.from, c.to);
            }
            return false;
          }
          case "Escape":
            if (!inlineShown(n.from, n.to)) hide(n.from, n.from + 1);
            return false;
          case "Link": {
            const marks = n.node.getChildren("LinkMark");
            if (marks.length < 3 || doc.sliceString(marks[2].from, marks[2].to) !== "(") return false;
            const [open, close, paren] = marks;
            const end = marks[marks.length - 1];
            mark(open.to, close.from, "kx-link");
            if (inlineShown(n.from, n.to)) return false;
            if (mode === "skjul") {
              const address = doc.sliceString(paren.to, end.from).trim();
              if (address === "") return false;
              if (sel.some((r) => r.from >= paren.to && r.to <= end.from)) return false;
            }
            hide(open.from, open.to);
            hide(close.from, n.to);
            return false;
          }
          case "ListItem": {
            const m = n.node.getChild("ListMark");
            if (!m) return true;
            const markLine = doc.lineAt(m.from);
            const startCol = m.from - markLine.from;
            const endCol = m.to - markLine.from + 1;
            for (const p of [...n.node.getChildren("Paragraph"), ...n.node.getChildren("Task")]) {
              linesOf(p.from, p.to, (l) => {
                if (l.number <= markLine.number) return;
                lineClass(l.from, "kx-li-cont");
                const indent = /^[ \t]*/.exec(l.text)[0].length;
                hide(l.from + Math.min(startCol, indent), l.from + Math.min(endCol, indent));
              });
            }
            return true;
          }
          case "ListMark": {
            const line = doc.lineAt(n.from);
            if (citeLines.has(line.from)) return false;
            const item = n.node.parent;
            const task = item && item.getChild("Task");
            const shown = lineShown(n.from);
            if (task && !shown) {
              hide(n.from, n.to + spaceAfter(n.to));
              return false;
            }
            lineClass(n.from, "kx-li");
            const text = doc.sliceString(n.from, n.to);
            if (isBullet(text)) {
              if (shown) mark(n.from, n.to, "kx-bullet kx-bullet-raw");
              else hide(n.from, n.to, new BulletWidget(glyph));
            }
            return false;
          }
          case "TaskMarker": {
            if (!inlineShown(n.from, n.to)) {
              const t = doc.sliceString(n.from, n.to);
              hide(n.from, n.to, new TaskWidget(t[1] === "x" || t[1] === "X"));
            }
            return false;
          }
          case "HorizontalRule":
            lineClass(n.from, "kx-hr");
            if (!lineShown(n.from)) hide(n.from, n.to, new TextWidget("kx-hr-mark", "· · ·"));
            return false;
          case "HTMLTag": {
            const t = doc.sliceString(n.from, n.to).toLowerCase();
            if (t === "<u>" || t === "</u>") uTags.push({ from: n.from, to: n.to, open: t === "<u>" });
            return false;
          }
          case "Table":
            linesOf(n.from, n.to, (l) => lineClass(l.from, "kx-table"));
            return true;
          case "TableDelimiter":
            mark(n.from, n.to, "kx-pipe");
            return false;
          default:
            return true;
        }
      },
    });
  }

  // <u> … </u> pair up like brackets.
  uTags.sort((a, b) => a.from - b.from);
  const stack = [];
  for (const t of uTags) {
    if (t.open) stack.push(t);
    else if (stack.length) {
      const o = stack.pop();
      mark(o.to, t.from, "kx-u");
      if (!inlineShown(o.from, t.to)) {
        hide(o.from, o.to);
        hide(t.from, t.to);
      }
    }
  }

  if (caches) {
    for (const p of caches.dims) {
      if (!ranges.some((r) => p.open.from <= r.to && p.close.to >= r.from)) continue;
      if (p.close.from < p.open.to || inCode(tree, p.open.from)) continue;
      mark(p.body.from, p.body.to, "kx-dim");
      if (!inlineShown(p.open.from, p.close.to)) {
        hide(p.open.from, p.open.to);
        hide(p.close.from, p.close.to);
      }
    }
    const cite = caches.cite();
    for (const { from, to } of ranges) {
      linesOf(from, to, (l) => {
        if (l.text.includes("[^")) {
          for (const r of footnoteRefs(l.text)) {
            const a = l.from + r.ref.from;
            const b = l.from + r.ref.to;
            const n = caches.numbers.get(r.label);
            if (n === undefined || inCode(tree, a) || inlineShown(a, b)) continue;
            hide(a, b, new TextWidget("kx-fnref", String(n)));
          }
        }
        if (l.text.includes("@")) {
          for (const g of parseCitations(l.text, l.from, [])) {
            if (inCode(tree, g.from)) continue;
            const text = cite ? cite.cite(g) : null;
            if (text === null) {
              mark(g.from, g.to, "kx-cite-unknown", {
                title: uiText("Ukendt kilde. Tilføj den i fanen Kilder.", "Unknown source. Add it in the Sources tab."),
              });
            } else if (inlineShown(g.from, g.to)) {
              mark(g.from, g.to, "kx-cite-raw");
            } else {
              hide(g.from, g.to, new TextWidget("kx-cite", text));
            }
          }
        }
      });
    }
  }

  // Replacements: sorted, the first of two overlapping ones wins.
  replaced.sort((a, b) => a.from - b.from || b.to - a.to);
  let end = -1;
  for (const r of replaced) {
    if (r.from < end || (r.from === end && r.from === r.to)) continue;
    // A view plug-in may not replace a line break.
    if (doc.lineAt(r.from).to < r.to) continue;
    end = r.to;
    out.decorations.push(Decoration.replace(r.widget ? { widget: r.widget } : {}).range(r.from, r.to));
    if (r.to > r.from) out.hidden.push({ from: r.from, to: r.to, widget: r.widget !== null });
  }
  return out;
}

/**
 * `kx-nobreak` marks for the inline replacements of a decoration set, so a
 * hidden mark or widget never wraps apart from the word it touches.
 */
export function noBreakMarks(doc, set) {
  return Decoration.set(noBreakRanges(doc, set), true);
}

function noBreakRanges(doc, set) {
  const spans = [];
  // The edges of inline code: a no-break mark that crossed one would split
  // the code's element in two, drawn as two boxes (".m" "d").
  const edges = [];
  for (const it = set.iter(); it.value; it.next()) {
    if (!it.value.point && it.value.spec.class === "kx-code") edges.push(it.from, it.to);
    // Line decorations have no length; marks are no replacements.
    if (it.to <= it.from || !it.value.point || it.value.spec.block) continue;
    const last = spans[spans.length - 1];
    if (last && it.from <= last.to) last.to = Math.max(last.to, it.to);
    else spans.push({ from: it.from, to: it.to });
  }
  const marks = [];
  for (const s of spans) {
    const line = doc.lineAt(s.from);
    if (s.to > line.to) continue;
    const before = s.from > line.from && !/\s/.test(doc.sliceString(s.from - 1, s.from));
    const after = s.to < line.to && !/\s/.test(doc.sliceString(s.to, s.to + 1));
    if (!before && !after) continue;
    const from = before ? line.from + findClusterBreak(line.text, s.from - line.from, false) : s.from;
    const to = after ? line.from + findClusterBreak(line.text, s.to - line.from, true) : s.to;
    let start = from;
    for (const edge of edges.filter((e) => e > from && e < to).sort((a, b) => a - b)) {
      if (edge > start) marks.push(Decoration.mark({ class: "kx-nobreak" }).range(start, edge));
      start = edge;
    }
    marks.push(Decoration.mark({ class: "kx-nobreak" }).range(start, to));
  }
  return marks;
}

const FREEZE_AFTER_UP_MS = 400;

const markPlugin = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.view = view;
      this.caches = new MarkCaches(view.state.doc);
      this.frozen = false;
      this.composed = false;
      this.timer = null;
      this.onUp = () => {
        if (!this.frozen) return;
        clearTimeout(this.timer);
        this.timer = setTimeout(() => {
          this.frozen = false;
          this.view.dispatch({ effects: rebuildMarks.of(null) });
        }, FREEZE_AFTER_UP_MS);
      };
      view.dom.ownerDocument.defaultView?.addEventListener("mouseup", this.onUp, true);
      view.dom.classList.toggle("kx-raw", markMode === "raa");
      this.build(view);
    }
    build(view) {
      const { decorations, hidden } = buildMarks(view.state, view.visibleRanges, { caches: this.caches });
      // One set, the no-break marks last: a code span they overlap then
      // stays one element instead of being split at their edges.
      const set = Decoration.set(decorations, true);
      this.decorations = Decoration.set([...decorations, ...noBreakRanges(view.state.doc, set)], true);
      this.hidden = markMode === "skjul" ? Decoration.set(hidden.map((h) => Decoration.replace({}).range(h.from, h.to))) : Decoration.none;
    }
    update(u) {
      if (u.docChanged) this.caches.update(u.changes, u.startState.doc, u.state.doc);
      const effect = u.transactions.some((tr) => tr.effects.some((e) => e.is(rebuildMarks)));
      if (u.view.composing) {
        this.composed = true;
        this.decorations = this.decorations.map(u.changes);
        this.hidden = this.hidden.map(u.changes);
        return;
      }
      if (this.frozen && !u.docChanged && !effect) {
        this.decorations = this.decorations.map(u.changes);
        return;
      }
      if (
        this.composed ||
        effect ||
        u.docChanged ||
        u.viewportChanged ||
        u.selectionSet ||
        u.focusChanged ||
        syntaxTree(u.startState) !== syntaxTree(u.state)
      ) {
        this.composed = false;
        this.build(u.view);
      }
    }
    destroy() {
      clearTimeout(this.timer);
      this.view.dom.ownerDocument.defaultView?.removeEventListener("mouseup", this.onUp, true);
    }
  },
  {
    decorations: (p) => p.decorations,
    eventHandlers: {
      mousedown() {
        this.frozen = true;
      },
      compositionend(e, view) {
        setTimeout(() => {
          if (this.composed && !view.composing) view.dispatch({ effects: rebuildMarks.of(null) });
        }, 0);
      },
    },
    provide: (p) => [
      EditorView.atomicRanges.of((view) => view.plugin(p)?.hidden ?? RangeSet.empty),
    ],
  },
);

// ---------------------------------------------------------------------------
// Paragraph style "indryk": a paragraph right after another one is indented;
// extra blank lines collapse into one visible break.

export function paragraphDecorations(state) {
  // Parsing goes on in the background; a tree change rebuilds these.
  const tree = syntaxTree(state);
  const doc = state.doc;
  const caretLines = new Set(state.selection.ranges.map((r) => doc.lineAt(r.head).number));
  const out = [];
  let prev = null;
  for (let c = tree.topNode.firstChild; c; c = c.nextSibling) {
    if (c.name === "Paragraph" && prev && prev.name === "Paragraph") {
      const prevLast = doc.lineAt(prev.to).number;
      const first = doc.lineAt(c.from).number;
      const blanks = first - prevLast - 1;
      if (blanks <= 1) out.push(Decoration.line({ class: "kx-indent" }).range(doc.line(first).from));
      for (let i = prevLast + 1; i < first; i++) {
        if (blanks >= 2 && i === prevLast + 1) continue;
        if (caretLines.has(i)) continue;
        out.push(Decoration.line({ class: "kx-gap" }).range(doc.line(i).from));
      }
    }
    prev = c;
  }
  return Decoration.set(out, true);
}

const indentParagraphs = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.decorations = paragraphDecorations(view.state);
    }
    update(u) {
      if (u.docChanged || u.selectionSet || syntaxTree(u.startState) !== syntaxTree(u.state)) {
        this.decorations = paragraphDecorations(u.state);
      }
    }
  },
  { decorations: (p) => p.decorations },
);

/** Paragraph style of the text: indented first lines or blank-line gaps. */
export const paragraphStyle = new Compartment();

export function setParagraphs(view, indent) {
  // A reconfiguration goes over every extension of the state: only on a change.
  const now = paragraphStyle.get(view.state);
  if (indent ? now === indentParagraphs : now == null || (Array.isArray(now) && now.length === 0)) return;
  view.dispatch({ effects: paragraphStyle.reconfigure(indent ? indentParagraphs : []) });
}

// ---------------------------------------------------------------------------
// Editing around hidden marks. The commands work on a state and a dispatch
// function, so they run the same with and without a view.

const CONSTRUCTS = new Set(["Emphasis", "StrongEmphasis", "Strikethrough", "Link", "InlineCode"]);
const EMPHASIS = new Set(["Emphasis", "StrongEmphasis", "Strikethrough"]);
const EMPHASIS_MARKS = new Set(["EmphasisMark", "StrikethroughMark"]);

function treeOf(state, upto) {
  return ensureSyntaxTree(state, Math.min(state.doc.length, upto), 200) ?? syntaxTree(state);
}

/** The hidden marks of "skjul" on the lines around `from`…`to`. */
export function hiddenMarks(state, from, to = from, caches = null) {
  const doc = state.doc;
  const a = doc.lineAt(from);
  const b = doc.lineAt(to);
  const start = a.number > 1 ? doc.line(a.number - 1).from : a.from;
  const end = b.number < doc.lines ? doc.line(b.number + 1).to : b.to;
  const tree = treeOf(state, end);
  return buildMarks(state, [{ from: start, to: end }], { mode: "skjul", tree, caches }).hidden;
}

/** From `pos`, steps over the plain hidden marks in direction `dir`. */
export function skipPlain(hidden, pos, dir) {
  for (let moved = true; moved; ) {
    moved = false;
    for (const h of hidden) {
      if (h.widget) continue;
      if (dir > 0 && h.from === pos) {
        pos = h.to;
        moved = true;
      } else if (dir < 0 && h.to === pos) {
        pos = h.from;
        moved = true;
      }
    }
  }
  return pos;
}

/** The range widened to the construct it reaches the edges of, if any. */
export function widenToConstruct(state, hidden, from, to) {
  const tree = treeOf(state, to);
  const a = skipPlain(hidden, from, -1);
  const b = skipPlain(hidden, to, 1);
  for (let n = tree.resolveInner(from, 1); n; n = n.parent) {
    if (!CONSTRUCTS.has(n.name) || n.from > from || n.to < to) continue;
    if (a <= n.from && b >= n.to) return { from: n.from, to: n.to };
  }
  return { from, to };
}

function clusterStep(doc, pos, dir) {
  const line = doc.lineAt(pos);
  if (dir < 0) {
    if (pos === line.from) return pos - 1;
    return line.from + findClusterBreak(line.text, pos - line.from, false);
  }
  if (pos === line.to) return pos + 1;
  return line.from + findClusterBreak(line.text, pos - line.from, true);
}

const QUOTE_PREFIX = /^(?:[ \t]*>[ ]?)*[ \t]*/;

/** The length of a line's Markdown prefix: quote marks, spaces, a heading or a bullet with a task box. */
export function prefixLength(text) {
  const n = QUOTE_PREFIX.exec(text)[0].length;
  const m = /^(?:#{1,6}(?:[ \t]+|$)|[-*+](?:[ \t]+|$)(?:\[[ xX]\](?:[ \t]+|$))?)/.exec(text.slice(n));
  return n + (m ? m[0].length : 0);
}

/** The end of the line's prefix; a line in code has none. */
export function linePrefixEnd(state, line) {
  const n = prefixLength(line.text);
  if (n === 0) return line.from;
  const tree = treeOf(state, line.to);
  if (inCode(tree, line.from) || inCode(tree, line.from + n - 1)) return line.from;
  return line.from + n;
}

function deleteRanges(state, dispatch, ranges, caret, userEvent) {
  const changes = state.changes(ranges.map((r) => ({ from: r.from, to: r.to, insert: r.insert ?? "" })));
  dispatch(
    state.update({
      changes,
      selection: EditorSelection.cursor(caret(changes)),
      scrollIntoView: true,
      userEvent,
    }),
  );
  return true;
}

// With a view, the dims, footnotes and citations of the display count too.
function cachesOf(target) {
  return typeof target.plugin === "function" ? (target.plugin(markPlugin)?.caches ?? null) : null;
}

// A footnote reference goes as one piece: half of one ("[^2") is neither a
// reference nor the writer's text.
function footnoteRefBeside(state, caret, dir) {
  const doc = state.doc;
  const line = doc.lineAt(caret);
  if (dir < 0 ? doc.sliceString(caret - 1, caret) !== "]" : doc.sliceString(caret, caret + 2) !== "[^") return null;
  const at = caret - line.from;
  const ref = footnoteRefs(line.text).find((r) => (dir < 0 ? r.ref.to === at : r.ref.from === at));
  if (!ref) return null;
  const from = line.from + ref.ref.from;
  if (inCode(treeOf(state, line.to), from)) return null;
  return { from, to: line.from + ref.ref.to };
}

function byChar(dir) {
  return (target) => {
    const { state, dispatch } = target;
    const caches = cachesOf(target);
    if (state.selection.ranges.length !== 1 || !state.selection.main.empty) return false;
    const mode = markMode;
    if (mode === "raa") return false;
    const doc = state.doc;
    const caret = state.selection.main.head;
    const event = dir < 0 ? "delete.backward" : "delete.forward";
    const ref = footnoteRefBeside(state, caret, dir);
    if (ref) return deleteRanges(state, dispatch, [ref], (c) => c.mapPos(ref.from), event);
    if (mode === "skjul" && dir < 0) {
      const line = doc.lineAt(caret);
      const end = linePrefixEnd(state, line);
      if (end > line.from && caret === end) {
        return deleteRanges(state, dispatch, [{ from: line.from, to: end }], () => line.from, event);
      }
    }
    if (mode !== "skjul") return false;
    const hidden = hiddenMarks(state, caret, caret, caches);
    const pos = skipPlain(hidden, caret, dir);
    if (pos === caret) {
      const line = doc.lineAt(caret);
      if ((dir < 0 && caret === line.from) || (dir > 0 && caret === line.to)) return false;
      const other = clusterStep(doc, caret, dir);
      const from = Math.min(caret, other);
      const to = Math.max(caret, other);
      const w = widenToConstruct(state, hidden, from, to);
      if (w.from === from && w.to === to) return false;
      return deleteRanges(state, dispatch, [w], (c) => c.mapPos(w.from), event);
    }
    if ((dir < 0 && pos === 0) || (dir > 0 && pos === doc.length)) return true;
    const other = clusterStep(doc, pos, dir);
    const w = widenToConstruct(state, hiddenMarks(state, Math.min(pos, other), Math.max(pos, other), caches), Math.min(pos, other), Math.max(pos, other));
    return deleteRanges(state, dispatch, [w], (c) => c.mapPos(w.from, -1), event);
  };
}

function category(ch) {
  if (/\s/.test(ch)) return "space";
  if (/[\p{L}\p{N}_'’]/u.test(ch)) return "word";
  return "other";
}

function byWord(dir) {
  return (target) => {
    const { state, dispatch } = target;
    const caches = cachesOf(target);
    if (markMode !== "skjul") return false;
    if (state.selection.ranges.length !== 1 || !state.selection.main.empty) return false;
    const doc = state.doc;
    const caret = state.selection.main.head;
    const line = doc.lineAt(caret);
    const hidden = hiddenMarks(state, caret, caret, caches);
    const plainAt = (p) => hidden.find((h) => !h.widget && (dir > 0 ? h.from === p : h.to === p));
    const widgetAt = (p) => hidden.find((h) => h.widget && (dir > 0 ? h.from === p : h.to === p));
    const ranges = [];
    let cur = skipPlain(hidden, caret, dir);
    let stretch = cur;
    let moved = false;
    let cat = null;
    let firstSpace = false;
    const push = (a, b) => {
      if (a !== b) ranges.push({ from: Math.min(a, b), to: Math.max(a, b) });
    };
    for (;;) {
      if (plainAt(cur)) {
        push(stretch, cur);
        cur = skipPlain(hidden, cur, dir);
        stretch = cur;
        continue;
      }
      const w = widgetAt(cur);
      if (w) {
        if (!moved) {
          cur = dir > 0 ? w.to : w.from;
          moved = true;
        }
        break;
      }
      const l = doc.lineAt(cur);
      if ((dir < 0 && cur === l.from) || (dir > 0 && cur === l.to)) {
        if (!moved && (dir < 0 ? l.number > 1 : l.number < doc.lines)) {
          cur += dir;
          moved = true;
        }
        break;
      }
      const next = clusterStep(doc, cur, dir);
      const ch = doc.sliceString(Math.min(cur, next), Math.max(cur, next));
      const c = category(ch);
      if (cat === null) {
        if (c === "space" && !firstSpace) {
          const after = clusterStep(doc, next, dir);
          const ahead = next === (dir < 0 ? doc.lineAt(next).from : doc.lineAt(next).to) ? "" : doc.sliceString(Math.min(next, after), Math.max(next, after));
          if (!/\s/.test(ahead)) firstSpace = true;
          else cat = c;
        } else {
          cat = c;
        }
      } else if (c !== cat) {
        break;
      }
      cur = next;
      moved = true;
    }
    push(stretch, cur);
    if (ranges.length === 0) return false;
    const lo = Math.min(...ranges.map((r) => r.from));
    const hi = Math.max(...ranges.map((r) => r.to));
    const near = hiddenMarks(state, lo, hi, caches);
    let dels = ranges.map((r) => widenToConstruct(state, near, r.from, r.to));
    // White space left at the inner edge of emphasis goes outside its marks.
    const tree = treeOf(state, hi);
    const moves = [];
    for (const d of dels) {
      for (let n = tree.resolveInner(dir > 0 ? d.to : d.from, dir > 0 ? 1 : -1); n; n = n.parent) {
        if (!EMPHASIS.has(n.name)) continue;
        const marks = n.getChildren(n.name === "Strikethrough" ? "StrikethroughMark" : "EmphasisMark");
        if (marks.length < 2) continue;
        const cFrom = marks[0].to;
        const cTo = marks[marks.length - 1].from;
        if (dir > 0 && d.from <= cFrom && d.to > cFrom && d.to < cTo) {
          let e = d.to;
          while (e < cTo && /[ \t]/.test(doc.sliceString(e, e + 1))) e++;
          if (e > d.to && e < cTo) moves.push({ del: d, to: e, at: n.from, ws: doc.sliceString(d.to, e) });
        } else if (dir < 0 && d.to >= cTo && d.from < cTo && d.from > cFrom) {
          let s = d.from;
          while (s > cFrom && /[ \t]/.test(doc.sliceString(s - 1, s))) s--;
          if (s < d.from && s > cFrom) moves.push({ del: d, from: s, at: n.to, ws: doc.sliceString(s, d.from) });
        }
        break;
      }
    }
    const specs = [];
    for (const d of dels) {
      const m = moves.find((x) => x.del === d);
      specs.push({ from: m && m.from !== undefined ? m.from : d.from, to: m && m.to !== undefined ? m.to : d.to });
    }
    for (const m of moves) specs.push({ from: m.at, to: m.at, insert: m.ws });
    const movedBack = moves.find((m) => m.from !== undefined);
    return deleteRanges(
      state,
      dispatch,
      specs,
      (c) => (movedBack ? c.mapPos(movedBack.at, 1) : c.mapPos(caret)),
      dir < 0 ? "delete.backward" : "delete.forward",
    );
  };
}

function arrow(dir, extend) {
  return (target) => {
    const { state, dispatch } = target;
    const caches = cachesOf(target);
    if (markMode !== "skjul") return false;
    const sel = state.selection;
    if (sel.ranges.length !== 1) return false;
    const r = sel.main;
    if (!extend && !r.empty) return false;
    const doc = state.doc;
    let hidden = hiddenMarks(state, r.head, r.head, caches);
    let pos = skipPlain(hidden, r.head, dir);
    if ((dir < 0 && pos === 0) || (dir > 0 && pos === doc.length)) return false;
    const w = hidden.find((h) => h.widget && (dir > 0 ? h.from === pos : h.to === pos));
    pos = w ? (dir > 0 ? w.to : w.from) : clusterStep(doc, pos, dir);
    hidden = hiddenMarks(state, pos, pos, caches);
    const inside = hidden.find((h) => h.from < pos && pos < h.to);
    if (inside) pos = dir > 0 ? inside.to : inside.from;
    pos = skipPlain(hidden, pos, dir);
    const range = extend ? EditorSelection.range(r.anchor, pos) : EditorSelection.cursor(pos, dir > 0 ? -1 : 1);
    dispatch(state.update({ selection: EditorSelection.create([range]), scrollIntoView: true, userEvent: "select" }));
    return true;
  };
}

export const deleteBackward = byChar(-1);
export const deleteForward = byChar(1);
export const deleteWordBackward = byWord(-1);
export const deleteWordForward = byWord(1);
export const moveLeft = arrow(-1, false);
export const moveRight = arrow(1, false);
export const extendLeft = arrow(-1, true);
export const extendRight = arrow(1, true);

const hiddenMarkKeys = Prec.high(
  keymap.of([
    { key: "Backspace", run: deleteBackward },
    { key: "Delete", run: deleteForward },
    { key: "Mod-Backspace", run: deleteWordBackward },
    { key: "Mod-Delete", run: deleteWordForward },
    { key: "ArrowLeft", run: moveLeft, shift: extendLeft },
    { key: "ArrowRight", run: moveRight, shift: extendRight },
  ]),
);

// The caret never rests inside hidden heading, quote or bullet marks.
const linePrefixCaret = EditorState.transactionFilter.of((tr) => {
  if (markMode !== "skjul" || !tr.selection || tr.isUserEvent("input.type.compose")) return tr;
  const doc = tr.newDoc;
  const old = tr.startState.selection;
  let changed = false;
  const ranges = tr.selection.ranges.map((r) => {
    if (!r.empty) return r;
    const line = doc.lineAt(r.head);
    const end = prefixEndIn(tr, line);
    if (r.head >= end) return r;
    changed = true;
    const was = old.ranges.length === 1 && old.main.empty && !tr.docChanged ? old.main.head : -1;
    // One step left from the prefix end goes on to the line above; Home
    // (a longer step to the line start) stays at the visible start.
    if (was === end && tr.isUserEvent("select") && line.number > 1 && r.head < was && (r.head === was - 1 || r.head > line.from)) {
      return EditorSelection.cursor(line.from - 1);
    }
    return EditorSelection.cursor(end);
  });
  if (!changed) return tr;
  return [tr, { selection: EditorSelection.create(ranges, tr.selection.mainIndex), sequential: true }];
});

function prefixEndIn(tr, line) {
  if (!tr.docChanged) return linePrefixEnd(tr.startState, line);
  // The new text is not parsed yet: whether the line is code is read from
  // the old tree, at the line's old place.
  const oldTree = syntaxTree(tr.startState);
  if (inCode(oldTree, tr.changes.invertedDesc.mapPos(line.from, 1))) return line.from;
  return line.from + prefixLength(line.text);
}

// Replacing a selection that cuts through emphasis keeps its marks.
const SPLIT_EVENTS = ["input.type", "input.paste", "input.drop", "delete.selection", "delete.cut"];

/** The changes that replace from…to with `insert` without breaking emphasis, or null. */
export function splitReplacement(state, from, to, insert) {
  const tree = treeOf(state, to);
  const doc = state.doc;
  const cut = [];
  tree.iterate({
    from,
    to,
    enter(n) {
      if (!EMPHASIS.has(n.name)) return true;
      const marks = [];
      for (let c = n.node.firstChild; c; c = c.nextSibling) if (EMPHASIS_MARKS.has(c.name)) marks.push(c);
      if (marks.length < 2) return true;
      const open = marks[0];
      const close = marks[marks.length - 1];
      const inOpen = open.from >= from && open.to <= to;
      const inClose = close.from >= from && close.to <= to;
      if (inOpen !== inClose) cut.push(inOpen ? { from: open.from, to: open.to, open: true } : { from: close.from, to: close.to, open: false });
      return true;
    },
  });
  if (cut.length === 0) return null;
  cut.sort((a, b) => a.from - b.from);
  const keep = [];
  const extra = [];
  cut.forEach((m, i) => {
    const text = doc.sliceString(m.from, m.to);
    if (m.open && i === cut.length - 1 && /^[ \t]/.test(doc.sliceString(to, to + 1))) {
      let e = to;
      while (/^[ \t]/.test(doc.sliceString(e, e + 1))) e++;
      extra.push({ from: e, insert: text });
    } else if (!m.open && i === 0 && insert === "" && /[ \t]$/.test(doc.sliceString(from - 1, from))) {
      let s = from;
      while (s > 0 && /[ \t]/.test(doc.sliceString(s - 1, s))) s--;
      extra.push({ from: s, insert: text });
    } else {
      keep.push(m);
    }
  });
  const pieces = [];
  let at = from;
  for (const k of keep) {
    pieces.push({ from: at, to: k.from });
    at = k.to;
  }
  pieces.push({ from: at, to });
  const changes = [];
  let inserted = false;
  for (const p of pieces) {
    if (p.from === p.to && (inserted || insert === "")) continue;
    changes.push({ from: p.from, to: p.to, insert: inserted ? "" : insert });
    if (!inserted) inserted = true;
  }
  return { changes: [...changes, ...extra], insertAt: changes[0]?.from ?? from };
}

const emphasisGuard = Prec.low(
  EditorState.transactionFilter.of((tr) => {
    if (!tr.docChanged || markMode === "raa") return tr;
    const replace = tr.isUserEvent("input.replace");
    if (!replace) {
      if (markMode !== "skjul" || !SPLIT_EVENTS.some((e) => tr.isUserEvent(e))) return tr;
      let n = 0;
      tr.changes.iterChanges(() => n++);
      if (n !== 1) return tr;
    }
    const state = tr.startState;
    const specs = [];
    let touched = false;
    let caretAfter = null;
    tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
      const insert = inserted.toString();
      const split = toA > fromA ? splitReplacement(state, fromA, toA, insert) : null;
      if (!split) {
        specs.push({ from: fromA, to: toA, insert });
        return;
      }
      touched = true;
      specs.push(...split.changes);
      caretAfter = { at: split.insertAt, len: insert.length };
    });
    if (!touched) return tr;
    const changes = state.changes(specs);
    const userEvent = tr.annotation(Transaction.userEvent);
    const head = replace
      ? changes.mapPos(state.selection.main.head)
      : changes.mapPos(caretAfter.at, -1) + caretAfter.len;
    return {
      changes,
      selection: EditorSelection.cursor(head),
      effects: tr.effects,
      userEvent,
      scrollIntoView: tr.scrollIntoView,
    };
  }),
);

/** The mark display and the editing rules around hidden marks. */
export const markDisplay = [markPlugin, hiddenMarkKeys, linePrefixCaret, emphasisGuard];

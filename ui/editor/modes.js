// Writing modes: focus on the paragraph being written, typewriter scrolling
// that keeps the caret's line in the middle, and typographic quotation marks
// chosen by the page's quote style.

import { Compartment, RangeSetBuilder } from "@codemirror/state";
import { isolateHistory } from "@codemirror/commands";
import { Decoration, EditorView, ViewPlugin } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";

// ---------------------------------------------------------------------------
// Quote styles.

export const QUOTE_STYLES = Object.freeze({
  guillemets: { dOpen: "»", dClose: "«", sOpen: "›", sClose: "‹" },
  low: { dOpen: "„", dClose: "“", sOpen: "‚", sClose: "‘" },
  curly: { dOpen: "”", dClose: "”", sOpen: "’", sClose: "’" },
});

let quoteStyle = "guillemets";

/** Sets the page's quote style; an unknown value leaves it as it was. */
export function setQuoteStyle(style) {
  if (Object.hasOwn(QUOTE_STYLES, style)) quoteStyle = style;
}

export function currentQuoteStyle() {
  return quoteStyle;
}

const OPENING_MARKUP = ["{++", "{--", "{~~", "{>>", "{==", "*", "_", "~", ">", "["];
const OPENS_AFTER = /[\s([{—–/-]$/u;

function stripOpeningMarkup(before) {
  let text = before;
  for (let again = true; again; ) {
    again = false;
    for (const m of OPENING_MARKUP) {
      if (text.endsWith(m)) {
        text = text.slice(0, -m.length);
        again = true;
      }
    }
  }
  return text;
}

function count(text, ch) {
  let n = 0;
  for (const c of text) if (c === ch) n++;
  return n;
}

function isOpen(text, open, close) {
  if (open === close) return count(text, open) % 2 === 1;
  return count(text, open) > count(text, close);
}

/**
 * The mark for a quote `ch` (`"` or `'`) typed after `before` (the text
 * before the caret on its line) in `style`.
 */
export function typographicQuote(before, ch, style = quoteStyle) {
  const s = QUOTE_STYLES[style] ?? QUOTE_STYLES.guillemets;
  const text = stripOpeningMarkup(before);
  const opening = text === "" || OPENS_AFTER.test(text);
  if (ch === '"') {
    if (opening) return s.dOpen;
    if (/\p{Nd}$/u.test(text) && !isOpen(text, s.dOpen, s.dClose)) return "″";
    return s.dClose;
  }
  if (opening) return s.sOpen;
  if (style !== "curly" && isOpen(text, s.sOpen, s.sClose)) return s.sClose;
  return "’";
}

const PLAIN_NODES = new Set([
  "InlineCode",
  "CodeText",
  "CodeMark",
  "FencedCode",
  "CodeBlock",
  "URL",
  "Autolink",
  "HTMLTag",
  "HTMLBlock",
  "Comment",
  "CommentBlock",
  "ProcessingInstruction",
]);

// Nodes that end with a closing mark: the caret right after it is outside.
const CLOSED_NODES = new Set(["InlineCode", "CodeMark", "HTMLTag", "Comment", "Autolink"]);

function insidePlainNode(state, pos) {
  for (let node = syntaxTree(state).resolveInner(pos, -1); node; node = node.parent) {
    if (!PLAIN_NODES.has(node.name) || node.from >= pos) continue;
    if (pos < node.to || !CLOSED_NODES.has(node.name)) return true;
  }
  return false;
}

/** Whether a quote typed at `pos` stays as typed (code, URLs, HTML, comments, an open backtick). */
export function quoteStaysPlain(state, pos) {
  const line = state.doc.lineAt(pos);
  const before = line.text.slice(0, pos - line.from);
  if (count(before, "`") % 2 === 1) return true;
  if (/<!--(?:(?!-->).)*$/.test(before)) return true;
  return insidePlainNode(state, pos);
}

const smartQuotes = EditorView.inputHandler.of((view, from, to, text) => {
  if (text !== '"' && text !== "'") return false;
  if (view.composing || view.state.readOnly) return false;
  const { state } = view;
  if (state.selection.ranges.length !== 1 || quoteStaysPlain(state, from)) return false;
  const line = state.doc.lineAt(from);
  const mark = typographicQuote(line.text.slice(0, from - line.from), text);
  view.dispatch({
    changes: { from, to, insert: text },
    selection: { anchor: from + 1 },
    userEvent: "input.type",
    scrollIntoView: true,
  });
  if (mark === text) return true;
  // Its own undo step, so that one undo gives back the plain character.
  const at = view.state.selection.main.head - 1;
  if (view.state.sliceDoc(at, at + 1) !== text) return true;
  view.dispatch({
    changes: { from: at, to: at + 1, insert: mark },
    selection: { anchor: at + mark.length },
    userEvent: "input.type.quote",
    annotations: isolateHistory.of("full"),
  });
  return true;
});

// ---------------------------------------------------------------------------
// Focus mode.

const blank = (text) => text.trim() === "";

/** The range {from, to} of the non-blank lines around `pos`, or the blank line itself. */
export function paragraphAround(state, pos) {
  const doc = state.doc;
  const line = doc.lineAt(pos);
  if (blank(line.text)) return { from: line.from, to: line.to };
  let first = line;
  while (first.number > 1) {
    const prev = doc.line(first.number - 1);
    if (blank(prev.text)) break;
    first = prev;
  }
  let last = line;
  while (last.number < doc.lines) {
    const next = doc.line(last.number + 1);
    if (blank(next.text)) break;
    last = next;
  }
  return { from: first.from, to: last.to };
}

const unfocused = Decoration.line({ class: "kx-unfocus" });

function focusDecorations(view) {
  const around = paragraphAround(view.state, view.state.selection.main.head);
  const builder = new RangeSetBuilder();
  for (const { from, to } of view.visibleRanges) {
    for (let pos = from; pos <= to; ) {
      const line = view.state.doc.lineAt(pos);
      if (line.to < around.from || line.from > around.to) builder.add(line.from, line.from, unfocused);
      pos = line.to + 1;
    }
  }
  return builder.finish();
}

const focusPlugin = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.decorations = focusDecorations(view);
    }
    update(u) {
      if (u.docChanged || u.selectionSet || u.viewportChanged) this.decorations = focusDecorations(u.view);
    }
  },
  { decorations: (p) => p.decorations },
);

const focusTheme = EditorView.theme({
  ".cm-line": { transition: "opacity 200ms ease" },
  ".cm-line.kx-unfocus": { opacity: "0.28" },
});

export const focusMode = [focusPlugin, focusTheme];

// ---------------------------------------------------------------------------
// Typewriter mode.

const NO_CENTRING = ["select.pointer", "input.drop", "move.drop"];

function reducedMotion(view) {
  const win = view.dom.ownerDocument.defaultView;
  try {
    return !!win?.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}

/** The padding above and below the content: half the visible height less half a line, at least 0. */
export function typewriterPadding(visibleHeight, lineHeight) {
  return Math.max(0, Math.round(visibleHeight / 2 - lineHeight / 2));
}

const typewriterPlugin = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.view = view;
      this.padding = -1;
      this.first = true;
      this.measurePadding();
      this.centre(false);
    }
    update(u) {
      if (u.geometryChanged || u.heightChanged) this.measurePadding();
      if (!u.docChanged && !u.selectionSet) return;
      if (u.transactions.some((tr) => NO_CENTRING.some((e) => tr.isUserEvent(e)))) return;
      this.centre(true);
    }
    measurePadding() {
      this.view.requestMeasure({
        key: this,
        read: (view) => typewriterPadding(view.scrollDOM.clientHeight, view.defaultLineHeight),
        write: (px) => {
          if (px === this.padding) return;
          this.padding = px;
          const style = this.view.contentDOM.style;
          style.paddingTop = `${px}px`;
          style.paddingBottom = `${px}px`;
          // The caret moved with the padding: centre it again.
          this.centre(false);
        },
      });
    }
    centre(animate) {
      const view = this.view;
      const active = view.dom.ownerDocument.activeElement;
      if (active && active !== view.contentDOM && active.closest?.(".kx-tablebox")) return;
      view.requestMeasure({
        key: "kx-typewriter-centre",
        read: () => {
          const head = view.state.selection.main.head;
          const at = view.coordsAtPos(head);
          const scroller = view.scrollDOM;
          const box = scroller.getBoundingClientRect();
          const visible = scroller.clientHeight;
          if (!at || !visible) return { far: true, head };
          const lineMiddle = (at.top + at.bottom) / 2;
          const diff = lineMiddle - (box.top + visible / 2);
          return { far: Math.abs(diff) > visible / 3, head, target: scroller.scrollTop + diff, diff };
        },
        write: (m) => {
          if (m.far) {
            setTimeout(() => {
              if (view.state.selection.main.head <= view.state.doc.length) {
                view.dispatch({ effects: EditorView.scrollIntoView(view.state.selection.main.head, { y: "center" }) });
              }
            }, 0);
            return;
          }
          if (Math.abs(m.diff) < 1) return;
          const smooth = animate && !reducedMotion(view);
          if (typeof view.scrollDOM.scrollTo === "function") {
            view.scrollDOM.scrollTo({ top: m.target, behavior: smooth ? "smooth" : "auto" });
          } else {
            view.scrollDOM.scrollTop = m.target;
          }
        },
      });
    }
    destroy() {
      const style = this.view.contentDOM.style;
      style.paddingTop = "";
      style.paddingBottom = "";
    }
  },
);

export const typewriterMode = [typewriterPlugin];

// ---------------------------------------------------------------------------
// The compartments and the slot's extensions.

const NONE = [];
const focusCompartment = new Compartment();
const typewriterCompartment = new Compartment();

/** Switches the modes of one editor from the settings keys `focusMode` and `typewriter`. */
export function setModes(view, { focus, typewriter }) {
  const wantFocus = focus ? focusMode : NONE;
  const wantTypewriter = typewriter ? typewriterMode : NONE;
  const effects = [];
  if ((focusCompartment.get(view.state) ?? NONE) !== wantFocus) effects.push(focusCompartment.reconfigure(wantFocus));
  if ((typewriterCompartment.get(view.state) ?? NONE) !== wantTypewriter) {
    effects.push(typewriterCompartment.reconfigure(wantTypewriter));
  }
  if (effects.length) view.dispatch({ effects });
}

/** Whether the modes are on in a state: {focus, typewriter}. */
export function modesOf(state) {
  return {
    focus: focusCompartment.get(state) === focusMode,
    typewriter: typewriterCompartment.get(state) === typewriterMode,
  };
}

export const writingModes = [focusCompartment.of(NONE), typewriterCompartment.of(NONE), smartQuotes];

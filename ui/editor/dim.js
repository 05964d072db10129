// Dimming: passages marked for possible removal with "{--" and "--}". The
// dim bubble offers to undim such a passage or park it; a parked block
// dragged from the clippings into the text leaves the clippings.

import { StateField } from "@codemirror/state";
import { EditorView, showTooltip } from "@codemirror/view";
import { dimPairs } from "./inline.js";
import { findParked, parkChanges } from "./parked.js";
import { TRAILING_BLOCK, hiddenBlocks } from "./parkRange.js";
import { uiText } from "../shared/i18n.js";

const DEFINITION = /^\[\^[^\]\s]+\]:/;

// What may stand after a footnote definition and still belong to it: the
// rest of its line, then blank lines and lines indented as a continuation.
function continuesDefinition(gap) {
  return gap.split("\n").every((line, i) => line.trim() === "" || (i > 0 && /^(?: {2,}|\t)/.test(line)));
}

/**
 * The body of a text and what lies in it: {end, inside}. The body ends before
 * the footnote definitions and program blocks at the end of the text (only
 * white space between them, and a definition's indented continuation lines);
 * such a definition or block further up stays in the body as one of the
 * `inside` ranges, which nothing may touch.
 */
export function textBody(text) {
  const blocks = hiddenBlocks(text);
  let end = text.length;
  let i = blocks.length;
  while (i > 0) {
    const b = blocks[i - 1];
    const block = text.slice(b.from, b.to);
    if (!TRAILING_BLOCK.test(block)) break;
    const gap = text.slice(b.to, end);
    if (gap.trim() !== "" && !(DEFINITION.test(block) && continuesDefinition(gap))) break;
    end = b.from;
    i--;
  }
  return { end, inside: blocks.slice(0, i) };
}

/** Where the body of a text ends. */
export const bodyEnd = (text) => textBody(text).end;

/** The dim pairs that close within the body: {from, to, body}. */
export function dimmedRanges(text) {
  const end = bodyEnd(text);
  return dimPairs(text)
    .filter((p) => p.close.to <= end)
    .map((p) => ({ from: p.open.from, to: p.close.to, body: text.slice(p.body.from, p.body.to) }));
}

const WORDS = /[\p{L}\p{N}]+/gu;

/** {changes, count, words}: each quote dimmed at its first free occurrence in the body. */
export function dimQuotes(text, quotes) {
  const { end, inside } = textBody(text);
  const taken = [...dimPairs(text).map((p) => ({ from: p.open.from, to: p.close.to })), ...inside];
  const placed = [];
  let words = 0;
  for (const q of quotes ?? []) {
    const quote = typeof q?.quote === "string" ? q.quote : "";
    if (quote.trim() === "") continue;
    for (let at = text.indexOf(quote); at >= 0 && at + quote.length <= end; at = text.indexOf(quote, at + 1)) {
      const range = { from: at, to: at + quote.length };
      if ([...taken, ...placed].some((r) => r.from < range.to && r.to > range.from)) continue;
      placed.push(range);
      words += (quote.match(WORDS) ?? []).length;
      break;
    }
  }
  placed.sort((a, b) => a.from - b.from);
  const changes = placed.flatMap((r) => [
    { from: r.from, to: r.from, insert: "{--" },
    { from: r.to, to: r.to, insert: "--}" },
  ]);
  return { changes, count: placed.length, words };
}

const AFTER_SPACE = /^(?:\s|[.,;:!?»«)]|$)/;

function removalOf(text, r) {
  const lineFrom = text.lastIndexOf("\n", r.from - 1) + 1;
  let lineTo = text.indexOf("\n", r.to);
  if (lineTo < 0) lineTo = text.length;
  if (text.slice(lineFrom, r.from).trim() === "" && text.slice(r.to, lineTo).trim() === "") {
    let to = lineTo;
    for (let i = 0; i < 2 && text[to] === "\n"; i++) to++;
    return { from: lineFrom, to };
  }
  if (text[r.from - 1] === " " && AFTER_SPACE.test(text.slice(r.to, r.to + 1))) return { from: r.from - 1, to: r.to };
  if (text[r.to] === " ") return { from: r.from, to: r.to + 1 };
  return { from: r.from, to: r.to };
}

/** The changes that park dimmed passages: each removed with its surroundings, its body parked. */
export function parkDimmed(text, ranges, date) {
  const removals = ranges.map((r) => removalOf(text, r));
  return parkChanges(text, ranges.map((r) => r.body), removals, date);
}

// ---------------------------------------------------------------------------
// The dim bubble.

const LOOK_BACK = 20000;
const LOOK_AHEAD = 40000;

/** The dim pair around a caret {from, to, body}, or null. */
export function dimAround(doc, pos) {
  const backFrom = Math.max(0, pos - LOOK_BACK);
  // A "{--" that starts at the caret counts too.
  const back = doc.sliceString(backFrom, Math.min(doc.length, pos + 3));
  const open = back.lastIndexOf("{--");
  if (open < 0) return null;
  const from = backFrom + open;
  const ahead = doc.sliceString(from + 3, Math.min(doc.length, from + LOOK_AHEAD));
  const close = ahead.indexOf("--}");
  if (close < 0) return null;
  const to = from + 3 + close + 3;
  if (pos < from || pos > to) return null;
  return { from, to, body: doc.sliceString(from + 3, to - 3) };
}

function bubble(view, pair) {
  const dom = document.createElement("div");
  dom.className = "kx-dim-bubble";
  const button = (label, run) => {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = label;
    b.addEventListener("mousedown", (e) => e.preventDefault());
    b.addEventListener("click", () => run());
    dom.append(b);
  };
  button(uiText("Fjern dæmpning", "Undim"), () => {
    view.dispatch({
      changes: [
        { from: pair.from, to: pair.from + 3 },
        { from: pair.to - 3, to: pair.to },
      ],
      userEvent: "input.undim",
    });
  });
  button(uiText("Til fraklip", "To Clippings"), () => {
    view.dispatch({ changes: parkDimmed(view.state.doc.toString(), [pair]), userEvent: "delete.park" });
    window.dispatchEvent(new CustomEvent("kx-parked"));
  });
  return { dom };
}

function bubbleAt(state, value) {
  const sel = state.selection;
  if (sel.ranges.length !== 1 || !sel.main.empty) return null;
  const pair = dimAround(state.doc, sel.main.head);
  if (!pair) return null;
  if (value && value.from === pair.from && value.to === pair.to) return value;
  return { from: pair.from, to: pair.to };
}

const dimBubbleField = StateField.define({
  create: (state) => bubbleAt(state, null),
  update: (value, tr) => (tr.docChanged || tr.selection ? bubbleAt(tr.state, value) : value),
  provide: (f) =>
    showTooltip.from(f, (pair) =>
      pair
        ? {
            pos: pair.from,
            above: true,
            create: (view) => {
              const current = dimAround(view.state.doc, pair.from) ?? { ...pair, body: "" };
              return bubble(view, current);
            },
          }
        : null,
    ),
});

const bubbleTheme = EditorView.baseTheme({
  ".cm-tooltip.kx-dim-bubble, .cm-tooltip:has(> .kx-dim-bubble)": { border: "none", background: "transparent" },
  ".kx-dim-bubble": {
    display: "flex",
    gap: "4px",
    padding: "3px",
    borderRadius: "6px",
    backgroundColor: "var(--panel)",
    border: "1px solid var(--kant)",
    boxShadow: "var(--skygge)",
    fontSize: "0.8em",
  },
  ".kx-dim-bubble button": {
    border: "none",
    borderRadius: "4px",
    padding: "2px 8px",
    background: "transparent",
    color: "var(--blæk)",
    cursor: "pointer",
    font: "inherit",
  },
  ".kx-dim-bubble button:hover": { backgroundColor: "var(--hover)" },
});

/** The dim bubble extension. */
export const dimBubble = [dimBubbleField, bubbleTheme];

// ---------------------------------------------------------------------------
// Dropping a parked block from the clippings.

export const PARKED_DRAG_TYPE = "application/x-kx-parkeret";

/** A parked block dropped without Alt leaves the clippings once the text is in. */
export const parkedDrop = EditorView.domEventHandlers({
  drop(event, view) {
    const id = event.dataTransfer?.getData(PARKED_DRAG_TYPE);
    if (!id || event.altKey) return false;
    setTimeout(() => {
      const block = findParked(view.state.doc.toString()).find((b) => b.id === id);
      if (block) view.dispatch({ changes: { from: block.from, to: block.to }, userEvent: "delete.park" });
    }, 0);
    return false;
  },
});

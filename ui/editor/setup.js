// The editor of a text window: the editor state for a text and the ordered
// list of extensions that the other editor modules contribute, plus the
// pieces of the writing surface that belong to none of them (theme, caret
// and its blinking, selection drawing, clicks inside a selection, trimming
// a line selected with the mouse, and the change hooks of the document
// session). The order of the list decides the precedence of key bindings
// and input handlers: an earlier entry of the same precedence wins.

import { EditorSelection, EditorState } from "@codemirror/state";
import {
  EditorView,
  RectangleMarker,
  ViewPlugin,
  drawSelection,
  dropCursor,
  keymap,
  layer,
  tooltips,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { findPanel } from "./find.js";
import { tags } from "@lezer/highlight";
import { authorshipDisplay, authorshipRecord, setAuthorshipRecord } from "./authorship.js";
import { dimBubble, parkedDrop } from "./dim.js";
import { FancyListEnd, fancyLists } from "./fancyLists.js";
import { LINE_PREFIX } from "./format.js";
import { formattingKeys, numberedHeadings } from "./formatCommands.js";
import { quoteListKeys } from "./notLists.js";
import { metadataBlocks } from "./parkRange.js";
import { markDisplay, paragraphStyle } from "./run.js";
import { marksEndAtBreak } from "./markBreak.js";
import { criticMarkSyntax, notesExtension } from "./notes.js";
import { slashCommands } from "./slash.js";
import { selectionToolbar } from "./selectionToolbar.js";
import { tableExtensions } from "./tables.js";
import { writingModes } from "./modes.js";
import { outlineExtension } from "./outline.js";
import { pasteExtension } from "./paste.js";
import { linkClick, linkPickerTrigger, insertLinkWith } from "./links.js";
import { imageDrop, imageKeys, imagesExtension } from "./images.js";
import { chapterExtension } from "./chapters.js";
import { tagLineDecoration } from "./textStatus.js";
import { CommentLeadsParagraph, LongParagraphEnd, parseInSlices, reuseBeforeEdits } from "./parsing.js";
import { typedText } from "./typedText.js";
import { watchedRanges } from "./watchRange.js";

export { setAuthorshipShown } from "./authorship.js";
export { dimQuotes, dimmedRanges, parkDimmed } from "./dim.js";
export { LINE_PREFIX } from "./format.js";
export { cmd, formatMenus } from "./formatCommands.js";
export { minimalChanges, openCommandPalette, runCommand, runCommandOn } from "./slash.js";
export { resolveAllSuggestions, setCritic, setSuggestionMode, suggestionModeOn } from "./notes.js";
export { modesOf, paragraphAround, setModes, setQuoteStyle } from "./modes.js";
export { bodyEnd, headings, headingsInBody, moveBlock, moveSection } from "./outline.js";
export { count, countParts, countText, formatCount, wordsText } from "./count.js";
export { linkAt } from "./links.js";
export { insertImageFromFile, resolveImage, setCurrentDocument } from "./images.js";
export { chapterTextsOf, expandChapters, setChapterLoader, setChapterTexts } from "./chapters.js";
export { copyRich, setRichCopyRenderer } from "./richCopy.js";
export { openFind, openFindAll, openReplace, setLibrarySearch } from "./find.js";

// ---------------------------------------------------------------------------
// Module-level hooks, set once per page by the text window.

let commandHooks = null;
let linkPicker = null;
let selectionHook = () => {};

/** {fileContext, showResult, runAi, newFile, notify}; slash commands need it. */
export function setCommandHooks(hooks) {
  commandHooks = hooks;
}

export function getCommandHooks() {
  return commandHooks;
}

/** {pick(onChosen, onCancel), currentPath()} for links to other texts. */
export function setLinkPicker(picker) {
  linkPicker = picker;
}

export function getLinkPicker() {
  return linkPicker;
}

/** Asks the window's link picker for a text and links to it; false without one. */
export function insertLinkToText(view, fromBrackets = false) {
  return insertLinkWith(linkPicker, view, fromBrackets);
}

/** Called for every view update that moved the selection without changing the text. */
export function setSelectionHook(fn) {
  selectionHook = typeof fn === "function" ? fn : () => {};
}

// ---------------------------------------------------------------------------
// Places that other editor modules fill. Each stays empty until its module
// exists, so the order of the list below is fixed already.

const slots = {
  formattingKeys: [formattingKeys], // formatting key bindings
  fancyListEnd: [FancyListEnd], // Markdown parser extension: end of lettered and Roman lists
  criticMark: [criticMarkSyntax], // Markdown parser extension: notes and suggested changes
  quoteListKeys: [quoteListKeys], // Enter and Backspace in quotes and lists (high precedence)
  markDisplay: [markDisplay, marksEndAtBreak], // Markdown marks shown in place; editing around hidden marks; Enter ends them
  tables: tableExtensions(), // tables edited in place
  linkPaste: [pasteExtension], // paste of links, lists and formatted text
  metadataBlocks: [metadataBlocks], // hidden metadata blocks
  tagLine: [tagLineDecoration], // tag-line decoration (version history and annotations)
  selectionToolbar: [selectionToolbar], // selection toolbar with its mouse handlers
  parkedDrop: [parkedDrop], // drop of a parked block
  writingModes: [writingModes], // focus, typewriter, smart quotes
  wordClasses: [], // word-class colouring (language tools)
  dimBubble: [dimBubble], // dim bubble
  images: [imagesExtension], // images shown in place
  chapterLines: [chapterExtension], // chapter lines
  imageDrop: [imageDrop, imageKeys], // image drop and paste
  notes: [notesExtension], // notes and suggested changes, suggestion mode
  outline: [outlineExtension], // folding and moving sections
  styleCheck: [], // style check (language tools)
  preciseWords: [], // precise words (language tools)
  spelling: [], // live spelling marks (language tools)
  linkClick: [linkClick], // Ctrl-click on links
  linkPickerTrigger: [linkPickerTrigger(() => linkPicker)], // "[[" opens the link picker
  fancyLists: [fancyLists], // lettered and Roman lists
  slashCommands: [slashCommands(() => commandHooks)], // slash commands, only with command hooks set
  numberedHeadings: [numberedHeadings], // numbered headings continued on typing a space
};

// The language tools live outside the editor (it imports only shared
// modules); the page puts them in their places before it makes a state.
const LANGUAGE_TOOLS = new Set(["wordClasses", "styleCheck", "preciseWords", "spelling"]);

/** Fills the language-tool place `name` of the extension list (null empties it). */
export function setLanguageTool(name, extensions) {
  if (!LANGUAGE_TOOLS.has(name)) throw new Error(`not a language-tool place: ${name}`);
  slots[name] = extensions ? [extensions] : [];
}

/** Paragraph style of the text (reconfigured by the mark display). */
export { paragraphStyle };

// ---------------------------------------------------------------------------
// Highlighting and theme.

const highlightStyle = HighlightStyle.define([
  { tag: [tags.heading1, tags.heading2, tags.heading3, tags.heading5, tags.heading6], fontWeight: "700" },
  { tag: tags.heading4, fontWeight: "400" },
  { tag: tags.strong, fontWeight: "700" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: tags.strikethrough, textDecoration: "line-through" },
  { tag: tags.processingInstruction, color: "var(--dæmpet)" },
  { tag: tags.url, color: "var(--svag)" },
  { tag: tags.link, textDecoration: "underline", textDecorationColor: "var(--pynt)" },
  { tag: tags.monospace, color: "var(--kode-tekst)" },
  { tag: tags.comment, color: "var(--dæmpet)" },
]);

const editorTheme = EditorView.theme({
  "&": {
    fontSize: "calc(clamp(15px, 0.45vw + 10px, 19px) * var(--zoom, 1))",
    backgroundColor: "var(--flade)",
    color: "var(--blæk)",
  },
  ".cm-scroller": {
    fontFamily: 'var(--skrift, "Recursive Halvmono"), ui-monospace, monospace',
    fontWeight: "var(--skrift-vægt, 400)",
    lineHeight: "1.85",
    letterSpacing: "0.01em",
    containerType: "inline-size",
  },
  ".cm-content": {
    boxSizing: "border-box",
    maxWidth: "calc(var(--linjelaengde, 72ch) + 48px)",
    margin: "0 auto",
    padding: "48px 24px 45vh",
    // Room on the left for a heading's "#" marks, which hang outside the
    // text: a narrow view (both side panels pinned) must not cut them off.
    paddingLeft: "max(24px, calc(5em - (100cqw - min(100cqw, var(--linjelaengde, 72ch) + 48px)) / 2))",
    caretColor: "var(--accent)",
    "--udfald": "clamp(0px, (100cqw - min(100cqw, var(--linjelaengde, 72ch) + 48px)) / 2 + 8px, 10em)",
  },
  ".cm-line": { padding: "0" },
  ".cm-cursorLayer": { animation: "none !important", transition: "opacity 260ms ease" },
  "&.kx-caret-off .cm-cursorLayer": { opacity: "0" },
  "&.kx-caret-now .cm-cursorLayer": { transition: "none" },
  ".cm-cursor, .cm-dropCursor": { borderLeft: "3px solid var(--accent)", borderRadius: "1px" },
  ".cm-selectionBackground, &.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground": {
    background: "transparent",
  },
  ".cm-content ::selection": { backgroundColor: "var(--markering)" },
  ".kx-selection-layer .kx-selection": { backgroundColor: "var(--markering)", borderRadius: "2px" },
});

// ---------------------------------------------------------------------------
// Caret blink: a caret at rest blinks for 8 seconds, then stays on. A caret
// that moves (a key, a click) shows at once: the fade is for the blinking
// only, and a fade-in while keys come would repaint the caret every frame
// beside each key's own frame.

const BLINK_MS = 550;
const BLINK_FOR_MS = 8000;

const caretBlink = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.view = view;
      this.toggle = null;
      this.stop = null;
      this.restart();
    }
    update(u) {
      if (u.docChanged || u.selectionSet || u.focusChanged) this.restart();
    }
    restart() {
      const classes = this.view.dom.classList;
      if (classes.contains("kx-caret-off")) {
        classes.add("kx-caret-now");
        classes.remove("kx-caret-off");
      }
      this.clear();
      if (!this.view.hasFocus) return;
      this.toggle = setInterval(() => {
        classes.remove("kx-caret-now");
        classes.toggle("kx-caret-off");
      }, BLINK_MS);
      this.stop = setTimeout(() => {
        this.clear();
        classes.remove("kx-caret-now", "kx-caret-off");
      }, BLINK_FOR_MS);
    }
    clear() {
      if (this.toggle !== null) clearInterval(this.toggle);
      if (this.stop !== null) clearTimeout(this.stop);
      this.toggle = this.stop = null;
    }
    destroy() {
      this.clear();
    }
  },
);

// ---------------------------------------------------------------------------
// Selection layer: the selection drawn as the text's own line boxes, grown
// to the line height and merged per line, so it looks like one highlight.

/**
 * Sorts rectangles {left, top, right, bottom} by top, then left, merges each
 * into the previous one when its vertical centre lies strictly inside it,
 * and closes gaps of less than 3 px between consecutive ones.
 */
export function mergeSelectionRects(rects) {
  const sorted = [...rects].sort((a, b) => a.top - b.top || a.left - b.left);
  const merged = [];
  for (const r of sorted) {
    const last = merged[merged.length - 1];
    const centre = (r.top + r.bottom) / 2;
    if (last && centre > last.top && centre < last.bottom) {
      last.left = Math.min(last.left, r.left);
      last.right = Math.max(last.right, r.right);
      last.top = Math.min(last.top, r.top);
      last.bottom = Math.max(last.bottom, r.bottom);
    } else {
      merged.push({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    }
  }
  for (let i = 0; i + 1 < merged.length; i++) {
    const gap = merged[i + 1].top - merged[i].bottom;
    if (gap > 0 && gap < 3) merged[i].bottom = merged[i + 1].top;
  }
  return merged;
}

function lineHeightOf(el, cache, fallback) {
  if (!el) return fallback;
  if (!cache.has(el)) {
    const lh = parseFloat(el.ownerDocument.defaultView.getComputedStyle(el).lineHeight);
    cache.set(el, Number.isFinite(lh) ? lh : null);
  }
  return cache.get(el) ?? fallback;
}

function selectionRects(view, range) {
  const from = Math.max(range.from, view.viewport.from);
  const to = Math.min(range.to, view.viewport.to);
  if (from >= to) return [];
  const doc = view.contentDOM.ownerDocument;
  let dom;
  try {
    const a = view.domAtPos(from);
    const b = view.domAtPos(to);
    dom = doc.createRange();
    dom.setStart(a.node, a.offset);
    dom.setEnd(b.node, b.offset);
  } catch {
    return null;
  }
  const rects = [];
  const heights = new Map();
  const walker = doc.createTreeWalker(view.contentDOM, 4 /* NodeFilter.SHOW_TEXT */);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!dom.intersectsNode(node)) continue;
    const part = doc.createRange();
    part.selectNodeContents(node);
    if (dom.compareBoundaryPoints(dom.START_TO_START, part) > 0) part.setStart(dom.startContainer, dom.startOffset);
    if (dom.compareBoundaryPoints(dom.END_TO_END, part) < 0) part.setEnd(dom.endContainer, dom.endOffset);
    const line = node.parentElement && node.parentElement.closest(".cm-line");
    for (const r of part.getClientRects()) {
      if (r.width < 0.5 || r.height <= 0) continue;
      const grow = (lineHeightOf(line, heights, r.height) - r.height) / 2;
      rects.push({ left: r.left, right: r.right, top: r.top - grow, bottom: r.bottom + grow });
    }
  }
  // Empty lines wholly inside the range get a small box at their start.
  const state = view.state;
  const boxWidth = 0.6 * view.defaultCharacterWidth;
  for (let n = state.doc.lineAt(from).number, last = state.doc.lineAt(to).number; n <= last; n++) {
    const l = state.doc.line(n);
    if (l.length !== 0 || l.from < range.from || l.to >= range.to) continue;
    const at = view.coordsAtPos(l.from);
    if (!at) continue;
    const block = view.lineBlockAt(l.from);
    const top = view.documentTop + block.top;
    rects.push({ left: at.left, right: at.left + boxWidth, top, bottom: top + block.height });
  }
  return rects;
}

const selectionLayer = layer({
  above: false,
  class: "kx-selection-layer",
  update: (u) => u.docChanged || u.selectionSet || u.viewportChanged || u.geometryChanged,
  markers(view) {
    const markers = [];
    for (const range of view.state.selection.ranges) {
      if (range.empty) continue;
      const rects = selectionRects(view, range);
      if (rects === null) {
        markers.push(...RectangleMarker.forRange(view, "kx-selection", range));
        continue;
      }
      const scroller = view.scrollDOM.getBoundingClientRect();
      const baseLeft = scroller.left - view.scrollDOM.scrollLeft * view.scaleX;
      const baseTop = scroller.top - view.scrollDOM.scrollTop * view.scaleY;
      for (const r of mergeSelectionRects(rects)) {
        markers.push(
          new RectangleMarker(
            "kx-selection",
            (r.left - baseLeft) / view.scaleX,
            (r.top - baseTop) / view.scaleY,
            (r.right - r.left) / view.scaleX,
            (r.bottom - r.top) / view.scaleY,
          ),
        );
      }
    }
    return markers;
  },
});

// ---------------------------------------------------------------------------
// A plain click inside a selection puts the caret there at once; moving
// the mouse afterwards brings the old selection back (for dragging it).

const clickInSelection = EditorView.mouseSelectionStyle.of((view, event) => {
  if (event.button !== 0 || event.detail !== 1) return null;
  if (event.shiftKey || event.ctrlKey || event.metaKey || event.altKey) return null;
  const main = view.state.selection.main;
  if (main.empty) return null;
  const pos = view.posAtCoords({ x: event.clientX, y: event.clientY });
  if (pos === null || pos <= main.from || pos >= main.to) return null;
  let previous = view.state.selection;
  view.dispatch({ selection: EditorSelection.cursor(pos), userEvent: "select.pointer" });
  return {
    get: (e) => (e === event ? EditorSelection.cursor(pos) : previous),
    update(u) {
      if (u.docChanged) previous = previous.map(u.changes);
      return false;
    },
  };
});

// ---------------------------------------------------------------------------
// A line selected with the mouse leaves out its line break, and a single
// whole line leaves out its Markdown prefix and a mark around all its text.

const WRAP_MARKS = ["***", "**", "*", "__", "_", "~~"];

/** The trimmed {anchor, head} of a forward selection in `doc`, or null when nothing changes. */
export function trimmedLineSelection(doc, anchor, head) {
  if (anchor >= head) return null;
  let to = head;
  const headLine = doc.lineAt(to);
  if (to === headLine.from && headLine.number > 1 && anchor < headLine.from && headLine.from - 1 > anchor) {
    to = headLine.from - 1;
  }
  let from = anchor;
  const line = doc.lineAt(from);
  if (from === line.from && to === line.to && line.length > 0) {
    const prefix = LINE_PREFIX.exec(line.text)[0].length;
    const rest = line.text.slice(prefix);
    from = line.from + prefix;
    // The longest mark at both ends is the mark; a space inside it spoils it.
    const m = WRAP_MARKS.find((w) => rest.length > 2 * w.length && rest.startsWith(w) && rest.endsWith(w));
    if (m && !/\s/.test(rest[m.length]) && !/\s/.test(rest[rest.length - m.length - 1])) {
      from += m.length;
      to -= m.length;
    }
  }
  if (from === anchor && to === head) return null;
  return { anchor: from, head: to };
}

const trimLineSelection = EditorState.transactionFilter.of((tr) => {
  if (!tr.selection || !tr.isUserEvent("select.pointer")) return tr;
  const main = tr.selection.main;
  const trimmed = trimmedLineSelection(tr.newDoc, main.anchor, main.head);
  if (!trimmed) return tr;
  const selection = tr.selection.replaceRange(EditorSelection.range(trimmed.anchor, trimmed.head), tr.selection.mainIndex);
  return [tr, { selection, sequential: true }];
});

// ---------------------------------------------------------------------------

const droppedKeys = new Set(["Mod-/", "Mod-Alt-\\"]);

function changeListener(onChange) {
  return EditorView.updateListener.of((u) => {
    if (u.docChanged) {
      if (onChange) onChange(u);
    } else if (u.selectionSet) {
      selectionHook();
    }
  });
}

/** The ordered extension list of a text's editor state. */
export function editorExtensions(onChange) {
  return [
    history(),
    typedText,
    drawSelection({ cursorBlinkRate: 0 }),
    selectionLayer,
    clickInSelection,
    caretBlink,
    dropCursor(),
    slots.formattingKeys,
    findPanel(),
    keymap.of([...defaultKeymap.filter((b) => !droppedKeys.has(b.key)), ...historyKeymap]),
    reuseBeforeEdits(
      markdown({
        base: markdownLanguage,
        extensions: [slots.fancyListEnd, slots.criticMark, LongParagraphEnd, CommentLeadsParagraph].flat(),
        addKeymap: false,
        pasteURLAsLink: false,
      }),
    ),
    slots.quoteListKeys,
    syntaxHighlighting(highlightStyle),
    parseInSlices,
    EditorView.lineWrapping,
    EditorView.contentAttributes.of({ spellcheck: "false", autocorrect: "off" }),
    editorTheme,
    slots.markDisplay,
    slots.tables,
    slots.linkPaste,
    [slots.metadataBlocks, slots.tagLine],
    slots.selectionToolbar,
    tooltips({ tooltipSpace: (view) => view.scrollDOM.getBoundingClientRect() }),
    [slots.parkedDrop, authorshipDisplay],
    slots.writingModes,
    slots.wordClasses,
    slots.dimBubble,
    slots.images,
    slots.chapterLines,
    slots.imageDrop,
    slots.notes,
    slots.outline,
    slots.styleCheck,
    slots.preciseWords,
    slots.spelling,
    slots.linkClick,
    slots.linkPickerTrigger,
    trimLineSelection,
    slots.fancyLists,
    commandHooks ? slots.slashCommands : [],
    slots.numberedHeadings,
    paragraphStyle.of([]),
    authorshipRecord,
    watchedRanges,
    changeListener(onChange),
  ];
}

/**
 * The state of an editor made before it has a text to show: no extensions, so
 * the editor's parts are built once, by the `setState` that brings the text,
 * and not first for an empty text and again for the real one.
 */
export function waitingEditorState() {
  return EditorState.create({ doc: "" });
}

/**
 * A fresh state for a text: the caret at `cursor` (clamped; the start when
 * null) and the authorship record applied. Applying the record changes no
 * text, so it never reaches the change hook.
 */
export function createEditorState(text, record, cursor, onChange) {
  const pos = cursor == null ? 0 : Math.max(0, Math.min(text.length, Math.trunc(Number(cursor)) || 0));
  const state = EditorState.create({
    doc: text,
    selection: EditorSelection.cursor(pos),
    extensions: editorExtensions(onChange),
  });
  return state.update({ effects: setAuthorshipRecord.of(record) }).state;
}

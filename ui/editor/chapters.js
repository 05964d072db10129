// Chapter lines: a line "/Kapitel 1.md" stands for a chapter file beside the
// text. The editor shows it as a card with the chapter's title and word count
// and a total below the last one; printing puts the chapters' texts in.

import { StateEffect, StateField } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, WidgetType } from "@codemirror/view";
import { uiLocale, uiText } from "../shared/i18n.js";
import { shownText } from "../shared/shownText.js";

const CHAPTER_LINE = /^\/([^/\s][^\n]*?\.(?:md|markdown|txt))\s*$/i;
const FENCE = /^ *(`{3,}|~{3,})/;

/** The chapter lines of a text, in order: {from, to, name}. */
export function chapterLines(text) {
  const s = String(text);
  if (!s.startsWith("/") && !s.includes("\n/")) return [];
  const out = [];
  let fence = null;
  let pos = 0;
  for (const line of s.split("\n")) {
    const from = pos;
    pos += line.length + 1;
    const f = FENCE.exec(line);
    if (f) {
      if (!fence) fence = f[1];
      else if (f[1][0] === fence[0] && f[1].length >= fence.length) fence = null;
      continue;
    }
    if (fence) continue;
    const m = CHAPTER_LINE.exec(line);
    if (m) out.push({ from, to: from + line.length, name: m[1] });
  }
  return out;
}

/** Words of a chapter: runs of letters and digits, Markdown marks not counted. */
export function countWords(text) {
  const m = String(text).match(/[\p{L}\p{N}]+(?:['’.\-][\p{L}\p{N}]+)*/gu);
  return m ? m.length : 0;
}

function chapterTitle(name, text) {
  const heading = text == null ? null : /^#{1,6}[ \t]+(.+?)[ \t#]*$/m.exec(text);
  if (heading) return heading[1].trim();
  return name.split(/[\\/]/).pop().replace(/\.(md|markdown|txt)$/i, "");
}

/** Sets the chapter texts: name -> text, null for a chapter not found. */
export const setChapterTexts = StateEffect.define();

function sameTexts(a, b) {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && a[k] === b[k]);
}

const chapterTexts = StateField.define({
  create: () => ({}),
  update(value, tr) {
    for (const e of tr.effects) {
      if (e.is(setChapterTexts) && !sameTexts(value, e.value)) value = { ...e.value };
    }
    return value;
  },
});

// words and title per name, for one map of texts.
const infoCache = new WeakMap();
function chapterInfo(texts, name) {
  let cache = infoCache.get(texts);
  if (!cache) infoCache.set(texts, (cache = new Map()));
  if (!cache.has(name)) {
    const text = texts[name];
    cache.set(name, { words: text == null ? null : countWords(text), title: chapterTitle(name, text) });
  }
  return cache.get(name);
}

function formatNumber(n) {
  return n.toLocaleString(uiLocale());
}

/** The total line: "I alt 800 ord i 3 kapitler, 1 findes ikke". */
export function chapterTotalText(sum, count, missing) {
  let text = uiText(`I alt ${formatNumber(sum)} ord i ${count} kapitler`, `${formatNumber(sum)} words in ${count} chapters`);
  if (missing > 0) text += uiText(`, ${missing} findes ikke`, `, ${missing} not found`);
  return text;
}

class ChapterCard extends WidgetType {
  constructor(name, info, loaded, lineEnd) {
    super();
    this.name = name;
    this.info = info;
    this.loaded = loaded;
    this.lineEnd = lineEnd;
  }
  eq(o) {
    return o.name === this.name && o.loaded === this.loaded && o.info.words === this.info.words && o.info.title === this.info.title && o.lineEnd === this.lineEnd;
  }
  toDOM(view) {
    const card = document.createElement("div");
    card.className = "kx-chapter";
    const missing = this.loaded && this.info.words == null;
    if (missing) card.classList.add("kx-chapter-missing");
    const name = shownText(this.name);
    card.title = uiText(`Klik for at åbne ${name}. Klik ved siden af for at rette linjen.`, `Click to open ${name}. Click beside it to edit the line.`);
    const title = document.createElement("span");
    title.className = "kx-chapter-title";
    title.textContent = shownText(this.info.title);
    const meta = document.createElement("span");
    meta.className = "kx-chapter-meta";
    if (this.loaded) meta.textContent = missing ? uiText("findes ikke", "not found") : `${formatNumber(this.info.words)}${uiText(" ord", " words")}`;
    card.append(title, meta);
    card.addEventListener("mousedown", (e) => {
      e.preventDefault();
      if (e.target !== card) {
        if (this.loaded && !missing) view.dom.ownerDocument.defaultView?.dispatchEvent(new CustomEvent("kx-open-link", { detail: this.name }));
        return;
      }
      const at = Math.min(view.posAtDOM(card), view.state.doc.length);
      view.dispatch({ selection: { anchor: view.state.doc.lineAt(at).to } });
      view.focus();
    });
    return card;
  }
  ignoreEvent() {
    return false;
  }
}

class TotalLine extends WidgetType {
  constructor(text) {
    super();
    this.text = text;
  }
  eq(o) {
    return o.text === this.text;
  }
  toDOM() {
    const el = document.createElement("div");
    el.className = "kx-chapter-total";
    el.textContent = this.text;
    return el;
  }
}

function buildCards(state) {
  const lines = chapterLines(state.doc.toString());
  if (lines.length === 0) return Decoration.none;
  const texts = state.field(chapterTexts);
  const anyLoaded = Object.keys(texts).length > 0;
  const caret = state.selection.main.head;
  const ranges = [];
  let sum = 0;
  let missing = 0;
  lines.forEach((l, i) => {
    const loaded = Object.prototype.hasOwnProperty.call(texts, l.name);
    const info = chapterInfo(texts, l.name);
    if (loaded && info.words == null) missing++;
    else if (loaded) sum += info.words;
    const widget = new ChapterCard(l.name, info, loaded, l.to);
    const onLine = caret >= l.from && caret <= l.to;
    if (onLine) ranges.push(Decoration.widget({ widget, block: true, side: 1 }).range(l.to));
    else ranges.push(Decoration.replace({ widget, block: true }).range(l.from, l.to));
    if (i === lines.length - 1 && anyLoaded) {
      ranges.push(Decoration.widget({ widget: new TotalLine(chapterTotalText(sum, lines.length, missing)), block: true, side: 2 }).range(l.to));
    }
  });
  return Decoration.set(ranges, true);
}

function caretChapter(state) {
  const head = state.selection.main.head;
  const line = state.doc.lineAt(head);
  return CHAPTER_LINE.test(line.text) ? line.number : 0;
}

function names(state) {
  return chapterLines(state.doc.toString()).map((l) => l.name);
}

// Whether a line is, or was, one that decides the chapter list.
function linesMatter(doc, from, to) {
  for (let pos = from; ; ) {
    const line = doc.lineAt(pos);
    if (CHAPTER_LINE.test(line.text) || FENCE.test(line.text)) return true;
    if (line.to >= to) return false;
    pos = line.to + 1;
  }
}

// Only a change on a chapter or fence line can change the list, so typing in
// a long text never reads the whole of it.
function touchesChapters(tr) {
  let hit = false;
  tr.changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    if (!hit) hit = linesMatter(tr.startState.doc, fromA, toA) || linesMatter(tr.state.doc, fromB, toB);
  });
  return hit;
}

// The chapter names in order; the same array as long as they stay the same.
const namesField = StateField.define({
  create: (state) => names(state),
  update(list, tr) {
    if (!tr.docChanged || !touchesChapters(tr)) return list;
    const next = names(tr.state);
    return next.join("\n") === list.join("\n") ? list : next;
  },
});

const cardsField = StateField.define({
  create: (state) => buildCards(state),
  update(deco, tr) {
    const texts = tr.state.field(chapterTexts) !== tr.startState.field(chapterTexts);
    const caret = tr.selection && caretChapter(tr.startState) !== caretChapter(tr.state);
    const listChanged = tr.state.field(namesField) !== tr.startState.field(namesField);
    if (texts || caret || listChanged) return buildCards(tr.state);
    return tr.docChanged ? deco.map(tr.changes) : deco;
  },
  provide: (f) => EditorView.decorations.from(f),
});

let chapterLoader = null;

/** The text window's loader: called with the chapter names. */
export function setChapterLoader(fn) {
  chapterLoader = typeof fn === "function" ? fn : null;
}

const LOAD_DELAY = 500;

const loaderPlugin = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.view = view;
      this.last = null;
      this.timer = null;
      this.check(view.state);
    }
    check(state) {
      const list = state.field(namesField);
      if (list === this.last) return;
      this.last = list;
      clearTimeout(this.timer);
      this.timer = setTimeout(() => {
        if (list.length > 0 && chapterLoader) chapterLoader(list);
      }, LOAD_DELAY);
    }
    update(u) {
      if (u.docChanged) this.check(u.state);
    }
    destroy() {
      clearTimeout(this.timer);
    }
  },
);

const chapterTheme = EditorView.baseTheme({
  ".kx-chapter": {
    display: "flex",
    alignItems: "baseline",
    gap: "12px",
    fontFamily: "var(--ui-skrift, system-ui, sans-serif)",
    fontSize: "14px",
    padding: "7px 12px",
    margin: "3px 0",
    border: "1px solid var(--streg)",
    borderRadius: "6px",
    cursor: "pointer",
  },
  ".kx-chapter:hover": { borderColor: "var(--kant-hover)" },
  ".kx-chapter-title": { flex: "1", color: "var(--blæk)" },
  ".kx-chapter-meta": { fontSize: "12px", color: "var(--svag)" },
  ".kx-chapter-missing .kx-chapter-title": { color: "var(--svag)", textDecoration: "line-through" },
  ".kx-chapter-total": { fontFamily: "var(--ui-skrift, system-ui, sans-serif)", fontSize: "12px", color: "var(--svag)", padding: "4px 12px 10px" },
});

/** The chapter extension: texts, cards, loader and theme. */
export const chapterExtension = [chapterTexts, namesField, cardsField, loaderPlugin, chapterTheme];

/** The chapter texts currently known to the editor. */
export function chapterTextsOf(state) {
  return state.field(chapterTexts, false) ?? {};
}

/**
 * The text with its chapters put in: footnote labels numbered per chapter,
 * a missing chapter as an italic line, blank lines around each.
 */
export function expandChapters(text, texts) {
  const s = String(text);
  const lines = chapterLines(s);
  if (lines.length === 0) return s;
  let out = "";
  let at = 0;
  lines.forEach((l, i) => {
    out += s.slice(at, l.from);
    if (out !== "") {
      if (!out.endsWith("\n")) out += "\n\n";
      else if (!out.endsWith("\n\n")) out += "\n";
    }
    const body = texts?.[l.name];
    out += body == null
      ? uiText(`*Kapitlet mangler: ${l.name}*`, `*Chapter missing: ${l.name}*`)
      : String(body).replace(/\[\^([^\]\s]+)\]/g, `[^k${i + 1}-$1]`).trim();
    at = l.to;
    const rest = s.slice(at);
    const last = rest === "" || rest === "\n";
    if (!last && !/^\n[ \t]*\n/.test(rest)) out += rest.startsWith("\n") ? "\n" : "\n\n";
  });
  return out + s.slice(at);
}

// Live spelling marks: the words of the visible text are checked in batches
// through "spell_check_words", the answers kept for the whole page, and the
// unknown ones underlined. The webview's own checker is off in the editor.

import { Decoration, EditorView, ViewPlugin } from "@codemirror/view";
import { RangeSetBuilder, StateEffect } from "@codemirror/state";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { hiddenBlocksField } from "../editor/parkRange.js";
import { invoke as ipcInvoke, listen as ipcListen } from "../shared/ipc.js";

export const BATCH_LIMIT = 5000;
export const CACHE_LIMIT = 200_000;
export const DELAY_MS = 300;
const PARSE_WAIT_MS = 20;

// ---------------------------------------------------------------------------
// Words of a piece of text. The backend's text check (the walk-through)
// reads words by the same rules; tests/data/spell_words.json holds the cases
// both must agree on.

const LETTER = "\\p{Alphabetic}\\u0300-\\u036F";
const WORD = new RegExp(`[${LETTER}]+(?:['’.\\-][${LETTER}]+)*`, "gu");
const CHUNK = /[^\p{White_Space}]+/gu;
const HAS_LETTER = new RegExp(`[${LETTER}]`, "u");
const BEFORE_STOP = /[\p{N}#@_]/u;
const AFTER_STOP = /[\p{N}_@]/u;
const UPPER = /\p{Uppercase}/u;
const TRIM = new Set([..."()[]{}<>\"'“”‘’«»„‚,;:!?*"]);
const DOMAIN_CHAR = /^[A-Za-z0-9-]*$/;
const DOMAIN_END = /^[a-z]{2,6}$/;

// Trimmed by hand: a regular expression anchored at the end rescans a long
// run of marks from every position in it.
function trimmed(chunk) {
  let a = 0;
  let b = chunk.length;
  while (a < b && TRIM.has(chunk[a])) a++;
  while (b > a && TRIM.has(chunk[b - 1])) b--;
  return chunk.slice(a, b);
}

function domainLike(chunk) {
  // A sentence's full stop may stand after the closing quote: „dr.dk“.
  let end = chunk.length;
  while (end > 0 && (chunk[end - 1] === "." || TRIM.has(chunk[end - 1]))) end--;
  const parts = chunk.slice(0, end).split(".");
  if (parts.length < 2) return false;
  if (!parts.every((p) => DOMAIN_CHAR.test(p))) return false;
  return parts[0].length >= 2 && DOMAIN_END.test(parts[parts.length - 1]);
}

function addressLike(chunk) {
  if (chunk.includes("://") || chunk.includes("@") || chunk.includes("\\")) return true;
  if (chunk.slice(0, 4).toLowerCase() === "www.") return true;
  if (chunk.includes("/") && chunk.includes(".")) return true;
  return domainLike(chunk);
}

function codePoints(word) {
  let n = 0;
  for (const _ of word) n++;
  return n;
}

function charBefore(text, i) {
  if (i <= 0) return "";
  const lo = text.charCodeAt(i - 1);
  if (lo >= 0xdc00 && lo <= 0xdfff && i >= 2) {
    const hi = text.charCodeAt(i - 2);
    if (hi >= 0xd800 && hi <= 0xdbff) return text.slice(i - 2, i);
  }
  return text[i - 1];
}

function capitalInside(word) {
  for (const part of word.split("-")) {
    let first = true;
    for (const ch of part) {
      if (!first && UPPER.test(ch)) return true;
      first = false;
    }
  }
  return false;
}

/**
 * The words of `text` to check: [{from, to, key}], offsets in UTF-16 code
 * units plus `offset`; the key is the word, with "." when one follows it.
 * Each blank-free chunk is judged once, so a long line without blanks costs
 * no more than prose.
 */
export function spellWords(text, offset = 0) {
  const out = [];
  CHUNK.lastIndex = 0;
  for (let c; (c = CHUNK.exec(text)); ) {
    const chunk = c[0];
    if (!HAS_LETTER.test(chunk) || addressLike(trimmed(chunk))) continue;
    WORD.lastIndex = 0;
    for (let m; (m = WORD.exec(chunk)); ) {
      const word = m[0];
      const from = c.index + m.index;
      const to = from + word.length;
      const before = charBefore(text, from);
      const after = to < text.length ? String.fromCodePoint(text.codePointAt(to)) : "";
      if (before && BEFORE_STOP.test(before)) continue;
      if (after && AFTER_STOP.test(after)) continue;
      const n = codePoints(word);
      if (n < 2 || n > 60) continue;
      if (capitalInside(word)) continue;
      out.push({ from: from + offset, to: to + offset, key: after === "." ? `${word}.` : word });
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// What is never checked in the editor.

const SKIP_NODES = new Set([
  "InlineCode",
  "FencedCode",
  "CodeBlock",
  "CodeText",
  "Link",
  "Image",
  "Autolink",
  "URL",
  "LinkReference",
  "HTMLTag",
  "HTMLBlock",
  "Comment",
  "CommentBlock",
  "ProcessingInstruction",
  "HeaderMark",
]);
const FOOTNOTE_REF = /\[\^[^\]\s]+\]/g;

/**
 * Sorted [from, to] pairs of the text that is not checked within `ranges`
 * ([{from, to}]): only what meets them is looked at, so a keystroke costs
 * the same at the end of a long text as at its start.
 */
export function excludedRanges(state, ranges, wait = PARSE_WAIT_MS) {
  const out = [];
  if (!ranges.length) return out;
  const upto = ranges.reduce((m, r) => Math.max(m, r.to), 0);
  const meets = (from, to) => ranges.some((r) => from < r.to && to > r.from);
  for (const b of state.field(hiddenBlocksField, false)?.blocks ?? []) if (meets(b.from, b.to)) out.push([b.from, b.to]);
  const tree = (wait > 0 && ensureSyntaxTree(state, upto, wait)) || syntaxTree(state);
  for (const r of ranges) {
    tree.iterate({
      from: r.from,
      to: r.to,
      enter(node) {
        if (!SKIP_NODES.has(node.name)) return undefined;
        out.push([node.from, node.to]);
        return false;
      },
    });
    const text = state.sliceDoc(r.from, r.to);
    if (text.includes("[^")) {
      FOOTNOTE_REF.lastIndex = 0;
      for (let m; (m = FOOTNOTE_REF.exec(text)); ) out.push([r.from + m.index, r.from + m.index + m[0].length]);
    }
  }
  return out.sort((a, b) => a[0] - b[0]);
}

function overlaps(ranges, from, to) {
  // Ranges are sorted by start; few enough per screen for a plain walk.
  for (const [a, b] of ranges) {
    if (a >= to) break;
    if (b > from) return true;
  }
  return false;
}

/**
 * The words of the given ranges ([{from, to}]) that are checked, whole lines
 * read for context. `wait`: how long the parse of the text may be pushed on
 * to reach them (0: the tree as it stands).
 */
export function visibleWords(state, ranges, wait = PARSE_WAIT_MS) {
  if (!ranges.length) return [];
  // Whole lines, as the words are read.
  const lines = ranges.map((r) => ({ from: state.doc.lineAt(r.from).from, to: state.doc.lineAt(r.to).to }));
  const skip = excludedRanges(state, lines, wait);
  const out = [];
  let done = -1;
  for (const r of ranges) {
    let line = state.doc.lineAt(r.from);
    for (;;) {
      if (line.from > done) {
        for (const w of spellWords(line.text, line.from)) if (!overlaps(skip, w.from, w.to)) out.push(w);
        done = line.from;
      }
      if (line.to >= r.to || line.number >= state.doc.lines) break;
      line = state.doc.line(line.number + 1);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The page's cache, in-flight set and batches.

/**
 * The spelling service of one page. `invoke` and `listen` as the bridge's;
 * `refresh()` is called after every stored answer.
 */
export function createSpellService({ invoke = ipcInvoke, listen = ipcListen } = {}) {
  const cache = new Map();
  const inFlight = new Set();
  const views = new Set();
  let listening = false;

  function store(keys, answers) {
    if (cache.size > CACHE_LIMIT) cache.clear();
    keys.forEach((k, i) => cache.set(k, Array.isArray(answers) && answers[i] === false ? false : true));
  }

  function refreshAll() {
    for (const v of views) v.refresh();
  }

  /** Sends up to 5,000 of `keys` not cached nor in flight; resolves when stored. */
  async function check(keys) {
    const batch = [];
    for (const k of new Set(keys)) {
      if (cache.has(k) || inFlight.has(k)) continue;
      batch.push(k);
      if (batch.length >= BATCH_LIMIT) break;
    }
    if (!batch.length) return;
    for (const k of batch) inFlight.add(k);
    let answers = null;
    try {
      answers = await invoke("spell_check_words", { words: batch });
    } catch {
      answers = null; // a failed batch counts as correct
    }
    store(batch, answers);
    for (const k of batch) inFlight.delete(k);
    refreshAll();
  }

  async function added(word) {
    const w = String(word ?? "");
    cache.set(w, true);
    cache.set(`${w}.`, true);
    refreshAll();
    const wrong = [...cache].filter(([, ok]) => !ok).map(([k]) => k);
    if (!wrong.length) return;
    try {
      store(wrong, await invoke("spell_check_words", { words: wrong }));
      refreshAll();
    } catch {
      // the marks stay as they were
    }
  }

  function startListening() {
    if (listening) return;
    listening = true;
    try {
      const r = listen("spell-added", (payload) => added(payload));
      if (r && typeof r.catch === "function")
        r.catch(() => {
          listening = false;
        });
    } catch {
      listening = false; // the next view tries again
    }
  }

  return {
    /** true, false, or undefined when not known. */
    status: (key) => cache.get(key),
    check,
    added,
    inFlight: (key) => inFlight.has(key),
    get size() {
      return cache.size;
    },
    attach(v) {
      views.add(v);
      startListening();
    },
    detach(v) {
      views.delete(v);
    },
  };
}

let service = null;
/** The page's service (made on first use); tests put their own. */
export function spellService() {
  if (!service) service = createSpellService();
  return service;
}
export function setSpellService(s) {
  service = s;
}

// ---------------------------------------------------------------------------
// Table cells: painted through the highlight interface when it exists.

const cellRanges = new Map();

function paintCells() {
  const CSSns = globalThis.CSS;
  const H = globalThis.Highlight;
  if (!CSSns?.highlights || typeof H !== "function") return;
  const all = [...cellRanges.values()].flat();
  if (all.length) CSSns.highlights.set("kx-spell", new H(...all));
  else CSSns.highlights.delete("kx-spell");
}

function scanCells(view, svc, unknown) {
  const doc = view.dom.ownerDocument;
  const ranges = [];
  for (const box of view.contentDOM.querySelectorAll(".kx-tablebox")) {
    const walker = doc.createTreeWalker(box, 4 /* text nodes */);
    for (let node; (node = walker.nextNode()); ) {
      if (node.parentElement?.closest("code, a, [href]")) continue;
      for (const w of spellWords(node.data)) {
        const ok = svc.status(w.key);
        if (ok === undefined) unknown.add(w.key);
        else if (ok === false && typeof doc.createRange === "function") {
          const r = doc.createRange();
          r.setStart(node, w.from);
          r.setEnd(node, w.to);
          ranges.push(r);
        }
      }
    }
  }
  cellRanges.set(view, ranges);
  paintCells();
}

// ---------------------------------------------------------------------------
// The editor extension.

const refreshEffect = StateEffect.define();
const spellMark = Decoration.mark({ class: "kx-spell" });

function injectHighlightStyle(doc) {
  if (!doc || doc.getElementById("kx-spell-style")) return;
  const style = doc.createElement("style");
  style.id = "kx-spell-style";
  style.textContent =
    "::highlight(kx-spell){text-decoration-line:underline;text-decoration-style:wavy;text-decoration-color:var(--fejl);" +
    "text-decoration-thickness:1px;text-underline-offset:4px;text-decoration-skip-ink:none}";
  doc.head?.append(style);
}

const plugin = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.view = view;
      this.svc = spellService();
      this.unknown = new Set();
      this.typingAt = null;
      this.timer = null;
      this.decorations = Decoration.none;
      this.handle = { refresh: () => this.signal() };
      this.svc.attach(this.handle);
      injectHighlightStyle(view.dom.ownerDocument);
      this.build();
      this.schedule(0);
    }

    update(u) {
      let typed = false;
      if (u.docChanged) {
        typed = u.transactions.some((tr) => tr.docChanged && tr.isUserEvent("input.type"));
        this.typingAt = typed ? u.state.selection.main.head : null;
      } else if (u.selectionSet) {
        this.typingAt = null;
      }
      const refreshed = u.transactions.some((tr) => tr.effects.some((e) => e.is(refreshEffect)));
      if (
        u.docChanged ||
        u.viewportChanged ||
        u.selectionSet ||
        refreshed ||
        syntaxTree(u.state) !== syntaxTree(u.startState)
      ) {
        // In a long text the parse may not reach the visible lines right
        // after an edit; the marks then move with the text and are built
        // when the parse catches up (the tree changes), rather than the
        // keystroke waiting for the parser.
        const ranges = this.view.visibleRanges;
        const end = ranges.length ? u.state.doc.lineAt(ranges[ranges.length - 1].to).to : 0;
        if (syntaxTree(u.state).length < end) {
          this.decorations = this.decorations.map(u.changes);
          return;
        }
        this.build(0);
        this.schedule(u.docChanged ? DELAY_MS : 0);
      }
    }

    build(wait = PARSE_WAIT_MS) {
      const { state } = this.view;
      const words = visibleWords(state, this.view.visibleRanges, wait);
      const b = new RangeSetBuilder();
      const at = this.typingAt;
      for (const w of words) {
        if (at !== null && at >= w.from && at <= w.to) continue;
        const ok = this.svc.status(w.key);
        if (ok === false) b.add(w.from, w.to, spellMark);
        else if (ok === undefined) this.unknown.add(w.key);
      }
      this.decorations = b.finish();
    }

    schedule(ms) {
      if (this.timer !== null) clearTimeout(this.timer);
      this.timer = setTimeout(() => {
        this.timer = null;
        this.fire();
      }, ms);
    }

    fire() {
      try {
        scanCells(this.view, this.svc, this.unknown);
      } catch {
        // cells are drawn anew; the next round paints them
      }
      // Beyond the first 5,000 new keys the rest is found again by the
      // build that follows the answer.
      const keys = [...this.unknown];
      this.unknown.clear();
      this.svc.check(keys).catch(() => {});
    }

    signal() {
      // Outside an update: a transaction carrying the refresh rebuilds the marks.
      setTimeout(() => {
        if (this.destroyed) return;
        this.view.dispatch({ effects: refreshEffect.of(null) });
      }, 0);
    }

    destroy() {
      this.destroyed = true;
      if (this.timer !== null) clearTimeout(this.timer);
      this.svc.detach(this.handle);
      cellRanges.delete(this.view);
      try {
        paintCells();
      } catch {
        // nothing painted
      }
    }
  },
  {
    decorations: (p) => p.decorations,
    eventHandlers: {
      input() {
        this.schedule(DELAY_MS);
      },
    },
  },
);

const theme = EditorView.baseTheme({
  // Longhands: WebKit drops the shorthand with a thickness in it.
  ".kx-spell": {
    textDecorationLine: "underline",
    textDecorationStyle: "wavy",
    textDecorationColor: "var(--fejl)",
    textDecorationThickness: "1px",
    textUnderlineOffset: "4px",
    textDecorationSkipInk: "none",
  },
});

/** The editor's live spelling marks. */
export const spellMarksExtension = [plugin, theme];

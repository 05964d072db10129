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

/** The whole lines of `ranges` ([{from, to}]), in order and merged. */
function wholeLines(state, ranges) {
  const out = [];
  for (const r of [...ranges].sort((a, b) => a.from - b.from)) {
    const from = state.doc.lineAt(r.from).from;
    const to = state.doc.lineAt(r.to).to;
    const last = out[out.length - 1];
    if (last && from <= last.to + 1) last.to = Math.max(last.to, to);
    else out.push({ from, to });
  }
  return out;
}

/** The checked words of whole, merged `lines`, leaving out what meets `skip`. */
function wordsOf(state, lines, skip) {
  const out = [];
  for (const r of lines) {
    for (let line = state.doc.lineAt(r.from); ; line = state.doc.line(line.number + 1)) {
      for (const w of spellWords(line.text, line.from)) if (!overlaps(skip, w.from, w.to)) out.push(w);
      if (line.to >= r.to || line.number >= state.doc.lines) break;
    }
  }
  return out;
}

/**
 * The words of the given ranges ([{from, to}]) that are checked, whole lines
 * read for context. `wait`: how long the parse of the text may be pushed on
 * to reach them (0: the tree as it stands).
 */
export function visibleWords(state, ranges, wait = PARSE_WAIT_MS) {
  if (!ranges.length) return [];
  const lines = wholeLines(state, ranges);
  return wordsOf(state, lines, excludedRanges(state, lines, wait));
}

// ---------------------------------------------------------------------------
// The marks of the visible lines, kept from key to key: after an edit only
// the lines it touched, the lines scrolled into view and the lines where
// what is left out changed (a code fence opened above) are read again.

function marksOf(state, lines, skip, status, at, unknown) {
  const out = [];
  for (const w of wordsOf(state, lines, skip)) {
    // The word being typed is not marked until the writer leaves it.
    if (at !== null && at >= w.from && at <= w.to) continue;
    const ok = status(w.key);
    if (ok === false) out.push([w.from, w.to]);
    else if (ok === undefined) unknown.add(w.key);
  }
  return out;
}

/**
 * The marks of the lines of `ranges`: {lines, skip, at, marks: [[from, to]]}.
 * `status(key)`: true, false or undefined; unknown keys are added to `unknown`.
 */
export function buildMarks(state, ranges, { status, at = null, unknown = new Set(), wait = PARSE_WAIT_MS }) {
  const lines = ranges.length ? wholeLines(state, ranges) : [];
  const skip = excludedRanges(state, lines, wait);
  return { lines, skip, at, marks: marksOf(state, lines, skip, status, at, unknown) };
}

// Parts of [from, to] that no range of the sorted `cover` ([[a, b]]) holds.
function uncovered(from, to, cover) {
  const out = [];
  let pos = from;
  for (const [a, b] of cover) {
    if (b < pos) continue;
    if (a > to) break;
    if (a > pos) out.push([pos, a]);
    pos = Math.max(pos, b);
  }
  if (pos < to) out.push([pos, to]);
  return out;
}

function within(lines, pos) {
  return lines.some((l) => pos >= l.from && pos <= l.to);
}

/**
 * `prev` (from buildMarks or updateMarks) brought to `state` after `changes`:
 * the same marks as buildMarks(state, ranges, …) gives, reading only the
 * lines that may differ.
 */
export function updateMarks(prev, state, changes, ranges, { status, at = null, unknown = new Set(), wait = 0 }) {
  const lines = ranges.length ? wholeLines(state, ranges) : [];
  const skip = excludedRanges(state, lines, wait);
  const dirty = [];
  changes.iterChangedRanges((fromA, toA, fromB, toB) => dirty.push([fromB, toB]));
  if (prev.at !== null) {
    const p = changes.mapPos(prev.at);
    dirty.push([p, p]);
  }
  if (at !== null) dirty.push([at, at]);
  const seen = prev.lines.map((l) => [changes.mapPos(l.from, 1), changes.mapPos(l.to, -1)]);
  for (const l of lines) dirty.push(...uncovered(l.from, l.to, seen));
  const key = ([a, b]) => `${a}:${b}`;
  const before = new Set(prev.skip.map(([a, b]) => key([changes.mapPos(a, 1), changes.mapPos(b, -1)])));
  const now = new Set(skip.map(key));
  for (const k of now) if (!before.has(k)) dirty.push(k.split(":").map(Number));
  for (const k of before) if (!now.has(k)) dirty.push(k.split(":").map(Number));
  // The dirty lines that are visible.
  const redo = [];
  for (const d of wholeLines(
    state,
    dirty.map(([a, b]) => ({ from: Math.min(a, b), to: Math.max(a, b) })),
  )) {
    for (const l of lines) {
      const from = Math.max(d.from, l.from);
      const to = Math.min(d.to, l.to);
      if (from <= to) redo.push({ from, to });
    }
  }
  const kept = [];
  for (const [a, b] of prev.marks) {
    const from = changes.mapPos(a, 1);
    const to = changes.mapPos(b, -1);
    if (from < to && within(lines, from) && !within(redo, from)) kept.push([from, to]);
  }
  const fresh = marksOf(state, wholeLines(state, redo), skip, status, at, unknown);
  return { lines, skip, at, marks: kept.concat(fresh).sort((x, y) => x[0] - y[0]) };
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
      this.model = null;
      this.handle = { refresh: () => this.signal() };
      this.svc.attach(this.handle);
      injectHighlightStyle(view.dom.ownerDocument);
      this.build();
      this.schedule(0);
    }

    update(u) {
      if (u.docChanged) {
        const typed = u.transactions.some((tr) => tr.docChanged && tr.isUserEvent("input.type"));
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
          this.model = null;
          return;
        }
        // A new answer may change any word; otherwise only what the update touched.
        if (refreshed || !this.model) this.build(0);
        else this.apply(updateMarks(this.model, u.state, u.changes, ranges, this.options(0)));
        this.schedule(u.docChanged ? DELAY_MS : 0);
      }
    }

    options(wait) {
      return { status: (k) => this.svc.status(k), at: this.typingAt, unknown: this.unknown, wait };
    }

    build(wait = PARSE_WAIT_MS) {
      this.apply(buildMarks(this.view.state, this.view.visibleRanges, this.options(wait)));
    }

    apply(model) {
      this.model = model;
      const b = new RangeSetBuilder();
      for (const [from, to] of model.marks) b.add(from, to, spellMark);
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

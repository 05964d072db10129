// The Danish style check in the editor: one driver per editor view sends the
// text to the page's style worker 400 ms after typing stops, takes only the
// answer to its latest request for the text it sent, and shows the findings
// as marks in five styles with the message as a tooltip. Hidden categories
// and dismissed findings are filtered in the page without asking the worker
// again. The operations below are what the language tab, the settings and
// the context menu use.
//
// Messages and replacements reach the page only as text: the tooltip is a
// title attribute, never markup.

import { StateEffect, StateField } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin } from "@codemirror/view";
import { authorshipField } from "../editor/authorship.js";
import { uiLang, uiText } from "../shared/i18n.js";
import { setReadability } from "../shared/readability.js";
import { CATEGORIES, categoryOf } from "./styleEngine.js";

export { CATEGORIES, categoryOf };

export const STYLE_DEBOUNCE_MS = 400;
const COMMA_STYLES = ["start", "uden", "fra"];

// The built worker's address is set by the interface build; unbundled (in
// tests) the module beside this one is the worker.
/* global STYLE_WORKER_URL */
const workerUrl = () =>
  typeof STYLE_WORKER_URL === "string" ? STYLE_WORKER_URL : new URL("./styleWorker.js", import.meta.url).href;

let makeWorker = () => new Worker(workerUrl(), { type: "module" });
let worker = null;
let runCounter = 0;
const drivers = new Set();

/** Replaces how the page's worker is made, and forgets the current one (tests). */
export function setStyleWorkerFactory(factory) {
  if (worker && typeof worker.terminate === "function") worker.terminate();
  worker = null;
  makeWorker = factory;
}

function pageWorker() {
  if (!worker) {
    worker = makeWorker();
    worker.onmessage = (event) => {
      for (const driver of drivers) driver.answer(event.data);
    };
    worker.onerror = (event) => {
      // A failing worker leaves the last accepted marks in place.
      if (event && typeof event.preventDefault === "function") event.preventDefault();
      for (const driver of drivers) driver.release();
    };
  }
  return worker;
}

// ---------------------------------------------------------------------------
// Marks.

const setMarks = StateEffect.define();

/** The tooltip of a finding. */
export function tooltipOf(finding) {
  const r = finding.replacement;
  if (typeof r === "string" && r !== "") return `${finding.message} ${uiText("Forslag", "Suggestion")}: »${r}«`;
  return String(finding.message ?? "");
}

function marksFor(findings, doc) {
  const ranges = [];
  for (const f of findings) {
    if (!(f.from < f.to) || f.to > doc.length || f.from < 0) continue;
    ranges.push(
      Decoration.mark({
        class: `kx-style kx-style-${categoryOf(f.kind)}`,
        attributes: { title: tooltipOf(f) },
        finding: f,
      }).range(f.from, f.to),
    );
  }
  return Decoration.set(ranges, true);
}

const styleMarks = StateField.define({
  create: () => Decoration.none,
  update(marks, tr) {
    let next = marks.map(tr.changes);
    for (const e of tr.effects) if (e.is(setMarks)) next = marksFor(e.value, tr.state.doc);
    return next;
  },
  provide: (field) => EditorView.decorations.from(field),
});

/**
 * The finding whose mark covers `pos` (from ≤ pos ≤ to), with its present
 * `from` and `to`; null when there is none.
 */
export function flagAt(state, pos) {
  const marks = state.field(styleMarks, false);
  if (!marks) return null;
  let found = null;
  marks.between(pos, pos, (from, to, value) => {
    if (from === to || !value.spec.finding) return;
    const f = value.spec.finding;
    found = { from, to, kind: f.kind, message: f.message };
    if (typeof f.replacement === "string") found.replacement = f.replacement;
    return false;
  });
  return found;
}

const BLANK = /[ \t]/;

/**
 * The range to delete when a word goes: with the blanks before it, or at the
 * start of a line (its indentation kept) those after it, so that no double
 * space or blank before a full stop is left behind. A range that already
 * holds its blank is taken as it is.
 */
export function removalRange(state, from, to) {
  const blank = (pos) => BLANK.test(state.sliceDoc(pos, pos + 1));
  if (from >= to || blank(from) || blank(to - 1)) return { from, to };
  const line = state.doc.lineAt(from);
  let a = from;
  while (a > line.from && blank(a - 1)) a--;
  if (a > line.from && a < from) return { from: a, to };
  const end = state.doc.lineAt(to).to;
  let b = to;
  while (b < end && blank(b)) b++;
  return { from, to: b };
}

/** The change that applies a finding's replacement ("" removes the word). */
export function findingChange(state, finding) {
  if (finding.replacement === "") return { ...removalRange(state, finding.from, finding.to), insert: "" };
  return { from: finding.from, to: finding.to, insert: finding.replacement };
}

// ---------------------------------------------------------------------------
// The check's state, one per editor view; it outlives the view's states, so
// opening another text keeps the settings and the dismissals.

const checks = new WeakMap();

function checkOf(view) {
  let c = checks.get(view);
  if (!c) {
    c = {
      on: false,
      strict: false,
      comma: "start",
      hidden: new Set(),
      dismissed: new Set(),
      raw: [],
      rawDoc: null,
      visible: [],
      lix: null,
      density: null,
      latest: 0,
      posted: null,
      inFlight: null,
      waiting: false,
      shown: false,
      driver: null,
    };
    checks.set(view, c);
  }
  return c;
}

const keyOf = (kind, text) => `${kind}|${text.toLowerCase()}`;

/** The text the worker sees: spans of quoted reference material blanked. */
export function textForCheck(state) {
  const text = state.doc.toString();
  const record = state.field(authorshipField, false);
  const spans = [];
  for (const entry of record?.authors ?? []) {
    if (entry.author?.kind !== "reference") continue;
    for (const s of entry.spans) if (s.end > s.start) spans.push(s);
  }
  if (!spans.length) return text;
  spans.sort((a, b) => a.start - b.start);
  let out = "";
  let at = 0;
  for (const s of spans) {
    const start = Math.max(at, Math.min(s.start, text.length));
    const end = Math.max(start, Math.min(s.end, text.length));
    out += text.slice(at, start) + text.slice(start, end).replace(/[^\n]/g, " ");
    at = end;
  }
  return out + text.slice(at);
}

class Driver {
  constructor(view) {
    this.view = view;
    this.check = checkOf(view);
    this.check.driver = this;
    this.timer = null;
    drivers.add(this);
    // Another text in the same view: the last answer belonged to the old one.
    const c = this.check;
    if (c.rawDoc !== null && c.rawDoc !== view.state.doc) {
      c.raw = [];
      c.visible = [];
      c.rawDoc = null;
      c.shown = false;
      if (c.lix !== null) {
        c.lix = null;
        c.density = null;
        this.announce();
      }
    }
    this.schedule(0);
  }

  update(u) {
    if (u.docChanged && this.check.on) this.schedule(STYLE_DEBOUNCE_MS);
  }

  destroy() {
    this.cancel();
    drivers.delete(this);
    if (this.check.driver === this) this.check.driver = null;
  }

  cancel() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  schedule(ms) {
    this.cancel();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.run();
    }, ms);
  }

  run() {
    const c = this.check;
    c.latest = ++runCounter;
    if (!c.on) {
      const hadAny = c.shown || c.lix !== null;
      c.raw = [];
      c.rawDoc = null;
      c.visible = [];
      c.lix = null;
      c.density = null;
      c.posted = null;
      if (c.shown) this.view.dispatch({ effects: setMarks.of([]) });
      c.shown = false;
      if (hadAny) this.announce();
      return;
    }
    // One request at a time: a long text could otherwise pile requests up
    // in the worker faster than it answers them. The newest text is sent
    // when the answer in flight comes back.
    if (c.inFlight !== null) {
      c.waiting = true;
      return;
    }
    const state = this.view.state;
    c.posted = state.doc;
    try {
      pageWorker().postMessage({ id: c.latest, doc: textForCheck(state), comma: c.comma, strict: c.strict });
      c.inFlight = c.latest;
    } catch (err) {
      // Without a worker the check shows nothing; typing goes on.
      console.error(err);
    }
  }

  /** The worker failed: nothing is in flight any more. */
  release() {
    const c = this.check;
    c.inFlight = null;
    if (c.waiting) {
      c.waiting = false;
      this.schedule(0);
    }
  }

  answer(data) {
    const c = this.check;
    if (data && data.id === c.inFlight) this.release();
    if (!data || data.failed || data.id !== c.latest || !c.on || c.posted === null || this.view.state.doc !== c.posted) return;
    c.raw = Array.isArray(data.flags) ? data.flags.filter(validFinding) : [];
    c.rawDoc = c.posted;
    c.lix = Number.isFinite(data.lix) ? { lix: data.lix, label: String(data.lixLabel ?? "") } : null;
    c.density = data.density && typeof data.density === "object" ? { ...data.density } : null;
    this.show();
  }

  show() {
    const c = this.check;
    const doc = c.rawDoc;
    c.visible = c.raw.filter(
      (f) => !c.hidden.has(categoryOf(f.kind)) && !c.dismissed.has(keyOf(f.kind, doc.sliceString(f.from, f.to))),
    );
    this.view.dispatch({ effects: setMarks.of(c.visible) });
    c.shown = c.visible.length > 0;
    this.announce();
  }

  refilter() {
    const c = this.check;
    if (!c.on) return;
    if (c.rawDoc === null || this.view.state.doc !== c.rawDoc) this.schedule(0);
    else this.show();
  }

  announce() {
    const win = this.view.dom.ownerDocument.defaultView;
    setReadability(this.check.lix, win);
  }
}

function validFinding(f) {
  return (
    f &&
    Number.isInteger(f.from) &&
    Number.isInteger(f.to) &&
    typeof f.kind === "string" &&
    typeof f.message === "string" &&
    (f.replacement === undefined || typeof f.replacement === "string")
  );
}

const driverPlugin = ViewPlugin.fromClass(Driver);

// Longhands only: WebKit drops a text-decoration shorthand that carries a
// style or a colour.
const underline = (style, colour, thickness) => ({
  textDecorationLine: "underline",
  textDecorationStyle: style,
  textDecorationColor: colour,
  textDecorationThickness: thickness,
  textUnderlineOffset: "4px",
});

const markTheme = EditorView.baseTheme({
  ".kx-style-grammatik": underline("wavy", "var(--link)", "1px"),
  ".kx-style-stryg": {
    textDecorationLine: "line-through",
    textDecorationColor: "var(--svag)",
    color: "var(--svag)",
  },
  ".kx-style-enklere": underline("dotted", "var(--link)", "auto"),
  ".kx-style-saetning": {
    backgroundColor: "var(--fund)",
    borderRadius: "2px",
  },
  ".kx-style-hus": underline("dotted", "var(--advarsel)", "2px"),
});

/** The two extensions of the editor: the marks with their look, and the driver. */
export const styleCheckExtension = [[styleMarks, markTheme], driverPlugin];

// ---------------------------------------------------------------------------
// Operations.

function runNow(view) {
  const driver = checkOf(view).driver;
  if (driver) driver.schedule(0);
}

/** Turns the check on or off and runs at once. */
export function setStyleCheck(view, on) {
  checkOf(view).on = !!on;
  runNow(view);
}

/** All findings (true) or the default set; runs at once when it changes. */
export function setStrict(view, on) {
  const c = checkOf(view);
  if (c.strict === !!on) return;
  c.strict = !!on;
  runNow(view);
}

/** "start", "uden" or "fra"; runs at once when it changes. */
export function setCommaStyle(view, style) {
  const c = checkOf(view);
  const next = COMMA_STYLES.includes(style) ? style : "start";
  if (c.comma === next) return;
  c.comma = next;
  runNow(view);
}

/** The categories not shown; refilters when the set changes. */
export function setHiddenCategories(view, list) {
  const c = checkOf(view);
  const next = new Set(Array.isArray(list) ? list.filter((x) => typeof x === "string") : []);
  if (next.size === c.hidden.size && [...next].every((x) => c.hidden.has(x))) return;
  c.hidden = next;
  c.driver?.refilter();
}

/** Hides every finding of the same kind on the same text (ignoring case) until the page reloads. */
export function dismiss(view, finding) {
  if (!finding || typeof finding.kind !== "string") return;
  const c = checkOf(view);
  const from = Math.max(0, Math.min(finding.from, view.state.doc.length));
  const to = Math.max(from, Math.min(finding.to, view.state.doc.length));
  c.dismissed.add(keyOf(finding.kind, view.state.sliceDoc(from, to)));
  c.driver?.refilter();
}

/** The visible findings; none while the check is off. */
export function currentFlags(view) {
  const c = checkOf(view);
  return c.on ? c.visible.slice() : [];
}

/** {lix, label} of the last answer; null while off or before the first answer. */
export function currentLix(view) {
  const c = checkOf(view);
  return c.on && c.lix ? { ...c.lix } : null;
}

/** {sentences, passive, nominal} of the last answer; null while off or before one. */
export function currentDensity(view) {
  const c = checkOf(view);
  return c.on && c.density ? { ...c.density } : null;
}

/**
 * Applies the settings record: comma style, strictness, hidden categories,
 * and the check itself only with a Danish interface.
 */
export function applyStyleSettings(view, settings, lang = uiLang()) {
  const s = settings ?? {};
  setCommaStyle(view, s.commaStyle ?? "start");
  setStrict(view, s.strictStyle === true);
  setHiddenCategories(view, Array.isArray(s.hiddenStyle) ? s.hiddenStyle : []);
  setStyleCheck(view, lang === "da" && s.styleCheck === true);
}

// The names the context menu knows them by.
export { flagAt as style_finding_at, dismiss as dismiss_style_finding };

// The count in the corner of a text window: the words, and on hover the
// characters, standard pages, reading time and readability; a selection
// shows its own counts; a text with a goal shows the goal's progress with a
// bar and its deadline. The goal dialog is opened from here.

import { count, countParts, wordsText } from "../editor/count.js";
import {
  KINDS,
  KIND_LABELS,
  UNITS,
  UNIT_LABELS,
  deadlineCornerText,
  goalLine,
  goalProgress,
  parseGoal,
  setGoal,
} from "../editor/goal.js";
import { uiLang, uiLocale, uiText } from "../shared/i18n.js";
import { notify } from "../shared/banner.js";
import { readability } from "../shared/readability.js";

export const COUNT_DEBOUNCE_MS = 250;

// From this many characters a count takes tens of milliseconds (half a second
// at 5 MB) and goes to a worker; the corner shows the last figures meanwhile.
export const COUNT_AWAY_FROM = 200_000;

// The built worker's address is set by the interface build; unbundled (in
// tests, where there are no workers) the count runs here, after a turn.
/* global COUNT_WORKER_URL */
function pageCounter() {
  if (typeof Worker !== "function" || typeof COUNT_WORKER_URL !== "string") return async (text) => count(String(text));
  let worker = null;
  let next = 0;
  // The editor's text the worker holds: a new version goes as the change
  // from it, not as a copy of the whole text.
  let held = null;
  const waiting = new Map();
  const fail = (err) => {
    for (const w of waiting.values()) w.reject(err);
    waiting.clear();
    worker?.terminate();
    worker = null;
    held = null;
  };
  return (text) =>
    new Promise((resolve, reject) => {
      if (!worker) {
        worker = new Worker(COUNT_WORKER_URL, { type: "module" });
        worker.onmessage = (e) => {
          const w = waiting.get(e.data?.id);
          waiting.delete(e.data?.id);
          if (!w) return;
          if (e.data.counts) w.resolve(e.data.counts);
          else w.reject(new Error("count failed"));
        };
        worker.onerror = (e) => fail(e);
      }
      const id = ++next;
      waiting.set(id, { resolve, reject });
      if (typeof text === "string") {
        worker.postMessage({ id, text });
      } else if (held) {
        worker.postMessage({ id, change: changeBetween(held, text) });
        held = text;
      } else {
        worker.postMessage({ id, text: text.toString(), hold: true });
        held = text;
      }
    });
}

// The length of the start two texts of the editor share, found through the
// parts they share (an edit leaves the rest of the tree as it was). The part
// an edit rebuilt holds new copies of unchanged pieces too: a copy read to
// its end is passed over like a shared piece.
function sharedStart(a, b) {
  if (a === b) return a.length;
  if (a.children && b.children) {
    let pos = 0;
    for (let i = 0; i < a.children.length && i < b.children.length; i++) {
      const x = a.children[i];
      const y = b.children[i];
      if (x !== y) {
        const n = sharedStart(x, y);
        if (n < x.length || x.length !== y.length) return pos + n;
      }
      pos += x.length + 1;
    }
    return Math.max(0, pos - 1);
  }
  const s = a.toString();
  const t = b.toString();
  let i = 0;
  while (i < s.length && i < t.length && s.charCodeAt(i) === t.charCodeAt(i)) i++;
  return i;
}

function sharedEnd(a, b) {
  if (a === b) return a.length;
  if (a.children && b.children) {
    let pos = 0;
    for (let i = a.children.length - 1, j = b.children.length - 1; i >= 0 && j >= 0; i--, j--) {
      const x = a.children[i];
      const y = b.children[j];
      if (x !== y) {
        const n = sharedEnd(x, y);
        if (n < x.length || x.length !== y.length) return pos + n;
      }
      pos += x.length + 1;
    }
    return Math.max(0, pos - 1);
  }
  const s = a.toString();
  const t = b.toString();
  let i = 0;
  while (i < s.length && i < t.length && s.charCodeAt(s.length - 1 - i) === t.charCodeAt(t.length - 1 - i)) i++;
  return i;
}

/** The one change {from, to, insert} that turns the editor text `a` into `b`. */
export function changeBetween(a, b) {
  const from = Math.min(sharedStart(a, b), a.length, b.length);
  const end = Math.min(sharedEnd(a, b), a.length - from, b.length - from);
  return { from, to: a.length - end, insert: b.sliceString(from, b.length - end) };
}

// The goal of `b` from that of the earlier version `a`; undefined when the
// lines the change between them touched hold a goal tag, before or after.
function goalAfterChange(a, b, goal) {
  const { from, to, insert } = changeBetween(a, b);
  const touched = (doc, start, end) => doc.sliceString(doc.lineAt(start).from, doc.lineAt(end).to).includes("kx:maal");
  if (touched(a, from, to) || touched(b, from, from + insert.length)) return undefined;
  if (!goal || goal.to <= from) return goal;
  const shift = insert.length - (to - from);
  return { ...goal, from: goal.from + shift, to: goal.to + shift };
}

const capitalise = (s) => s.charAt(0).toUpperCase() + s.slice(1);

/**
 * The count display on `element` for the editor `view`. `opts`: now ()
 * => Date (tests), setTimeout/clearTimeout (tests), readability () => the
 * last style-check figure, counter (text) => Promise of counts for long
 * texts (tests; a worker by default).
 */
export class CountDisplay {
  constructor(element, view, opts = {}) {
    this.el = element;
    this.view = view;
    this.doc = element.ownerDocument;
    this.now = opts.now ?? (() => new Date());
    this.setTimer = opts.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = opts.clearTimeout ?? ((id) => clearTimeout(id));
    this.readability = opts.readability ?? readability;
    // The worker takes the editor's text itself; a counter given in takes a string.
    this.counterTakesText = !opts.counter;
    this.counter = opts.counter ?? pageCounter();
    // One long count at a time; {text, counts} of the last long selection.
    this.counting = false;
    this.selection = { text: null, counts: null };
    this.timer = null;
    this.stale = true;
    this.hover = false;
    this.cache = { doc: null, counts: null, goal: null };
    this.goalCache = null;
    this.dialog = null;
    element.addEventListener("mouseenter", () => {
      this.hover = true;
      if (this.stale) this.update();
    });
    element.addEventListener("mouseleave", () => {
      this.hover = false;
    });
  }

  visible() {
    const c = this.el.classList;
    return c.contains("always") || c.contains("has-goal") || this.hover;
  }

  schedule() {
    this.stale = true;
    if (!this.visible()) return;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.update();
    }, COUNT_DEBOUNCE_MS);
    this.countAhead();
  }

  // A long text's new version goes to the worker at once, so that its count
  // is there when the wait ends; the corner is still drawn only then.
  countAhead() {
    const doc = this.view.state.doc;
    if (doc.length < COUNT_AWAY_FROM || this.counting || this.cache.doc === doc) return;
    // An edit of a goal tag has the whole text read for its goal: once, when the wait ends.
    const goal = this.goalOf(doc, true);
    if (goal === undefined) return;
    this.countAway(this.counterTakesText ? doc : doc.toString(), (counts) => {
      this.cache = { doc, counts, goal };
    });
  }

  setAlways(on) {
    this.el.classList.toggle("always", !!on);
    if (on && this.stale) this.update();
  }

  /**
   * The whole text's counts and goal, computed once per version of the text.
   * A long text is counted away from the page: until the answer comes, the
   * counts are those of an earlier version (null before the first).
   */
  whole() {
    const doc = this.view.state.doc;
    if (this.cache.doc === doc) return this.cache;
    if (doc.length < COUNT_AWAY_FROM) {
      const text = doc.toString();
      this.cache = { doc, counts: count(text), goal: parseGoal(text) };
      return this.cache;
    }
    const goal = this.goalOf(doc);
    this.countAway(this.counterTakesText ? doc : doc.toString(), (counts) => {
      this.cache = { doc, counts, goal };
    });
    return { doc: this.cache.doc, counts: this.cache.counts, goal };
  }

  // The goal of a long text, read again only when the lines an edit
  // touched hold a goal tag: elsewhere the goal only moves with the text.
  // `movedOnly`: undefined rather than a read of the whole text.
  goalOf(doc, movedOnly = false) {
    const last = this.goalCache;
    if (last?.doc === doc) return last.goal;
    let goal;
    if (last) goal = goalAfterChange(last.doc, doc, last.goal);
    if (goal === undefined && movedOnly) return undefined;
    if (goal === undefined) goal = parseGoal(doc.toString());
    this.goalCache = { doc, goal };
    return goal;
  }

  // A long count in the worker; its answer is kept and the corner drawn
  // again, which asks for the newest version if the text moved on meanwhile.
  countAway(text, keep) {
    if (this.counting) return;
    this.counting = true;
    this.counter(text).then(
      (counts) => {
        this.counting = false;
        keep(counts);
        // Typing has not paused yet: the corner is drawn when the wait ends,
        // and the newest version is counted meanwhile.
        if (this.timer !== null) this.countAhead();
        else if (this.visible()) this.update();
        else this.stale = true;
      },
      (err) => {
        this.counting = false;
        console.error(err);
      },
    );
  }

  selectionCounts(selected) {
    if (selected.length < COUNT_AWAY_FROM) return count(selected);
    if (this.selection.text === selected) return this.selection.counts;
    this.countAway(selected, (counts) => {
      this.selection = { text: selected, counts };
    });
    return null;
  }

  selectedText() {
    const { state } = this.view;
    const parts = state.selection.ranges.filter((r) => !r.empty).map((r) => state.sliceDoc(r.from, r.to));
    return parts.length ? parts.join("\n") : null;
  }

  update() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    this.stale = false;
    const { counts: whole, goal } = this.whole();
    const selected = this.selectedText();
    const counts = selected === null ? whole : this.selectionCounts(selected);
    // A long text's first count is still under way; its answer draws the
    // corner, which a goal keeps in sight meanwhile.
    if (!counts) {
      if (selected === null) this.el.classList.toggle("has-goal", !!goal);
      return;
    }
    const doc = this.doc;
    const parts = countParts(counts);
    const long = [parts.chars, parts.pages, parts.time];
    const lix = this.readability();
    if (lix) long.push(`LIX ${new Intl.NumberFormat(uiLocale()).format(Math.round(lix.lix))} (${lix.label})`);

    const shortEl = doc.createElement("span");
    shortEl.className = "count-short";
    const longEl = doc.createElement("span");
    longEl.className = "count-long";
    const withGoal = goal && selected === null;
    this.el.classList.toggle("has-goal", !!withGoal);
    if (withGoal) {
      const progress = goalProgress(counts, goal);
      shortEl.textContent = goalLine(progress, goal);
      shortEl.dataset.state = progress.state;
      const bar = doc.createElement("span");
      bar.className = "count-bar";
      bar.dataset.state = progress.state;
      const fill = doc.createElement("span");
      fill.style.width = `${Math.max(0, Math.min(progress.ratio, 1)) * 100}%`;
      bar.append(fill);
      const box = doc.createElement("span");
      box.className = "count-goal";
      box.append(shortEl, bar);
      if (goal.deadline) long.unshift(deadlineCornerText(goal.deadline, this.now()));
      longEl.append(`${long.join(" · ")} · `, this.goalButton(uiText("Ret mål", "Edit goal")));
      this.el.replaceChildren(longEl, box);
    } else {
      shortEl.textContent = selected === null ? wordsText(counts.words) : `${wordsText(counts.words)} ${uiText("markeret", "selected")}`;
      if (selected === null) longEl.append(`${long.join(" · ")} · `, this.goalButton(uiText("Sæt mål", "Set a goal")));
      else longEl.append(long.join(" · "));
      this.el.replaceChildren(longEl, shortEl);
    }
  }

  goalButton(text) {
    const b = this.doc.createElement("button");
    b.type = "button";
    b.textContent = text;
    b.addEventListener("click", () => this.toggleGoalDialog());
    return b;
  }

  toggleGoalDialog() {
    if (this.dialog) this.dialog.close();
    else if (this.view.state.readOnly) notify(goalRefusal());
    else this.dialog = goalDialog(this);
  }
}

// A shown version is read-only and goes when the writer returns to the text
// now: a goal set on it would be lost.
const goalRefusal = () =>
  uiText(
    "Der vises en ældre udgave af teksten. Gå tilbage til nu for at sætte et mål.",
    "An older version of the text is shown. Go back to now to set a goal.",
  );

/**
 * Applies a goal (or null) to the editor's text as one edit named
 * "input.goal"; false when a version is shown and nothing was applied.
 */
export function applyGoal(view, goal) {
  if (view.state.readOnly) return false;
  const change = setGoal(view.state.doc.toString(), goal);
  if (change) view.dispatch({ changes: change, userEvent: "input.goal" });
  return true;
}

// Numbers as the interface language writes them: Danish "7,5" and "1.000",
// English "7.5" and "1,000". The separator of thousands only ever groups
// three digits; the other one is the decimal mark, so that no number is
// read one way or the other by the digits after its mark.
const GROUPED = { da: /^\d{1,3}(?:\.\d{3})+(?:,\d+)?$/, en: /^\d{1,3}(?:,\d{3})+(?:\.\d+)?$/ };
const UNGROUPED = { da: /^(?:\d+(?:,\d*)?|,\d+)$/, en: /^(?:\d+(?:\.\d*)?|\.\d+)$/ };

/** Reads the amount field in the interface language; null unless a number greater than 0. */
export function readAmount(value) {
  const raw = String(value ?? "").replace(/[\s\u00A0\u202F]/g, "");
  const lang = uiLang() === "en" ? "en" : "da";
  let plain = null;
  if (GROUPED[lang].test(raw)) plain = raw.replaceAll(lang === "en" ? "," : ".", "").replace(",", ".");
  else if (UNGROUPED[lang].test(raw)) plain = raw.replace(",", ".");
  const n = plain === null ? NaN : Number(plain);
  return Number.isFinite(n) && n > 0 && n <= Number.MAX_SAFE_INTEGER ? n : null;
}

const pad = (n) => String(n).padStart(2, "0");

/** How the date field is written in the interface language: a pattern and its placeholder. */
function dateForm() {
  return uiLang() === "en" ? { sep: "/", hint: "dd/mm/yyyy" } : { sep: ".", hint: "dd.mm.åååå" };
}

/** A stored date ("2026-05-01") as the date field shows it ("01.05.2026"). */
export function showDate(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso ?? "");
  if (!m) return "";
  const { sep } = dateForm();
  return `${m[3]}${sep}${m[2]}${sep}${m[1]}`;
}

/** A stored time ("09:30") as the time field shows it: "09.30" in Danish. */
export function showTime(hhmm) {
  if (!/^\d{2}:\d{2}$/.test(hhmm ?? "")) return "";
  return uiLang() === "en" ? hhmm : hhmm.replace(":", ".");
}

/**
 * Reads a typed date, day first ("1.5.2026", "01-05-26", "1/5 2026"), or
 * "2026-05-01"; the stored form "YYYY-MM-DD", or null when it is no date.
 */
export function readDate(value) {
  const raw = String(value ?? "").trim();
  let y, mo, d;
  let m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(raw);
  if (m) [, y, mo, d] = m;
  else {
    m = /^(\d{1,2})\s*[./-]\s*(\d{1,2})\s*[./\s-]\s*(\d{4}|\d{2})$/.exec(raw);
    if (!m) return null;
    [, d, mo, y] = m;
    if (y.length === 2) y = `20${y}`;
  }
  const [year, month, day] = [Number(y), Number(mo), Number(d)];
  const check = new Date(Date.UTC(year, month - 1, day));
  if (month < 1 || month > 12 || day < 1 || check.getUTCMonth() !== month - 1 || check.getUTCDate() !== day) return null;
  return `${String(year).padStart(4, "0")}-${pad(month)}-${pad(day)}`;
}

/** Reads a typed time ("9.30", "09:30", "14"); "HH:MM", or null. */
export function readTime(value) {
  const m = /^(\d{1,2})(?:\s*[.:]\s*(\d{2}))?$/.exec(String(value ?? "").trim());
  if (!m) return null;
  const [h, min] = [Number(m[1]), Number(m[2] ?? 0)];
  return h <= 23 && min <= 59 ? `${pad(h)}:${pad(min)}` : null;
}

function goalDialog(display) {
  const doc = display.doc;
  const view = display.view;
  // The corner's own button is redrawn when the dialog closes: the text
  // takes the focus back in its place.
  const active = doc.activeElement;
  const before = !active || active === doc.body || display.el.contains(active) ? view.contentDOM : active;
  const existing = parseGoal(view.state.doc.toString());
  const start = existing ?? { kind: "hoejst", n: 7400, unit: "anslag", deadline: null };
  const title = uiText("Mål for teksten", "Goal for the text");
  const make = (tag, props = {}, ...children) => {
    const el = doc.createElement(tag);
    Object.assign(el, props);
    el.append(...children);
    return el;
  };

  const form = make("form", { className: "goal-pop" });
  form.setAttribute("role", "dialog");
  form.setAttribute("aria-label", title);
  form.append(make("h2", {}, title));

  const kinds = make("div", { className: "goal-row" });
  kinds.setAttribute("role", "radiogroup");
  for (const kind of KINDS) {
    const radio = make("input", { type: "radio", name: "kx-goal-kind", value: kind, checked: kind === start.kind });
    kinds.append(make("label", {}, radio, capitalise(uiText(...KIND_LABELS[kind]))));
  }
  // Text fields, not number and date fields: the web view's own fields take
  // neither a Danish "7,5" nor typed dates, and show dates in US order.
  const amount = make("input", { type: "text", className: "goal-amount", inputMode: "decimal", value: new Intl.NumberFormat(uiLocale(), { maximumFractionDigits: 20 }).format(start.n) });
  amount.setAttribute("aria-label", uiText("Antal", "Amount"));
  const unit = make("select", {});
  unit.setAttribute("aria-label", uiText("Enhed", "Unit"));
  for (const u of UNITS) unit.append(make("option", { value: u, selected: u === start.unit }, uiText(...UNIT_LABELS[u])));
  const [date, time] = String(start.deadline ?? "").split("T");
  const dateField = make("input", { type: "text", className: "goal-date", value: showDate(date), placeholder: dateForm().hint });
  dateField.setAttribute("aria-label", "Deadline");
  const timeField = make("input", { type: "text", className: "goal-time", value: showTime(time), placeholder: uiText("tt.mm", "hh:mm") });
  timeField.setAttribute("aria-label", uiText("Klokkeslæt (valgfrit)", "Time (optional)"));
  const error = make("p", { className: "goal-error", hidden: true });
  error.setAttribute("role", "alert");

  const actions = make("div", { className: "goal-actions" });
  if (existing) {
    const remove = make("button", { type: "button", className: "goal-remove" }, uiText("Fjern mål", "Remove goal"));
    remove.addEventListener("click", () => finish(null));
    actions.append(remove);
  }
  const cancel = make("button", { type: "button" }, uiText("Annullér", "Cancel"));
  cancel.addEventListener("click", () => close());
  actions.append(cancel, make("button", { type: "submit", className: "goal-primary" }, uiText("Gem mål", "Save goal")));

  form.append(
    kinds,
    make("div", { className: "goal-row" }, amount, unit),
    make("div", { className: "goal-row" }, make("span", {}, "Deadline"), dateField, timeField),
    error,
    actions,
  );

  function close() {
    form.remove();
    display.dialog = null;
    doc.removeEventListener("keydown", onKey, true);
    if (before.isConnected && typeof before.focus === "function") before.focus({ preventScroll: true });
    else view.focus();
  }

  function finish(goal) {
    const applied = applyGoal(view, goal);
    close();
    if (!applied) notify(goalRefusal());
    display.update();
  }

  function refuse(field, message) {
    error.textContent = message;
    error.hidden = false;
    field.setAttribute("aria-invalid", "true");
    field.focus();
    field.select();
  }

  function onKey(e) {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
    }
  }

  form.addEventListener("submit", (e) => {
    e.preventDefault();
    for (const field of [amount, dateField, timeField]) field.removeAttribute("aria-invalid");
    const n = readAmount(amount.value);
    if (n === null) {
      return refuse(amount, uiText("Antallet kan ikke læses. Skriv et tal større end 0, fx 7,5 eller 1.000.", "The amount can't be read. Type a number greater than 0, such as 7.5 or 1,000."));
    }
    const day = dateField.value.trim() === "" ? null : readDate(dateField.value);
    if (day === null && dateField.value.trim() !== "") {
      return refuse(dateField, uiText(`Datoen kan ikke læses. Skriv den som ${dateForm().hint}.`, `The date can't be read. Type it as ${dateForm().hint}.`));
    }
    const clock = timeField.value.trim() === "" ? null : readTime(timeField.value);
    if (clock === null && timeField.value.trim() !== "") {
      return refuse(timeField, uiText("Klokkeslættet kan ikke læses. Skriv det som tt.mm, fx 14.30.", "The time can't be read. Type it as hh:mm, such as 14:30."));
    }
    // A time needs its day: it is not dropped, the writer is asked for the date.
    if (clock !== null && day === null) {
      return refuse(dateField, uiText(`Skriv også datoen til klokkeslættet, som ${dateForm().hint}.`, `Type the date for the time too, as ${dateForm().hint}.`));
    }
    const kind = form.querySelector("input[name=kx-goal-kind]:checked")?.value ?? "hoejst";
    const deadline = day ? (clock ? `${day}T${clock}` : day) : null;
    finish({ kind, n, unit: unit.value, deadline });
  });
  doc.addEventListener("keydown", onKey, true);

  const win = doc.defaultView;
  const rect = display.el.getBoundingClientRect();
  // Above the corner's long line too, which stands above the corner: the
  // dialog must not cover its own "Ret mål".
  const longLine = display.el.querySelector(".count-long")?.getBoundingClientRect();
  const top = longLine && longLine.height > 0 ? Math.min(rect.top, longLine.top) : rect.top;
  if (win) {
    form.style.right = `${Math.max(8, win.innerWidth - rect.right)}px`;
    form.style.bottom = `${Math.max(8, win.innerHeight - top + 8)}px`;
  }
  doc.body.append(form);
  amount.focus();
  amount.select();
  return { element: form, close };
}

// The Versions tab of the left panel: the open text's versions by day, one
// shown read-only in the editor, compared with the text now, restored or
// named. Answers that arrive after the user moved on are dropped by the
// generation counter and by comparing the open text's path.

import { EditorState, RangeSet, RangeValue, StateEffect, StateField } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { invertedEffects } from "@codemirror/commands";
import { uiLang, uiText } from "../shared/i18n.js";
import { errorText } from "../shared/banner.js";
import { showMenu } from "../shared/menu.js";
import { shownText } from "../shared/shownText.js";
import { createEditorState } from "../editor/setup.js";
import { nestedLanguagesFor } from "../editor/nestedLanguages.js";
import { authorshipField, authorsForSave, replaceAuthorshipAfter } from "../editor/authorship.js";
import { hiddenBlocks } from "../editor/parkRange.js";
import { resolveAllSuggestions } from "../editor/notes.js";
import { scanMarks } from "./critic.js";
import { codeRanges, commentRanges } from "../editor/textSyntax.js";

// A shown version keeps the editor's own extensions but takes no input.
const readOnly = [EditorState.readOnly.of(true), EditorView.editable.of(false)];

const previewEditRefusal = () =>
  uiText(
    "Der vises en ældre udgave af teksten. Gå tilbage til nu for at rette i teksten.",
    "An older version of the text is shown. Go back to now to change the text.",
  );

// Nor any change from the menus, fixes, commands or help that would reach it
// all the same: it would be gone with "Tilbage til nu". The writer is told.
function refusingEdits(say) {
  return EditorState.transactionFilter.of((tr) => {
    if (!tr.docChanged) return tr;
    queueMicrotask(() => say(previewEditRefusal()));
    return { selection: tr.selection, effects: tr.effects, scrollIntoView: tr.scrollIntoView };
  });
}

// ---------------------------------------------------------------------------
// The suggestions a comparison wrote, followed through every later edit:
// "Godtag alle" and "Afvis alle" resolve these and leave the text's own
// suggestions as they are. Undo takes them away with the marks; redo brings
// both back.

class Compared extends RangeValue {}
// Typing just outside a mark stays outside its range.
Compared.prototype.startSide = 1;
Compared.prototype.endSide = -1;
const compared = new Compared();

const key = (r) => `${r.from}:${r.to}`;
const mapRanges = (ranges, mapping) =>
  ranges.map((r) => ({ from: mapping.mapPos(r.from, 1), to: mapping.mapPos(r.to, -1) })).filter((r) => r.to > r.from);
const rangeSet = (ranges) => RangeSet.of(ranges.map((r) => compared.range(r.from, r.to)), true);
// New ranges, in the text after the transaction.
const addCompared = StateEffect.define({ map: mapRanges });
// Ranges resolved, in the text before the transaction.
const dropCompared = StateEffect.define();
// Every range anew, in the text after the transaction (undo and redo).
const setCompared = StateEffect.define({ map: mapRanges });

function rangesOf(set) {
  const out = [];
  for (const it = set.iter(); it.value; it.next()) out.push({ from: it.from, to: it.to });
  return out;
}

const comparedField = StateField.define({
  create: () => RangeSet.empty,
  update(set, tr) {
    for (const e of tr.effects) {
      if (!e.is(dropCompared)) continue;
      const gone = new Set(e.value.map(key));
      set = set.update({ filter: (from, to) => !gone.has(key({ from, to })) });
    }
    set = set.map(tr.changes);
    for (const e of tr.effects) {
      if (e.is(addCompared)) set = set.update({ add: e.value.map((r) => compared.range(r.from, r.to)), sort: true });
      else if (e.is(setCompared)) set = rangeSet(e.value);
    }
    return set;
  },
});

// Undoing a transaction that changed the ranges puts back the ones before
// it, which are in the text the undo gives.
const comparedUndo = invertedEffects.of((tr) =>
  tr.effects.some((e) => e.is(addCompared) || e.is(dropCompared) || e.is(setCompared))
    ? [setCompared.of(rangesOf(tr.startState.field(comparedField)))]
    : [],
);

/** The suggestions the comparisons wrote, as {from, to} in the text now. */
export function comparedSuggestions(state) {
  const set = state.field(comparedField, false);
  return set ? rangesOf(set) : [];
}

/** Accepts (true) or rejects (false) the suggestions the comparisons wrote; the number resolved. */
export function resolveCompared(view, accept) {
  const ends = new Set(comparedSuggestions(view.state).map(key));
  const picked = [];
  const only = (r) => ends.has(key(r)) && picked.push({ from: r.from, to: r.to }) > 0;
  return resolveAllSuggestions(view, accept, { only, effects: [dropCompared.of(picked)] });
}

const SOURCES = {
  app: ["Skrevet", "Written"],
  external: ["Rettet udefra", "Changed outside the app"],
  restore: ["Gemt før skift", "Saved before switching"],
  first: ["Første udgave", "First version"],
};

const two = (n) => String(n).padStart(2, "0");

/** "I dag", "I går" or the date, for a time in ms against `now` (local time). */
export function dayLabel(ts, now = new Date()) {
  const d = new Date(ts);
  const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (sameDay(d, now)) return uiText("I dag", "Today");
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, yesterday)) return uiText("I går", "Yesterday");
  const sep = uiLang() === "en" ? "/" : ".";
  return [two(d.getDate()), two(d.getMonth() + 1), String(d.getFullYear()).padStart(4, "0")].join(sep);
}

/** The hours and minutes, "14.05" or "14:05"; with `prefix` "Kl. 14.05" in Danish. */
export function timeText(ts, prefix = true) {
  const d = new Date(ts);
  if (uiLang() === "en") return `${two(d.getHours())}:${two(d.getMinutes())}`;
  return `${prefix ? "Kl. " : ""}${two(d.getHours())}.${two(d.getMinutes())}`;
}

/** {text, named}: the label, an "app" version's place, or the source's name. */
export function describe(version) {
  const label = typeof version.label === "string" ? version.label : "";
  if (label) return { text: label, named: true };
  const place = version.summary && typeof version.summary.place === "string" ? version.summary.place : "";
  if (version.source === "app" && place) return { text: place, named: true };
  const names = SOURCES[version.source];
  return { text: names ? uiText(names[0], names[1]) : String(version.source ?? ""), named: false };
}

/** The word counts of a summary {added, removed}. */
export function countText(summary) {
  const a = Number(summary?.added) || 0;
  const r = Number(summary?.removed) || 0;
  const added = a === 1 ? uiText("+1 nyt ord", "+1 new word") : uiText(`+${a} nye ord`, `+${a} new words`);
  if (a > 0 && r > 0) return `${added}, ${r}${uiText(" fjernet", " removed")}`;
  if (a > 0) return added;
  if (r > 0) return r === 1 ? uiText("1 ord fjernet", "1 word removed") : uiText(`${r} ord fjernet`, `${r} words removed`);
  return uiText("Små rettelser", "Small corrections");
}

const FOOTNOTE_REF = /\[\^[^\]\s]+\]/g;

// What a mark may only stand around, never cut into: footnote references,
// code, HTML comments, earlier suggestions and {>> notes; sorted by start,
// with the furthest end so far beside each, for quick lookups.
function wholes(text) {
  const marks = scanMarks(text);
  const list = [...codeRanges(text), ...commentRanges(text), ...marks.revisions, ...marks.braces];
  for (const m of text.matchAll(FOOTNOTE_REF)) list.push({ from: m.index, to: m.index + m[0].length });
  list.sort((a, b) => a.from - b.from);
  const reach = [];
  let far = -1;
  for (const w of list) reach.push((far = Math.max(far, w.to)));
  return { list, reach };
}

// How far [from, to) must grow on each side to hold every whole it cuts into.
function growth({ list, reach }, from, to) {
  let left = 0;
  let right = 0;
  // The first whole that starts at or after `to`; those before it may meet the edit.
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].from < to) lo = mid + 1;
    else hi = mid;
  }
  for (let i = lo - 1; i >= 0 && reach[i] > from; i--) {
    const w = list[i];
    if (w.from < from && from < w.to) left = Math.max(left, from - w.from);
    if (w.from < to && to < w.to) right = Math.max(right, w.to - to);
  }
  return [left, right];
}

// The edits as {of, ot, nf, nt}: old [of, ot) became now [nf, nt); each grown
// to whole constructs in both texts, overlapping ones joined. Outside the
// edits both texts read the same, so an edit grows into equal text.
function wholeEdits(edits, old, now) {
  let shift = 0;
  let list = [...edits]
    .sort((a, b) => a.from - b.from)
    .map((e) => {
      const nf = e.from + shift;
      shift += e.insert.length - (e.to - e.from);
      return { of: e.from, ot: e.to, nf, nt: nf + e.insert.length };
    });
  const oldWholes = wholes(old);
  const nowWholes = wholes(now);
  for (let changed = true; changed; ) {
    changed = false;
    for (const e of list) {
      const [l1, r1] = growth(oldWholes, e.of, e.ot);
      const [l2, r2] = growth(nowWholes, e.nf, e.nt);
      const left = Math.min(Math.max(l1, l2), e.of, e.nf);
      const right = Math.min(Math.max(r1, r2), old.length - e.ot, now.length - e.nt);
      if (left || right) {
        e.of -= left;
        e.nf -= left;
        e.ot += right;
        e.nt += right;
        changed = true;
      }
    }
    const joined = [];
    for (const e of list) {
      const last = joined.at(-1);
      if (last && e.of < last.ot) {
        const ot = Math.max(last.ot, e.ot);
        last.nt = e.nt + (ot - e.ot);
        last.ot = ot;
        changed = true;
      } else joined.push({ ...e });
    }
    list = joined;
  }
  return list;
}

// A mark at a block's first character would take it off its line's start
// (a footnote definition would end being one): an edit that ends there moves
// back over the same characters when it can, as "x\n" before a line equals
// "\nx" after the line before.
function offBlockStart(e, old, now, blocks) {
  const atStart = (p) => blocks.some((b) => b.from === p);
  while ((atStart(e.nf) || atStart(e.nt)) && e.of > 0 && e.nf > 0) {
    const before = old[e.of - 1];
    if ((e.ot > e.of && old[e.ot - 1] !== before) || (e.nt > e.nf && now[e.nt - 1] !== before)) break;
    e.of--;
    e.ot--;
    e.nf--;
    e.nt--;
  }
  return e;
}

const touches = (blocks, from, to) => blocks.some((b) => from <= b.to && b.from <= to);
const overlaps = (blocks, from, to) =>
  blocks.some((b) => (to > from ? from < b.to && b.from < to : b.from < from && from < b.to));

/**
 * The suggestion marks (insertions into `now`) for the edits that turn `old`
 * into `now`. Each mark holds whole footnote references, code, comments and
 * earlier marks; an edit that touches a hidden block in either text gets
 * none, and so does one whose marks would not read back as the suggestion
 * they stand for.
 */
export function compareMarks(edits, old, now) {
  const oldBlocks = hiddenBlocks(old);
  const nowBlocks = hiddenBlocks(now);
  let pairs = wholeEdits(edits, old, now)
    .map((e) => offBlockStart(e, old, now, nowBlocks))
    .filter((e) => !touches(nowBlocks, e.nf, e.nt) && !overlaps(oldBlocks, e.of, e.ot))
    .map((e) => {
      const was = old.slice(e.of, e.ot);
      const next = now.slice(e.nf, e.nt);
      return e.ot > e.of
        ? { from: e.nf, to: e.nt, open: `{~~${was}~>`, close: "~~}", was, next }
        : { from: e.nf, to: e.nt, open: "{++", close: "++}", was: "", next };
    });
  // Text typed by the writer can still hold what reads as a mark (a lone
  // backtick, "~>"): such a pair is left out, and the rest looked at again.
  for (;;) {
    let text = "";
    let pos = 0;
    let added = 0;
    const meant = [];
    for (const p of pairs) {
      text += now.slice(pos, p.from) + p.open + now.slice(p.from, p.to) + p.close;
      meant.push(`${p.from + added}|${p.to + added + p.open.length + p.close.length}|${p.was}|${p.next}`);
      added += p.open.length + p.close.length;
      pos = p.to;
    }
    text += now.slice(pos);
    const read = new Set(scanMarks(text).revisions.map((r) => `${r.from}|${r.to}|${r.old}|${r.next}`));
    const kept = pairs.filter((_, i) => read.has(meant[i]));
    if (kept.length === pairs.length) break;
    pairs = kept;
  }
  return pairs.flatMap((p) => [
    { from: p.from, to: p.from, insert: p.open },
    { from: p.to, to: p.to, insert: p.close },
  ]);
}

// The suggestions the marks (pairs of insertions into the text now, in
// order) make, as {from, to} in the marked text.
function markedRanges(marks) {
  const out = [];
  let added = 0;
  for (let i = 0; i + 1 < marks.length; i += 2) {
    const open = marks[i];
    const close = marks[i + 1];
    const from = open.from + added;
    added += open.insert.length + close.insert.length;
    out.push({ from, to: close.from + added });
  }
  return out;
}

/** The notice after a comparison with `marks` marks (two per difference). */
export function compareNotice(marks) {
  const c = Math.floor(marks / 2);
  if (uiLang() !== "en") return `${c} forskelle fra den udgave er markeret. Godtag beholder det nye, afvis går tilbage.`;
  const head = c === 1 ? "1 difference from that version is" : `${c} differences from that version are`;
  return `${head} marked. Accept keeps the new text, reject goes back.`;
}

/**
 * `hooks`: view() the editor, path() the open text's path or null,
 * pause(on) the document session's pause switch, and optionally shown(view)
 * to give a shown version the page's display settings. `io`: invoke, notify,
 * showBanner, hideBanner, emit(name), now() (a Date), document.
 */
export class VersionsTab {
  constructor(hooks, io) {
    this.hooks = hooks;
    this.io = io;
    this.doc = io.document ?? document;
    this.saved = null;
    this.bar = null;
    this.generation = 0;
    this.version = null;
    this.listing = 0;
    this.naming = null;
    this.el = this.doc.createElement("div");
    this.el.className = "vs-list";
  }

  get previewing() {
    return this.saved !== null;
  }

  #path() {
    return this.hooks.path() || null;
  }

  #say(err) {
    this.io.notify(errorText(err));
  }

  /** Lists the open text's versions into the tab. */
  async render() {
    // A rebuild would take the name field away while the user types; leaving
    // the field asks for the list again.
    if (this.naming?.isConnected) return;
    this.naming = null;
    const turn = ++this.listing;
    const path = this.#path();
    let list = [];
    if (path) {
      try {
        list = (await this.io.invoke("history_list", { path })) ?? [];
      } catch (err) {
        if (turn !== this.listing) return;
        const p = this.doc.createElement("p");
        p.className = "cl-error";
        p.textContent = errorText(err);
        this.el.replaceChildren(p);
        return;
      }
    }
    if (turn !== this.listing || this.naming) return;
    const now = this.io.now ? this.io.now() : new Date();
    const out = [];
    let day = null;
    for (const v of Array.isArray(list) ? list : []) {
      const label = dayLabel(v.ts, now);
      if (label !== day) {
        day = label;
        const h = this.doc.createElement("h3");
        h.className = "vs-day";
        h.textContent = label;
        out.push(h);
      }
      out.push(this.#row(v));
    }
    this.el.replaceChildren(...out);
  }

  #row(v) {
    const row = this.doc.createElement("button");
    row.type = "button";
    row.className = "vs-row";
    row.dataset.id = String(v.id);
    if (this.version && this.previewing && this.version.id === v.id) row.classList.add("active");
    const time = this.doc.createElement("span");
    time.className = "vs-time";
    time.textContent = timeText(v.ts);
    const what = this.doc.createElement("span");
    const d = describe(v);
    what.className = d.named ? "vs-what vs-named" : "vs-what";
    what.textContent = shownText(d.text);
    row.append(time, what);
    if (v.summary) {
      const count = this.doc.createElement("span");
      count.className = "vs-count";
      count.textContent = countText(v.summary);
      row.append(count);
    }
    row.addEventListener("click", (e) => {
      if (e.button !== 0 || e.target.closest?.(".lib-rename")) return;
      this.preview(v);
    });
    row.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      e.stopPropagation();
      const item = v.label ? uiText("Omdøb versionen", "Rename version") : uiText("Navngiv versionen", "Name version");
      showMenu(e.clientX, e.clientY, [{ label: item, run: () => this.rename(v, row) }], this.doc);
    });
    return row;
  }

  /** Puts a name field in place of the row's description. */
  rename(v, row) {
    // The list may have been rebuilt while the menu was open.
    const current = this.el.querySelector(`.vs-row[data-id="${Number(v.id)}"]`) ?? row;
    const what = current.querySelector(".vs-what");
    if (!what) return null;
    const old = typeof v.label === "string" ? v.label : "";
    const field = this.doc.createElement("input");
    field.type = "text";
    field.className = "lib-rename";
    field.value = old;
    field.placeholder = uiText("Fx »Sendt til redaktøren«", 'For example "Sent to the editor"');
    this.naming = field;
    let done = false;
    const leave = async () => {
      if (done) return;
      done = true;
      this.naming = null;
      try {
        await this.io.invoke("history_label", { id: v.id, label: field.value });
      } catch (err) {
        this.#say(err);
      }
      this.io.emit("kx-versions");
    };
    field.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Escape") {
        e.preventDefault();
        field.value = old;
        field.blur();
      } else if (e.key === "Enter") {
        e.preventDefault();
        field.blur();
      }
    });
    for (const type of ["keyup", "keypress", "beforeinput", "input"]) field.addEventListener(type, (e) => e.stopPropagation());
    field.addEventListener("click", (e) => e.stopPropagation());
    field.addEventListener("blur", leave);
    // A field inside a button takes no typing in the web view: the row
    // becomes a plain line while the name is edited.
    const line = this.doc.createElement("div");
    line.className = "vs-row vs-naming";
    line.dataset.id = current.dataset.id;
    line.append(...[...current.children].map((c) => (c === what ? field : c)));
    current.replaceWith(line);
    field.focus();
    return field;
  }

  /** Shows a version read-only in the editor. */
  async preview(v) {
    const gen = ++this.generation;
    const path = this.#path();
    let got;
    try {
      got = await this.io.invoke("history_get", { id: v.id });
    } catch (err) {
      this.#say(err);
      return;
    }
    const nested = nestedLanguagesFor(got?.text);
    if (nested) await nested;
    if (gen !== this.generation || this.#path() !== path) return;
    const view = this.hooks.view();
    if (!this.previewing) {
      try {
        await this.hooks.pause(true);
      } catch (err) {
        this.#say(err);
        return;
      }
      if (gen !== this.generation || this.#path() !== path) {
        if (this.#path() === path) await this.#resume();
        return;
      }
      this.saved = view.state;
    }
    const text = typeof got?.text === "string" ? got.text : "";
    const base = createEditorState(text, { authors: got?.authors ?? [] }, null, null);
    const refusal = refusingEdits((m) => this.io.notify?.(m));
    view.setState(base.update({ effects: StateEffect.appendConfig.of([...readOnly, refusal]) }).state);
    // The page's own display settings live in each state.
    if (this.hooks.shown) this.hooks.shown(view);
    this.doc.body.classList.add("previewing");
    this.version = { id: v.id, ts: v.ts, text, authors: Array.isArray(got?.authors) ? got.authors : [], path };
    this.#showBar();
    for (const r of this.el.querySelectorAll(".vs-row")) r.classList.toggle("active", r.dataset.id === String(v.id));
  }

  #showBar() {
    this.bar?.remove();
    const v = this.version;
    const bar = this.doc.createElement("div");
    bar.className = "vs-bar";
    const label = this.doc.createElement("span");
    label.textContent = `${dayLabel(v.ts, this.io.now ? this.io.now() : new Date())}${uiText(" kl. ", " at ")}${timeText(v.ts, false)}`;
    const button = (text, cls, run) => {
      const b = this.doc.createElement("button");
      b.type = "button";
      b.textContent = text;
      if (cls) b.className = cls;
      b.addEventListener("click", run);
      return b;
    };
    bar.append(
      label,
      button(uiText("Gendan denne udgave", "Restore this version"), "vs-primary", () => this.restore()),
      button(uiText("Sammenlign med nu", "Compare with now"), "", () => this.compare()),
      button(uiText("Tilbage til nu", "Back to now"), "", () => this.back()),
    );
    (this.doc.getElementById("main") ?? this.doc.body).append(bar);
    this.bar = bar;
  }

  async #resume() {
    try {
      await this.hooks.pause(false);
    } catch {
      // resuming only lets autosave work again
    }
  }

  /** Back to the text now: the saved state, with its undo history, returns. */
  async back() {
    this.generation += 1;
    if (!this.previewing) return;
    const view = this.hooks.view();
    view.setState(this.saved);
    this.saved = null;
    this.bar?.remove();
    this.bar = null;
    this.doc.body.classList.remove("previewing");
    for (const r of this.el.querySelectorAll(".vs-row.active")) r.classList.remove("active");
    await this.#resume();
    view.focus();
  }

  /** Marks the differences between the previewed version and the text now. */
  async compare() {
    const v = this.version;
    if (!v) return;
    await this.back();
    const view = this.hooks.view();
    const path = this.#path();
    const before = view.state.doc;
    const now = before.toString();
    let edits;
    try {
      edits = (await this.io.invoke("word_diff", { old: v.text, new: now })) ?? [];
    } catch (err) {
      this.#say(err);
      return;
    }
    if (this.#path() !== path || !view.state.doc.eq(before)) return;
    const marks = compareMarks(edits, v.text, now);
    if (marks.length === 0) {
      this.io.notify(uiText("Der er ingen forskel på den udgave og teksten nu.", "There is no difference between that version and the text now."));
      return;
    }
    // The field first, so that the compare's own undo knows its marks.
    if (view.state.field(comparedField, false) === undefined) {
      view.dispatch({ effects: StateEffect.appendConfig.of([comparedField, comparedUndo]) });
    }
    view.dispatch({ changes: marks, effects: addCompared.of(markedRanges(marks)), userEvent: "input.compare" });
    const id = this.io.showBanner(
      compareNotice(marks.length),
      [
        { label: uiText("Godtag alle", "Accept all"), run: () => resolveCompared(this.hooks.view(), true) },
        { label: uiText("Afvis alle", "Reject all"), run: () => resolveCompared(this.hooks.view(), false) },
        { label: uiText("Ét ad gangen", "One at a time"), run: () => {} },
      ],
      { closable: true, perText: true },
    );
    return id;
  }

  /** Keeps the text now as a version, then puts the previewed one in its place. */
  async restore() {
    const v = this.version;
    const path = this.#path();
    if (!this.previewing || !v || !path) return;
    const record = this.saved.field(authorshipField, false);
    try {
      await this.io.invoke("history_keep", {
        path,
        text: this.saved.doc.toString(),
        authors: record ? authorsForSave(record) : [],
      });
    } catch (err) {
      this.#say(err);
      return;
    }
    if (!this.previewing) return;
    await this.back();
    if (this.#path() !== path) return;
    const view = this.hooks.view();
    const me = view.state.field(authorshipField, false)?.me;
    view.dispatch({
      changes: { from: 0, to: view.state.doc.length, insert: v.text },
      effects: replaceAuthorshipAfter.of({ authors: v.authors, me, pasted: [], external: [] }),
      userEvent: "restore",
    });
    this.io.emit("kx-versions");
  }
}


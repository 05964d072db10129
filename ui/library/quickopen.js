// Quick-open: a dialog in the page's overlay that finds a text of any
// library by a fuzzy match on its name and folder. The window opens the
// picked text; the link feature links to it.

import { invoke as bridgeInvoke } from "../shared/ipc.js";
import { uiText } from "../shared/i18n.js";
import { shownText } from "../shared/shownText.js";
import { rememberFocus, trapTab } from "../shared/focus.js";

export const MAX_ROWS = 40;
export const DIMMED_PENALTY = 5;

// A hit after white space, "-", "_", "." or "/" starts a word.
function isBoundary(code) {
  if (code === 45 || code === 95 || code === 46 || code === 47 || code === 32) return true;
  if (code < 128) return code >= 9 && code <= 13;
  return /\s/u.test(String.fromCharCode(code));
}

// The query made ready once per keystroke: lower-cased, without white
// space, cut into code points.
function prepareQuery(query) {
  const q = String(query ?? "")
    .toLowerCase()
    .replace(/\s+/gu, "");
  return { q, chars: Array.from(q) };
}

function scoreLower(prepared, t) {
  const { q, chars } = prepared;
  if (q === "") return 0;
  let score = 0;
  let from = 0;
  let prevEnd = -1;
  let run = 0;
  for (const ch of chars) {
    const at = t.indexOf(ch, from);
    if (at < 0) return -1;
    run = at === prevEnd ? run + 1 : 1;
    score += 2 * run;
    if (at === 0 || isBoundary(t.charCodeAt(at - 1))) score += 3;
    prevEnd = at + ch.length;
    from = prevEnd;
  }
  if (t.startsWith(q)) score += 10;
  if (t.includes(q)) score += 6;
  return score;
}

/**
 * How well `query` matches `text`: its characters in order, runs and word
 * starts counting extra; −1 when one of them is missing, 0 for an empty query.
 */
export function fuzzyScore(query, text) {
  return scoreLower(prepareQuery(query), String(text ?? "").toLowerCase());
}

// Lower-cased names and folder paths, made once per list: every keystroke
// ranks the same list again.
const lowered = new WeakMap();

function lowerOf(list) {
  let l = lowered.get(list);
  if (!l) {
    l = { names: [], paths: [], last: null };
    for (const t of list) {
      const name = t && typeof t === "object" ? String(t.name ?? "") : "";
      const folder = t && typeof t === "object" ? String(t.folder ?? "") : "";
      l.names.push(name.toLowerCase());
      l.paths.push(`${folder}/${name}`.toLowerCase());
    }
    lowered.set(list, l);
  }
  return l;
}

const newestFirst = (a, b) => (Number(b.modifiedMs) || 0) - (Number(a.modifiedMs) || 0);

// A Word file matches as well as the text it was exported from; the text is
// what the writer opens.
const isWord = (t) => /\.docx$/i.test(String(t.name ?? ""));
const textFirst = (a, b) => (isWord(a) ? 1 : 0) - (isWord(b) ? 1 : 0);

// The best `max` of the candidates in order, without sorting them all:
// a typing user's list holds thousands that match a first letter.
function best(max, before) {
  const top = [];
  return {
    offer(item) {
      if (top.length === max && !before(item, top[max - 1])) return;
      let i = top.length === max ? max - 1 : top.length;
      while (i > 0 && before(item, top[i - 1])) {
        top[i] = top[i - 1];
        i--;
      }
      top[i] = item;
    },
    items: top,
  };
}

/**
 * The rows for a query: with an empty (or blank) query the newest texts that
 * are not dimmed; otherwise the matching texts by score, ties texts before
 * Word files, then newest first.
 * At most `max` rows.
 */
export function rankTexts(texts, query, max = MAX_ROWS) {
  const list = Array.isArray(texts) ? texts : [];
  const trimmed = String(query ?? "").trim();
  if (max <= 0) return [];
  if (trimmed === "") {
    const top = best(max, (a, b) => newestFirst(a, b) < 0);
    for (const t of list) if (t && typeof t === "object" && !t.dimmed) top.offer(t);
    return top.items;
  }
  const prepared = prepareQuery(trimmed);
  const top = best(
    max,
    (a, b) => a.score > b.score || (a.score === b.score && (textFirst(a.t, b.t) || newestFirst(a.t, b.t)) < 0),
  );
  const l = lowerOf(list);
  const { names, paths } = l;
  // A query that only adds characters to the last one can match no text the
  // last one missed: typing forward looks through the last matches only.
  const narrowing = l.last !== null && prepared.q.startsWith(l.last.q);
  const candidates = narrowing ? l.last.hits : null;
  const hits = [];
  const count = narrowing ? candidates.length : list.length;
  for (let k = 0; k < count; k++) {
    const i = narrowing ? candidates[k] : k;
    const t = list[i];
    if (!t || typeof t !== "object") continue;
    // The name ends the path: what the path lacks, the name lacks too.
    const byPath = scoreLower(prepared, paths[i]);
    if (byPath < 0) continue;
    hits.push(i);
    const byName = scoreLower(prepared, names[i]);
    const score = Math.max(2 * byName, byPath) - (t.dimmed ? DIMMED_PENALTY : 0);
    if (score >= 0) top.offer({ t, score });
  }
  l.last = { q: prepared.q, hits };
  return top.items.map((s) => s.t);
}

let openDialog = null;

// The list last fetched through a bridge, kept from one dialog to the next:
// a second Ctrl+O draws its rows at once, and the list fetched then takes
// their place only where it differs.
const lastLists = new WeakMap();

function sameTexts(a, b) {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x === y) continue;
    if (!x || !y || typeof x !== "object" || typeof y !== "object") return false;
    if (x.path !== y.path || x.name !== y.name || x.folder !== y.folder || x.modifiedMs !== y.modifiedMs || x.dimmed !== y.dimmed)
      return false;
  }
  return true;
}

/**
 * Shows the quick-open dialog. `onPick(path)` gets the chosen text.
 * options: `label` (the dialog's name and placeholder), `cancel` (run when
 * the dialog is dismissed), and for tests `invoke` and `document`.
 * Returns {close()} which dismisses it.
 */
export function quickOpen(onPick, options = {}) {
  const doc = options.document ?? globalThis.document;
  const invoke = options.invoke ?? bridgeInvoke;
  const overlay = doc.getElementById("overlay");
  if (!overlay) return { close() {} };
  if (openDialog) openDialog.dismiss();

  const label = options.label || uiText("Åbn en tekst", "Open a text");
  const restoreFocus = rememberFocus(doc);
  let texts = lastLists.get(invoke) ?? null;
  let rows = [];
  let selected = 0;
  let done = false;

  const dialog = doc.createElement("div");
  dialog.className = "quick";
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-label", label);
  const field = doc.createElement("input");
  field.type = "text";
  field.placeholder = label;
  field.setAttribute("aria-label", uiText("Søg efter filnavn", "Search by file name"));
  field.setAttribute("aria-controls", "q-list");
  field.setAttribute("aria-autocomplete", "list");
  field.autocomplete = "off";
  field.spellcheck = false;
  const list = doc.createElement("ul");
  list.id = "q-list";
  list.setAttribute("role", "listbox");
  list.setAttribute("aria-label", label);
  dialog.append(field, list);

  // The row elements by place, kept from key to key: a key then changes the
  // rows' texts, not the list's elements.
  const optionEls = [];
  function option(i) {
    if (optionEls[i]) return optionEls[i];
    const li = doc.createElement("li");
    li.setAttribute("role", "option");
    li.id = `q-opt-${i}`;
    const name = doc.createElement("span");
    name.className = "q-name";
    const folder = doc.createElement("span");
    folder.className = "q-folder";
    li.append(name, folder);
    li.addEventListener("mousedown", (e) => {
      e.preventDefault();
      e.stopPropagation();
      pick(i);
    });
    optionEls[i] = li;
    return li;
  }
  const setText = (el, text) => {
    if (el.textContent !== text) el.textContent = text;
  };

  // `rank` false: the same rows with another one selected.
  function draw(rank = true) {
    if (rank) rows = texts ? rankTexts(texts, field.value) : [];
    if (selected >= rows.length) selected = Math.max(0, rows.length - 1);
    const items = rows.map((t, i) => {
      const li = option(i);
      li.setAttribute("aria-selected", i === selected ? "true" : "false");
      setText(li.firstChild, shownText(t.name));
      setText(li.lastChild, shownText(t.folder));
      return li;
    });
    if (items.length === 0) {
      const none = doc.createElement("li");
      none.className = "q-none";
      none.textContent = texts ? uiText("Ingen filer passer.", "No files match.") : uiText("Henter filerne …", "Loading files …");
      items.push(none);
      field.removeAttribute("aria-activedescendant");
    } else {
      field.setAttribute("aria-activedescendant", `q-opt-${selected}`);
    }
    const kids = list.children;
    if (kids.length !== items.length || items.some((item, i) => kids[i] !== item)) list.replaceChildren(...items);
    const current = items[selected];
    if (rows.length && current && typeof current.scrollIntoView === "function") current.scrollIntoView({ block: "nearest" });
  }

  function finish() {
    if (done) return false;
    done = true;
    if (openDialog === handle) openDialog = null;
    overlay.replaceChildren();
    overlay.hidden = true;
    overlay.removeEventListener("mousedown", outside);
    restoreFocus();
    return true;
  }

  function pick(i) {
    const t = rows[i];
    if (!t) return;
    if (finish()) onPick(String(t.path));
  }

  function dismiss() {
    if (finish() && typeof options.cancel === "function") options.cancel();
  }

  function outside(e) {
    if (e.target === overlay) {
      e.preventDefault();
      dismiss();
    }
  }

  field.addEventListener("input", () => {
    selected = 0;
    draw();
  });
  field.addEventListener("keydown", (e) => {
    if (e.isComposing) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (rows.length) {
        selected = Math.min(rows.length - 1, Math.max(0, selected + (e.key === "ArrowDown" ? 1 : -1)));
        draw(false);
      }
    } else if (e.key === "Enter") {
      e.preventDefault();
      pick(selected);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      dismiss();
    } else trapTab(dialog, e);
  });
  overlay.addEventListener("mousedown", outside);

  const handle = { close: dismiss, dismiss };
  openDialog = handle;
  overlay.replaceChildren(dialog);
  overlay.hidden = false;
  draw();
  field.focus();

  Promise.resolve()
    .then(() => invoke("list_all_files"))
    .then(
      (answer) => (Array.isArray(answer) ? answer : null),
      () => null,
    )
    .then((fetched) => {
      // The same list as the last dialog's is kept, with what was made of it;
      // a failed listing leaves that one, if any.
      const kept = lastLists.get(invoke) ?? null;
      const answer = fetched === null ? kept ?? [] : kept !== null && sameTexts(kept, fetched) ? kept : fetched;
      if (fetched !== null) lastLists.set(invoke, answer);
      if (done || answer === texts) return;
      texts = answer;
      draw();
      // Made ready while the user still reads the dialog, not on the first
      // key, and after the list is drawn, not before it.
      setTimeout(() => {
        if (!done) lowerOf(answer);
      }, 0);
    });
  return handle;
}

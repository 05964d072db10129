// The find panel at the top of the editor: finds and replaces in the open
// text, letting emphasis marks stand between the typed characters; a field
// that begins with "/" searches all texts instead, through the list the
// page hands in with `setLibrarySearch`.

import { keymap } from "@codemirror/view";
import {
  SearchQuery,
  closeSearchPanel,
  findNext,
  findPrevious,
  getSearchQuery,
  openSearchPanel,
  replaceAll,
  replaceNext,
  search,
  searchKeymap,
  searchPanelOpen,
  setSearchQuery,
} from "@codemirror/search";
import { uiText } from "../shared/i18n.js";
import { isTabKey } from "../shared/focus.js";

const COUNT_CAP = 1000;
const COUNT_DELAY_MS = 120;

let librarySearch = null;

/**
 * `factory({onCount, onActive, document})` gives the list of hits in all
 * texts: {el, set(query), clear(), move(step), open()}.
 */
export function setLibrarySearch(factory) {
  librarySearch = typeof factory === "function" ? factory : null;
}

// Under the "u" flag only these may be escaped.
const SPECIAL = /[\\^$.*+?()[\]{}|/]/;

/** The pattern that finds `text` with emphasis marks between its characters. */
export function findPattern(text) {
  return Array.from(String(text))
    .map((ch) => (SPECIAL.test(ch) ? `\\${ch}` : ch))
    .join("[*_]*");
}

/** The editor's query for the field's text and the replacement. */
export function findQuery(text, replace = "") {
  const t = String(text ?? "");
  // The replacement is inserted as typed: "$" has no meaning in it.
  const rep = String(replace ?? "").replace(/\$/g, "$$$$");
  if (t === "") return new SearchQuery({ search: "", replace: rep, literal: true });
  return new SearchQuery({ search: findPattern(t), regexp: true, caseSensitive: false, literal: true, replace: rep });
}

/** True while the field's text puts the panel in library mode. */
export function isLibraryQuery(text) {
  return String(text ?? "").startsWith("/");
}

// What the next panel of a view opens with, and what each view's field held.
const opening = new WeakMap();
const remembered = new WeakMap();
const panels = new WeakMap();

function selectionText(view) {
  const sel = view.state.selection.main;
  if (sel.empty || sel.to > sel.from + 100) return null;
  const text = view.state.sliceDoc(sel.from, sel.to);
  return text.includes("\n") ? null : text;
}

function open(view, how) {
  opening.set(view, how);
  // The new panel sets its query itself once it is mounted.
  openSearchPanel(view);
  return true;
}

/** Ctrl+F: closes the panel when it is open, else opens it. */
export function openFind(view) {
  if (searchPanelOpen(view.state)) {
    closeSearchPanel(view);
    view.focus();
    return true;
  }
  const prev = remembered.get(view) ?? { text: "", replace: "" };
  return open(view, { text: selectionText(view) ?? prev.text, replace: false });
}

/** Ctrl+Shift+F: the panel with "/" in its field, searching all texts. */
export function openFindAll(view) {
  if (searchPanelOpen(view.state)) closeSearchPanel(view);
  return open(view, { text: "/", replace: false });
}

/** Ctrl+H: the panel in replace mode. */
export function openReplace(view) {
  const panel = panels.get(view);
  if (panel && searchPanelOpen(view.state)) {
    panel.showReplace(true);
    return true;
  }
  const prev = remembered.get(view) ?? { text: "", replace: "" };
  return open(view, { text: selectionText(view) ?? prev.text, replace: true });
}

function searchIcon(doc) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = doc.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", "14");
  svg.setAttribute("height", "14");
  svg.setAttribute("aria-hidden", "true");
  svg.classList.add("kx-find-icon");
  const c = doc.createElementNS(ns, "path");
  c.setAttribute("d", "M7 2.5a4.5 4.5 0 1 1 0 9 4.5 4.5 0 0 1 0-9zM10.3 10.3 14 14");
  c.setAttribute("fill", "none");
  c.setAttribute("stroke", "currentColor");
  c.setAttribute("stroke-width", "1.5");
  svg.append(c);
  return svg;
}

function createFindPanel(view) {
  const doc = view.dom.ownerDocument;
  const how = opening.get(view) ?? { text: remembered.get(view)?.text ?? "", replace: false };
  opening.delete(view);
  const prev = remembered.get(view) ?? { text: "", replace: "" };

  const dom = doc.createElement("div");
  dom.className = "kx-find";
  dom.setAttribute("role", "search");

  const button = (text, title, run) => {
    const b = doc.createElement("button");
    b.type = "button";
    b.className = "kx-find-text";
    b.textContent = text;
    b.title = title;
    b.setAttribute("aria-label", title);
    b.addEventListener("mousedown", (e) => e.preventDefault());
    b.addEventListener("click", run);
    return b;
  };

  const findRow = doc.createElement("div");
  findRow.className = "kx-find-row";
  const findField = doc.createElement("div");
  findField.className = "kx-find-field";
  const field = doc.createElement("input");
  field.type = "text";
  field.className = "kx-find-input";
  field.setAttribute("main-field", "true");
  field.placeholder = uiText("Søg   ·   / foran søger i alle tekster", "Find   ·   start with / to search all texts");
  field.setAttribute("aria-label", uiText("Søg", "Find"));
  field.autocomplete = "off";
  field.spellcheck = false;
  field.value = how.text;
  const count = doc.createElement("span");
  count.className = "kx-find-count";
  count.setAttribute("aria-live", "polite");
  findField.append(searchIcon(doc), field, count);
  const prevBtn = button("↑", uiText("Forrige (Shift+Enter)", "Previous (Shift+Enter)"), () => findPrevious(view));
  const nextBtn = button("↓", uiText("Næste (Enter)", "Next (Enter)"), () => findNext(view));
  const closeBtn = button("✕", uiText("Luk (Esc)", "Close (Esc)"), () => closeAndFocus());
  findRow.append(findField, prevBtn, nextBtn, closeBtn);

  const replaceRow = doc.createElement("div");
  replaceRow.className = "kx-find-row";
  const replaceField = doc.createElement("div");
  replaceField.className = "kx-find-field";
  const replaceInput = doc.createElement("input");
  replaceInput.type = "text";
  replaceInput.className = "kx-find-input kx-find-replace";
  replaceInput.placeholder = uiText("Erstat med", "Replace with");
  replaceInput.setAttribute("aria-label", uiText("Erstat med", "Replace with"));
  replaceInput.autocomplete = "off";
  replaceInput.spellcheck = false;
  replaceInput.value = prev.replace;
  replaceField.append(replaceInput);
  const modeBox = doc.createElement("div");
  modeBox.className = "kx-find-mode";
  const replaceBtn = button(uiText("Erstat", "Replace"), uiText("Erstat (Enter)", "Replace (Enter)"), () => replaceNext(view));
  const allBtn = button(uiText("Alle", "All"), uiText("Erstat alle", "Replace all"), () => replaceAll(view));
  modeBox.append(replaceBtn, allBtn);
  replaceRow.append(replaceField, modeBox);
  replaceRow.hidden = !how.replace;

  dom.append(findRow, replaceRow);

  // Tab goes from field to field before the buttons: the replacement is
  // typed right after the search, while the rows hold the buttons beside
  // their fields.
  dom.addEventListener("keydown", (e) => {
    if (!isTabKey(e) || e.isComposing || e.ctrlKey || e.altKey || e.metaKey) return;
    const order = replaceRow.hidden
      ? [field, prevBtn, nextBtn, closeBtn]
      : [field, replaceInput, prevBtn, nextBtn, closeBtn, replaceBtn, allBtn];
    const at = order.indexOf(doc.activeElement);
    const next = at < 0 ? null : order[at + (e.shiftKey ? -1 : 1)];
    if (!next) return;
    e.preventDefault();
    next.focus();
  });

  let results = null;
  if (librarySearch) {
    results = librarySearch({
      document: doc,
      onCount: (n) => {
        count.textContent = n == null ? "" : String(n);
      },
      onActive: (id) => {
        if (id) field.setAttribute("aria-activedescendant", id);
        else field.removeAttribute("aria-activedescendant");
      },
    });
    if (results?.el) {
      dom.append(results.el);
      field.setAttribute("aria-controls", results.el.id || "kx-find-results");
    }
  }

  let countTimer = null;
  let mounted = false;

  function libraryMode() {
    return !!results && isLibraryQuery(field.value);
  }

  function remember() {
    remembered.set(view, { text: field.value, replace: replaceInput.value });
  }

  function countMatches() {
    countTimer = null;
    if (!mounted || libraryMode()) return;
    const query = getSearchQuery(view.state);
    if (!query.valid) {
      count.textContent = "";
      return;
    }
    let n = 0;
    const cursor = query.getCursor(view.state);
    while (n < COUNT_CAP && !cursor.next().done) n++;
    count.textContent = n >= COUNT_CAP ? `${COUNT_CAP - 1}+` : String(n);
  }

  function scheduleCount() {
    if (countTimer !== null) clearTimeout(countTimer);
    countTimer = setTimeout(countMatches, COUNT_DELAY_MS);
  }

  function setQuery(query) {
    if (!query.eq(getSearchQuery(view.state))) view.dispatch({ effects: setSearchQuery.of(query) });
  }

  // The field decides: the open text's query, or the list of all texts.
  function sync(opening = false) {
    if (!mounted) return;
    remember();
    if (libraryMode()) {
      if (getSearchQuery(view.state).search !== "") setQuery(new SearchQuery({ search: "" }));
      if (countTimer !== null) clearTimeout(countTimer);
      countTimer = null;
      if (opening) count.textContent = "";
      results.set(field.value.slice(1));
      return;
    }
    if (results) results.clear();
    setQuery(findQuery(field.value, replaceInput.value));
    if (field.value === "") count.textContent = "";
    else scheduleCount();
  }

  function closeAndFocus() {
    closeSearchPanel(view);
    view.focus();
  }

  field.addEventListener("input", () => sync());
  replaceInput.addEventListener("input", () => sync());
  field.addEventListener("keydown", (e) => {
    if (e.isComposing) return;
    if (e.key === "Escape") {
      e.preventDefault();
      closeAndFocus();
      return;
    }
    if (libraryMode()) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        results.move(e.key === "ArrowDown" ? 1 : -1);
      } else if (e.key === "Enter") {
        e.preventDefault();
        results.open();
      }
      return;
    }
    if (e.key === "Enter") {
      e.preventDefault();
      if (e.shiftKey) findPrevious(view);
      else findNext(view);
    }
  });
  replaceInput.addEventListener("keydown", (e) => {
    if (e.isComposing) return;
    if (e.key === "Escape") {
      e.preventDefault();
      closeAndFocus();
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (e.ctrlKey || e.metaKey) replaceAll(view);
      else replaceNext(view);
    }
  });

  const panel = {
    sync,
    showReplace(on) {
      replaceRow.hidden = !on;
      (on ? replaceInput : field).focus();
    },
  };

  return {
    dom,
    top: true,
    mount() {
      mounted = true;
      panels.set(view, panel);
      field.focus();
      const end = field.value.length;
      if (isLibraryQuery(field.value)) field.setSelectionRange(end, end);
      else field.select();
      // Opened through the editor's own keys the panel still sets its query.
      queueMicrotask(() => {
        if (mounted && panels.get(view) === panel) sync(true);
      });
    },
    update(u) {
      if (u.docChanged && !libraryMode() && field.value !== "") scheduleCount();
    },
    destroy() {
      mounted = false;
      if (panels.get(view) === panel) panels.delete(view);
      if (countTimer !== null) clearTimeout(countTimer);
      if (results) results.clear();
    },
  };
}

// The package's keys, with Ctrl+F toggling this panel.
const keptKeys = new Set(["F3", "Mod-g", "Escape"]);

/** The find panel with its keys, for the editor's extension list. */
export function findPanel() {
  return [
    search({ top: true, createPanel: createFindPanel }),
    keymap.of([
      { key: "Mod-f", run: openFind, scope: "editor search-panel", preventDefault: true },
      ...searchKeymap.filter((b) => keptKeys.has(b.key)),
    ]),
  ];
}

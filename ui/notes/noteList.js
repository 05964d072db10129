// The note list window: every note, searchable, with a Trash section
// below it. Titles, snippets and names come from files and go in as text.

import { uiLocale, uiText } from "../shared/i18n.js";
import { closeMenu, showMenu } from "../shared/menu.js";
import { shownText } from "../shared/shownText.js";
import { noteColor, notePiecesMatch, noteSnippetFor, queryPieces, timeLabel, fetchNotes } from "./noteSearch.js";

export const TRASH_SHOWN = 50;
const MENU_LEFT_OF_RIGHT_EDGE = 190;
const MENU_MIN_LEFT = 4;
const MENU_BELOW = 4;

/**
 * Wires the page over its skeleton. `invoke` and `listen` are the bridge,
 * `onError` shows a failure, `now` gives the clock for the time labels.
 * Resolves after the first refresh, with the focus in the search field.
 */
export async function startNoteList({ document, invoke, listen, onError = () => {}, now = () => new Date() }) {
  const win = document.defaultView;
  const $ = (id) => document.getElementById(id);
  const search = $("nl-search");
  const newButton = $("nl-new");
  const list = $("nl-list");
  const trash = $("nl-trash");
  const trashSummary = trash.querySelector("summary");
  const trashList = $("nl-trash-list");
  const locale = uiLocale();

  let notes = [];
  let selected = null; // path of the selected note
  let trashed = [];
  let refreshes = 0;

  document.title = uiText("Noter", "Notes");
  search.placeholder = uiText("Søg i noterne", "Search notes");
  search.setAttribute("aria-label", search.placeholder);
  newButton.textContent = uiText("Ny note", "New note");
  newButton.title = "Ctrl+N";
  list.setAttribute("aria-label", uiText("Noter", "Notes"));

  const query = () => search.value.trim();
  // The query's pieces are made once per render, not once per note.
  const matches = (pieces) => notes.filter((entry) => notePiecesMatch(entry, pieces, locale));
  const rows = () => [...list.querySelectorAll(".nl-row")];
  const rowOf = (path) => rows().find((row) => row.dataset.path === path) ?? null;

  function fail(err) {
    try {
      onError(err);
    } catch (e) {
      console.error(e);
    }
  }

  // The title as shown: from a file, with its controls and direction marks as U+FFFD.
  function titleOf(entry) {
    return typeof entry.title === "string" && entry.title !== "" ? shownText(entry.title) : "";
  }

  // Rows are made once per listed note, so a key in the search field moves
  // rows instead of making 500 again; a refresh keeps the row of every note
  // that has not changed.
  let made = new WeakMap();

  const sameNote = (a, b) =>
    a.path === b.path &&
    a.title === b.title &&
    a.text === b.text &&
    a.modified === b.modified &&
    a.open === b.open &&
    a.color === b.color;

  function carryRows(listed) {
    const before = new Map();
    for (const entry of notes) {
      const kept = made.get(entry);
      if (kept) before.set(String(entry.path ?? ""), { entry, kept });
    }
    const next = new WeakMap();
    for (const entry of listed) {
      const key = String(entry.path ?? "");
      const old = before.get(key);
      if (old && sameNote(old.entry, entry)) {
        next.set(entry, old.kept);
        before.delete(key); // one row per note, also when two share a path
      }
    }
    return next;
  }

  // A row's time label and snippet are worked out again only when the day
  // or the query's first piece has changed since it was last drawn.
  function row(entry, first, today) {
    let kept = made.get(entry);
    if (!kept) {
      kept = makeRow(entry);
      made.set(entry, kept);
    }
    const isSelected = kept.path === selected;
    if (kept.el.getAttribute("aria-selected") !== String(isSelected)) {
      kept.el.setAttribute("aria-selected", String(isSelected));
      kept.el.tabIndex = isSelected ? 0 : -1;
    }
    const day = today.toDateString();
    if (kept.day !== day) {
      kept.day = day;
      const label = timeText(entry, today);
      if (kept.time.textContent !== label) kept.time.textContent = label;
    }
    if (kept.first !== first) {
      kept.first = first;
      const snippet = shownText(noteSnippetFor(entry, first, locale));
      if (kept.snippet.textContent !== snippet) kept.snippet.textContent = snippet;
    }
    return kept.el;
  }

  function timeText(entry, today) {
    const label = timeLabel(Number(entry.modified), today, locale);
    return entry.open === true ? `${uiText("fremme", "open")} · ${label}` : label;
  }

  function makeRow(entry) {
    const path = String(entry.path ?? "");
    const el = document.createElement("div");
    el.className = "nl-row";
    el.setAttribute("role", "option");
    el.dataset.path = path;
    const isSelected = path === selected;
    el.setAttribute("aria-selected", String(isSelected));
    el.tabIndex = isSelected ? 0 : -1;

    const dot = document.createElement("span");
    dot.className = "nl-dot";
    dot.dataset.farve = noteColor(entry);
    const title = document.createElement("span");
    title.className = "nl-title";
    title.textContent = titleOf(entry) || uiText("Tom note", "Empty note");
    if (!titleOf(entry)) title.classList.add("tom");
    const time = document.createElement("span");
    time.className = "nl-time";
    const more = document.createElement("button");
    more.type = "button";
    more.className = "nl-more";
    more.tabIndex = -1;
    more.textContent = "⋯";
    more.title = uiText("Mere", "More");
    const about = titleOf(entry) || uiText("noten", "the note");
    more.setAttribute("aria-label", uiText(`Mere om ${about}`, `More about ${about}`));
    const snippet = document.createElement("div");
    snippet.className = "nl-snippet";

    el.append(dot, title, time, more, snippet);
    el.addEventListener("click", (event) => {
      if (more.contains(event.target)) return;
      select(path, { focus: true });
    });
    el.addEventListener("dblclick", (event) => {
      if (more.contains(event.target)) return;
      openNote(path);
    });
    more.addEventListener("mousedown", (event) => event.preventDefault());
    more.addEventListener("click", (event) => {
      event.stopPropagation();
      select(path, { focus: true });
      const box = more.getBoundingClientRect();
      const x = Math.max(MENU_MIN_LEFT, box.right - MENU_LEFT_OF_RIGHT_EDGE);
      const y = box.bottom + MENU_BELOW;
      const menu = showMenu(
        x,
        y,
        [
          { label: uiText("Åbn note", "Open note"), run: () => openNote(path) },
          "-",
          { label: uiText("Læg i papirkurven", "Move to Trash"), run: () => trashNote(path) },
        ],
        document,
      );
      // The menu's own margin is wider than this page's; its place is set here.
      if (menu) {
        menu.style.left = `${Math.round(x)}px`;
        menu.style.top = `${Math.round(y)}px`;
      }
    });
    return { path, el, time, snippet, day: null, first: null };
  }

  function render() {
    const hadFocus = list.contains(document.activeElement);
    const pieces = queryPieces(query(), locale);
    const shown = matches(pieces);
    if (shown.length === 0) {
      const empty = document.createElement("p");
      empty.className = "nl-empty";
      empty.textContent =
        notes.length > 0
          ? uiText(`Ingen noter med »${query()}«.`, `No notes with “${query()}”.`)
          : uiText(
              "Ingen noter endnu. Tryk Ctrl+N her eller Super+Alt+N hvor som helst for at lave en.",
              "No notes yet. Press Ctrl+N here or Super+Alt+N anywhere to make one.",
            );
      list.replaceChildren(empty);
      if (hadFocus) search.focus();
      return;
    }
    if (!shown.some((entry) => String(entry.path ?? "") === selected)) selected = String(shown[0].path ?? "");
    const today = now();
    const els = shown.map((entry) => row(entry, pieces[0], today));
    placeRows(els);
    if (hadFocus) rowOf(selected)?.focus();
  }

  // Only the rows that come or go are moved; the others stay where they are,
  // so a key lays out and paints what it changed, not every row again.
  function placeRows(els) {
    const wanted = new Set(els);
    for (const el of [...list.children]) if (!wanted.has(el)) el.remove();
    let at = list.firstChild;
    for (const el of els) {
      if (at === el) at = at.nextSibling;
      else list.insertBefore(el, at);
    }
  }

  function select(path, { focus = false } = {}) {
    selected = path;
    for (const el of rows()) {
      const on = el.dataset.path === path;
      el.setAttribute("aria-selected", String(on));
      el.tabIndex = on ? 0 : -1;
    }
    if (focus) rowOf(path)?.focus();
  }

  function renderTrash() {
    if (trashed.length === 0) {
      trash.hidden = true;
      trashList.replaceChildren();
      return;
    }
    trash.hidden = false;
    trashSummary.textContent = uiText(`Papirkurven (${trashed.length})`, `Trash (${trashed.length})`);
    trashList.replaceChildren(
      ...trashed.slice(0, TRASH_SHOWN).map((item) => {
        const el = document.createElement("div");
        el.className = "nl-trash-item";
        const name = document.createElement("span");
        name.className = "nl-trash-name";
        name.textContent = shownText(item?.name);
        const when = document.createElement("span");
        when.className = "nl-trash-time";
        const label = timeLabel(Number(item?.deleted) * 1000, now(), locale);
        when.textContent = uiText(`slettet ${label}`, `deleted ${label}`);
        const restore = document.createElement("button");
        restore.type = "button";
        restore.textContent = uiText("Hent tilbage", "Restore");
        restore.addEventListener("click", () => restoreNote(item?.id, restore));
        el.append(name, when, restore);
        return el;
      }),
    );
  }

  async function refreshTrash(round) {
    let answer;
    try {
      answer = await invoke("notes_trashed");
    } catch {
      answer = [];
    }
    if (round !== refreshes) return;
    trashed = Array.isArray(answer) ? answer : [];
    renderTrash();
  }

  // A later refresh wins over an earlier one still waiting for its answer.
  async function refresh() {
    const round = ++refreshes;
    const { notes: listed, failed } = await fetchNotes(invoke);
    if (round !== refreshes) return;
    made = carryRows(listed);
    notes = listed;
    if (failed !== null) fail(failed);
    render();
    refreshTrash(round);
  }

  async function openNote(path) {
    if (!path) return;
    try {
      await invoke("note_open", { path });
    } catch (err) {
      fail(err);
      await refresh();
    }
  }

  async function trashNote(path) {
    if (!path) return;
    try {
      if ((await invoke("note_trash", { path })) === true) await refresh();
    } catch (err) {
      fail(err);
    }
  }

  async function restoreNote(id, button) {
    button.disabled = true;
    try {
      await invoke("note_restore", { id: String(id ?? "") });
    } catch (err) {
      fail(err);
      button.disabled = false;
      return;
    }
    await refresh();
  }

  async function newNote() {
    try {
      await invoke("note_new");
    } catch (err) {
      fail(err);
    }
  }

  const closeWindow = () => invoke("note_list_close").catch(() => {});

  function move(step) {
    const all = rows();
    if (all.length === 0) return;
    const at = all.findIndex((el) => el.dataset.path === selected);
    if (step < 0 && at <= 0) {
      search.focus();
      return;
    }
    const next = all[Math.min(all.length - 1, Math.max(0, at + step))];
    select(next.dataset.path, { focus: true });
  }

  search.addEventListener("input", () => render());
  search.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown") {
      event.preventDefault();
      const first = rows()[0];
      if (!first) return;
      select(rowOf(selected) ? selected : first.dataset.path, { focus: true });
    } else if (event.key === "Enter") {
      event.preventDefault();
      if (rowOf(selected)) openNote(selected);
    } else if (event.key === "Escape" && search.value !== "") {
      event.preventDefault();
      event.stopPropagation();
      search.value = "";
      render();
    }
  });

  list.addEventListener("keydown", (event) => {
    if (!event.target.classList?.contains("nl-row")) return;
    if (event.ctrlKey || event.altKey || event.metaKey) return;
    const all = rows();
    switch (event.key) {
      case "ArrowDown":
        move(1);
        break;
      case "ArrowUp":
        move(-1);
        break;
      case "Home":
        if (all.length) select(all[0].dataset.path, { focus: true });
        break;
      case "End":
        if (all.length) select(all[all.length - 1].dataset.path, { focus: true });
        break;
      case "Enter":
        openNote(selected);
        break;
      case "Delete":
        trashNote(selected);
        break;
      default:
        return;
    }
    event.preventDefault();
  });

  newButton.addEventListener("click", () => newNote());

  document.addEventListener("keydown", (event) => {
    if (event.ctrlKey && event.altKey) return;
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    if (key === "F5") {
      event.preventDefault();
    } else if (event.ctrlKey && key === "n") {
      event.preventDefault();
      newNote();
    } else if (event.ctrlKey && key === "f") {
      event.preventDefault();
      search.focus();
      search.select();
    } else if (event.ctrlKey && key === "w") {
      event.preventDefault();
      closeWindow();
    } else if (event.ctrlKey && key === "r") {
      event.preventDefault();
    } else if (key === "Escape" && !event.defaultPrevented) {
      event.preventDefault();
      closeMenu();
      closeWindow();
    }
  });

  listen("notes-changed", () => refresh());
  // A list made in advance is shown: it starts as a list made now would.
  listen("note-list-shown", () => {
    selected = null;
    refresh();
  });
  win?.addEventListener("focus", () => refresh());

  await refresh();
  search.focus();
  return { refresh };
}

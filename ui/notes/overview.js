// The note overview beside the tray: the notes as cards with a search field.
// The backend shows the window once this page has drawn its cards
// ("overview_ready") and hides it on "overview_hide". Titles and snippets
// come from files and go in as text.

import { uiLocale, uiText } from "../shared/i18n.js";
import { shownText } from "../shared/shownText.js";
import { noteColor, noteSnippet, overviewCards, fetchNotes } from "./noteSearch.js";

const ROW = 2; // cards per row

/** "1 fremme", "{n} fremme" or "ingen fremme" for the number of open notes. */
export function openCountText(n) {
  if (n === 0) return uiText("ingen fremme", "none open");
  return uiText(`${n} fremme`, `${n} open`);
}

/**
 * Wires the page over its skeleton. `invoke` and `listen` are the bridge;
 * `onError` shows a failure. Resolves once the page has drawn its first
 * cards, focused the search field and announced itself.
 */
export async function startOverview({ document, invoke, listen, onError = () => {} }) {
  const $ = (id) => document.getElementById(id);
  const search = $("no-search");
  const cards = $("no-cards");
  const count = $("no-count");
  const heading = $("no-heading");
  const newButton = $("no-new");
  const listButton = $("no-list");
  const locale = uiLocale();

  let notes = [];
  let shown = [];
  let selected = 0;
  let lastQuery = "";
  let refreshes = 0;

  document.title = uiText("Noter", "Notes");
  $("no-title").textContent = uiText("Noter", "Notes");
  search.placeholder = uiText("Søg i alle noter", "Search all notes");
  search.setAttribute("aria-label", search.placeholder);
  newButton.textContent = `+ ${uiText("Ny note", "New note")}`;
  newButton.title = "Ctrl+N";
  listButton.textContent = uiText("Noteliste", "Note list");
  cards.setAttribute("aria-label", uiText("Noter", "Notes"));

  const query = () => search.value.trim();
  const cardEls = () => [...cards.querySelectorAll(".no-card")];

  function fail(err) {
    try {
      onError(err);
    } catch (e) {
      console.error(e);
    }
  }

  function card(entry, i) {
    const el = document.createElement("button");
    el.type = "button";
    el.className = "no-card";
    el.setAttribute("role", "option");
    el.dataset.farve = noteColor(entry);
    el.setAttribute("aria-selected", String(i === selected));
    el.tabIndex = i === selected ? 0 : -1;
    const title = document.createElement("span");
    title.className = "no-card-title";
    const own = typeof entry.title === "string" ? shownText(entry.title) : "";
    title.textContent = own || uiText("Tom note", "Empty note");
    const snippet = document.createElement("span");
    snippet.className = "no-card-text";
    snippet.textContent = shownText(noteSnippet(entry, query(), locale));
    el.append(title, snippet);
    el.addEventListener("click", () => openNote(entry));
    el.addEventListener("focus", () => select(i));
    return el;
  }

  function render() {
    const hadFocus = cards.contains(document.activeElement);
    const q = query();
    if (q !== lastQuery) {
      lastQuery = q;
      selected = 0;
    }
    const open = notes.filter((entry) => entry.open === true).length;
    count.textContent = openCountText(open);
    const choice = overviewCards(notes, q, locale);
    shown = choice.cards;
    selected = Math.max(0, Math.min(selected, shown.length - 1));
    heading.hidden = !choice.latest;
    heading.textContent = choice.latest ? uiText("Senest skrevet", "Recently written") : "";
    if (shown.length === 0) {
      const empty = document.createElement("p");
      empty.className = "no-empty";
      empty.textContent = q
        ? uiText(`Ingen noter med »${q}«.`, `No notes with “${q}”.`)
        : uiText(
            "Ingen noter endnu. Tryk Super+Alt+N hvor som helst for at lave en.",
            "No notes yet. Press Super+Alt+N anywhere to make one.",
          );
      cards.replaceChildren(empty);
      if (hadFocus) search.focus();
      return;
    }
    cards.replaceChildren(...shown.map(card));
    if (hadFocus) cardEls()[selected]?.focus();
  }

  function select(i, { focus = false } = {}) {
    selected = i;
    cardEls().forEach((el, at) => {
      el.setAttribute("aria-selected", String(at === i));
      el.tabIndex = at === i ? 0 : -1;
    });
    if (focus) cardEls()[i]?.focus();
  }

  // A later refresh wins over an earlier one still waiting for its answer.
  async function refresh() {
    const round = ++refreshes;
    const { notes: listed, failed } = await fetchNotes(invoke);
    if (round !== refreshes) return;
    notes = listed;
    if (failed !== null) fail(failed);
    render();
  }

  const hide = () => invoke("overview_hide").catch(() => {});

  // An action that succeeded hides the overview; one that failed says why
  // and lists the notes again.
  async function act(command) {
    try {
      await command();
    } catch (err) {
      fail(err);
      await refresh();
      return;
    }
    hide();
  }
  const openNote = (entry) => act(() => invoke("note_open", { path: String(entry.path ?? "") }));
  const newNote = () => act(() => invoke("note_new"));

  search.addEventListener("input", () => render());
  search.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown") {
      event.preventDefault();
      if (shown.length) select(selected, { focus: true });
    } else if (event.key === "Enter") {
      event.preventDefault();
      if (shown[selected]) openNote(shown[selected]);
    }
  });

  cards.addEventListener("keydown", (event) => {
    if (!event.target.classList?.contains("no-card")) return;
    if (event.ctrlKey || event.altKey || event.metaKey) return;
    const last = shown.length - 1;
    switch (event.key) {
      case "ArrowLeft":
        select(Math.max(0, selected - 1), { focus: true });
        break;
      case "ArrowRight":
        select(Math.min(last, selected + 1), { focus: true });
        break;
      case "ArrowUp":
        if (selected < ROW) search.focus();
        else select(selected - ROW, { focus: true });
        break;
      case "ArrowDown":
        if (selected + ROW <= last) select(selected + ROW, { focus: true });
        break;
      case "Enter":
      case " ":
        if (shown[selected]) openNote(shown[selected]);
        break;
      default:
        return;
    }
    event.preventDefault();
  });

  newButton.addEventListener("click", () => newNote());
  listButton.addEventListener("click", () => act(() => invoke("note_list_open")));

  document.addEventListener("keydown", (event) => {
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    if (key === "F5") {
      event.preventDefault();
    } else if (event.ctrlKey && !event.altKey && key === "n") {
      event.preventDefault();
      newNote();
    } else if (key === "Escape") {
      event.preventDefault();
      if (search.value !== "") {
        search.value = "";
        render();
        search.focus();
      } else {
        hide();
      }
    }
  });

  listen("overview-shown", async () => {
    search.value = "";
    lastQuery = "";
    selected = 0;
    await refresh();
    search.focus();
  });
  listen("notes-changed", () => refresh());

  await refresh();
  search.focus();
  await invoke("overview_ready").catch(() => {});
  return { refresh };
}

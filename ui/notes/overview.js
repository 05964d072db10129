// The note overview beside the tray: the notes as cards with a search field.
// The backend shows the window once this page has listed the notes
// ("overview_ready") and hides it on "overview_hide".

import { uiText } from "../shared/i18n.js";

function noteTitle(note) {
  if (note && typeof note.title === "string" && note.title.trim()) return note.title.trim();
  const text = note && typeof note.text === "string" ? note.text : "";
  const first = text.split("\n").find((line) => line.trim()) ?? "";
  return first.replace(/^#+\s*/, "").trim() || uiText("Tom note", "Empty note");
}

function matches(note, query) {
  if (!query) return true;
  const hay = `${noteTitle(note)}\n${typeof note?.text === "string" ? note.text : ""}`;
  return hay.toLocaleLowerCase().includes(query.toLocaleLowerCase());
}

/**
 * Wires the page: `document` holds the overview's skeleton; `invoke` and
 * `listen` are the bridge. `notes` comes from the notes service: `list()`
 * gives the notes, `newNote()`, `openList()` and `open(note)` are its actions;
 * without them the overview is empty and offers no action. Resolves once
 * the page has announced itself.
 */
export async function startOverview({ document, invoke, listen, notes: service = {}, onError = () => {} }) {
  const $ = (id) => document.getElementById(id);
  const search = $("no-search");
  const cards = $("no-cards");
  const count = $("no-count");
  const heading = $("no-heading");
  let notes = [];
  let selected = -1;

  $("no-title").textContent = uiText("Noter", "Notes");
  search.placeholder = uiText("Søg i noterne", "Search the notes");
  search.setAttribute("aria-label", search.placeholder);
  $("no-new").textContent = uiText("Ny note", "New note");
  $("no-list").textContent = uiText("Noteliste", "Note list");

  function shown() {
    return notes.filter((note) => matches(note, search.value.trim()));
  }

  function draw() {
    const list = shown();
    if (selected >= list.length) selected = list.length - 1;
    count.textContent = notes.length === 1 ? uiText("1 note", "1 note") : uiText(`${notes.length} noter`, `${notes.length} notes`);
    cards.replaceChildren(
      ...list.map((note, i) => {
        const card = document.createElement("button");
        card.type = "button";
        card.className = "no-card";
        card.setAttribute("role", "option");
        card.setAttribute("aria-selected", String(i === selected));
        card.textContent = noteTitle(note);
        card.addEventListener("click", () => openNote(note));
        return card;
      }),
    );
    heading.hidden = list.length > 0;
    heading.textContent = notes.length === 0 ? uiText("Ingen noter endnu", "No notes yet") : uiText("Ingen noter passer til søgningen", "No notes match the search");
  }

  async function load() {
    try {
      const answer = service.list ? await service.list() : [];
      notes = Array.isArray(answer) ? answer : [];
    } catch {
      notes = [];
    }
    draw();
  }

  // An action that succeeded closes the overview; one that failed says why.
  async function run(action, ...args) {
    if (!action) return;
    try {
      await action(...args);
    } catch (err) {
      onError(err);
      return;
    }
    invoke("overview_hide").catch(() => {});
  }
  const openNote = (note) => run(service.open, note);

  search.addEventListener("input", () => {
    selected = -1;
    draw();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      if (search.value) {
        search.value = "";
        draw();
      } else {
        invoke("overview_hide").catch(() => {});
      }
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      const list = shown();
      if (list.length === 0) return;
      event.preventDefault();
      selected = event.key === "ArrowDown" ? Math.min(list.length - 1, selected + 1) : Math.max(0, selected - 1);
      draw();
    } else if (event.key === "Enter" && selected >= 0) {
      const note = shown()[selected];
      if (note) openNote(note);
    }
  });
  $("no-new").hidden = !service.newNote;
  $("no-list").hidden = !service.openList;
  $("no-new").addEventListener("click", () => run(service.newNote));
  $("no-list").addEventListener("click", () => run(service.openList));

  listen("overview-shown", async () => {
    search.value = "";
    selected = -1;
    await load();
    search.focus();
  });
  listen("notes-changed", () => load());

  await load();
  search.focus();
  await invoke("overview_ready").catch(() => {});
}

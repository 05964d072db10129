// Entry of a note window ("note-" and a number) and of the hidden spare.
// Start order: settings and editor, the claim listener, the note (a spare
// waits here for its claim), the session, the tools and listeners,
// "test_mode", the stored state, "app_ready", then the cursor.

import "../shared/modulepreload.js";
import { EditorView } from "@codemirror/view";
import { EditorSelection, EditorState, StateEffect } from "@codemirror/state";
import { invoke, listen } from "../shared/ipc.js";
import { countKeys, holdInput, keysCaughtUp } from "../shared/keycount.js";
import { loadUiLanguage, uiLang, uiText } from "../shared/i18n.js";
import { createEditorState, setAuthorshipShown } from "../editor/setup.js";
import { nestedLanguagesFor } from "../editor/nestedLanguages.js";
import { DocumentSession, UnsavedTextError, answerSessionEnd, quitFailureBanner } from "../document/document.js";
import { errorText, showBanner } from "../shared/banner.js";
import { showMenu } from "../shared/menu.js";
import { applyAppearance, configureTheme } from "../shared/theme.js";
import { fetchSettings, refetchSettings } from "../shared/settings.js";
import { icon } from "../shared/icons.js";
import {
  NOTE_COLOURS,
  TITLE_DELAY_MS,
  auditLine,
  colourChange,
  colourLabel,
  moreMenuPlace,
  noteColour,
  noteIsEmpty,
  noteKey,
  noteTitle,
  startCursor,
} from "../notes/notePage.js";

// From the first moment: the end of the session waits for the keys the page
// was handed, and no typing is taken before the note is in the editor.
countKeys(window);
const releaseInput = holdInput(window);

const page = {
  view: null,
  session: null,
  pinned: false,
  rolled: false,
  titleTimer: null,
  busy: false,
  pin: null,
  swatch: null,
  colours: null,
};

const body = document.body;
const pinLabel = () => uiText("Hold øverst", "Keep on top");
const pinnedLabel = () => uiText("Holdes øverst. Klik for at slippe", "Kept on top. Click to release");

// ---- settings --------------------------------------------------------------------

async function loadSettings(fetch) {
  let settings = null;
  try {
    settings = await fetch();
  } catch {
    settings = null;
  }
  applyAppearance(settings, uiLang());
}

// ---- title and colour ------------------------------------------------------------

function text() {
  return page.view.state.doc.toString();
}

function updateTitle() {
  const t = text();
  const title = noteTitle(t);
  document.querySelector(".note-title").textContent = title;
  const colour = noteColour(t);
  body.dataset.farve = colour;
  if (page.swatch) page.swatch.dataset.farve = colour;
}

function scheduleTitle() {
  clearTimeout(page.titleTimer);
  page.titleTimer = setTimeout(() => {
    page.titleTimer = null;
    updateTitle();
  }, TITLE_DELAY_MS);
}

function onEdit() {
  page.session?.changed();
  scheduleTitle();
}

function setColour(colour) {
  const change = colourChange(text(), colour);
  if (!change) return;
  page.view.dispatch({ changes: change, userEvent: "input.color" });
}

// ---- the usable page ----------------------------------------------------------------

function setBusy(on) {
  page.busy = on;
  body.inert = on;
  body.classList.toggle("busy", on);
}

function focusEditor() {
  page.view?.focus();
}

// ---- pin and roll ----------------------------------------------------------------

function setPinned(on) {
  page.pinned = on;
  body.classList.toggle("pinned", on);
  page.pin.setAttribute("aria-pressed", String(on));
  const label = on ? pinnedLabel() : pinLabel();
  page.pin.title = label;
  page.pin.setAttribute("aria-label", label);
  return invoke("note_on_top", { on }).catch((err) => showBanner(errorText(err)));
}

function setRolled(on) {
  page.rolled = on;
  body.classList.toggle("rolled", on);
  const done = invoke("note_roll", { rolled: on }).catch((err) => showBanner(errorText(err)));
  if (!on) focusEditor();
  return done;
}

// ---- closing, handing over, the Trash, quitting ------------------------------------------

async function closeNote(force = false) {
  setBusy(true);
  try {
    const empty = noteIsEmpty(text());
    if (page.session) await page.session.close(force);
    await invoke("note_close", { empty });
  } catch (err) {
    setBusy(false);
    if (err instanceof UnsavedTextError) {
      showBanner(err.message, [
        { label: uiText("Prøv igen", "Try again"), run: () => closeNote(false) },
        { label: uiText("Luk alligevel", "Close anyway"), run: () => closeNote(true) },
      ]);
    } else {
      showBanner(errorText(err));
    }
  }
}

// Saved, then the backend takes the note; the session stays quiet meanwhile.
async function handOver(command) {
  setBusy(true);
  let paused = false;
  try {
    if (page.session) {
      await page.session.pause(true);
      paused = true;
    }
    await invoke(command);
  } catch (err) {
    if (paused) await page.session.pause(false).catch(() => {});
    setBusy(false);
    showBanner(errorText(err));
  }
}

function openAsText() {
  return handOver("note_as_text");
}

async function moveToTrash() {
  let sure = false;
  try {
    sure = (await invoke("confirm_note_delete")) === true;
  } catch (err) {
    showBanner(errorText(err));
    return;
  }
  if (sure) await handOver("note_delete");
}

function newNote() {
  return invoke("note_new").catch((err) => showBanner(errorText(err)));
}

function openList() {
  return invoke("note_list_open").catch((err) => showBanner(errorText(err)));
}

async function quit(anyway) {
  setBusy(true);
  try {
    if (page.session) await page.session.prepareExit(anyway);
    await invoke("quit_app");
  } catch (err) {
    setBusy(false);
    await invoke("cancel_quit").catch(() => {});
    showBanner(...quitFailureBanner(err, invoke));
  }
}

// ---- the tools ---------------------------------------------------------------------

function toolButton(title, content, run) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "note-tool";
  b.title = title;
  b.setAttribute("aria-label", title);
  b.append(content);
  // A click on a tool is no press on the strip.
  b.addEventListener("mousedown", (e) => e.stopPropagation());
  b.addEventListener("dblclick", (e) => e.stopPropagation());
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    run(e);
  });
  return b;
}

function colourMenuShown() {
  return !page.colours.hidden;
}

function showColours(on) {
  page.colours.hidden = !on;
  page.swatch.setAttribute("aria-expanded", String(on));
  if (!on) return;
  const now = noteColour(text());
  for (const b of page.colours.querySelectorAll("button")) {
    b.setAttribute("aria-pressed", String(b.dataset.farve === now));
  }
}

function buildColourMenu() {
  const menu = document.createElement("div");
  menu.className = "note-colors";
  menu.setAttribute("role", "group");
  menu.setAttribute("aria-label", uiText("Farve", "Colour"));
  menu.hidden = true;
  for (const colour of NOTE_COLOURS) {
    const b = document.createElement("button");
    b.type = "button";
    b.dataset.farve = colour;
    b.title = colourLabel(colour);
    b.setAttribute("aria-label", colourLabel(colour));
    b.setAttribute("aria-pressed", "false");
    b.addEventListener("click", () => {
      setColour(colour);
      showColours(false);
      focusEditor();
    });
    menu.append(b);
  }
  body.append(menu);
  page.colours = menu;
  // A press elsewhere closes it, as other menus close.
  document.addEventListener(
    "mousedown",
    (e) => {
      if (colourMenuShown() && !menu.contains(e.target) && !page.swatch.contains(e.target)) showColours(false);
    },
    true,
  );
}

function openMore(button) {
  const { x, y } = moreMenuPlace(button.getBoundingClientRect());
  showMenu(x, y, [
    { label: uiText("Ny note (Ctrl+N)", "New note (Ctrl+N)"), run: newNote },
    { label: uiText("Noteliste (Ctrl+H)", "Note list (Ctrl+H)"), run: openList },
    { label: uiText("Åbn som tekst", "Open as text"), run: openAsText },
    "-",
    { label: uiText("Rul op (dobbeltklik på toppen)", "Roll up (double-click the top)"), run: () => setRolled(!page.rolled) },
    { label: uiText("Luk (Ctrl+W)", "Close (Ctrl+W)"), run: () => closeNote(false) },
    { label: uiText("Læg i papirkurven (Ctrl+D)", "Move to Trash (Ctrl+D)"), run: moveToTrash },
  ]);
}

function buildTools() {
  const tools = document.querySelector(".note-tools");
  const plus = toolButton(uiText("Ny note (Ctrl+N)", "New note (Ctrl+N)"), icon("plus"), newNote);
  const dot = document.createElement("span");
  dot.className = "note-swatch-dot";
  page.swatch = toolButton(uiText("Farve", "Colour"), dot, () => showColours(!colourMenuShown()));
  page.swatch.classList.add("note-swatch");
  page.swatch.setAttribute("aria-expanded", "false");
  page.pin = toolButton(pinLabel(), icon("pin"), () => setPinned(!page.pinned));
  page.pin.classList.add("note-pin");
  page.pin.setAttribute("aria-pressed", "false");
  const more = toolButton(uiText("Mere", "More"), icon("more"), () => openMore(more));
  tools.replaceChildren(plus, page.swatch, page.pin, more);
  buildColourMenu();
}

// ---- strip, keys, window and events ----------------------------------------------------

// The move starts once the pressed pointer moves: the shell's move takes the
// pointer, and a second press of a double click must still reach the page.
const DRAG_SLOP_PX = 3;

function wireStrip() {
  const strip = document.querySelector(".note-top");
  let pressed = null;
  strip.addEventListener("mousedown", (e) => {
    pressed = null;
    if (e.button !== 0 || e.target.closest?.("button")) return;
    e.preventDefault();
    if (e.detail === 2) {
      setRolled(!page.rolled);
      return;
    }
    if (e.detail === 1) pressed = { x: e.screenX, y: e.screenY };
  });
  window.addEventListener("mousemove", (e) => {
    if (!pressed) return;
    if (!(e.buttons & 1)) {
      pressed = null;
      return;
    }
    if (Math.abs(e.screenX - pressed.x) + Math.abs(e.screenY - pressed.y) < DRAG_SLOP_PX) return;
    pressed = null;
    invoke("window|start_drag").catch(() => {});
  });
  window.addEventListener("mouseup", () => (pressed = null));
}

function wireKeys() {
  window.addEventListener(
    "keydown",
    (e) => {
      const action = noteKey(e);
      if (action === null) return;
      if (action === "escape") {
        if (colourMenuShown()) {
          e.preventDefault();
          e.stopPropagation();
          showColours(false);
          focusEditor();
        }
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      if (page.busy || e.repeat) return;
      if (action === "new") newNote();
      else if (action === "list") openList();
      else if (action === "close") closeNote(false);
      else if (action === "trash") moveToTrash();
    },
    true,
  );
}

function wireEvents() {
  window.addEventListener("blur", () => page.session?.flush().catch(() => {}));
  // Keys typed just before the close may still be on their way: they go in first.
  listen("close-requested", async (e) => {
    if (page.busy) return;
    if (page.session) await keysCaughtUp(e?.payload?.keys);
    if (!page.busy) closeNote(false);
  });
  listen("quit-requested", (e) => quit(e?.payload === true));
  listen("flush-requested", (e) => answerSessionEnd(() => page.session, e?.payload?.keys, { keysCaughtUp, invoke }));
  listen("quit-cancelled", () => setBusy(false));
  // The page ended with its process and was loaded again.
  listen("page-restored", () => {
    const recovered = page.session?.recovered;
    showBanner(
      recovered === "draft"
        ? uiText(
            "Notens side stoppede uventet og er startet igen. Det, du skrev, er hentet tilbage.",
            "The note's page stopped unexpectedly and has started again. What you wrote has been brought back.",
          )
        : recovered === "kept"
          ? uiText(
              "Notens side stoppede uventet og er startet igen. Filen var rettet udefra imens, så noten står, som filen er nu. Det, du skrev, ligger som kopi i programmets backup-mappe.",
              "The note's page stopped unexpectedly and has started again. The file was changed outside the app meanwhile, so the note is as the file is now. What you wrote is in a copy in the app's backup folder.",
            )
          : uiText(
              "Notens side stoppede uventet og er startet igen. Noten står, som den sidst blev gemt.",
              "The note's page stopped unexpectedly and has started again. The note is as it was last saved.",
            ),
    );
  });
  listen("file-changed", async (e) => {
    const session = page.session;
    // Paths are compared exactly: this system's file names tell letter case apart.
    if (!session || e?.payload !== session.path) return;
    try {
      await session.externalChange();
    } finally {
      updateTitle();
    }
  });
  listen("settings-changed", () => loadSettings(refetchSettings));
}

// In test scenarios the test drives the note through "kx-test-note".
function installTestHook() {
  const log = (line) => invoke("log_line", { text: line }).catch(() => {});
  listen("kx-test-note", async (e) => {
    const want = e?.payload;
    if (!want || typeof want !== "object" || Array.isArray(want)) return;
    if (typeof want.text === "string") {
      page.view.dispatch({ changes: { from: 0, insert: want.text }, userEvent: "input.type" });
    }
    if (typeof want.color === "string") setColour(want.color);
    if (want.pin) await setPinned(true);
    if (want.roll) await setRolled(true);
    if (want.audit) {
      const container = document.getElementById("editor");
      const p = parseFloat(getComputedStyle(container).paddingBottom) || 0;
      const g = window.innerHeight - page.view.dom.getBoundingClientRect().bottom;
      await log(auditLine(p, g));
      try {
        if (page.session) await page.session.saveForHandoff();
        await log("scenarie: audit OK note gemt");
      } catch (err) {
        await log(`scenarie: audit FAIL note gemt: ${errorText(err)}`);
      }
    }
    if (want.close) await closeNote(false);
  });
}

// ---- start -------------------------------------------------------------------------

async function start() {
  // 1. Settings and the editor.
  await loadUiLanguage(invoke);
  configureTheme({ invoke });
  page.view = new EditorView({
    parent: document.getElementById("editor"),
    state: createEditorState("", null, null, onEdit),
  });
  setAuthorshipShown(page.view, false);
  // While the note is being closed, handed over or quit, nothing more is typed into it.
  for (const type of ["keydown", "beforeinput", "paste", "drop"]) {
    page.view.dom.addEventListener(
      type,
      (e) => {
        if (!page.busy) return;
        e.preventDefault();
        e.stopPropagation();
      },
      true,
    );
  }
  await loadSettings(fetchSettings);

  // 2. The claim is heard before anything is asked of the backend.
  let claimed = null;
  const claim = new Promise((resolve) => (claimed = resolve));
  const stopClaim = listen("note-claim", () => claimed());

  // 3. The note; a spare waits here until a note is handed to it.
  let doc = null;
  try {
    doc = await invoke("initial_document");
    if (!doc) {
      let spare = false;
      try {
        spare = (await invoke("note_spare")) === true;
      } catch {
        spare = false;
      }
      if (spare) {
        await claim;
        await loadSettings(refetchSettings);
        doc = await invoke("initial_document");
      }
    }
  } catch (err) {
    doc = null;
    showBanner(errorText(err));
  }
  stopClaim();

  // 4. The session saves the note on its own schedule. Without a note
  // nothing would keep what is typed, so the editor takes no typing.
  if (doc) {
    const nested = nestedLanguagesFor(doc.text);
    if (nested) await nested;
    page.session = DocumentSession.load(page.view, doc, onEdit);
    setAuthorshipShown(page.view, false);
  } else {
    page.view.dispatch({
      effects: StateEffect.appendConfig.of([EditorView.editable.of(false), EditorState.readOnly.of(true)]),
    });
  }
  releaseInput();

  // 5. Tools, strip, keys and listeners; the test hook in scenarios.
  buildTools();
  wireStrip();
  wireKeys();
  wireEvents();
  try {
    const mode = await invoke("test_mode");
    if (mode && mode.scenario) installTestHook();
  } catch {
    // a normal start
  }

  // 6. The stored state.
  let state = [false, false];
  try {
    const answer = await invoke("note_state");
    if (Array.isArray(answer)) state = answer;
  } catch {
    state = [false, false];
  }
  updateTitle();
  if (state[1] === true) {
    page.pinned = true;
    body.classList.add("pinned");
    page.pin.setAttribute("aria-pressed", "true");
  }
  if (state[0] === true) {
    page.rolled = true;
    body.classList.add("rolled");
  }

  // 7. Shown.
  await invoke("app_ready").catch(() => {});

  // 8. The cursor where the writer goes on.
  if (!page.rolled) {
    const at = startCursor(text());
    page.view.dispatch({ selection: EditorSelection.cursor(at), scrollIntoView: true });
    focusEditor();
  }
}

start();

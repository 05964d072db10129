// Entry of the text page (the window "main" and the windows "tekst-" and a
// number): language, the skeleton's texts, the editor, then "app_ready".

import "../shared/modulepreload.js";
import { EditorView } from "@codemirror/view";
import { invoke, listen } from "../shared/ipc.js";
import { loadUiLanguage, uiLang, uiText } from "../shared/i18n.js";
import { createEditorState, setAuthorshipShown, setCommandHooks, setCritic } from "../editor/setup.js";
import * as critic from "../history/critic.js";
import * as commandStore from "../commands/store.js";
import { bulletGlyphOf, markModeOf, setBulletGlyph, setMarkMode, setParagraphs } from "../editor/run.js";
import { hideBanner, hideTextBanners, notify, showBanner } from "../shared/banner.js";
import { createTextWindow } from "../document/window.js";
import { applyAppearance, configureTheme } from "../shared/theme.js";

setCritic(critic);
// Slash commands: the store, and what the window knows of the open text.
setCommandHooks({
  store: commandStore,
  fileContext: () => fileContext(),
  notify: (message) => notify(message),
});

// The skeleton holds the Danish texts; the interface language decides.
function setSkeletonTexts(doc) {
  doc.getElementById("new-file").textContent = uiText("Ny tekst", "New text");
  doc.getElementById("open-file").textContent = uiText("Åbn en tekst", "Open a text");
  doc.getElementById("left").setAttribute("aria-label", uiText("Bibliotek", "Library"));
  doc.getElementById("right").setAttribute("aria-label", uiText("Værktøjer", "Tools"));
}

// Places the window shell fills.
function addTitleBar() {}
// Until a text is shown nothing in the editor is saved; the window's session
// brings its own change callback with the text.
function onTextChanged() {}

// The label of this window: "main", or "tekst-" and a number as the shell
// names further text windows.
function windowLabel() {
  return typeof window.__kxLabel === "string" && window.__kxLabel ? window.__kxLabel : "main";
}

let textWindow = null;
let lastSettings = null;

// The writer's name and the open text's file name and title, for templates.
function fileContext() {
  const path = textWindow?.current?.path ?? "";
  const filename = String(path).split(/[\\/]/).pop() ?? "";
  const text = textWindow?.current ? editorView?.state.doc.toString() ?? "" : "";
  const heading = /^#{1,6}[ \t]+(.+)$/m.exec(text);
  return { name: lastSettings?.authorName ?? "", filename, title: heading ? heading[1].trim() : "" };
}

// Mark mode and bullet glyph are the page's; the paragraph style lives in
// each text's state, so it is applied again whenever a text is shown.
function applyEditorSettings(view, settings) {
  if (settings) lastSettings = settings;
  setMarkMode(view, markModeOf(lastSettings));
  setBulletGlyph(view, bulletGlyphOf(lastSettings?.bulletStyle));
  setParagraphs(view, lastSettings?.paragraphs === "indryk");
}

function onKeyDown(event) {
  if (!textWindow) return;
  const mod = event.ctrlKey || event.metaKey;
  if (!mod || event.altKey) return;
  const key = event.key.toLowerCase();
  let handled = true;
  if (key === "o" && event.shiftKey) textWindow.switchTo(() => invoke("pick_document"));
  else if (key === "o") textWindow.switchTo(() => invoke("pick_document"));
  else if (key === "n" && !event.shiftKey) textWindow.newText(true);
  else if (key === "q" && !event.shiftKey) invoke("request_quit", {}).catch(() => {});
  else handled = false;
  if (handled) event.preventDefault();
}

function wireTextWindow(view) {
  textWindow = createTextWindow({
    view,
    invoke,
    listen,
    banner: { showBanner, hideBanner, hideTextBanners, notify },
    label: windowLabel(),
    document,
    storage: window.localStorage,
    panels: {
      // The settings as a shown text needs them: text windows show no
      // authorship marks.
      shown: () => {
        setAuthorshipShown(view, false);
        applyEditorSettings(view, null);
      },
    },
  });
  for (const type of ["keydown", "beforeinput", "paste", "drop"]) {
    view.dom.addEventListener(type, (e) => textWindow.swallow(e), true);
  }
  document.addEventListener("keydown", onKeyDown);
  document.getElementById("new-file").addEventListener("click", () => textWindow.newText(false));
  document.getElementById("open-file").addEventListener("click", () =>
    textWindow.switchTo(() => invoke("pick_document")),
  );
  window.addEventListener("focus", () => textWindow.focused());
  window.addEventListener("blur", () => textWindow.flushNow());
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") textWindow.flushNow();
  });
  window.addEventListener("kx-save-now", () => textWindow.flushNow());
  window.addEventListener("kx-open-link", (e) => textWindow.openLink(e.detail));
  window.addEventListener("kx-open-at", (e) => {
    if (e.detail) textWindow.openAt(e.detail.path, e.detail.pos);
  });
  return textWindow;
}

async function openStartText(view) {
  await wireTextWindow(view).start();
}

let editorView = null;

async function start() {
  try {
    await loadUiLanguage(invoke);
    let settings = null;
    try {
      settings = await invoke("get_settings");
    } catch {
      settings = null;
    }
    setSkeletonTexts(document);
    configureTheme({ invoke });
    // Theme, writing font, line length and the text's language.
    applyAppearance(settings, uiLang());
    addTitleBar();

    const view = new EditorView({
      parent: document.getElementById("editor"),
      state: createEditorState("", null, null, onTextChanged),
    });
    // Text windows show no authorship marks.
    setAuthorshipShown(view, false);
    applyEditorSettings(view, settings);
    editorView = view;
    await openStartText(view);
  } finally {
    // Shown once the start text is in the editor, whether or not that worked.
    // A hidden window gets no animation frames in WebKitGTK, so a short timer
    // stands in for the first frame there.
    let ready = false;
    const announce = () => {
      if (ready) return;
      ready = true;
      invoke("app_ready").catch(() => {});
    };
    requestAnimationFrame(announce);
    setTimeout(announce, 50);
  }

  // A changed interface language takes a reload to show everywhere; the
  // look follows at once.
  listen("settings-changed", async () => {
    try {
      const settings = await invoke("get_settings");
      applyAppearance(settings, uiLang());
      if (editorView) applyEditorSettings(editorView, settings);
    } catch {
      // the look stays as it was
    }
    let now = "da";
    try {
      now = (await invoke("ui_language")) === "en" ? "en" : "da";
    } catch {
      now = "da";
    }
    if (now === uiLang()) return;
    try {
      if (textWindow && textWindow.current) await textWindow.current.prepareReload();
    } catch (err) {
      showBanner(err.message);
      return;
    }
    location.reload();
  });
}

start();

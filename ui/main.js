// Entry of the text page (the window "main" and the windows "tekst-" and a
// number): language, the skeleton's texts, the editor, then "app_ready".

import "./modulepreload.js";
import { EditorView } from "@codemirror/view";
import { invoke, listen } from "./ipc.js";
import { loadUiLanguage, uiLang, uiText } from "./i18n.js";
import { createEditorState, setAuthorshipShown } from "./setup.js";

// The skeleton holds the Danish texts; the interface language decides.
function setSkeletonTexts(doc) {
  doc.getElementById("new-file").textContent = uiText("Ny tekst", "New text");
  doc.getElementById("open-file").textContent = uiText("Åbn en tekst", "Open a text");
  doc.getElementById("left").setAttribute("aria-label", uiText("Bibliotek", "Library"));
  doc.getElementById("right").setAttribute("aria-label", uiText("Værktøjer", "Tools"));
}

// Places the window shell and the document session fill.
function addTitleBar() {}
function onTextChanged() {}
async function openStartText() {}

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
    document.documentElement.lang = (settings && settings.textLanguage) || uiLang();
    addTitleBar();

    const view = new EditorView({
      parent: document.getElementById("editor"),
      state: createEditorState("", null, null, onTextChanged),
    });
    // Text windows show no authorship marks.
    setAuthorshipShown(view, false);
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

  // A changed interface language takes a reload to show everywhere.
  listen("settings-changed", async () => {
    let now = "da";
    try {
      now = (await invoke("ui_language")) === "en" ? "en" : "da";
    } catch {
      now = "da";
    }
    if (now !== uiLang()) location.reload();
  });
}

start();

// Entry of a note window. Until the note page proper arrives, it loads the
// window's note, shows its title and text, and reports itself ready.

import "../shared/modulepreload.js";
import { invoke, listen } from "../shared/ipc.js";
import { startPageSettings } from "../shared/pagesettings.js";
import { loadUiLanguage } from "../shared/i18n.js";

function titleOf(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 && name !== ".." ? name.slice(0, dot) : name;
}

// A spare window waits, hidden, until a new note is handed to it.
let claimed = null;
const claim = new Promise((resolve) => { claimed = resolve; });
listen("note-claim", () => claimed());

async function start() {
  await loadUiLanguage(invoke);
  await startPageSettings({ invoke, listen });
  try {
    let doc = await invoke("initial_document");
    if (!doc && (await invoke("note_spare"))) {
      await claim;
      doc = await invoke("initial_document");
    }
    if (doc) {
      document.querySelector(".note-title").textContent = titleOf(doc.name ?? "");
      document.getElementById("editor").textContent = doc.text ?? "";
    }
  } catch (err) {
    document.getElementById("editor").textContent = err?.message ?? String(err);
  }
  await invoke("app_ready");
}

start();

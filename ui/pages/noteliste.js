// Entry of the note list window.

import "../shared/modulepreload.js";
import { invoke, listen } from "../shared/ipc.js";
import { loadUiLanguage } from "../shared/i18n.js";
import { errorText, showBanner } from "../shared/banner.js";
import { startNotePageSettings } from "../notes/notePages.js";
import { startNoteList } from "../notes/noteList.js";
import { tooltipsStepAside } from "./tooltips.js";

async function start() {
  tooltipsStepAside(document);
  await loadUiLanguage(invoke);
  await startNotePageSettings({ document, invoke, listen });
  await startNoteList({ document, invoke, listen, onError: (err) => showBanner(errorText(err)) });
}

start();

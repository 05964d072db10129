// Entry of the note overview beside the tray. The notes service fills this
// page; it calls "overview_ready" after its first drawing.

import "./modulepreload.js";
import { invoke } from "./ipc.js";
import { loadUiLanguage } from "./i18n.js";

async function start() {
  await loadUiLanguage(invoke);
}

start();

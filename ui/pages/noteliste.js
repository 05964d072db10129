// Entry of the note list window. The notes service fills this page.

import "./modulepreload.js";
import { invoke } from "./ipc.js";
import { loadUiLanguage } from "./i18n.js";

async function start() {
  await loadUiLanguage(invoke);
}

start();

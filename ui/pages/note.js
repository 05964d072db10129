// Entry of a note window. The notes service fills this page; it calls
// "app_ready" once its note is loaded.

import "./modulepreload.js";
import { invoke } from "./ipc.js";
import { loadUiLanguage } from "./i18n.js";

async function start() {
  await loadUiLanguage(invoke);
}

start();

// Entry of the note list window. The notes service fills this page.

import "../shared/modulepreload.js";
import { invoke } from "../shared/ipc.js";
import { loadUiLanguage } from "../shared/i18n.js";

async function start() {
  await loadUiLanguage(invoke);
}

start();

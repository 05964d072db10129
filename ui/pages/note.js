// Entry of a note window. The notes service fills this page; it calls
// "app_ready" once its note is loaded.

import "../shared/modulepreload.js";
import { invoke, listen } from "../shared/ipc.js";
import { startPageSettings } from "../shared/pagesettings.js";
import { loadUiLanguage } from "../shared/i18n.js";

async function start() {
  await loadUiLanguage(invoke);
  await startPageSettings({ invoke, listen });
}

start();

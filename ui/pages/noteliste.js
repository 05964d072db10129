// Entry of the note list window. The notes service fills this page.

import "../shared/modulepreload.js";
import { invoke, listen } from "../shared/ipc.js";
import { startPageSettings } from "../shared/pagesettings.js";
import { loadUiLanguage } from "../shared/i18n.js";

async function start() {
  await loadUiLanguage(invoke);
  await startPageSettings({ invoke, listen });
}

start();

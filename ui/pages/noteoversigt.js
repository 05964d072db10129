// Entry of the note overview beside the tray. The notes service fills this
// page; it calls "overview_ready" after its first drawing.

import "../shared/modulepreload.js";
import { invoke, listen } from "../shared/ipc.js";
import { startPageSettings } from "../shared/pagesettings.js";
import { loadUiLanguage } from "../shared/i18n.js";

async function start() {
  await loadUiLanguage(invoke);
  await startPageSettings({ invoke, listen });
}

start();

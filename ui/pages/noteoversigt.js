// Entry of the note overview beside the tray.

import "../shared/modulepreload.js";
import { invoke, listen } from "../shared/ipc.js";
import { loadUiLanguage } from "../shared/i18n.js";
import { errorText, showBanner } from "../shared/banner.js";
import { startNotePageSettings } from "../notes/notePages.js";
import { startOverview } from "../notes/overview.js";

async function start() {
  await loadUiLanguage(invoke);
  await startNotePageSettings({ document, invoke, listen });
  await startOverview({ document, invoke, listen, onError: (err) => showBanner(errorText(err)) });
}

start();

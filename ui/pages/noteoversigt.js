// Entry of the note overview beside the tray. The notes service hands the
// overview its list and actions once it exists; until then it shows none.

import "../shared/modulepreload.js";
import { invoke, listen } from "../shared/ipc.js";
import { startPageSettings } from "../shared/pagesettings.js";
import { loadUiLanguage } from "../shared/i18n.js";
import { errorText, showBanner } from "../shared/banner.js";
import { startOverview } from "../notes/overview.js";

async function start() {
  await loadUiLanguage(invoke);
  await startPageSettings({ invoke, listen });
  await startOverview({ document, invoke, listen, onError: (err) => showBanner(errorText(err)) });
}

start();

// Entry of the phone layout. No window shows this page.

import "../shared/modulepreload.js";
import { invoke } from "../shared/ipc.js";
import { loadUiLanguage } from "../shared/i18n.js";

async function start() {
  await loadUiLanguage(invoke);
}

start();

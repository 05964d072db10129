// Entry of the phone layout. No window shows this page.

import "./modulepreload.js";
import { invoke } from "./ipc.js";
import { loadUiLanguage } from "./i18n.js";

async function start() {
  await loadUiLanguage(invoke);
}

start();

// The page's copy of the settings record: fetched once when the page starts,
// fetched again on "settings-changed", changed and saved from the page, and
// handed to every part that listens.

import { invoke as bridgeInvoke } from "./ipc.js";
import { errorText, showBanner } from "./banner.js";
import { uiText } from "./i18n.js";

export const BULLET_GLYPHS = {
  streg: { glyph: "–", da: "Streg", en: "Dash" },
  prik: { glyph: "•", da: "Prik", en: "Dot" },
  pil: { glyph: "→", da: "Pil", en: "Arrow" },
  stjerne: { glyph: "*", da: "Stjerne", en: "Star" },
  ring: { glyph: "○", da: "Ring", en: "Circle" },
};

const env = { invoke: bridgeInvoke, showBanner };
let cached = null;
const listeners = [];

/** Replaces the command bridge or the banner (tests). */
export function configureSettings(parts) {
  Object.assign(env, parts);
}

/** Forgets the cached record and the listeners (tests). */
export function resetSettingsForTesting() {
  cached = null;
  account = "";
  listeners.length = 0;
}

function tell() {
  for (const listener of listeners) {
    try {
      listener(cached);
    } catch (e) {
      console.error(e);
    }
  }
}

/**
 * Asks "get_settings", keeps the answer and returns it. `pending` is an
 * answer already asked for.
 */
export async function fetchSettings(pending = null) {
  cached = await (pending ?? env.invoke("get_settings"));
  return cached;
}

/** Asks again, keeps the answer and tells every listener. */
export async function refetchSettings() {
  cached = await env.invoke("get_settings");
  tell();
  return cached;
}

let account = "";

/**
 * Asks once for the account's name, the writer's name when the settings
 * name none; "" until it is known or when the system has none.
 */
export async function fetchAccountName() {
  try {
    const info = await env.invoke("app_info");
    if (typeof info?.account === "string") account = info.account.trim();
  } catch {
    // no name: the places that show it stay empty
  }
  return account;
}

/** The account's name as last fetched. */
export function accountName() {
  return account;
}

/** The writer's name: the settings' name, trimmed, or the account's when none is left. */
export function writerName(settings = cached) {
  const own = typeof settings?.authorName === "string" ? settings.authorName.trim() : "";
  return own || account;
}

/** The cached record; throws before the first fetch. */
export function currentSettings() {
  if (cached === null) {
    throw new Error(uiText("Indstillingerne er ikke indlæst endnu.", "The settings haven't loaded yet."));
  }
  return cached;
}

/**
 * Lays the changes over the cached record, tells every listener at once, then
 * saves the whole record. A failure shows in the banner; the page keeps the changes.
 */
export async function patchSettings(changes) {
  cached = { ...currentSettings(), ...changes };
  tell();
  try {
    await env.invoke("save_settings", { settings: cached });
    return true;
  } catch (e) {
    env.showBanner(errorText(e));
    return false;
  }
}

/** Sets the libraries of the cached record without saving (the library commands saved them). */
export function setLibrariesLocally(list) {
  cached = { ...(cached ?? {}), libraries: Array.isArray(list) ? [...list] : [] };
  tell();
}

/** Adds a listener; it gets the record after every change. */
export function onSettings(listener) {
  listeners.push(listener);
}

/** The bullet glyph of a record's `bulletStyle`; "–" for a missing or unknown value. */
export function bulletGlyph(record) {
  const style = record?.bulletStyle;
  return Object.hasOwn(BULLET_GLYPHS, style ?? "") ? BULLET_GLYPHS[style].glyph : "–";
}

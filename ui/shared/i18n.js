// The interface language of this page. Every text the interface shows is
// written in Danish and English side by side and picked here when shown.

let lang = "da";

/** "da" or "en". */
export function uiLang() {
  return lang;
}

/** "da-DK" or "en-GB", for number and date formats. */
export function uiLocale() {
  return lang === "en" ? "en-GB" : "da-DK";
}

export function uiText(da, en) {
  return lang === "en" ? en : da;
}

/**
 * Asks the backend once for the interface language ("ui_language");
 * anything but "en", or a failed call, leaves Danish.
 */
export async function loadUiLanguage(invoke) {
  try {
    lang = (await invoke("ui_language")) === "en" ? "en" : "da";
  } catch {
    lang = "da";
  }
  return lang;
}

// The same helpers under the names other parts of the interface use.
export const uiLanguage = uiLang;
export const pickText = uiText;
/** True when the page shows English. */
export function isEnglish() {
  return lang === "en";
}

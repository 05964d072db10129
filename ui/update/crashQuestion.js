// After a crash the main window asks, once per page load, whether the error
// log may be sent to the maker.

import { uiText } from "../shared/i18n.js";
import { closeBanner, errorText, showBanner, showNotice } from "../shared/banner.js";

let asked = false;

/** Lets the question be asked again (tests). */
export function resetCrashQuestion() {
  asked = false;
}

export function crashQuestionText() {
  return uiText(
    "Penvik gik ned sidste gang. Må fejlloggen sendes til Morvela? Den indeholder ingen tekst fra dine dokumenter.",
    "Penvik crashed last time. May the error log be sent to Morvela? It contains no text from your documents.",
  );
}

/**
 * In the window "main" only: asks "crash_pending" and, when a crash waits,
 * shows the question. Answers with the banner's id, or null when nothing was asked.
 */
export async function askAboutCrash({ label, invoke, banner = { showBanner, showNotice, closeBanner } }) {
  if (label !== "main" || asked) return null;
  asked = true;
  let pending = false;
  try {
    pending = (await invoke("crash_pending")) === true;
  } catch {
    pending = false;
  }
  if (!pending) return null;
  const answer = async (send) => {
    banner.closeBanner(id);
    try {
      await invoke("answer_crash", { send });
    } catch (err) {
      banner.showBanner(errorText(err));
      return;
    }
    if (send) banner.showNotice(uiText("Tak. Fejlloggen er sendt.", "Thanks. The error log has been sent."));
  };
  const id = banner.showBanner(crashQuestionText(), [
    { label: uiText("Send", "Send"), run: () => answer(true) },
    { label: uiText("Nej tak", "No thanks"), run: () => answer(false) },
  ]);
  return id;
}

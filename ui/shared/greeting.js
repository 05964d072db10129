// The one-time greeting fourteen days after the first start: the page asks
// the backend whether it is due, passing what older versions kept in the
// page's own storage, and shows it in the banner.

import { closeBanner, errorText, showBanner } from "./banner.js";
import { uiText } from "./i18n.js";

export const GREETING_DELAY_MS = 4000;
export const CONTACT_ADDRESS = "feedback@penvik.dk";

/** The arguments of "greeting_due" from the page's storage (older versions kept the state there). */
export function legacyGreetingState(storage) {
  try {
    const raw = storage.getItem("kx-foerste-start");
    const first = raw === null || raw === "" ? NaN : Number(raw);
    const shown = storage.getItem("kx-hilsen-vist");
    return {
      legacyFirst: Number.isFinite(first) && first !== 0 ? Math.trunc(first) : null,
      legacyShown: typeof shown === "string" && shown !== "",
    };
  } catch {
    return { legacyFirst: null, legacyShown: false };
  }
}

export function greetingMessage() {
  return uiText(
    `Penvik er lavet af Morvela, der også laver små, rolige værktøjer til folk, der skriver. Har du en idé, så skriv til ${CONTACT_ADDRESS}.`,
    `Penvik is made by Morvela, who also make small, quiet tools for people who write. If you have an idea, write to ${CONTACT_ADDRESS}.`,
  );
}

/** Asks whether the greeting is due and shows it; a failure counts as not due. */
export async function checkGreeting({ invoke, storage, banner = { showBanner, closeBanner } }) {
  let due = false;
  try {
    due = (await invoke("greeting_due", legacyGreetingState(storage))) === true;
  } catch {
    due = false;
  }
  if (!due) return null;
  let id = null;
  id = banner.showBanner(greetingMessage(), [
    {
      label: uiText("Skriv til Morvela", "Write to Morvela"),
      // Without a mail program the message gives the address to write to.
      run: () => invoke("write_feedback_mail", { subject: "Penvik" }).catch((err) => banner.showBanner(errorText(err))),
    },
    { label: uiText("Luk", "Close"), run: () => banner.closeBanner(id) },
  ]);
  return id;
}

/** At page start: unless the page is measured or runs a scenario, checks 4 s later. */
export async function scheduleGreeting({ invoke, storage, setTimer = (f, ms) => setTimeout(f, ms) }) {
  let mode = null;
  try {
    mode = await invoke("test_mode");
  } catch {
    mode = null;
  }
  if (mode && (mode.measure === true || (mode.scenario !== null && mode.scenario !== undefined))) return false;
  setTimer(() => checkGreeting({ invoke, storage }), GREETING_DELAY_MS);
  return true;
}

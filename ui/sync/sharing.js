// What every text window follows of the sync service outside the settings:
// whether it may offer sharing (a connected owner device), a banner for each
// conflict copy a round made, and one for each text that now stands twice.

import { uiText } from "../shared/i18n.js";

/**
 * The sharing flag of one window: { sharingAvailable(), onSharingAvailable(fn) }.
 * "synk-status" is listened to before "synk_status" is asked, so an event that
 * comes before the answer wins; a failed answer leaves the flag false.
 * A subscriber is told the present value at once and then every change;
 * `onSharingAvailable` gives the function that ends the subscription.
 */
export function createSharingFlag({ invoke, listen }) {
  let value = false;
  let heard = false;
  const subscribers = new Set();
  const tell = (fn) => {
    try {
      fn(value);
    } catch (err) {
      console.error(err);
    }
  };
  const take = (status) => {
    const next = !!status && status.connected === true && status.owner === true;
    if (next === value) return;
    value = next;
    for (const fn of [...subscribers]) tell(fn);
  };
  listen("synk-status", (event) => {
    heard = true;
    take(event?.payload);
  });
  Promise.resolve()
    .then(() => invoke("synk_status"))
    .then(
      (status) => {
        if (!heard) take(status);
      },
      () => {},
    );
  return {
    sharingAvailable: () => value,
    onSharingAvailable(fn) {
      if (typeof fn !== "function") return () => {};
      subscribers.add(fn);
      tell(fn);
      return () => subscribers.delete(fn);
    },
  };
}

/** The banner of one conflict copy, by its path relative to the sync root. */
export function conflictText(path) {
  return uiText(
    `To udgaver af samme tekst. Din udgave ligger nu i »${path}«, og filen har den nyeste fra serveren.`,
    `Two versions of the same text. Yours is now in "${path}", and the file has the newest from the server.`,
  );
}

/** One banner with an OK button for every conflict copy announced by "synk-konflikt". */
export function listenSynkConflicts({ listen, showBanner }) {
  return listen("synk-konflikt", (event) => {
    const paths = Array.isArray(event?.payload) ? event.payload : [];
    for (const path of paths) showBanner(conflictText(String(path)));
  });
}

const folderOf = (path) => String(path ?? "").split("/").slice(0, -1).join("/");

/**
 * A text renamed or moved on one device while it was edited on another: it
 * now stands at both paths (relative to the sync root); `newer` holds the edit.
 */
export function twiceText({ renamed, newer }) {
  const was = `»${newer}«`;
  const now = `»${renamed}«`;
  const moved = folderOf(renamed) !== folderOf(newer);
  return uiText(
    `${was} blev ${moved ? "flyttet" : "omdøbt"} til ${now} på én enhed og rettet på en anden, så teksten står nu to steder. ${was} er den nyeste udgave.`,
    `${was} was ${moved ? "moved" : "renamed"} to ${now} on one device and edited on another, so the text now stands in both places. ${was} is the newer version.`,
  );
}

/** One banner with an OK button for every text "synk-to-steder" says stands twice. */
export function listenSynkTwice({ listen, showBanner }) {
  return listen("synk-to-steder", (event) => {
    const pairs = Array.isArray(event?.payload) ? event.payload : [];
    for (const pair of pairs) {
      if (pair && typeof pair.renamed === "string" && typeof pair.newer === "string") showBanner(twiceText(pair));
    }
  });
}

// The line at the foot of the left panel that offers a downloaded update:
// hidden until the backend knows a version, then "Version … er klar.
// Genstart nu", and a click restarts into it.

import { uiText } from "../shared/i18n.js";
import { errorText, showBanner } from "../shared/banner.js";

export function updateLineText(version) {
  return uiText(`Version ${version} er klar. Genstart nu`, `Version ${version} is ready. Restart now`);
}

export function updateLineTitle() {
  return uiText(
    "Teksten gemmes, og Penvik starter igen med den nye version. Ellers sker det, næste gang du afslutter.",
    "Your text is saved, and Penvik restarts with the new version. Otherwise it happens the next time you quit.",
  );
}

/**
 * Makes the hidden line and puts it before `foot` (the panel's foot row);
 * asks "update_ready" and follows "update-ready". Returns the line and its
 * `show(version)`.
 */
export function createUpdateLine({ foot, invoke, listen, banner = { showBanner }, doc = foot.ownerDocument }) {
  const el = doc.createElement("button");
  el.type = "button";
  el.className = "kx-update";
  el.hidden = true;
  el.addEventListener("click", () => {
    invoke("install_update_now").catch((err) => banner.showBanner(errorText(err)));
  });
  foot.before(el);

  const show = (version) => {
    // Only a real version is worth a restart; anything else leaves the line as it is.
    if (typeof version !== "string" || version.trim() === "") return;
    el.textContent = updateLineText(version);
    el.title = updateLineTitle();
    el.hidden = false;
  };

  listen("update-ready", (event) => show(event?.payload));
  Promise.resolve()
    .then(() => invoke("update_ready"))
    .then(show, () => {});
  return { el, show };
}

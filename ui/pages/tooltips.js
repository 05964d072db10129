// A button's tooltip steps aside once it is pressed: the system draws it
// under the resting pointer, right over the menu or list the press opened
// (the first item of a menu, the first row of a panel). The title comes back
// when the pointer leaves the button.

const STASH = "kxTitle";

/** Watches the document's presses; gives a function that stops watching. */
export function tooltipsStepAside(doc) {
  function restore(el) {
    if (el.dataset[STASH] === undefined) return;
    if (!el.hasAttribute("title")) el.setAttribute("title", el.dataset[STASH]);
    delete el.dataset[STASH];
  }
  function onDown(e) {
    const el = e.target instanceof doc.defaultView.Element ? e.target.closest("[title]") : null;
    if (!el || el.dataset[STASH] !== undefined) return;
    const title = el.getAttribute("title");
    if (!title) return;
    // The title may be the button's only name.
    if (!el.hasAttribute("aria-label") && !el.textContent.trim()) el.setAttribute("aria-label", title);
    el.dataset[STASH] = title;
    el.removeAttribute("title");
    el.addEventListener("pointerleave", () => restore(el), { once: true });
  }
  doc.addEventListener("pointerdown", onDown, true);
  return () => doc.removeEventListener("pointerdown", onDown, true);
}

// The shared popup menu: one at a time, kept inside the window, worked with
// the arrow keys; a press outside or Escape closes it.

import { rememberFocus } from "./focus.js";

const MARGIN = 8;

let open = null; // {el, close}

function isSeparator(item) {
  return item === "-" || item === null || item === undefined || item.separator === true;
}

/** Closes the open menu, if any. */
export function closeMenu() {
  if (open) open.close();
}

/**
 * Opens a menu at (x, y). Items are {label, run, checked} or separators
 * ("-" or {separator: true}).
 * The first item takes the focus; closing gives it back to where it was
 * before the chosen item runs.
 */
export function showMenu(x, y, items, doc = document) {
  closeMenu();
  const win = doc.defaultView;
  const before = doc.activeElement;
  // The page's own document gives the focus back as its dialogs do: to the
  // element when it is still usable, else to the page's default target.
  const giveBack = typeof document !== "undefined" && doc === document ? rememberFocus() : null;
  const el = doc.createElement("div");
  el.className = "menu";
  el.setAttribute("role", "menu");
  const buttons = [];
  for (const item of items ?? []) {
    if (isSeparator(item)) {
      const sep = doc.createElement("div");
      sep.setAttribute("role", "separator");
      el.append(sep);
      continue;
    }
    const button = doc.createElement("button");
    button.type = "button";
    const checkable = typeof item.checked === "boolean";
    button.setAttribute("role", checkable ? "menuitemcheckbox" : "menuitem");
    if (checkable) {
      button.setAttribute("aria-checked", String(item.checked));
      const mark = doc.createElement("span");
      mark.className = "check";
      mark.textContent = item.checked ? "✓" : "";
      button.append(mark);
    }
    const label = doc.createElement("span");
    label.className = "menu-label";
    label.textContent = item.label;
    // A long name is cut short in the menu; the tooltip holds all of it. Only
    // long labels may shrink: a short one must never be clipped away.
    if (String(item.label ?? "").length > 40) {
      button.title = item.label;
      label.classList.add("long");
    }
    button.append(label);
    // Acting on the press keeps the focus and the selection where they are.
    button.addEventListener("mousedown", (e) => e.preventDefault());
    button.addEventListener("click", () => {
      close();
      try {
        const result = item.run && item.run();
        if (result && typeof result.catch === "function") result.catch((err) => console.error(err));
      } catch (err) {
        console.error(err);
      }
    });
    buttons.push(button);
    el.append(button);
  }

  const onKey = (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (!buttons.length) return;
      const at = buttons.indexOf(doc.activeElement);
      const step = e.key === "ArrowDown" ? 1 : -1;
      const next = at < 0 ? (step > 0 ? 0 : buttons.length - 1) : (at + step + buttons.length) % buttons.length;
      buttons[next].focus();
    }
  };
  const onPress = (e) => {
    if (!el.contains(e.target)) close();
  };
  function close() {
    if (!open || open.el !== el) return;
    open = null;
    doc.removeEventListener("keydown", onKey, true);
    doc.removeEventListener("mousedown", onPress, true);
    win.removeEventListener("blur", onBlur);
    el.remove();
    if (giveBack) giveBack();
    else if (before && typeof before.focus === "function" && before.isConnected) before.focus({ preventScroll: true });
  }
  const onBlur = () => close();

  el.style.left = "0px";
  el.style.top = "0px";
  el.style.visibility = "hidden";
  doc.body.append(el);
  const rect = el.getBoundingClientRect();
  const maxX = Math.max(MARGIN, win.innerWidth - rect.width - MARGIN);
  const maxY = Math.max(MARGIN, win.innerHeight - rect.height - MARGIN);
  el.style.left = `${Math.round(Math.min(Math.max(x, MARGIN), maxX))}px`;
  el.style.top = `${Math.round(Math.min(Math.max(y, MARGIN), maxY))}px`;
  el.style.visibility = "";

  open = { el, close };
  doc.addEventListener("keydown", onKey, true);
  doc.addEventListener("mousedown", onPress, true);
  win.addEventListener("blur", onBlur);
  if (buttons.length) buttons[0].focus();
  return el;
}

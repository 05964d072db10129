// Message bars at the top of a text page, and short notices that close by
// themselves. Both live in the page's element "banner"; the element is
// hidden while it holds nothing.

import { uiText } from "./i18n.js";

const NOTICE_MS = 4000;
const NOTICE_CHECK_MS = 1000;

let nextId = 1;
const bars = new Map(); // id -> {el, perText}

function host() {
  return typeof document === "undefined" ? null : document.getElementById("banner");
}

function refresh(el) {
  if (el) el.hidden = el.childElementCount === 0;
}

/** The text of an error value: a string as it is, else its `message`, else its string form. */
export function errorText(value) {
  if (typeof value === "string") return value;
  if (value && typeof value === "object" && typeof value.message === "string") return value.message;
  return String(value);
}

/**
 * Shows a message bar with one button per action ({label, run}); with no
 * actions an "OK" button closes it. `closable` adds a "×". Bars marked
 * `perText` go away when the window switches texts. Returns the bar's id.
 */
export function showBanner(message, actions = [], options = {}) {
  const id = nextId++;
  const el = host();
  if (!el) return id;
  const bar = document.createElement("div");
  bar.className = "banner-bar";
  bar.dataset.id = String(id);
  const text = document.createElement("span");
  text.textContent = message;
  bar.append(text);
  const list = actions && actions.length ? actions : [{ label: uiText("OK", "OK"), run: () => {} }];
  const closesItself = !(actions && actions.length);
  for (const action of list) {
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = action.label;
    button.addEventListener("click", () => {
      if (closesItself) hideBanner(id);
      try {
        const result = action.run && action.run();
        if (result && typeof result.catch === "function") result.catch((e) => console.error(e));
      } catch (e) {
        console.error(e);
      }
    });
    bar.append(button);
  }
  if (options.closable) {
    const close = document.createElement("button");
    close.type = "button";
    close.className = "banner-close";
    close.setAttribute("aria-label", uiText("Luk", "Close"));
    close.textContent = "×";
    close.addEventListener("click", () => hideBanner(id));
    bar.append(close);
  }
  el.append(bar);
  bars.set(id, { el: bar, perText: !!options.perText });
  refresh(el);
  return id;
}

/** Removes one bar; an unknown or closed id does nothing. */
export function hideBanner(id) {
  const entry = bars.get(id);
  if (!entry) return;
  bars.delete(id);
  entry.el.remove();
  refresh(host());
}

/** Removes every bar that belongs to the shown text (the window switches texts). */
export function hideTextBanners() {
  for (const [id, entry] of [...bars]) if (entry.perText) hideBanner(id);
}

/**
 * A short notice that closes itself after 4 seconds; while the pointer rests
 * on it, it is checked again every second.
 */
export function notify(message) {
  const el = host();
  if (!el) return;
  const bar = document.createElement("div");
  bar.className = "banner-bar kx-notify";
  bar.textContent = message;
  let hovered = false;
  bar.addEventListener("mouseenter", () => (hovered = true));
  bar.addEventListener("mouseleave", () => (hovered = false));
  el.append(bar);
  refresh(el);
  const close = () => {
    if (hovered) {
      setTimeout(close, NOTICE_CHECK_MS);
      return;
    }
    bar.remove();
    refresh(host());
  };
  setTimeout(close, NOTICE_MS);
}

// The one line of messages and questions at the top of a page (the element
// "banner"). Entries wait in a list; one shows at a time: the newest
// question, else the newest notice. A notice is never lost behind a question:
// it waits its turn; a newer notice replaces it, and so does a newer banner
// of the same `key`. The element is hidden while the list is empty, and the
// page gets its height as "--banner-hoejde", so that what sits at the top of
// the page moves down under it instead of being covered.

import { uiText } from "./i18n.js";
import { shownMessage } from "./shownText.js";

const NOTICE_MS = 4000;
const NOTICE_CHECK_MS = 1000;

const env = {
  host: () => (typeof document === "undefined" ? null : document.getElementById("banner")),
  setTimeout: (f, ms) => setTimeout(f, ms),
};

let counter = 0;
let pointerOver = false;
const watched = new WeakSet();
let entries = []; // {id, message, choice, closable, perText, actions}
// The path of the text the page shows, asked of the page (null: none); a
// banner about a text shows with that text only.
let shownText = null;

/** Where the banners learn which text the page shows: `fn` () => its path or null. */
export function setShownText(fn) {
  shownText = typeof fn === "function" ? fn : null;
}

/** Replaces parts of the page side (the element, timers); for tests. */
export function configureBanner(parts) {
  Object.assign(env, parts);
}

/** Forgets every entry (for tests and page teardown). */
export function resetBanner() {
  entries = [];
  pointerOver = false;
  shownText = null;
  draw();
}

/** The entries in the order they were added (a copy). */
export function bannerEntries() {
  return entries.map((e) => ({ ...e }));
}

/** The entry on screen: the newest question, else the newest entry. */
export function shownEntry(list = entries) {
  for (let i = list.length - 1; i >= 0; i--) if (list[i].choice) return list[i];
  return list.length ? list[list.length - 1] : null;
}

/** The text of an error value: a string as it is, else its `message`, else its string form. */
export function errorText(value) {
  if (typeof value === "string") return value;
  if (value && typeof value === "object" && "message" in value) return String(value.message);
  return String(value);
}

function run(action) {
  try {
    const result = action.run && action.run();
    if (result && typeof result.catch === "function") result.catch((e) => console.error(e));
  } catch (e) {
    console.error(e);
  }
}

function watchPointer(el) {
  if (watched.has(el)) return;
  watched.add(el);
  el.addEventListener("mouseenter", () => (pointerOver = true));
  el.addEventListener("mouseleave", () => (pointerOver = false));
}

// The banner's height as the page's "--banner-hoejde", kept current as it
// wraps with the window's width.
const measured = new WeakSet();
function publishHeight(el) {
  const root = el.ownerDocument.documentElement;
  const set = () => root.style.setProperty("--banner-hoejde", `${el.hidden ? 0 : Math.ceil(el.getBoundingClientRect().height)}px`);
  const View = el.ownerDocument.defaultView;
  if (!measured.has(el) && typeof View?.ResizeObserver === "function") {
    measured.add(el);
    new View.ResizeObserver(set).observe(el);
  }
  set();
}

function draw() {
  const el = env.host();
  if (!el) return;
  watchPointer(el);
  const doc = el.ownerDocument;
  el.replaceChildren();
  const entry = shownEntry();
  el.hidden = entry === null;
  // A banner that goes from under the resting pointer gets no "mouseleave":
  // the pointer no longer counts as over it, or every later notice would
  // wait for a leave that never comes.
  if (!entry) pointerOver = false;
  if (!entry) {
    publishHeight(el);
    return;
  }
  const bar = doc.createElement("div");
  bar.className = entry.choice ? "banner-bar" : "banner-bar kx-notify";
  bar.dataset.id = String(entry.id);
  const text = doc.createElement("span");
  // A message may carry a file name: its controls and direction marks show as text.
  text.textContent = shownMessage(entry.message);
  bar.append(text);
  for (const action of entry.actions) {
    const button = doc.createElement("button");
    button.type = "button";
    button.textContent = action.label;
    button.addEventListener("click", () => run(action));
    bar.append(button);
  }
  if (entry.closable) {
    const close = doc.createElement("button");
    close.type = "button";
    close.className = "banner-close";
    close.textContent = "×";
    close.title = uiText("Luk", "Close");
    close.setAttribute("aria-label", uiText("Luk beskeden", "Close the message"));
    close.addEventListener("click", () => closeBanner(entry.id));
    bar.append(close);
  }
  el.append(bar);
  publishHeight(el);
}

function add(entry) {
  counter += 1;
  entries.push({ ...entry, id: counter });
  draw();
  return counter;
}

/**
 * A message with buttons ({label, run}); returns its id. Without actions one
 * "OK" removes it. With `closable` every action first removes the entry; without,
 * the actions leave it up and the caller removes it. `perText` entries go when
 * the page shows another text. A banner about the text at `text` (its path:
 * an answer that may come after the page went on to another text) shows only
 * while the page shows that text, and goes when it shows another. A banner
 * with a `key` replaces the older ones of that key (a second export's "saved"
 * over the first's).
 */
export function showBanner(message, actions = [], options = {}) {
  const closable = !!options.closable;
  const text = typeof options.text === "string" ? options.text : null;
  const perText = !!options.perText || text !== null;
  const key = typeof options.key === "string" ? options.key : null;
  if (key !== null) entries = entries.filter((e) => e.key !== key);
  // About a text that is no longer shown: said to nobody.
  if (text !== null && shownText !== null && text !== shownText()) return ++counter;
  let list;
  const id = counter + 1;
  if (!actions || actions.length === 0) {
    list = [{ label: uiText("OK", "OK"), run: () => closeBanner(id) }];
  } else if (closable) {
    list = actions.map((a) => ({ label: a.label, run: () => (closeBanner(id), a.run && a.run()) }));
  } else {
    list = actions.map((a) => ({ label: a.label, run: a.run }));
  }
  return add({ message: String(message), choice: true, closable, perText, key, actions: list });
}

/**
 * A short notice that goes after 4 seconds on screen, or once the pointer
 * leaves the banner. Behind a standing question it waits, and its 4 seconds
 * start when it shows. It replaces any older notice.
 */
export function showNotice(message) {
  // An older notice is out of date once a newer one is said.
  entries = entries.filter((e) => e.choice);
  const id = add({ message: String(message), choice: false, closable: true, perText: false, actions: [] });
  const onScreen = () => shownEntry()?.id === id;
  let served = onScreen();
  const expire = () => {
    if (!entries.some((e) => e.id === id)) return;
    if (!onScreen()) {
      served = false;
      env.setTimeout(expire, NOTICE_CHECK_MS);
      return;
    }
    if (!served) {
      served = true;
      env.setTimeout(expire, NOTICE_MS);
      return;
    }
    if (pointerOver) {
      env.setTimeout(expire, NOTICE_CHECK_MS);
      return;
    }
    closeBanner(id);
  };
  env.setTimeout(expire, served ? NOTICE_MS : NOTICE_CHECK_MS);
  return id;
}

/** Removes the entry with this id, or without one the entry on screen. */
export function closeBanner(id) {
  const target = id === undefined ? shownEntry()?.id : id;
  const before = entries.length;
  entries = entries.filter((e) => e.id !== target);
  if (entries.length !== before) draw();
}

/** Removes every entry that belongs to the shown text. */
export function clearTextBanners() {
  const before = entries.length;
  entries = entries.filter((e) => !e.perText);
  if (entries.length !== before) draw();
}

// The names the text window and the older pages use.
export const notify = showNotice;
export const hideBanner = closeBanner;
export const hideTextBanners = clearTextBanners;

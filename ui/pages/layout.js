// The text page's frame: the two side panels that slide in from the window's
// edges and can be pinned, the left panel's tabs, the page zoom, the keys that
// work anywhere in the window, the title bar the page draws itself, and the
// logging of the page's own errors.

import { uiText } from "../shared/i18n.js";

// ---- zoom ---------------------------------------------------------------------

export const ZOOM_KEY = "kx-zoom";
export const ZOOM_MIN = 0.7;
export const ZOOM_MAX = 2.0;

/** The factor clamped to 0.7 … 2.0 and rounded to one decimal. */
export function clampZoom(z) {
  const n = Number(z);
  if (!Number.isFinite(n)) return 1;
  const clamped = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, n));
  return Math.round(clamped * 10 + 1e-9) / 10;
}

/** The stored zoom; 1 when missing, 0, not a number or unreadable. */
export function readZoom(storage) {
  let raw = null;
  try {
    raw = storage ? storage.getItem(ZOOM_KEY) : null;
  } catch {
    raw = null;
  }
  if (raw == null || String(raw).trim() === "") return 1;
  const n = Number(raw);
  if (!Number.isFinite(n) || n === 0) return 1;
  return clampZoom(n);
}

function storeItem(storage, key, value) {
  try {
    if (storage) storage.setItem(key, value);
  } catch {
    // an unwritable store keeps the defaults
  }
}

function readItem(storage, key) {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

/** Sets the zoom on the page (CSS variable "--zoom") and stores it; gives the factor used. */
export function applyZoom(doc, storage, z, remeasure) {
  const next = clampZoom(z);
  doc.documentElement.style.setProperty("--zoom", String(next));
  storeItem(storage, ZOOM_KEY, String(next));
  if (typeof remeasure === "function") remeasure();
  return next;
}

// ---- left panel tabs ------------------------------------------------------------

export const LEFT_TAB_KEY = "kx-left-tab";
export const LEFT_TABS = [
  { id: "bibliotek", da: "Bibliotek", en: "Library", titleDa: "Mapper og filer", titleEn: "Folders and files" },
  {
    id: "disposition",
    da: "Disposition",
    en: "Outline",
    titleDa: "Overskrifterne i teksten (Ctrl+J)",
    titleEn: "The headings in your text (Ctrl+J)",
  },
  {
    id: "versioner",
    da: "Versioner",
    en: "Versions",
    titleDa: "Tidligere udgaver af teksten",
    titleEn: "Earlier versions of the text",
  },
];

/** The tab at start: the stored one when it is "disposition" or "versioner", else "bibliotek". */
export function startLeftTab(storage) {
  const stored = readItem(storage, LEFT_TAB_KEY);
  return stored === "disposition" || stored === "versioner" ? stored : "bibliotek";
}

// ---- side panels ------------------------------------------------------------------

/** Whether a side panel was left pinned: the page then builds its panels before the text shows. */
export function panelPinned(storage) {
  return ["left", "right"].some((side) => readItem(storage, `kx-pin-${side}`) === "1");
}

export const DWELL_MS = 180;
export const SCROLL_QUIET_MS = 600;
export const CLOSE_DELAY_MS = 350;

/**
 * One side panel. `opts`: side ("left" | "right"), panel and zone elements,
 * body (classes live there), storage, and optional timers ({now, setTimeout,
 * clearTimeout}), lastScroll () => ms of the last scroll outside the panels,
 * blockers () => true while something keeps the panel open (a pop-up menu),
 * text (the text area: a press there closes the panel when it floats over
 * the text) and floating (the selector of what floats over the text at the
 * window's edge and takes the pointer before the zone does).
 */
export function createSidePanel(opts) {
  const { side, panel, zone, body } = opts;
  const text = opts.text ?? null;
  const floating = opts.floating ?? ".kx-find, .cm-tooltip";
  const storage = opts.storage ?? null;
  const timers = opts.timers ?? {
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
  };
  const lastScroll = opts.lastScroll ?? (() => -Infinity);
  const blockers = opts.blockers ?? (() => false);
  const pinKey = `kx-pin-${side}`;
  const pins = [];
  const shows = [];
  let closeTimer = null;
  let dwellTimer = null;
  let pointerInside = false;
  let dwellStart = null;

  const openClass = `${side}-open`;
  const pinnedClass = `${side}-pinned`;

  if (readItem(storage, pinKey) === "1") body.classList.add(pinnedClass);

  const pinned = () => body.classList.contains(pinnedClass);
  const docked = () => pinned() && !body.classList.contains("ro") && !body.classList.contains("smal");
  const visible = () => body.classList.contains(openClass) || docked();

  // Whether the panel showed at our last look, so that a change of the body's
  // classes made elsewhere can be told from our own.
  let shownBefore = false;

  function updateInert() {
    shownBefore = visible();
    const hidden = !shownBefore;
    panel.inert = hidden;
    if (hidden) panel.setAttribute("aria-hidden", "true");
    else panel.removeAttribute("aria-hidden");
  }

  function runShows() {
    for (const fn of shows) {
      try {
        fn();
      } catch (err) {
        console.error(err);
      }
    }
  }

  function cancelClose() {
    if (closeTimer !== null) timers.clearTimeout(closeTimer);
    closeTimer = null;
  }

  function cancelDwell() {
    if (dwellTimer !== null) timers.clearTimeout(dwellTimer);
    dwellTimer = null;
    dwellStart = null;
  }

  function open() {
    cancelClose();
    const was = visible();
    body.classList.add(openClass);
    updateInert();
    if (!was) runShows();
  }

  function close() {
    cancelClose();
    body.classList.remove(openClass);
    updateInert();
  }

  function keptOpen() {
    if (blockers()) return true;
    const active = panel.ownerDocument ? panel.ownerDocument.activeElement : null;
    if (active && panel.contains(active) && /^(INPUT|TEXTAREA)$/.test(active.tagName)) return true;
    if (side === "left" && body.classList.contains("settings-open")) return true;
    return pointerInside;
  }

  function scheduleClose() {
    cancelClose();
    closeTimer = timers.setTimeout(() => {
      closeTimer = null;
      if (keptOpen()) scheduleClose();
      else close();
    }, CLOSE_DELAY_MS);
  }

  function openWhenQuiet() {
    if (visible()) {
      open();
      return;
    }
    const wait = lastScroll() + SCROLL_QUIET_MS - timers.now();
    if (wait > 0) {
      dwellTimer = timers.setTimeout(() => {
        dwellTimer = null;
        openWhenQuiet();
      }, wait);
      return;
    }
    open();
  }

  function startDwell(x, y) {
    cancelDwell();
    dwellStart = { x, y };
    dwellTimer = timers.setTimeout(
      () => {
        dwellTimer = null;
        dwellStart = null;
        openWhenQuiet();
      },
      visible() ? 0 : DWELL_MS,
    );
  }

  function setPinned(on) {
    const was = visible();
    body.classList.toggle(pinnedClass, on);
    if (!on) body.classList.remove(openClass);
    for (const b of pins) paintPin(b);
    storeItem(storage, pinKey, on ? "1" : "0");
    updateInert();
    if (!was && visible()) runShows();
  }

  function togglePin() {
    setPinned(!pinned());
  }

  function paintPin(button) {
    const on = pinned();
    button.setAttribute("aria-pressed", on ? "true" : "false");
    button.title = on ? uiText("Frigør", "Unpin") : uiText("Fastgør", "Pin");
  }

  function registerPin(button) {
    button.classList.add("pin");
    pins.push(button);
    paintPin(button);
    button.addEventListener("click", togglePin);
  }

  if (zone) {
    const page = body.ownerDocument;
    // A bar or pop-up that floats over the text at the edge (the find bar, a
    // tooltip) is the pointer's, not the zone's: where one lies under the
    // zone, the zone lets the pointer through until it leaves the bar.
    let passing = false;
    const overFloating = (e) => {
      if (typeof page.elementsFromPoint !== "function") return false;
      const under = page.elementsFromPoint(e.clientX, e.clientY).find((el) => el !== zone);
      return !!under?.closest?.(floating);
    };
    const letThrough = (e) => {
      if (!overFloating(e)) return false;
      passing = true;
      zone.style.pointerEvents = "none";
      cancelDwell();
      return true;
    };
    const takeBack = (e) => {
      if (!passing) return;
      const r = zone.getBoundingClientRect();
      const inside = e.clientX >= r.left && e.clientX < r.right && e.clientY >= r.top && e.clientY < r.bottom;
      if (inside && e.target?.closest?.(floating)) return;
      passing = false;
      zone.style.pointerEvents = "";
    };

    zone.addEventListener("mouseenter", (e) => {
      // Only from another element of the page: a pointer that arrives from
      // outside the window is passing by.
      if (e.buttons || !e.relatedTarget) return;
      if (letThrough(e)) return;
      startDwell(e.clientX, e.clientY);
    });
    zone.addEventListener("mousedown", cancelDwell);
    const resting = (e) => {
      if (e.currentTarget === zone && letThrough(e)) return;
      if (dwellTimer === null) return;
      if (e.buttons) {
        cancelDwell();
        return;
      }
      if (side === "right" && dwellStart) {
        const moved = Math.abs(e.clientX - dwellStart.x) + Math.abs(e.clientY - dwellStart.y);
        if (moved > 2) startDwell(e.clientX, e.clientY);
      }
    };
    zone.addEventListener("mousemove", resting);
    zone.addEventListener("mouseleave", () => {
      cancelDwell();
      scheduleClose();
    });

    // Between the zone and the window's edge lies the editor's scroll bar,
    // which must stay usable: the pointer resting there counts as resting in
    // the zone, while a press still reaches the scroll bar.
    let onEdge = false;
    let fromOutside = false;
    const edgeAt = (e) => {
      // Far from the edge no layout is read.
      const width = page.defaultView?.innerWidth ?? 0;
      if (side === "right" ? e.clientX < width - 64 : e.clientX >= 64) return false;
      if (zone.contains(e.target) || panel.contains(e.target) || e.target?.closest?.(floating)) return false;
      const r = zone.getBoundingClientRect();
      if (r.width === 0 || e.clientY < r.top || e.clientY >= r.bottom) return false;
      return side === "right" ? e.clientX >= r.right : e.clientX < r.left;
    };
    page.addEventListener("mouseover", (e) => {
      if (!e.relatedTarget) fromOutside = true;
    }, true);
    page.addEventListener("mousemove", (e) => {
      takeBack(e);
      const now = edgeAt(e);
      if (!now) fromOutside = false;
      if (now === onEdge) {
        if (now) resting(e);
        return;
      }
      onEdge = now;
      if (!now) {
        cancelDwell();
        if (!zone.contains(e.target)) scheduleClose();
      } else if (!e.buttons && !fromOutside) startDwell(e.clientX, e.clientY);
    }, true);
    page.addEventListener("mousedown", () => {
      if (onEdge) cancelDwell();
    }, true);
  }

  // A panel that floats over the text goes with a press in the text, as it
  // goes when the pointer leaves it: one opened by a key never saw the
  // pointer. What the press itself opens again (a time link's audio) stays.
  if (text) {
    text.ownerDocument.addEventListener("mousedown", (e) => {
      if (!body.classList.contains(openClass) || docked() || !text.contains(e.target)) return;
      scheduleClose();
    }, true);
  }
  panel.addEventListener("mouseenter", () => {
    pointerInside = true;
    open();
  });
  panel.addEventListener("mouseleave", () => {
    pointerInside = false;
    scheduleClose();
  });

  updateInert();

  // Quiet mode comes and goes from elsewhere: a pinned panel undocks or
  // docks with it, and what is not shown must stay out of reach.
  const View = body.ownerDocument?.defaultView;
  if (View && typeof View.MutationObserver === "function") {
    new View.MutationObserver(() => {
      if (visible() === shownBefore) return;
      updateInert();
      if (shownBefore) runShows();
    }).observe(body, { attributes: true, attributeFilter: ["class"] });
  }

  return {
    side,
    panel,
    open,
    close,
    toggleOpen() {
      if (body.classList.contains(openClass)) close();
      else open();
    },
    scheduleClose,
    setPinned,
    togglePin,
    registerPin,
    onShow(fn) {
      shows.push(fn);
    },
    visible,
    docked,
    pinned,
    /** Open over the text: shown, and not docked beside it. */
    floats: () => body.classList.contains(openClass) && !docked(),
    /** Development aid: shows the panel pinned without storing it. */
    showPinned() {
      const was = visible();
      body.classList.add(pinnedClass);
      for (const b of pins) paintPin(b);
      updateInert();
      if (!was && visible()) runShows();
    },
    refresh: updateInert,
  };
}

// ---- narrow windows -------------------------------------------------------------

export const LEFT_WIDTH = 280;
export const RIGHT_WIDTH = 356;
/** The narrowest text area pinned panels may leave; below it they slide over the text. */
export const MIN_TEXT_WIDTH = 420;

/**
 * Whether the pinned panels would leave the text too little room in a window
 * `width` wide. `pins`: {left, right, wide} (wide: the widened right panel).
 */
export function tooNarrowToDock(width, { left = false, right = false, wide = false } = {}) {
  const rightWidth = wide ? Math.min(480, width * 0.4) : RIGHT_WIDTH;
  const taken = (left ? LEFT_WIDTH : 0) + (right ? rightWidth : 0);
  return taken > 0 && width - taken < MIN_TEXT_WIDTH;
}

/** Keeps the body class "smal" true while the window is too narrow to dock its pinned panels. */
export function watchDockRoom(win, body) {
  const check = () => {
    const has = (c) => body.classList.contains(c);
    const narrow = tooNarrowToDock(win.innerWidth, { left: has("left-pinned"), right: has("right-pinned"), wide: has("rp-wide") });
    if (narrow !== has("smal")) body.classList.toggle("smal", narrow);
  };
  win.addEventListener("resize", check);
  if (typeof win.MutationObserver === "function") {
    new win.MutationObserver(check).observe(body, { attributes: true, attributeFilter: ["class"] });
  }
  check();
  return check;
}

// ---- keys -----------------------------------------------------------------------

// Ctrl keys whose browser default (reload, print, source view, zoom) is
// cancelled when nothing of ours handled them.
const CANCELLED_CTRL = new Set(["r", "p", "u", "j", "n", "t", "l", "d", "g", "+", "-", "=", "0"]);

/**
 * The window's keys. `act` holds the actions (each optional):
 * find, replace, findAll, quickOpen, pickDocument, outline, copyRich, quit,
 * newText, palette, print, toggleFocusMode, toggleTypewriter, zoomBy(delta),
 * toggleSettings, keysOverview, quiet, styleKey(event), cycleFocus(back),
 * escapePanel(event) -> bool, leftKey, rightKey.
 * `state`: settingsOpen(), printOpen(), quiet().
 */
export function createPageKeys(act, state) {
  const call = (name, ...args) => {
    if (typeof act[name] === "function") act[name](...args);
  };

  function first(e) {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    if (state.settingsOpen && state.settingsOpen()) return;
    const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    let name = null;
    let args = [];
    if (k === "f" && e.shiftKey) name = "findAll";
    else if (k === "f") name = "find";
    else if (k === "h" && !e.shiftKey) name = "replace";
    else if (k === "w" && !e.shiftKey) name = "leftKey";
    else if (k === "e" && !e.shiftKey) name = "rightKey";
    else if (k === "o" && e.shiftKey) name = "pickDocument";
    else if (k === "o") name = "quickOpen";
    else if (k === "j" && !e.shiftKey) name = "outline";
    else if (k === "c" && e.shiftKey) name = "copyRich";
    else if (k === "q" && !e.shiftKey) name = "quit";
    else if (k === "n" && !e.shiftKey) name = "newText";
    else if (k === "p" && e.shiftKey) name = "palette";
    else if (k === "p") name = "print";
    else if (k === "d" && !e.shiftKey) name = "toggleFocusMode";
    else if (k === "t" && !e.shiftKey) name = "toggleTypewriter";
    else if (k === "+" || k === "=") {
      name = "zoomBy";
      args = [0.1];
    } else if (k === "-") {
      name = "zoomBy";
      args = [-0.1];
    } else if (k === ",") name = "toggleSettings";
    if (!name || typeof act[name] !== "function") return;
    e.preventDefault();
    e.stopPropagation();
    // The print view covers the window: only Ctrl+P (print) reaches behind it.
    if (name !== "print" && state.printOpen && state.printOpen()) return;
    call(name, ...args);
  }

  function second(e) {
    if (e.defaultPrevented) return;
    if ((state.settingsOpen && state.settingsOpen()) || (state.printOpen && state.printOpen())) return;
    const ctrl = e.ctrlKey || e.metaKey;
    if (!ctrl && !e.altKey && e.key === "F6") {
      e.preventDefault();
      call("cycleFocus", e.shiftKey);
      return;
    }
    if (!ctrl && e.key === "Escape") {
      if (typeof act.escapePanel === "function" && act.escapePanel(e)) {
        e.preventDefault();
        return;
      }
      if (state.quiet && state.quiet() && typeof act.quiet === "function") {
        e.preventDefault();
        act.quiet();
      }
      return;
    }
    if (!ctrl && e.key === "F1" && typeof act.keysOverview === "function") {
      e.preventDefault();
      act.keysOverview();
      return;
    }
    if (!ctrl && e.key === "F11" && typeof act.quiet === "function") {
      e.preventDefault();
      act.quiet();
      return;
    }
    if (!ctrl && e.key === "F7" && typeof act.styleKey === "function") {
      e.preventDefault();
      act.styleKey(e);
      return;
    }
    // Nothing of ours: the webview must not reload, print, show sources or zoom by itself.
    if (!ctrl && !e.altKey && (e.key === "F5" || e.key === "F3")) {
      e.preventDefault();
      return;
    }
    const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (ctrl && CANCELLED_CTRL.has(k)) e.preventDefault();
  }

  return { first, second };
}

// ---- title bar ----------------------------------------------------------------------

const SVG_NS = "http://www.w3.org/2000/svg";

function icon(doc, kind) {
  const svg = doc.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 10 10");
  svg.setAttribute("width", "10");
  svg.setAttribute("height", "10");
  svg.setAttribute("aria-hidden", "true");
  const shapes = {
    min: [["line", { x1: 0, y1: 5.5, x2: 10, y2: 5.5 }]],
    max: [["rect", { x: 0.5, y: 0.5, width: 9, height: 9 }]],
    restore: [
      ["rect", { x: 0.5, y: 2.5, width: 7, height: 7 }],
      ["path", { d: "M2.5 2.5V0.5H9.5V7.5H7.5" }],
    ],
    close: [
      ["line", { x1: 0, y1: 0, x2: 10, y2: 10 }],
      ["line", { x1: 10, y1: 0, x2: 0, y2: 10 }],
    ],
  };
  for (const [tag, attrs] of shapes[kind]) {
    const el = doc.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    el.setAttribute("fill", "none");
    el.setAttribute("stroke", "currentColor");
    el.setAttribute("stroke-width", "1");
    svg.append(el);
  }
  return svg;
}

/**
 * The page's own title bar, first in the body. `control(what)` asks the
 * shell about this window: "state" -> {title, maximized}, "minimize",
 * "toggle_maximize", "close", "start_drag". Failures are ignored.
 */
export function buildTitlebar(doc, control) {
  const ask = async (what) => {
    try {
      return await control(what);
    } catch {
      return null;
    }
  };
  const bar = doc.createElement("header");
  bar.id = "titlebar";
  bar.dataset.dragRegion = "";
  const title = doc.createElement("span");
  title.className = "tb-title";
  title.dataset.dragRegion = "";
  const button = (cls, da, en, kind) => {
    const b = doc.createElement("button");
    b.type = "button";
    b.className = `tb-btn ${cls}`;
    const text = uiText(da, en);
    b.title = text;
    b.setAttribute("aria-label", text);
    b.append(icon(doc, kind));
    return b;
  };
  const min = button("tb-min", "Minimer", "Minimise", "min");
  const max = button("tb-max", "Maksimer", "Maximise", "max");
  const close = button("tb-close", "Luk", "Close", "close");
  bar.append(title, min, max, close);
  doc.body.prepend(bar);
  doc.body.classList.add("has-titlebar");

  function paintMax(maximized) {
    const text = maximized ? uiText("Gendan", "Restore") : uiText("Maksimer", "Maximise");
    max.title = text;
    max.setAttribute("aria-label", text);
    max.replaceChildren(icon(doc, maximized ? "restore" : "max"));
  }

  async function refresh() {
    const state = await ask("state");
    if (!state || typeof state !== "object") return;
    if (typeof state.title === "string") title.textContent = state.title;
    paintMax(state.maximized === true);
  }

  min.addEventListener("click", () => ask("minimize"));
  max.addEventListener("click", async () => {
    await ask("toggle_maximize");
    setTimeout(refresh, 150);
  });
  close.addEventListener("click", () => ask("close"));
  bar.addEventListener("mouseenter", refresh);
  bar.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.target.closest("button")) return;
    if (e.detail === 2) {
      ask("toggle_maximize").then(() => setTimeout(refresh, 150));
      return;
    }
    e.preventDefault();
    ask("start_drag");
  });
  if (doc.defaultView) doc.defaultView.addEventListener("resize", refresh);
  refresh();
  return { element: bar, refresh };
}

// ---- page errors ----------------------------------------------------------------------

/** The log line of an uncaught script error. */
export function errorLine(message, source, line) {
  const file = typeof source === "string" && source ? source.split("/").pop() : "";
  return `FEJL i fladen: ${message} (${file}:${line ?? ""})`;
}

/** The log line of an unhandled promise rejection. */
export function rejectionLine(reason) {
  const text = reason && typeof reason === "object" && "message" in reason ? reason.message : reason;
  return `FEJL i fladen: ${String(text)}`;
}

/** Logs the page's own uncaught errors and unhandled rejections with "log_line". */
export function logPageErrors(win, invoke) {
  const send = (text) => {
    try {
      Promise.resolve(invoke("log_line", { text })).catch(() => {});
    } catch {
      // logging never fails the page
    }
  };
  win.addEventListener("error", (e) => {
    if (!e || e.message === undefined) return;
    send(errorLine(e.message, e.filename, e.lineno));
  });
  win.addEventListener("unhandledrejection", (e) => send(rejectionLine(e ? e.reason : undefined)));
}

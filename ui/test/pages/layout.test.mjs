import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import {
  applyZoom,
  buildTitlebar,
  clampZoom,
  createPageKeys,
  createSidePanel,
  errorLine,
  readZoom,
  rejectionLine,
  startLeftTab,
  tooNarrowToDock,
  watchDockRoom,
} from "../../pages/layout.js";
import { tooltipsStepAside } from "../../pages/tooltips.js";

function memoryStorage(initial = {}) {
  const map = new Map(Object.entries(initial));
  return {
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    map,
  };
}

const brokenStorage = {
  getItem() {
    throw new Error("denied");
  },
  setItem() {
    throw new Error("denied");
  },
};

test("zoom is clamped to 0.7 … 2.0 and rounded to one decimal", () => {
  const cases = [
    [5, 2],
    [0.4, 0.7],
    [0.75, 0.8],
    [1.04, 1],
    [1.25, 1.3],
    [0.7 - 0.1, 0.7],
    [NaN, 1],
  ];
  for (const [z, want] of cases) assert.equal(clampZoom(z), want, String(z));
});

test("the stored zoom is read back, with 1 for what cannot be a zoom", () => {
  const cases = [
    [{ "kx-zoom": "5" }, 2],
    [{ "kx-zoom": "0.4" }, 0.7],
    [{ "kx-zoom": "0.75" }, 0.8],
    [{ "kx-zoom": "0" }, 1],
    [{ "kx-zoom": "stor" }, 1],
    [{}, 1],
  ];
  for (const [stored, want] of cases) assert.equal(readZoom(memoryStorage(stored)), want, JSON.stringify(stored));
  assert.equal(readZoom(brokenStorage), 1);
  assert.equal(readZoom(null), 1);
});

test("zooming out at 0.7 stays there, and the factor lands on the page and in the store", () => {
  const { window } = new JSDOM("<!doctype html><html><body></body></html>");
  const storage = memoryStorage();
  let measured = 0;
  let z = applyZoom(window.document, storage, 0.7 - 0.1, () => measured++);
  assert.equal(z, 0.7);
  z = applyZoom(window.document, storage, z + 0.1);
  assert.equal(z, 0.8);
  assert.equal(window.document.documentElement.style.getPropertyValue("--zoom"), "0.8");
  assert.equal(storage.map.get("kx-zoom"), "0.8");
  assert.equal(measured, 1);
  assert.equal(applyZoom(window.document, brokenStorage, 3), 2, "an unwritable store is ignored");
});

test("the left tab at start is the stored one only when it is known", () => {
  assert.equal(startLeftTab(memoryStorage({ "kx-left-tab": "disposition" })), "disposition");
  assert.equal(startLeftTab(memoryStorage({ "kx-left-tab": "versioner" })), "versioner");
  assert.equal(startLeftTab(memoryStorage({ "kx-left-tab": "bibliotek" })), "bibliotek");
  assert.equal(startLeftTab(memoryStorage({ "kx-left-tab": "noget" })), "bibliotek");
  assert.equal(startLeftTab(brokenStorage), "bibliotek");
});

// A page with both panels and a clock the test moves.
function panelPage({ storage = memoryStorage(), side = "left" } = {}) {
  const dom = new JSDOM(
    `<!doctype html><html><body><div id="zone"></div><aside id="panel"><input id="field"></aside><main><button id="out">x</button><div class="kx-find"><button id="bar">Alle</button></div></main></body></html>`,
  );
  const { document } = dom.window;
  let now = 10_000;
  let nextId = 1;
  const pending = new Map();
  const timers = {
    now: () => now,
    setTimeout(fn, ms) {
      const id = nextId++;
      pending.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
  };
  const advance = (ms) => {
    const end = now + ms;
    for (;;) {
      const due = [...pending.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      pending.delete(due[0]);
      now = due[1].at;
      due[1].fn();
    }
    now = end;
  };
  let lastScroll = -Infinity;
  const zone = document.getElementById("zone");
  const panel = document.getElementById("panel");
  let menuOpen = false;
  const sp = createSidePanel({
    side,
    panel,
    zone,
    body: document.body,
    storage,
    timers,
    lastScroll: () => lastScroll,
    blockers: () => menuOpen,
    text: document.querySelector("main"),
  });
  // Pointers come from the page's own text unless a test says otherwise.
  const out = document.getElementById("out");
  const mouse = (el, type, init = {}) =>
    el.dispatchEvent(new dom.window.MouseEvent(type, { bubbles: false, relatedTarget: out, ...init }));
  return {
    dom,
    document,
    sp,
    zone,
    panel,
    advance,
    mouse,
    scrolled: () => {
      lastScroll = now;
    },
    setMenuOpen: (on) => {
      menuOpen = on;
    },
    storage,
  };
}

test("a panel over the text goes with a press in the text, as after a key opened it; not while docked or a menu is open", () => {
  const p = panelPage();
  const press = () => p.document.getElementById("out").dispatchEvent(new p.dom.window.MouseEvent("mousedown", { bubbles: true }));
  p.sp.open();
  assert.equal(p.sp.floats(), true);
  press();
  p.advance(350);
  assert.equal(p.sp.visible(), false);
  // What the press opens again stays open.
  p.sp.open();
  press();
  p.sp.open();
  p.advance(1000);
  assert.equal(p.sp.visible(), true);
  p.setMenuOpen(true);
  press();
  p.advance(1000);
  assert.equal(p.sp.visible(), true, "a menu of the panel keeps it");
  p.setMenuOpen(false);
  p.advance(350);
  assert.equal(p.sp.visible(), false, "and the press counts once the menu is gone");
  p.sp.open();
  p.panel.querySelector("#field").dispatchEvent(new p.dom.window.MouseEvent("mousedown", { bubbles: true }));
  p.advance(1000);
  assert.equal(p.sp.visible(), true, "a press in the panel keeps it");
  p.sp.setPinned(true);
  press();
  p.advance(1000);
  assert.equal(p.sp.docked(), true);
  assert.equal(p.sp.floats(), false);
});

test("where a bar floats under the zone, the zone lets the pointer through and starts no dwell", () => {
  const p = panelPage({ side: "right" });
  const bar = p.document.getElementById("bar");
  let under = [p.zone, bar];
  p.document.elementsFromPoint = () => under;
  p.mouse(p.zone, "mouseenter", { clientX: 5, clientY: 5 });
  p.advance(1000);
  assert.equal(p.sp.visible(), false);
  assert.equal(p.zone.style.pointerEvents, "none", "the bar takes the pointer");
  // Off the bar the zone is the zone again.
  p.document.getElementById("out").dispatchEvent(new p.dom.window.MouseEvent("mousemove", { bubbles: true, clientX: 5, clientY: 5 }));
  assert.equal(p.zone.style.pointerEvents, "");
  under = [p.zone, p.document.getElementById("out")];
  p.mouse(p.zone, "mouseenter", { clientX: 5, clientY: 5 });
  p.advance(180);
  assert.equal(p.sp.visible(), true);
});

test("a panel opens after resting at the edge, and closes 350 ms after the pointer leaves", () => {
  const p = panelPage();
  let shown = 0;
  p.sp.onShow(() => shown++);
  assert.equal(p.panel.inert, true, "a hidden panel is inert");
  p.mouse(p.zone, "mouseenter");
  p.advance(179);
  assert.equal(p.sp.visible(), false);
  p.advance(1);
  assert.equal(p.sp.visible(), true);
  assert.equal(p.panel.inert, false);
  assert.equal(shown, 1);
  p.mouse(p.zone, "mouseleave");
  p.advance(349);
  assert.equal(p.sp.visible(), true);
  p.advance(1);
  assert.equal(p.sp.visible(), false);
});

test("right after a scroll the panel waits until 600 ms have passed", () => {
  const p = panelPage();
  p.scrolled();
  p.mouse(p.zone, "mouseenter");
  p.advance(180);
  assert.equal(p.sp.visible(), false);
  p.advance(419);
  assert.equal(p.sp.visible(), false);
  p.advance(1);
  assert.equal(p.sp.visible(), true);
});

test("a pressed button stops the dwell; the focus in a field keeps the panel open", () => {
  const p = panelPage();
  p.mouse(p.zone, "mouseenter", { buttons: 1 });
  p.advance(500);
  assert.equal(p.sp.visible(), false, "entering with a button pressed does nothing");
  p.mouse(p.zone, "mouseenter");
  p.mouse(p.zone, "mousemove", { buttons: 1 });
  p.advance(500);
  assert.equal(p.sp.visible(), false);

  p.sp.open();
  p.document.getElementById("field").focus();
  p.sp.scheduleClose();
  p.advance(2000);
  assert.equal(p.sp.visible(), true, "typing in the panel keeps it");
  p.document.getElementById("field").blur();
  p.advance(350);
  assert.equal(p.sp.visible(), false);
});

test("pinning docks the panel and is stored; in quiet mode a pinned panel is not docked", () => {
  const storage = memoryStorage();
  const p = panelPage({ storage });
  const pin = p.document.createElement("button");
  p.sp.registerPin(pin);
  assert.equal(pin.classList.contains("pin"), true);
  assert.equal(pin.title, "Fastgør");
  pin.click();
  assert.equal(storage.map.get("kx-pin-left"), "1");
  assert.equal(p.sp.docked(), true);
  assert.equal(p.sp.visible(), true);
  assert.equal(pin.getAttribute("aria-pressed"), "true");
  assert.equal(pin.title, "Frigør");
  p.document.body.classList.add("ro");
  assert.equal(p.sp.docked(), false);
  assert.equal(p.sp.visible(), false);
  p.sp.toggleOpen();
  assert.equal(p.sp.visible(), true);
  assert.equal(p.sp.pinned(), true, "opening in quiet mode keeps the pin");
  p.sp.toggleOpen();
  assert.equal(p.sp.visible(), false);
  p.document.body.classList.remove("ro");
  pin.click();
  assert.equal(storage.map.get("kx-pin-left"), "0");
  assert.equal(p.sp.visible(), false, "unpinning also closes");

  const again = panelPage({ storage: memoryStorage({ "kx-pin-left": "1" }) });
  assert.equal(again.sp.docked(), true, "the pin comes back from the store");
  assert.equal(panelPage({ storage: brokenStorage }).sp.pinned(), false);
});

test("a pointer arriving from outside the window, or a pressed button, starts or keeps no dwell", () => {
  const p = panelPage();
  p.mouse(p.zone, "mouseenter", { relatedTarget: null });
  p.advance(1000);
  assert.equal(p.sp.visible(), false, "from outside the window");
  p.mouse(p.zone, "mouseenter");
  p.advance(100);
  p.mouse(p.zone, "mousedown", { buttons: 1 });
  p.advance(1000);
  assert.equal(p.sp.visible(), false, "a press stops the dwell");
});

test("on the right, a move of more than 2 pixels starts the dwell again", () => {
  const p = panelPage({ side: "right" });
  p.mouse(p.zone, "mouseenter", { clientX: 10, clientY: 10 });
  p.advance(150);
  p.mouse(p.zone, "mousemove", { clientX: 11, clientY: 11 });
  p.advance(30);
  assert.equal(p.sp.visible(), true, "2 pixels are no move");
  p.sp.close();
  p.mouse(p.zone, "mouseleave");
  p.mouse(p.zone, "mouseenter", { clientX: 10, clientY: 10 });
  p.advance(150);
  p.mouse(p.zone, "mousemove", { clientX: 12, clientY: 11 });
  p.advance(30);
  assert.equal(p.sp.visible(), false, "3 pixels start it over");
  p.advance(150);
  assert.equal(p.sp.visible(), true);

  const left = panelPage({ side: "left" });
  left.mouse(left.zone, "mouseenter", { clientX: 10, clientY: 10 });
  left.advance(150);
  left.mouse(left.zone, "mousemove", { clientX: 40, clientY: 90 });
  left.advance(30);
  assert.equal(left.sp.visible(), true, "the left side does not restart");
});

test("on the right, resting between the zone and the window's edge (the scroll bar) opens the panel; a press there does not", () => {
  // The zone ends 14 px before the edge of a 1000 px wide window.
  const page = () => {
    const p = panelPage({ side: "right" });
    p.zone.getBoundingClientRect = () => ({ left: 930, right: 986, top: 32, bottom: 800, width: 56, height: 768 });
    const out = p.document.getElementById("out");
    p.move = (x, y, init = {}) => out.dispatchEvent(new p.dom.window.MouseEvent("mousemove", { bubbles: true, clientX: x, clientY: y, ...init }));
    return p;
  };
  const cases = [
    // [what, pointer x, y, open after the dwell]
    ["the last pixel", 999, 400, true],
    ["the scroll bar's first pixel", 986, 400, true],
    ["left of the zone, in the text", 900, 400, false],
    ["below the zone", 999, 820, false],
  ];
  for (const [what, x, y, opens] of cases) {
    const p = page();
    p.move(500, 400);
    p.move(x, y);
    p.advance(180);
    assert.equal(p.sp.visible(), opens, what);
  }
  const p = page();
  p.move(500, 400);
  p.move(999, 400);
  p.advance(100);
  p.document.getElementById("out").dispatchEvent(new p.dom.window.MouseEvent("mousedown", { bubbles: true, buttons: 1 }));
  p.move(999, 300, { buttons: 1 });
  p.advance(1000);
  assert.equal(p.sp.visible(), false, "dragging the scroll bar opens nothing");
  // Leaving the edge closes the panel it opened.
  p.move(500, 400);
  p.move(999, 400);
  p.advance(180);
  assert.equal(p.sp.visible(), true);
  p.move(500, 400);
  p.advance(350);
  assert.equal(p.sp.visible(), false, "closed after leaving the edge");
  // A pointer that comes into the window at the edge is passing by.
  const q = page();
  q.document.getElementById("out").dispatchEvent(new q.dom.window.MouseEvent("mouseover", { bubbles: true, relatedTarget: null }));
  q.move(999, 400);
  q.advance(1000);
  assert.equal(q.sp.visible(), false, "from outside the window");
});

test("setPinned sets the state outright; quiet mode switched elsewhere undocks and docks again", async () => {
  const storage = memoryStorage();
  const p = panelPage({ storage });
  let shown = 0;
  p.sp.onShow(() => shown++);
  p.sp.setPinned(true);
  p.sp.setPinned(true);
  assert.equal(storage.map.get("kx-pin-left"), "1");
  assert.equal(shown, 1, "shown once");
  p.document.body.classList.add("ro");
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(p.panel.inert, true, "undocked in quiet mode: out of reach");
  p.document.body.classList.remove("ro");
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(p.panel.inert, false);
  assert.equal(shown, 2, "docking again shows it");
  p.sp.open();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(shown, 2, "opening a docked panel is no new show");
  p.sp.setPinned(false);
  assert.equal(storage.map.get("kx-pin-left"), "0");
  assert.equal(p.sp.visible(), false);
});

function keyEvent(dom, key, init = {}) {
  return new dom.window.KeyboardEvent("keydown", { key, cancelable: true, bubbles: true, ...init });
}

test("reload, print, source view and zoom keys of the webview do nothing; our keys act", () => {
  const { window } = new JSDOM("<!doctype html><html><body></body></html>");
  const done = [];
  let settingsOpen = false;
  const keys = createPageKeys(
    {
      leftKey: () => done.push("left"),
      newText: () => done.push("new"),
      zoomBy: (d) => done.push(`zoom ${d}`),
      quit: () => done.push("quit"),
    },
    { settingsOpen: () => settingsOpen, printOpen: () => false, quiet: () => false },
  );
  const press = (key, init) => {
    const e = keyEvent(window, key, init);
    keys.first(e);
    keys.second(e);
    return e.defaultPrevented;
  };
  for (const [key, init] of [
    ["r", { ctrlKey: true }],
    ["R", { ctrlKey: true, shiftKey: true }],
    ["F5", {}],
    ["F3", {}],
    ["u", { ctrlKey: true }],
    ["0", { ctrlKey: true }],
    ["p", { ctrlKey: true }],
  ]) {
    assert.equal(press(key, init), true, `${key} is cancelled`);
  }
  assert.deepEqual(done, []);
  assert.equal(press("w", { ctrlKey: true }), true);
  assert.equal(press("n", { ctrlKey: true }), true);
  assert.equal(press("+", { ctrlKey: true }), true);
  assert.equal(press("-", { ctrlKey: true }), true);
  assert.equal(press("q", { ctrlKey: true }), true);
  assert.deepEqual(done, ["left", "new", "zoom 0.1", "zoom -0.1", "quit"]);
  assert.equal(press("w", { ctrlKey: true, altKey: true }), false, "Ctrl+Alt is the editor's");
  settingsOpen = true;
  assert.equal(press("w", { ctrlKey: true }), false, "not while the settings are open");
  assert.equal(done.length, 5);
  assert.equal(press("a", {}), false);
});

test("while the print view is open only Ctrl+P reaches the window; Ctrl+Shift+P is the palette", () => {
  const { window } = new JSDOM("<!doctype html><html><body></body></html>");
  const done = [];
  const names = ["quickOpen", "pickDocument", "newText", "find", "replace", "findAll", "toggleFocusMode",
    "toggleTypewriter", "leftKey", "rightKey", "outline", "palette", "copyRich", "quit", "toggleSettings",
    "print", "keysOverview", "cycleFocus", "quiet"];
  const act = Object.fromEntries(names.map((n) => [n, () => done.push(n)]));
  act.zoomBy = () => done.push("zoomBy");
  let printOpen = false;
  const keys = createPageKeys(act, { settingsOpen: () => false, printOpen: () => printOpen, quiet: () => false });
  const press = (key, init) => {
    const e = keyEvent(window, key, init);
    keys.first(e);
    keys.second(e);
    return e;
  };
  const ctrl = { ctrlKey: true };
  const ctrlShift = { ctrlKey: true, shiftKey: true };
  const held = [
    ["o", ctrl, "quickOpen"],
    ["O", ctrlShift, "pickDocument"],
    ["n", ctrl, "newText"],
    ["f", ctrl, "find"],
    ["h", ctrl, "replace"],
    ["F", ctrlShift, "findAll"],
    ["d", ctrl, "toggleFocusMode"],
    ["t", ctrl, "toggleTypewriter"],
    ["w", ctrl, "leftKey"],
    ["e", ctrl, "rightKey"],
    ["j", ctrl, "outline"],
    ["P", ctrlShift, "palette"],
    ["C", ctrlShift, "copyRich"],
    ["q", ctrl, "quit"],
    [",", ctrl, "toggleSettings"],
    ["+", ctrl, "zoomBy"],
    ["F1", {}, "keysOverview"],
    ["F6", {}, "cycleFocus"],
    ["F11", {}, "quiet"],
  ];
  for (const [key, init, name] of held) {
    done.length = 0;
    printOpen = false;
    press(key, init);
    assert.deepEqual(done, [name], `${key} acts with the print view closed`);
    done.length = 0;
    printOpen = true;
    const e = press(key, init);
    assert.deepEqual(done, [], `${key} is held while the print view is open`);
    if (init.ctrlKey) assert.equal(e.defaultPrevented, true, `${key} does nothing behind the print view either`);
  }
  done.length = 0;
  press("p", ctrl);
  assert.deepEqual(done, ["print"], "Ctrl+P prints from the open print view");
});

test("the title bar asks the shell for the window's state and sends its buttons", async () => {
  const { window } = new JSDOM("<!doctype html><html><body><main></main></body></html>");
  const asked = [];
  let maximized = false;
  const control = async (what) => {
    asked.push(what);
    if (what === "state") return { title: "Brev", maximized };
    if (what === "toggle_maximize") maximized = !maximized;
    return null;
  };
  const bar = buildTitlebar(window.document, control);
  await new Promise((r) => setTimeout(r, 0));
  const doc = window.document;
  assert.equal(doc.body.firstElementChild.id, "titlebar");
  assert.equal(doc.body.classList.contains("has-titlebar"), true);
  assert.equal(doc.querySelector(".tb-title").textContent, "Brev");
  assert.deepEqual(
    [...doc.querySelectorAll(".tb-btn")].map((b) => [b.className, b.getAttribute("aria-label")]),
    [
      ["tb-btn tb-min", "Minimer"],
      ["tb-btn tb-max", "Maksimer"],
      ["tb-btn tb-close", "Luk"],
    ],
  );
  doc.querySelector(".tb-close").click();
  doc.querySelector(".tb-min").click();
  maximized = true;
  await bar.refresh();
  assert.equal(doc.querySelector(".tb-max").getAttribute("aria-label"), "Gendan");
  assert.ok(asked.includes("close") && asked.includes("minimize"));
});

test("page errors become log lines with the script's file name and line", () => {
  assert.equal(errorLine("x is not defined", "app://localhost/pages/main.js", 12), "FEJL i fladen: x is not defined (main.js:12)");
  assert.equal(errorLine("boom", "", 0), "FEJL i fladen: boom (:0)");
  assert.equal(rejectionLine(new Error("nej")), "FEJL i fladen: nej");
  assert.equal(rejectionLine("bare tekst"), "FEJL i fladen: bare tekst");
  assert.equal(rejectionLine({ message: "fra backend" }), "FEJL i fladen: fra backend");
});

test("pinned panels dock only while the text keeps room beside them", async () => {
  const cases = [
    // [window width, pins, too narrow]
    [800, {}, false],
    [800, { left: true }, false],
    [800, { right: true }, false],
    [800, { left: true, right: true }, true],
    [1024, { left: true, right: true }, true],
    [1056, { left: true, right: true }, false],
    [1280, { left: true, right: true, wide: true }, false],
    [1100, { left: true, right: true, wide: true }, true],
    [700, { right: true }, true],
  ];
  for (const [width, pins, narrow] of cases) assert.equal(tooNarrowToDock(width, pins), narrow, `${width} ${JSON.stringify(pins)}`);

  // On the page: "smal" follows the window and the pins, and a pinned panel then slides.
  const dom = new JSDOM(`<body><aside id="panel"></aside></body>`);
  const { window } = dom;
  Object.defineProperty(window, "innerWidth", { value: 800, configurable: true });
  const body = window.document.body;
  const left = createSidePanel({ side: "left", panel: window.document.getElementById("panel"), zone: null, body, storage: memoryStorage({ "kx-pin-left": "1" }) });
  body.classList.add("right-pinned");
  const check = watchDockRoom(window, body);
  assert.equal(body.classList.contains("smal"), true);
  assert.equal(left.docked(), false, "too narrow: the pinned panel is not docked");
  Object.defineProperty(window, "innerWidth", { value: 1600, configurable: true });
  window.dispatchEvent(new window.Event("resize"));
  assert.equal(body.classList.contains("smal"), false);
  assert.equal(left.docked(), true);
  body.classList.remove("right-pinned");
  Object.defineProperty(window, "innerWidth", { value: 800, configurable: true });
  check();
  assert.equal(body.classList.contains("smal"), false, "one panel at 800 px leaves the text room");
});

test("a pressed button's tooltip steps aside until the pointer leaves it", () => {
  const dom = new JSDOM(`<body><button id="add" title="Ny mappe eller tekst"></button><button id="tab" title="Overskrifterne">Disposition</button></body>`);
  const doc = dom.window.document;
  tooltipsStepAside(doc);
  const add = doc.getElementById("add");
  add.dispatchEvent(new dom.window.Event("pointerdown", { bubbles: true }));
  assert.equal(add.hasAttribute("title"), false);
  assert.equal(add.getAttribute("aria-label"), "Ny mappe eller tekst", "an icon button keeps its name");
  add.dispatchEvent(new dom.window.Event("pointerleave"));
  assert.equal(add.getAttribute("title"), "Ny mappe eller tekst");
  const tab = doc.getElementById("tab");
  tab.dispatchEvent(new dom.window.Event("pointerdown", { bubbles: true }));
  assert.equal(tab.hasAttribute("aria-label"), false, "a button with text keeps its own name");
  // A title the page set meanwhile (a pin's "Frigør") wins over the old one.
  tab.title = "Ny";
  tab.dispatchEvent(new dom.window.Event("pointerleave"));
  assert.equal(tab.title, "Ny");
});

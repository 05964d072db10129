// The right panel's tool rail: tabs in groups ("tekst", "hjaelp", "andre",
// in that order with a line between groups), a header with the active tab's
// title, count and hint, the body the tab draws into, and actions at the end.
// The tabs themselves come from their subsystems.

import { uiText } from "../shared/i18n.js";

export const GROUPS = ["tekst", "hjaelp", "andre"];

/**
 * `root`: the panel element to fill. `opts`: visible () => whether the panel
 * shows, version () => a value that changes with every version of the text
 * (counts are computed once per version), timers ({setTimeout, clearTimeout,
 * idle?(fn)}) for tests.
 * A tab: {id, label, group, icon?, hint?, count?() -> number, alert?() -> number, render(body)}.
 */
export function createToolPanel(root, opts = {}) {
  const doc = root.ownerDocument;
  const win = doc.defaultView;
  const visible = opts.visible ?? (() => true);
  const version = opts.version ?? (() => null);
  const timers = opts.timers ?? {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
  };
  // Idle time when the browser offers it (at most 1,500 ms away), else 300 ms.
  const whenIdle =
    timers.idle ??
    (win && typeof win.requestIdleCallback === "function"
      ? (fn) => win.requestIdleCallback(fn, { timeout: 1500 })
      : (fn) => timers.setTimeout(fn, 300));
  const tabs = [];
  let active = null;
  let stale = false;
  let renderTimer = null;
  let refreshPending = false;
  let countsStale = false;
  let noteToFocus = null;
  // tab id -> {version, value}
  const counted = new Map();

  function countOf(tab) {
    if (typeof tab.count !== "function") return 0;
    const v = version();
    const memo = counted.get(tab.id);
    if (memo && v !== null && memo.version === v) return memo.value;
    let value = 0;
    try {
      value = Number(tab.count()) || 0;
    } catch (err) {
      console.error(err);
    }
    counted.set(tab.id, { version: v, value });
    return value;
  }

  function alertOf(tab) {
    if (typeof tab.alert !== "function") return 0;
    try {
      return Number(tab.alert()) || 0;
    } catch {
      return 0;
    }
  }

  const titleText = (tab) => {
    const n = countOf(tab);
    return n > 0 ? `${tab.label} · ${n}` : tab.label;
  };

  const main = doc.createElement("div");
  main.className = "rp-main";
  const head = doc.createElement("div");
  head.className = "rp-head";
  const title = doc.createElement("h2");
  title.className = "rp-title";
  const hint = doc.createElement("p");
  hint.className = "rp-hint";
  head.append(title, hint);
  const body = doc.createElement("div");
  body.className = "rp-body";
  main.append(head, body);

  const rail = doc.createElement("div");
  rail.className = "rp-rail";
  const list = doc.createElement("div");
  list.className = "rp-tablist";
  list.setAttribute("role", "tablist");
  list.setAttribute("aria-orientation", "vertical");
  list.setAttribute("aria-label", uiText("Vælg værktøj", "Choose a tool"));
  const actions = doc.createElement("div");
  actions.className = "rp-actions";
  rail.append(list, actions);
  root.append(main, rail);

  const order = () =>
    GROUPS.flatMap((g) => tabs.filter((t) => t.group === g)).concat(tabs.filter((t) => !GROUPS.includes(t.group)));

  function drawRail() {
    list.replaceChildren();
    let lastGroup = null;
    for (const tab of order()) {
      if (lastGroup !== null && tab.group !== lastGroup) {
        const line = doc.createElement("hr");
        line.className = "rp-rail-line";
        list.append(line);
      }
      lastGroup = tab.group;
      const b = doc.createElement("button");
      b.type = "button";
      b.className = "rp-tab";
      b.id = `rp-tab-${tab.id}`;
      b.dataset.tab = tab.id;
      b.setAttribute("role", "tab");
      const selected = active === tab.id;
      b.setAttribute("aria-selected", selected ? "true" : "false");
      b.tabIndex = selected ? 0 : -1;
      if (tab.icon) b.append(tab.icon.cloneNode(true));
      const label = doc.createElement("span");
      label.className = "rp-rail-label";
      label.textContent = tab.label;
      b.append(label);
      const badge = doc.createElement("span");
      badge.className = "rp-badge";
      b.append(badge);
      paintBadge(b, tab);
      b.addEventListener("click", () => show(tab.id));
      list.append(b);
    }
  }

  function paintBadge(button, tab) {
    const badge = button.querySelector(".rp-badge");
    const alerts = alertOf(tab);
    badge.hidden = !(alerts > 0);
    badge.textContent = alerts > 0 ? String(alerts) : "";
    if (alerts > 0) {
      button.setAttribute("aria-label", uiText(`${tab.label}, ${alerts} venter på dig`, `${tab.label}, ${alerts} waiting for you`));
    } else {
      button.removeAttribute("aria-label");
    }
  }

  function paintCounts() {
    countsStale = false;
    for (const tab of tabs) {
      const button = list.querySelector(`[data-tab="${tab.id}"]`);
      if (button) paintBadge(button, tab);
    }
    const current = tabs.find((t) => t.id === active);
    if (current) title.textContent = titleText(current);
  }

  // Counts and badges, refreshed when the browser has time; one at a time.
  // A hidden panel counts nothing (a count may read the whole text) until it
  // is drawn again.
  function refreshCounts() {
    if (refreshPending) return;
    refreshPending = true;
    whenIdle(() => {
      refreshPending = false;
      if (visible()) paintCounts();
      else countsStale = true;
    });
  }

  function render() {
    stale = false;
    if (countsStale) paintCounts();
    const tab = tabs.find((t) => t.id === active);
    // Taken before the redraw removes it.
    const focused = doc.activeElement;
    body.replaceChildren();
    if (!tab) {
      title.textContent = "";
      hint.hidden = true;
      return;
    }
    title.textContent = titleText(tab);
    hint.textContent = tab.hint ?? "";
    hint.hidden = !tab.hint;
    body.dataset.tab = tab.id;
    try {
      tab.render(body);
    } catch (err) {
      console.error(err);
    }
    if (noteToFocus !== null && tab.id === "noter") {
      const label = noteToFocus;
      noteToFocus = null;
      const field = [...body.querySelectorAll("textarea")].find((t) => t.dataset.label === label);
      if (field) {
        field.focus();
        return;
      }
    }
    if (focused && focused !== doc.activeElement && doc.contains(focused)) focused.focus();
    else if (focused && !doc.contains(focused) && focused.dataset?.focusKey) {
      // A field drawn anew takes the focus back, where the caret was.
      const key = focused.dataset.focusKey;
      const again = [...body.querySelectorAll("[data-focus-key]")].find((el) => el.dataset.focusKey === key);
      if (again) {
        again.focus();
        if (typeof again.setSelectionRange === "function" && typeof focused.selectionStart === "number") {
          again.setSelectionRange(focused.selectionStart, focused.selectionEnd);
        }
      }
    }
  }

  function show(id) {
    if (!tabs.some((t) => t.id === id)) return;
    active = id;
    drawRail();
    render();
  }

  list.addEventListener("keydown", (e) => {
    const ids = order().map((t) => t.id);
    const at = ids.indexOf(active);
    if (at < 0 || ids.length === 0) return;
    let next = null;
    if (e.key === "ArrowDown") next = ids[(at + 1) % ids.length];
    else if (e.key === "ArrowUp") next = ids[(at - 1 + ids.length) % ids.length];
    else if (e.key === "Home") next = ids[0];
    else if (e.key === "End") next = ids[ids.length - 1];
    if (next === null) return;
    e.preventDefault();
    show(next);
    doc.getElementById(`rp-tab-${next}`)?.focus();
  });

  root.addEventListener("mouseenter", () => {
    if (stale) render();
  });

  return {
    addTab(tab, before) {
      if (tabs.some((t) => t.id === tab.id)) return;
      const at = before ? tabs.findIndex((t) => t.id === before) : -1;
      if (at >= 0) tabs.splice(at, 0, tab);
      else tabs.push(tab);
      if (active === null) active = tab.id;
      drawRail();
      if (active === tab.id) render();
      refreshCounts();
    },
    removeTab(id) {
      const at = tabs.findIndex((t) => t.id === id);
      if (at < 0) return;
      tabs.splice(at, 1);
      if (active === id) active = tabs.some((t) => t.id === "fraklip") ? "fraklip" : (tabs[0]?.id ?? null);
      drawRail();
      render();
    },
    addAction(iconEl, labels, hintText, handler) {
      if (!actions.firstChild) {
        const line = doc.createElement("hr");
        line.className = "rp-rail-line";
        actions.append(line);
      }
      const b = doc.createElement("button");
      b.type = "button";
      b.className = "rp-action";
      b.title = hintText;
      b.setAttribute("aria-label", hintText);
      if (iconEl) b.append(iconEl);
      for (const text of labels) {
        const line = doc.createElement("span");
        line.className = "rp-rail-label";
        line.textContent = text;
        b.append(line);
      }
      b.addEventListener("click", handler);
      actions.append(b);
      return b;
    },
    show,
    render,
    /** Shows the footnotes and puts the focus in the field of note `label`. */
    openNote(label) {
      noteToFocus = String(label);
      if (!tabs.some((t) => t.id === "noter")) {
        noteToFocus = null;
        return;
      }
      show("noter");
    },
    refreshCounts,
    /** A change of the text: redrawn 200 ms later when the panel shows, else on the next visit. */
    docChanged() {
      stale = true;
      refreshCounts();
      if (renderTimer !== null) timers.clearTimeout(renderTimer);
      renderTimer = timers.setTimeout(() => {
        renderTimer = null;
        if (stale && visible()) render();
      }, 200);
    },
    get active() {
      return active;
    },
    tabIds: () => order().map((t) => t.id),
  };
}

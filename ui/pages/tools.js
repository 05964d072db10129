// The right panel's tool rail: tabs in groups ("tekst", "hjaelp", "andre",
// in that order with a line between groups), a header with the active tab's
// title, count and hint, the body the tab draws into, and actions at the end.
// The tabs themselves come from their subsystems.

import { uiText } from "../shared/i18n.js";

export const GROUPS = ["tekst", "hjaelp", "andre"];

/**
 * `root`: the panel element to fill. `opts`: visible () => whether the panel
 * shows, timers ({setTimeout, clearTimeout}) for tests.
 * A tab: {id, label, group, icon?, hint?, count?() -> number, alert?() -> number, render(body)}.
 */
export function createToolPanel(root, opts = {}) {
  const doc = root.ownerDocument;
  const visible = opts.visible ?? (() => true);
  const timers = opts.timers ?? {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
  };
  const tabs = [];
  let active = null;
  let stale = false;
  let renderTimer = null;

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
      const alerts = typeof tab.alert === "function" ? Number(tab.alert()) || 0 : 0;
      if (alerts > 0) {
        const badge = doc.createElement("span");
        badge.className = "rp-badge";
        badge.textContent = String(alerts);
        b.append(badge);
        b.setAttribute("aria-label", uiText(`${tab.label}, ${alerts} venter på dig`, `${tab.label}, ${alerts} waiting for you`));
      }
      b.addEventListener("click", () => show(tab.id));
      list.append(b);
    }
  }

  function render() {
    stale = false;
    const tab = tabs.find((t) => t.id === active);
    body.replaceChildren();
    if (!tab) {
      title.textContent = "";
      hint.hidden = true;
      return;
    }
    const n = typeof tab.count === "function" ? Number(tab.count()) || 0 : 0;
    title.textContent = n > 0 ? `${tab.label} · ${n}` : tab.label;
    hint.textContent = tab.hint ?? "";
    hint.hidden = !tab.hint;
    body.dataset.tab = tab.id;
    const focused = doc.activeElement;
    try {
      tab.render(body);
    } catch (err) {
      console.error(err);
    }
    if (focused && focused !== doc.activeElement && doc.contains(focused)) focused.focus();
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
    /** A change of the text: redrawn 200 ms later when the panel shows, else on the next visit. */
    docChanged() {
      stale = true;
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

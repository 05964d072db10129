import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { createToolPanel } from "../../pages/tools.js";

function rail({ visible = true } = {}) {
  const dom = new JSDOM("<!doctype html><html><body><aside id='right'></aside></body></html>");
  const root = dom.window.document.getElementById("right");
  const pending = [];
  const timers = {
    setTimeout(fn) {
      pending.push(fn);
      return pending.length;
    },
    clearTimeout(id) {
      pending[id - 1] = null;
    },
  };
  let shows = visible;
  const drawn = [];
  const tab = (id, group, extra = {}) => ({
    id,
    label: id.toUpperCase(),
    group,
    render: (body) => {
      drawn.push(id);
      body.textContent = `${id} body`;
    },
    ...extra,
  });
  let version = 1;
  const panel = createToolPanel(root, { visible: () => shows, timers, version: () => version });
  return {
    dom,
    root,
    panel,
    tab,
    drawn,
    runTimers: () => {
      for (const fn of pending.splice(0)) if (fn) fn();
    },
    setVisible: (v) => {
      shows = v;
    },
    bump: () => {
      version++;
    },
  };
}

test("tabs stand in group order with a line between groups; 'before' places a tab", () => {
  const r = rail();
  r.panel.addTab(r.tab("fraklip", "tekst"));
  r.panel.addTab(r.tab("noter", "tekst"));
  r.panel.addTab(r.tab("sprog", "hjaelp"));
  r.panel.addTab(r.tab("lyd", "andre"));
  r.panel.addTab(r.tab("kilder", "tekst"));
  r.panel.addTab(r.tab("deling", "andre"), "lyd");
  r.panel.addTab(r.tab("sprog", "andre"));
  assert.deepEqual(r.panel.tabIds(), ["fraklip", "noter", "kilder", "sprog", "deling", "lyd"]);
  const children = [...r.root.querySelector(".rp-tablist").children].map((c) => (c.tagName === "HR" ? "|" : c.dataset.tab));
  assert.deepEqual(children, ["fraklip", "noter", "kilder", "|", "sprog", "|", "deling", "lyd"]);
  assert.equal(r.panel.active, "fraklip", "the first tab is active at first");
  assert.equal(r.root.querySelector(".rp-tablist").getAttribute("aria-label"), "Vælg værktøj");
});

test("the active tab draws with its count and hint; arrows move between tabs, wrapping", () => {
  const r = rail();
  r.panel.addTab(r.tab("fraklip", "tekst", { count: () => 3, hint: "Tekst, du har klippet fra" }));
  r.panel.addTab(r.tab("noter", "tekst", { count: () => 0, alert: () => 2 }));
  assert.equal(r.root.querySelector(".rp-title").textContent, "FRAKLIP · 3");
  assert.equal(r.root.querySelector(".rp-hint").hidden, false);
  assert.equal(r.root.querySelector(".rp-body").textContent, "fraklip body");
  const badge = r.root.querySelector("#rp-tab-noter");
  assert.equal(badge.getAttribute("aria-label"), "NOTER, 2 venter på dig");
  const list = r.root.querySelector(".rp-tablist");
  list.dispatchEvent(new r.dom.window.KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
  assert.equal(r.panel.active, "noter");
  assert.equal(r.root.querySelector(".rp-title").textContent, "NOTER");
  assert.equal(r.root.querySelector(".rp-hint").hidden, true);
  list.dispatchEvent(new r.dom.window.KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
  assert.equal(r.panel.active, "fraklip", "wraps to the first");
  list.dispatchEvent(new r.dom.window.KeyboardEvent("keydown", { key: "End", bubbles: true }));
  assert.equal(r.panel.active, "noter");
  assert.equal(r.root.querySelector("#rp-tab-noter").tabIndex, 0, "only the active tab is reachable with Tab");
  assert.equal(r.root.querySelector("#rp-tab-fraklip").tabIndex, -1);
});

test("removing the active tab shows 'fraklip'; a changed text is redrawn only while the panel shows", () => {
  const r = rail({ visible: false });
  r.panel.addTab(r.tab("fraklip", "tekst"));
  r.panel.addTab(r.tab("sprog", "hjaelp"));
  r.panel.show("sprog");
  r.panel.removeTab("sprog");
  assert.equal(r.panel.active, "fraklip");
  r.drawn.length = 0;
  r.panel.docChanged();
  r.runTimers();
  assert.deepEqual(r.drawn, [], "a hidden panel waits");
  r.root.dispatchEvent(new r.dom.window.MouseEvent("mouseenter"));
  assert.deepEqual(r.drawn, ["fraklip"], "a stale panel is redrawn when the pointer enters");
  r.setVisible(true);
  r.panel.docChanged();
  r.runTimers();
  assert.deepEqual(r.drawn, ["fraklip", "fraklip"]);
});

test("counts are computed once per version of the text; badges follow when the browser has time", () => {
  const r = rail();
  let counted = 0;
  let waiting = 0;
  r.panel.addTab(r.tab("fraklip", "tekst", { count: () => ++counted }));
  r.panel.addTab(r.tab("deling", "andre", { alert: () => waiting }));
  r.runTimers();
  r.panel.render();
  r.panel.render();
  assert.equal(counted, 1, "one version, one count");
  assert.equal(r.root.querySelector(".rp-title").textContent, "FRAKLIP · 1");
  const badge = r.root.querySelector("#rp-tab-deling .rp-badge");
  assert.equal(badge.hidden, true);

  waiting = 4;
  r.bump();
  r.panel.docChanged();
  r.panel.docChanged();
  r.runTimers();
  assert.equal(counted, 2, "counted again for the new version, once");
  assert.equal(badge.hidden, false);
  assert.equal(badge.textContent, "4");
  assert.equal(r.root.querySelector("#rp-tab-deling").getAttribute("aria-label"), "DELING, 4 venter på dig");
  assert.equal(r.root.querySelector(".rp-title").textContent, "FRAKLIP · 2");
});

test("a hidden panel counts nothing while the text changes; drawn again it shows the new count", () => {
  const r = rail({ visible: false });
  let counted = 0;
  r.panel.addTab(r.tab("fraklip", "tekst", { count: () => ++counted }));
  r.runTimers();
  const before = counted;
  for (let i = 0; i < 3; i++) {
    r.bump();
    r.panel.docChanged();
    r.runTimers();
  }
  assert.equal(counted, before, "no count while hidden");
  r.setVisible(true);
  r.panel.render();
  assert.equal(counted, before + 1);
  assert.equal(r.root.querySelector(".rp-title").textContent, `FRAKLIP · ${counted}`);
});

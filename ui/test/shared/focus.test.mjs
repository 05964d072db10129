import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import {
  configureFocus,
  focusable,
  rememberFocus,
  rememberFocusWithin,
  setFocusFallback,
  trapTab,
} from "../../shared/focus.js";
import { closeMenu, showMenu } from "../../shared/menu.js";

function page(html) {
  const dom = new JSDOM(`<body>${html}</body>`);
  globalThis.document = dom.window.document;
  configureFocus({ onScreen: (el) => !el.classList.contains("offscreen") });
  return dom;
}

test("rememberFocus gives the focus back, or to the fallback when the element went", () => {
  const dom = page('<button id="a">a</button><div id="d"><button id="b">b</button></div>');
  const doc = dom.window.document;
  let fellBack = 0;
  setFocusFallback(() => fellBack++);
  doc.getElementById("a").focus();
  const restore = rememberFocus();
  doc.getElementById("b").focus();
  restore();
  assert.equal(doc.activeElement.id, "a");

  doc.getElementById("b").focus();
  const restoreGone = rememberFocus();
  doc.getElementById("b").remove();
  restoreGone();
  assert.equal(fellBack, 1);

  doc.getElementById("a").focus();
  const restoreInert = rememberFocus();
  doc.body.setAttribute("inert", "");
  doc.getElementById("a").setAttribute("inert", "");
  restoreInert();
  assert.equal(fellBack, 2);
});

test("rememberFocusWithin finds the element by its place after a redraw, selection kept", () => {
  const dom = page('<div id="p"><div><input id="f" value="hallo verden"></div></div>');
  const doc = dom.window.document;
  const panel = doc.getElementById("p");
  const field = doc.getElementById("f");
  field.focus();
  field.setSelectionRange(2, 5);
  const restore = rememberFocusWithin(panel);
  panel.innerHTML = '<div><input id="g" value="hallo verden"></div>';
  doc.body.focus();
  restore();
  assert.equal(doc.activeElement.id, "g");
  assert.deepEqual([doc.activeElement.selectionStart, doc.activeElement.selectionEnd], [2, 5]);

  // Focus elsewhere: restoring does nothing; a hidden panel takes no focus.
  doc.body.insertAdjacentHTML("beforeend", '<button id="x">x</button>');
  doc.getElementById("x").focus();
  rememberFocusWithin(panel)();
  assert.equal(doc.activeElement.id, "x");
  doc.getElementById("g").focus();
  const restoreHidden = rememberFocusWithin(panel);
  doc.getElementById("x").focus();
  panel.hidden = true;
  restoreHidden();
  assert.equal(doc.activeElement.id, "x");
});

test("rememberFocusWithin keeps the focus in the panel when the redraw took the element away", () => {
  const dom = page('<div role="dialog" tabindex="-1" id="dlg"><div id="p"></div></div>');
  const doc = dom.window.document;
  const panel = doc.getElementById("p");
  const cases = [
    // A restored item gone from its list: the next item's button.
    ['<ul><li><button id="a">Hent tilbage</button></li><li><button id="b">Hent tilbage</button></li></ul>', "a",
      '<ul><li><button id="b2">Hent tilbage</button></li></ul>', "b2"],
    // The list gone: the first control still drawn near it.
    ['<section><ul><li><button id="a">Hent tilbage</button></li></ul></section><button id="z">z</button>', "a",
      '<section><p>Papirkurven er tom.</p><button id="more">Vis</button></section><button id="z2">z</button>', "more"],
    // "Kobl fra" became the connect form: its first control.
    ['<div><p>Forbundet</p><button id="off">Kobl fra</button></div>', "off",
      '<div><p>Ikke forbundet</p><p>…</p></div><div><input id="server"></div>', "server"],
    // Nothing left to focus in the panel: the dialog itself.
    ['<button id="off">Kobl fra</button>', "off", "<p>Tom</p>", "dlg"],
  ];
  for (const [before, focused, after, expected] of cases) {
    panel.innerHTML = before;
    doc.getElementById(focused).focus();
    const restore = rememberFocusWithin(panel);
    panel.innerHTML = after;
    restore();
    assert.equal(doc.activeElement.id, expected, `${before} → ${after}`);
  }
});

test("focusable and trapTab keep Tab inside a dialog", () => {
  const dom = page(`
    <div id="dlg">
      <button id="one">1</button>
      <button disabled>d</button>
      <span tabindex="-1">s</span>
      <div hidden><button>skjult</button></div>
      <button class="offscreen">o</button>
      <a href="#" id="two">2</a>
      <div contenteditable="true" id="three">3</div>
    </div>
    <button id="outside">u</button>`);
  const doc = dom.window.document;
  const dlg = doc.getElementById("dlg");
  assert.deepEqual(focusable(dlg).map((e) => e.id), ["one", "two", "three"]);
  const tab = (shiftKey, extra = {}) => {
    const e = new dom.window.KeyboardEvent("keydown", { key: "Tab", shiftKey, cancelable: true, ...extra });
    trapTab(dlg, e);
    return e.defaultPrevented;
  };
  doc.getElementById("three").focus();
  assert.equal(tab(false), true);
  assert.equal(doc.activeElement.id, "one");
  assert.equal(tab(true), true);
  assert.equal(doc.activeElement.id, "three");
  doc.getElementById("two").focus();
  assert.equal(tab(false), false); // the middle: the browser moves on
  doc.getElementById("outside").focus();
  assert.equal(tab(false), true);
  assert.equal(doc.activeElement.id, "one");
  assert.equal(tab(false, { ctrlKey: true }), false);
  // Shift+Tab as WebKitGTK gives it from the X server: no key name, the Tab key's code and key code.
  for (const unnamed of [{ code: "Tab" }, { keyCode: 9 }]) {
    doc.getElementById("one").focus();
    assert.equal(tab(true, { key: "Unidentified", ...unnamed }), true);
    assert.equal(doc.activeElement.id, "three");
  }
  assert.equal(tab(true, { key: "Unidentified", code: "KeyQ" }), false);
  assert.equal(tab(true, { key: "Unidentified", keyCode: 13 }), false);
  // From the dialog itself, focused as it opens, Shift+Tab goes to its last place.
  dlg.tabIndex = -1;
  dlg.focus();
  assert.equal(tab(true), true);
  assert.equal(doc.activeElement.id, "three");
});

test("the pop-up menu: first item focused, arrows wrap, Escape and an outside press close it", () => {
  const dom = page('<button id="elsewhere">x</button>');
  const doc = dom.window.document;
  const chosen = [];
  const menu = showMenu(
    10,
    20,
    [
      { label: "Kopiér", run: () => chosen.push("kopier") },
      "-",
      { label: "Fed", checked: true, run: () => chosen.push("fed") },
      { label: "Kursiv", checked: false, run: () => chosen.push("kursiv") },
    ],
    doc,
  );
  const key = (k) => doc.dispatchEvent(new dom.window.KeyboardEvent("keydown", { key: k, cancelable: true }));
  assert.equal(doc.activeElement.textContent, "Kopiér");
  key("ArrowUp");
  assert.equal(doc.activeElement.textContent, "Kursiv");
  key("ArrowDown");
  assert.equal(doc.activeElement.textContent, "Kopiér");
  key("ArrowDown");
  assert.equal(doc.activeElement.getAttribute("aria-checked"), "true");
  assert.equal(menu.querySelectorAll('[role="separator"]').length, 1);
  doc.activeElement.click();
  assert.deepEqual(chosen, ["fed"]);
  assert.equal(menu.isConnected, false);

  const again = showMenu(0, 0, [{ label: "A", run: () => {} }], doc);
  key("Escape");
  assert.equal(again.isConnected, false);
  const third = showMenu(0, 0, [{ label: "A", run: () => {} }], doc);
  doc.getElementById("elsewhere").dispatchEvent(new dom.window.MouseEvent("mousedown", { bubbles: true }));
  assert.equal(third.isConnected, false);
  closeMenu();
});

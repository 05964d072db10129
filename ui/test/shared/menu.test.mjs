// Where the focus goes when the pop-up menu closes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { withDom } from "../editor/dom.mjs";

test("closing the menu gives the focus back, or to the page's default target", async () => {
  await withDom(async (window) => {
    const { showMenu, closeMenu } = await import("../../shared/menu.js");
    const { setFocusFallback } = await import("../../shared/focus.js");
    const doc = window.document;
    doc.body.insertAdjacentHTML("beforeend", '<button id="a">a</button><div id="box"><button id="b">b</button></div><button id="home">home</button>');
    setFocusFallback(() => doc.getElementById("home").focus());
    try {
      doc.getElementById("a").focus();
      showMenu(10, 10, [{ label: "X", run: () => {} }], doc);
      closeMenu();
      assert.equal(doc.activeElement.id, "a");

      doc.getElementById("b").focus();
      showMenu(10, 10, [{ label: "X", run: () => {} }], doc);
      doc.getElementById("box").setAttribute("inert", "");
      closeMenu();
      assert.equal(doc.activeElement.id, "home", "an element in an inert region is not focused again");
    } finally {
      setFocusFallback(null);
    }
  });
});

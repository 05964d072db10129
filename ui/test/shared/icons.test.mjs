import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { ICON_NAMES, iconButton, iconSvg } from "../../shared/icons.js";

test("every icon is a line drawing in the text colour, hidden from assistive technology", () => {
  assert.deepEqual(ICON_NAMES, [
    "up", "plus", "folder", "file", "chevronDown", "aiHelp", "pin", "close", "feedback", "wifi", "wifiOff",
    "scissors", "footnote", "sources", "structure", "language", "people", "mic", "printer", "undo", "more", "gear",
  ]);
  const { document } = new JSDOM("").window;
  for (const name of ICON_NAMES) {
    const holder = document.createElement("div");
    holder.innerHTML = iconSvg(name);
    const svg = holder.firstChild;
    assert.equal(svg.tagName.toLowerCase(), "svg", name);
    const attrs = Object.fromEntries(["width", "height", "viewBox", "fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin", "aria-hidden"].map((a) => [a, svg.getAttribute(a)]));
    assert.deepEqual(attrs, {
      width: "16", height: "16", viewBox: "0 0 24 24", fill: "none", stroke: "currentColor",
      "stroke-width": "1.7", "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true",
    }, name);
    assert.ok(svg.children.length > 0, `${name} draws something`);
  }
  assert.equal(iconSvg("toString").includes("<path"), false, "only the set's own names draw");
});

test("an icon button is labelled by its title and runs its handler", () => {
  const { document, MouseEvent } = new JSDOM("").window;
  let clicked = 0;
  const b = iconButton("printer", "Udskriv", () => clicked++, document);
  assert.equal(b.className, "icon-btn");
  assert.equal(b.type, "button");
  assert.equal(b.title, "Udskriv");
  assert.equal(b.getAttribute("aria-label"), "Udskriv");
  assert.ok(b.querySelector("svg"));
  b.dispatchEvent(new MouseEvent("click", { bubbles: true }));
  assert.equal(clicked, 1);
});

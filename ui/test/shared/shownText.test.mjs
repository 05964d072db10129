// Names from outside as the page shows them: the table the backend's
// shown_text is held to as well (tests/data/shown-names.json).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { JSDOM } from "jsdom";
import { shownMessage, shownText } from "../../shared/shownText.js";
import { configureBanner, resetBanner, showBanner } from "../../shared/banner.js";

const rows = JSON.parse(readFileSync(new URL("../../../tests/data/shown-names.json", import.meta.url), "utf8"));

test("controls and direction marks show as U+FFFD, as in the backend", () => {
  assert.ok(rows.length > 0);
  for (const row of rows) assert.equal(shownText(row.name), row.shown, row.why);
  assert.equal(shownText(undefined), "");
});

test("a message keeps its own line breaks; a name inside it is shown as text", () => {
  assert.equal(shownMessage("Filen a\u202etxt.md\u001b er væk.\nPrøv igen.\t"), "Filen a\ufffdtxt.md\ufffd er væk.\nPrøv igen.\t");
  const dom = new JSDOM('<div id="banner"></div>');
  const el = dom.window.document.getElementById("banner");
  configureBanner({ host: () => el, setTimeout: () => 0 });
  try {
    showBanner("Faktura\u202etxt.md kunne ikke åbnes.", [{ label: "OK", run: () => {} }]);
    assert.equal(el.querySelector("span").textContent, "Faktura\ufffdtxt.md kunne ikke åbnes.");
  } finally {
    resetBanner();
  }
});

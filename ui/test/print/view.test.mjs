// The print view's stored options and design state, read as the window's
// local storage may hold them (old, partial or foreign values).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readDesign, readOptions } from "../../print/view.js";
import { defaultLayout } from "../../print/layout.js";

test("print options: each value only counts when stored as the table says", () => {
  assert.deepEqual(readOptions(null), {
    template: "manuskript", includeDimmed: false, wordMarkup: true, byline: true, counts: true,
    pageNumbers: true, images: true, citations: "forfatter-aar", notes: "side",
  });
  const odd = readOptions({ template: "LAESEUDGAVE", includeDimmed: "true", wordMarkup: 0, byline: false, notes: "slut", citations: "fodnoter" });
  assert.equal(odd.template, "manuskript");
  assert.equal(odd.includeDimmed, false);
  assert.equal(odd.wordMarkup, true);
  assert.equal(odd.byline, false);
  assert.equal(odd.notes, "slut");
  assert.equal(odd.citations, "fodnoter");
});

test("design state: the selected template counts only with the same base", () => {
  const own = { name: "Min", base: "laeseudgave", layout: { ...defaultLayout("laeseudgave"), title: false } };
  const current = { ...defaultLayout("manuskript"), font: "grotesk" };
  // Selected template of another base: selection dropped, default layout used.
  const other = readDesign({ templates: [own], selected: "Min", current }, "manuskript");
  assert.equal(other.selected, null);
  assert.deepEqual(other.current, defaultLayout("manuskript"));
  // Nothing selected: the stored layout in use is kept.
  assert.equal(readDesign({ templates: [own], current }, "manuskript").current.font, "grotesk");
  // Selected and valid, no current: a copy of the template's layout.
  const chosen = readDesign({ templates: [own], selected: "Min" }, "laeseudgave");
  assert.equal(chosen.selected, "Min");
  assert.equal(chosen.current.title, false);
  // Unreadable storage.
  assert.deepEqual(readDesign("x", "manuskript"), { templates: [], selected: null, current: defaultLayout("manuskript") });
});

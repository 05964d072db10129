// The print view's style sheet holds a rule for every class the print
// view's scripts set, and the text page's sheet brings it in.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const sheet = readFileSync(new URL("../../print/print.css", import.meta.url), "utf8");

const CLASSES = `
  pv-bar pv-close pv-quiet pv-seg pv-pages-count pv-stage print-preview pv-dragging
  pv-paper pv-paged pv-sheets pv-sheet pv-sheet-head pv-sheet-foot pv-flow pv-measure pv-view-rest
  pv-side pv-section pv-choice pv-hint pv-live pv-primary pv-menu pv-switch pv-actions pv-row pv-name
  pv-margins pv-cm pv-own pv-chips pv-chip pv-design-open pv-design-head
  pv-designing pv-design-only pv-slots pv-slot pv-slot-left pv-slot-center pv-slot-right pv-slot-title
  pv-droppable pv-target pv-piece pv-title-chip pv-ghost pv-text-input is-placed is-empty is-off is-lifted
  pv-article tpl-manuskript tpl-laeseudgave skrift-skaerm skrift-grotesk skrift-newsreader afsnit-indryk
  pv-head pv-title pv-wide pv-long pv-fig pv-cap img-missing pv-pagebreak pv-pagenotes pv-over pv-last
  pv-cut pv-ref pv-repeat luft footnotes footnotes-sep footnote-ref notes-title
`.trim().split(/\s+/);

test("every class the print view sets has a rule in the sheet", () => {
  const missing = CLASSES.filter((c) => !new RegExp(`\\.${c}(?![\\w-])`).test(sheet));
  assert.deepEqual(missing, []);
  for (const attr of ["data-pv-split", "data-delim", "data-type"]) assert.ok(sheet.includes(`[${attr}`), attr);
  assert.match(sheet, /#print-root/);
});

test("the text page's own sheet imports the print sheet first", () => {
  const main = readFileSync(new URL("../../pages/main.css", import.meta.url), "utf8");
  assert.match(main.replace(/\/\*[\s\S]*?\*\//g, "").trimStart(), /^@import "\.\.\/print\/print\.css";/);
});

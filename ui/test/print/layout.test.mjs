// The page layout: defaults, cleaning what was stored, running heads, the
// designer's edits, and the page rules and margins made from a layout.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  PAGE_NUMBER, addPiece, arrowMove, cleanLayout, cleanTemplates, defaultLayout, kindUsed, parseMargin,
  removePiece, runningHeads, sequenceText, setFirstDifferent, slotSequence, upsertTemplate,
} from "../../print/layout.js";
import { pageCss, pageMargins } from "../../print/render.js";

const meta = { title: "Titel", author: "Anna Berg", date: "3. marts 2026", countLine: "12 anslag", words: "3 ord" };
const BOX = 'font: 7.5pt "Schibsted Grotesk", sans-serif; color: #8a8f94; font-variant-numeric: tabular-nums;';

test("margins typed in the designer: comma, cm, bounds and rounding to a tenth", () => {
  const cases = [
    ["3,25 cm", 3.3],
    ["3,25 CM", 3.3],
    [" 4.5 ", 4.5],
    ["1.15", 1.2],
    ["2,5cm", 2.5],
    ["8", 8],
    ["8.01", null],
    ["0.5", null],
    ["", null],
    ["cm", null],
    ["abc", null],
    ["0x5", null],
    ["3.3.3", null],
    ["Infinity", null],
  ];
  for (const [text, want] of cases) assert.equal(parseMargin(text, 1, 8), want, text);
});

test("cleaning a stored layout keeps what is valid and falls back to the base's defaults", () => {
  assert.deepEqual(cleanLayout(null, "laeseudgave"), defaultLayout("laeseudgave"));
  assert.deepEqual(cleanLayout([1], "manuskript"), defaultLayout("manuskript"));
  const clean = cleanLayout(
    {
      margins: { top: 0.5, right: 8, bottom: "3", left: Infinity },
      font: "comic",
      pages: { "top-left": [{ kind: "text", text: 42 }, { kind: "bogus" }, "x", { kind: "date", extra: 1 }], "middle": [{ kind: "date" }], "bottom-right": [] },
      first: "nej",
    },
    "laeseudgave",
  );
  assert.deepEqual(clean, {
    margins: { top: 2.5, right: 8, bottom: 4, left: 4 },
    font: "newsreader",
    title: true,
    firstDifferent: false,
    pages: { "top-left": [{ kind: "text", text: "42" }, { kind: "date" }] },
    first: defaultLayout("laeseudgave").first,
  });
  assert.equal(cleanLayout({ title: false, firstDifferent: true, font: "grotesk" }, "manuskript").title, false);
  assert.equal(cleanLayout({ pages: { "top-left": [{ kind: "text", text: "x".repeat(300) }] } }, "x").pages["top-left"][0].text.length, 200);
});

test("cleaning stored templates: names trimmed, cut and unique, bases known", () => {
  const list = cleanTemplates([
    { name: "  Min  ", base: "laeseudgave", layout: { font: "grotesk" } },
    { name: "Min", base: "manuskript" },
    { name: "   " },
    { name: 5 },
    null,
    { name: "x".repeat(50), base: "andet" },
  ]);
  assert.deepEqual(list.map((t) => [t.name, t.base, t.layout.font]), [["Min", "laeseudgave", "grotesk"], ["x".repeat(40), "manuskript", "skaerm"]]);
  assert.deepEqual(cleanTemplates({}), []);
  const layout = defaultLayout("manuskript");
  const replaced = upsertTemplate(list, { name: "Min", base: "manuskript", layout });
  assert.equal(replaced.length, 2);
  assert.equal(replaced[0].base, "manuskript");
  assert.notEqual(replaced[0].layout, layout);
  assert.equal(upsertTemplate(list, { name: "Ny", base: "manuskript", layout }).length, 3);
});

test("slot sequences join with a middle dot, a page number after a text with a blank", () => {
  const cases = [
    [[{ kind: "author" }, { kind: "date" }], {}, ["Anna Berg · 3. marts 2026"]],
    [[{ kind: "author" }, { kind: "date" }], { byline: false }, []],
    [[{ kind: "text", text: " Side " }, { kind: "pageNumber" }], {}, ["Side ", PAGE_NUMBER]],
    [[{ kind: "author" }, { kind: "pageNumber" }], {}, ["Anna Berg · ", PAGE_NUMBER]],
    [[{ kind: "pageNumber" }, { kind: "title" }], {}, [PAGE_NUMBER, " · Titel"]],
    [[{ kind: "pageNumber" }], { pageNumbers: false }, []],
    [[{ kind: "counts" }, { kind: "title" }], { counts: false }, ["Titel"]],
    [[{ kind: "text", text: "  " }, { kind: "title" }], {}, ["Titel"]],
  ];
  for (const [pieces, options, want] of cases) assert.deepEqual(slotSequence(pieces, meta, options), want, JSON.stringify(pieces));
  assert.deepEqual(slotSequence([{ kind: "author" }], { ...meta, author: "" }), []);
  assert.equal(sequenceText(slotSequence([{ kind: "text", text: "Side" }, { kind: "pageNumber" }], meta), 12), "Side 12");

  const heads = runningHeads(defaultLayout("manuskript"), meta, {});
  assert.deepEqual(heads.first.footer, { left: [], center: ["12 anslag"], right: [] });
  assert.deepEqual(heads.pages.footer.center, [PAGE_NUMBER]);
  const same = runningHeads({ ...defaultLayout("manuskript"), firstDifferent: false }, meta, {});
  assert.deepEqual(same.first, same.pages);
});

test("page rules and margins for a layout read as the page rule text", () => {
  assert.deepEqual(pageMargins("manuskript"), { top: 3.5, right: 2.5, bottom: 4.5, left: 2.5 });
  assert.deepEqual(pageMargins("laeseudgave", { margins: { top: 1, right: 3.3, bottom: 2, left: 8 } }), { top: 1, right: 1.3, bottom: 2, left: 6 });

  assert.equal(
    pageCss("manuskript", meta),
    `@page { size: A4; margin: 3.5cm 2.5cm 4.5cm 2.5cm; @top-center { content: "Anna Berg · 3. marts 2026"; ${BOX} } @bottom-center { content: counter(page); ${BOX} } }\n` +
      `@page :first { @bottom-center { content: "12 anslag"; ${BOX} } }`,
  );

  const layout = {
    margins: { top: 2, right: 3, bottom: 2.5, left: 4 },
    font: "grotesk",
    title: false,
    firstDifferent: true,
    pages: { "top-left": [{ kind: "title" }], "bottom-right": [{ kind: "text", text: 'Side "\\\n' }, { kind: "pageNumber" }] },
    first: { "top-left": [{ kind: "title" }] },
  };
  assert.equal(
    pageCss("laeseudgave", { ...meta, title: "To\nlinjer" }, {}, layout),
    `@page { size: A4; margin: 2cm 1cm 2.5cm 2cm; @top-left { content: "To linjer"; ${BOX} padding-left: 2cm; } ` +
      `@bottom-right { content: "Side \\"\\\\ " counter(page); ${BOX} padding-right: 2cm; } }\n` +
      `@page :first { @bottom-right { content: none; ${BOX} padding-right: 2cm; } }`,
  );
  assert.equal(pageCss("laeseudgave", meta, { byline: false, counts: false, pageNumbers: false }), "@page { size: A4; margin: 2.5cm 2cm 4cm 2cm;  }");
  assert.equal(pageCss("manuskript", meta, {}, { ...layout, firstDifferent: false }).includes(":first"), false);
});

test("designer edits: add, move, remove, first page and used kinds", () => {
  const base = defaultLayout("manuskript");
  const date = { kind: "date" };
  assert.deepEqual(addPiece(base, "pages", "top-center", date), base);
  assert.deepEqual(addPiece(base, "pages", "top-left", { kind: "text", text: "  " }), base);
  assert.equal(addPiece(base, "pages", "title", date), base);

  const added = addPiece(base, "pages", "top-left", { kind: "text", text: "Udkast" });
  assert.deepEqual(added.pages["top-left"], [{ kind: "text", text: "Udkast" }]);
  assert.equal(base.pages["top-left"], undefined);

  // Moved onto a slot that already has its kind: it leaves its old place only.
  const withDate = addPiece(base, "pages", "bottom-left", date);
  const moved = addPiece(withDate, "pages", "top-center", date, { view: "pages", target: "bottom-left", index: 0 });
  assert.equal(moved.pages["bottom-left"], undefined);
  assert.deepEqual(moved.pages["top-center"], base.pages["top-center"]);
  const across = addPiece(base, "first", "top-right", { kind: "pageNumber" }, { view: "pages", target: "bottom-center", index: 0 });
  assert.equal(across.pages["bottom-center"], undefined);
  assert.deepEqual(across.first["top-right"], [{ kind: "pageNumber" }]);
  assert.equal(addPiece(base, "pages", "top-center", date, { view: "pages", target: "top-center", index: 1 }), base);

  const noTitle = removePiece(base, { view: "first", target: "title" });
  assert.equal(noTitle.title, false);
  assert.equal(addPiece(noTitle, "first", "title", { kind: "title" }).title, true);
  assert.deepEqual(removePiece(base, { view: "pages", target: "top-center", index: 0 }).pages["top-center"], [date]);

  const off = { ...base, firstDifferent: false, first: {} };
  assert.deepEqual(setFirstDifferent(off, true).first, base.pages);
  assert.deepEqual(setFirstDifferent(base, false).first, base.first);

  assert.equal(kindUsed(base, "first", "counts"), true);
  assert.equal(kindUsed(base, "pages", "counts"), false);
  assert.equal(kindUsed(base, "first", "title"), true);
  assert.equal(kindUsed(base, "pages", "title"), false);
  assert.equal(kindUsed({ ...base, firstDifferent: false }, "pages", "title"), true);
});

test("arrow keys move through the slots and the title row", () => {
  const cases = [
    ["top-left", "ArrowLeft", true, "top-left"],
    ["top-left", "ArrowRight", true, "top-center"],
    ["top-right", "ArrowRight", true, "top-right"],
    ["top-right", "ArrowDown", true, "title"],
    ["title", "ArrowDown", true, "bottom-center"],
    ["title", "ArrowUp", true, "top-center"],
    ["title", "ArrowLeft", true, "title"],
    ["top-right", "ArrowDown", false, "bottom-right"],
    ["bottom-left", "ArrowDown", false, "bottom-left"],
    ["top-center", "ArrowUp", true, "top-center"],
    ["bottom-right", "Enter", true, "bottom-right"],
    ["nowhere", "ArrowDown", false, "bottom-center"],
  ];
  for (const [from, key, withTitle, want] of cases) assert.equal(arrowMove(from, key, withTitle), want, `${from} ${key} ${withTitle}`);
});

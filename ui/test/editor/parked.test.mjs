import { test } from "node:test";
import assert from "node:assert/strict";
import {
  appendBlock,
  clearFormatting,
  clockTime,
  danishDate,
  danishShortDate,
  escapeComment,
  findParked,
  isoDate,
  longDate,
  makeTable,
  nextParkedId,
  parkChanges,
  parkedBlock,
  shortDate,
  splitParagraphs,
  unescapeComment,
  withoutParked,
} from "../../editor/parked.js";
import { findClaudeBlocks } from "../../editor/claudeBlocks.js";
import { commentRanges } from "../../editor/textSyntax.js";
import { loadUiLanguage } from "../../shared/i18n.js";

function apply(text, changes) {
  let out = text;
  for (const c of [...changes].sort((a, b) => b.from - a.from)) out = out.slice(0, c.from) + c.insert + out.slice(c.to);
  return out;
}

test("a parked text survives the round trip through its block", () => {
  const texts = [
    ["a comment close", "før --> efter", "før -&#45;> efter"],
    ["a comment open", "<!-- ikke en kommentar", "<!-&#45; ikke en kommentar"],
    ["the bang close", "a --!> b", "a -&#45;!> b"],
    ["the escape itself", "&#45; står her", "&amp;#45; står her"],
    ["an escaped escape", "&amp;#45; og -&#45;>", "&amp;amp;#45; og -&amp;#45;>"],
    ["open and close at once", "<!-->", "<!-&#45;>"],
    ["three dashes", "--->", "--&#45;>"],
    ["lines and a dim", "Linje et\n\n{--dæmpet--} og » «", "Linje et\n\n{--dæmpet--} og » «"],
  ];
  for (const [name, text, stored] of texts) {
    assert.equal(escapeComment(text), stored, name);
    assert.equal(unescapeComment(stored), text, name);
    const doc = `Brødtekst.\n\n${parkedBlock("p1", "2026-03-05", text)}`;
    // The block is one comment: nothing inside it ends it early.
    assert.equal(commentRanges(doc).length, 1, name);
    const [found] = findParked(doc);
    assert.equal(found.text, text, name);
    assert.equal(found.to, doc.length, name);
  }
});

test("reading parked blocks", () => {
  const doc =
    "Tekst\n\n<!-- kx:parkeret id=p2 dato=2026-01-02 farve=gul senere=ja\nEn\n-->\n" +
    "<!-- kx:parkeret id=p9 dato=2026-01-03\nTo\nlinjer-->\n`<!-- kx:parkeret id=p20 dato=x\nkode\n-->`";
  const found = findParked(doc);
  assert.deepEqual(
    found.map(({ id, date, color, text }) => ({ id, date, color, text })),
    [
      { id: "p2", date: "2026-01-02", color: "gul", text: "En" },
      { id: "p9", date: "2026-01-03", color: undefined, text: "To\nlinjer" },
    ],
  );
  assert.equal(doc.slice(found[0].from, found[0].to), "<!-- kx:parkeret id=p2 dato=2026-01-02 farve=gul senere=ja\nEn\n-->\n");
  assert.equal(nextParkedId(doc), "p10");
  assert.equal(nextParkedId("ingen"), "p1");
});

test("parkChanges removes the ranges and appends one block per text", () => {
  const cases = [
    ["after a text without a line break", "A\n\nB", [{ from: 0, to: 3 }], ["A"], "B\n\n<!-- kx:parkeret id=p1 dato=D\nA\n-->\n"],
    ["after one line break", "A\nB\n", [{ from: 0, to: 2 }], ["A"], "B\n\n<!-- kx:parkeret id=p1 dato=D\nA\n-->\n"],
    ["a first paragraph leaves no blank line", "A\n\nB\n\n", [{ from: 0, to: 1 }], ["A"], "B\n\n<!-- kx:parkeret id=p1 dato=D\nA\n-->\n"],
    ["a middle paragraph leaves one blank line", "A\n\nB\n\nC", [{ from: 3, to: 4 }], ["B"], "A\n\nC\n\n<!-- kx:parkeret id=p1 dato=D\nB\n-->\n"],
    ["the last line of a paragraph keeps the blank line after it", "A\nB\n\nC", [{ from: 2, to: 3 }], ["B"], "A\n\nC\n\n<!-- kx:parkeret id=p1 dato=D\nB\n-->\n"],
    ["a line inside a paragraph leaves no empty line", "A\nB\nC", [{ from: 2, to: 3 }], ["B"], "A\nC\n\n<!-- kx:parkeret id=p1 dato=D\nB\n-->\n"],
    ["words inside a line leave the line breaks alone", "A B\n\nC", [{ from: 2, to: 3 }], ["B"], "A \n\nC\n\n<!-- kx:parkeret id=p1 dato=D\nB\n-->\n"],
    ["everything parked", "A", [{ from: 0, to: 1 }], ["A"], "<!-- kx:parkeret id=p1 dato=D\nA\n-->\n"],
    [
      "two texts after an existing block",
      "A B C\n\n<!-- kx:parkeret id=p4 dato=x\nGl\n-->\n",
      [{ from: 0, to: 2 }, { from: 4, to: 5 }],
      ["A", " C --> "],
      "B \n\n<!-- kx:parkeret id=p4 dato=x\nGl\n-->\n\n<!-- kx:parkeret id=p5 dato=D\nA\n-->\n\n<!-- kx:parkeret id=p6 dato=D\nC -&#45;>\n-->\n",
    ],
  ];
  for (const [name, text, ranges, texts, want] of cases) {
    assert.equal(apply(text, parkChanges(text, texts, ranges, "D")), want, name);
  }
  assert.deepEqual(appendBlock("", "X\n"), { from: 0, to: 0, insert: "X\n" });
  assert.deepEqual(appendBlock("a\n", "X\n"), { from: 2, to: 2, insert: "\nX\n" });
});

test("answer blocks use the same escaping", () => {
  const data = { question: "a --> b" };
  const doc = `x\n\n<!-- kx:claude id=c3 type=research dato=2026-01-01\n${escapeComment(JSON.stringify(data))}\n-->\n`;
  const [b] = findClaudeBlocks(doc);
  assert.deepEqual(b.data, data);
  assert.equal(b.to, doc.length);
});

test("dates and times", () => {
  const d = new Date(2026, 2, 5, 9, 7);
  assert.equal(isoDate(d), "2026-03-05");
  assert.equal(danishDate(d), "5. marts 2026");
  assert.equal(danishShortDate(new Date(2026, 8, 30)), "30. sept. 2026");
  assert.equal(clockTime(d), "09.07");
  assert.equal(longDate(d), "5. marts 2026");
  assert.equal(shortDate(new Date(2026, 11, 24)), "24. dec. 2026");
});

test("dates and times in the English interface", async () => {
  await loadUiLanguage(async () => "en");
  try {
    const d = new Date(2026, 2, 5, 21, 7);
    assert.equal(longDate(d), "5 March 2026");
    assert.equal(shortDate(d), "5 Mar 2026");
    assert.equal(clockTime(d), "21:07");
  } finally {
    await loadUiLanguage(async () => "da");
  }
});

test("clean-up of pasted and selected text", () => {
  assert.deepEqual(splitParagraphs("En\r\n\r\n  FRAKLIP \n\n## Fraklip\n\nTo\n \nTre"), ["En", "To", "Tre"]);
  assert.deepEqual(splitParagraphs("FRAKLIP"), []);
  assert.equal(makeTable("Navn;Alder\nAnn;40\n\nBo"), "| Navn | Alder |\n| --- | --- |\n| Ann | 40 |\n| Bo |  |");
  assert.equal(makeTable("a | b\nc|d"), "| a | b |\n| --- | --- |\n| c\\|d |  |");
  assert.equal(clearFormatting("**fed** og *kursiv*, {--dæmp--}, <U>under</u>, [link](x) og `kode` ~~væk~~"), "fed og kursiv, dæmp, under, link og kode væk");
});

test("withoutParked gives the text as it reads", () => {
  const cases = [
    [
      "program tags go with their line break, other comments stay for the resolver",
      '<!-- kx:status vaerdi=igang -->\nTekst\n<!-- kx:lyd {"a":1} -->\n<!-- kx:del {"id":"x"} -->\nDel\n<!-- kx:slut x -->\nSlut\n',
      "Tekst\nDel\nSlut\n",
    ],
    ["a byte-order mark stays before the status tag's place", "\uFEFF<!-- kx:status vaerdi=igang -->\nA", "\uFEFFA"],
    ["a tag inside code stays", "`<!-- kx:lyd x -->` og\n```\n<!-- kx:maal x -->\n```\n", "`<!-- kx:lyd x -->` og\n```\n<!-- kx:maal x -->\n```\n"],
    ["suggestions rejected and comments removed", "Et {++nyt++} og {~~gammelt~>nyt~~} ord {>>husk<<}. Slut <!-- x -->", "Et  og gammelt ord. Slut"],
    ["the hashtag line and the parked blocks at the end", `Tekst\n\n#roman #udkast\n\n${parkedBlock("p1", "d", "Væk")}\n\n`, "Tekst\n"],
    ["a last line that only looks like tags inside code is text", "Tekst\n\n`#kode`", "Tekst\n\n`#kode`"],
  ];
  for (const [name, text, want] of cases) assert.equal(withoutParked(text), want, name);
});

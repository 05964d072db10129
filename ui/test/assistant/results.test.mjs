import { test } from "node:test";
import assert from "node:assert/strict";
import { clearResults, commentTag, hasResults, locateExcerpt, locateFindings, onResultsChange, saveResult, savedResults, writersPlace } from "../../assistant/results.js";

test("a comment tag is one line and cannot close early", () => {
  assert.equal(commentTag("  se\n her --> og -->x "), "<!-- se her -- > og -- >x -->");
  assert.equal(commentTag(""), "<!--  -->");
});

test("repeated excerpts point at successive occurrences", () => {
  const text = "TK og TK og TK.";
  const found = locateFindings(text, [
    { excerpt: "TK", comment: "1" },
    { excerpt: "og", comment: "" },
    { excerpt: "TK", comment: "2" },
    { excerpt: "", comment: "tom" },
    { excerpt: "findes ikke", comment: "" },
    { excerpt: "TK", comment: "3" },
    { excerpt: "TK", comment: "4" },
  ]);
  assert.deepEqual(
    found.map((f) => [f.from, f.to, f.comment]),
    [
      [0, 2, "1"],
      [3, 5, ""],
      [6, 8, "2"],
      [12, 14, "3"],
      // After the last one the search starts over.
      [0, 2, "4"],
    ],
  );
});

test("a place is found again where it stands, else at the nearest occurrence", () => {
  const doc = "ab xx cd xx ef xx";
  const cases = [
    ["exactly at the position", "xx", 9, { from: 9, to: 11 }],
    ["the nearest start", "xx", 13, { from: 15, to: 17 }],
    ["an equal distance takes the earlier one", "xx", 6, { from: 3, to: 5 }],
    ["gone", "yy", 3, null],
    ["an empty excerpt in the text", "", 4, { from: 4, to: 4 }],
    ["an empty excerpt past the end", "", 40, null],
  ];
  for (const [name, excerpt, at, want] of cases) assert.deepEqual(locateExcerpt(doc, excerpt, at), want, name);
});

test("a place inside a comment, a note, code or a hidden block is no place: the nearest one outside it, or gone; one that holds a note whole is", () => {
  const parked = "<!-- kx:parkeret id=p1 dato=2026-01-02\nByen er stor\n-->\n";
  const claude = '<!-- kx:claude id=c1 type=faktatjek dato=2026-01-02\n{"claims":[{"quote":"Byen er stor"}]}\n-->\n';
  const cases = [
    ["only in a clipping: gone", `Byen er lille.\n\n${parked}`, "Byen er stor", 22, null],
    ["only in the answer block: gone", `Byen er lille.\n\n${claude}`, "Byen er stor", 30, null],
    ["only in a note of the writer: gone", "Byen <!-- Byen er stor --> er lille.", "Byen er stor", 10, null],
    ["across a comment's edge: gone", "Byen er <!-- x --> stor", "er <!--", 5, null],
    ["the text's own beats a nearer hidden one", `Byen er stor.\n\n${parked}`, "Byen er stor", 60, { from: 0, to: 12 }],
    ["right after a comment counts", "<!-- x -->Byen er stor", "Byen er stor", 10, { from: 10, to: 22 }],
    ["an empty excerpt inside a comment: gone", "Tekst <!-- note --> her.", "", 9, null],
    ["an empty excerpt at a comment's edge", "Tekst <!-- note --> her.", "", 6, { from: 6, to: 6 }],
    ["a comment mark in code is no comment", "`<!--` Byen er stor -->", "Byen er stor", 7, { from: 7, to: 19 }],
    ["only in a note: gone", "Byen er lille {>>TK <!-- Markeret som ufærdigt. --><<}.", "TK", 14, null],
    ["only in a note of a note: gone", "Byen er lille {>>{--TK--}<<}.", "TK", 20, null],
    ["only in inline code: gone", "Byen er lille `TK`.", "TK", 14, null],
    ["only in a fenced block: gone", "Byen er lille.\n\n```\nTK\n```\n", "TK", 20, null],
    ["only in a footnote's hidden definition: gone", "Byen[^1] er lille.\n\n[^1]: TK i kilden.\n", "TK", 27, null],
    ["the note itself, as a check points at it, is a place", "Byen {>>TJEK tallet<<} er stor.", "{>>TJEK tallet<<}", 5, { from: 5, to: 22 }],
    ["the writer's comment itself is a place", "Byen <!-- TJEK tallet --> er stor.", "<!-- TJEK tallet -->", 5, { from: 5, to: 25 }],
    ["an empty excerpt inside a note: gone", "Tekst {>>note<<} her.", "", 9, null],
  ];
  for (const [name, doc, excerpt, at, want] of cases) assert.deepEqual(locateExcerpt(doc, excerpt, at), want, name);
});

test("saved results: four at most, newest first, a repeated title replaces the older one", () => {
  clearResults();
  const told = [];
  const stop = onResultsChange((added) => told.push(added));
  try {
    const view = {};
    for (const title of ["/a", "/b", "/c", "/d", "/e"]) saveResult(view, { kind: "findings", title, findings: [] });
    assert.deepEqual(savedResults().map((e) => e.result.title), ["/e", "/d", "/c", "/b"]);
    saveResult(view, { kind: "findings", title: "/c", findings: [{ from: 1, to: 2, excerpt: "x" }] }, 5);
    const entries = savedResults();
    assert.deepEqual(entries.map((e) => e.result.title), ["/c", "/e", "/d", "/b"]);
    assert.equal(entries[0].offset, 5);
    assert.equal(entries[0].result.findings.length, 1);
    assert.ok(entries[0].id > entries[1].id);
    clearResults();
    clearResults();
    assert.equal(hasResults(), false);
    assert.deepEqual(told, [true, true, true, true, true, true, false]);
  } finally {
    stop();
  }
});

test("something written at the caret goes past the comment, note or inline code the caret stands in, and out of code and definitions", () => {
  const cases = [
    ["inside the writer's comment", "Byen er stor. <!-- husk at tjekke tallet --> Mere tekst.", 21, 44],
    ["at the comment's start", "Byen <!-- x --> er", 5, 5],
    ["at the comment's end", "Byen <!-- x --> er", 15, 15],
    ["inside a note", "Byen {>>se her<<} er", 10, 17],
    ["in a comment inside a note", "Byen {>>TK <!-- Markeret --><<} er", 18, 31],
    ["in inline code", "Byen `kode` er", 7, 11],
    ["in a fenced block: the end of the paragraph before", "Byen\n\n```\nkode\n```\n", 12, 4],
    ["at the end of a definition: the end of the paragraph before", "Byen[^1].\n\n[^1]: kilde", 22, 9],
    ["in code with no paragraph around: no place", "```\nkode\n```\n", 6, -1],
    ["in the text", "Byen er stor.", 4, 4],
  ];
  for (const [name, text, caret, want] of cases) assert.equal(writersPlace(text, caret), want, name);
});

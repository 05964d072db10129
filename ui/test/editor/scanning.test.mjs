import { test } from "node:test";
import assert from "node:assert/strict";
import { blankRanges, codeRanges, commentRanges, mapOutsideCode } from "../../editor/textSyntax.js";
import {
  dimPairs,
  firstFootnoteRef,
  footnoteDefinition,
  footnoteDefinitions,
  footnoteNumbers,
  footnoteRefs,
  maskCodeAndComments,
  removeDims,
  setFootnoteChange,
  sourceNotes,
} from "../../editor/inline.js";

const slices = (text, ranges) => ranges.map((r) => text.slice(r.from, r.to));

test("code ranges: fences and inline spans", async (t) => {
  const cases = [
    ["backtick fence", "a\n```js\nx `y`\n```\nb `c`", ["```js\nx `y`\n```\n", "`c`"]],
    ["info with a backtick opens nothing", "```a`b\nx", []],
    ["tilde fence may hold backticks in its info", "~~~ a`b\ncode\n~~~\nz", ["~~~ a`b\ncode\n~~~\n"]],
    ["shorter closing fence does not close", "````\na\n```\nb `c`", ["````\na\n```\nb `c`"]],
    ["other character does not close", "```\na\n~~~\n```", ["```\na\n~~~\n```"]],
    ["closing fence with text after it does not close", "```\na\n``` x\n```\nz", ["```\na\n``` x\n```\n"]],
    ["four spaces is not a fence", "    ```\n`a`", ["`a`"]],
    ["closing line at the end of the text", "```\na\n```", ["```\na\n```"]],
    ["runs pair by length", "a `` b ` c `` d ` e", ["`` b ` c ``"]],
    ["unpaired run is text", "a ``` b ` c", []],
    ["nearest partner of same length", "`a` `b`", ["`a`", "`b`"]],
    ["an escaped backtick is text", "a \\`b` c", []],
    ["an escaped run opens with the rest", "\\``a`", ["`a`"]],
    ["a backslash inside code escapes nothing", "`a\\` b", ["`a\\`"]],
    ["an escaped backslash escapes nothing", "\\\\`a`", ["`a`"]],
  ];
  for (const [name, text, want] of cases) {
    await t.test(name, () => assert.deepEqual(slices(text, codeRanges(text)), want));
  }
});

test("code ranges are cached for the last text", () => {
  const text = "x `a` y";
  assert.equal(codeRanges(text), codeRanges(text));
  assert.notEqual(codeRanges(text), codeRanges(text + " "));
});

test("mapOutsideCode leaves code alone", () => {
  const text = "a `a` a\n```\na\n```\na";
  assert.equal(mapOutsideCode(text, (s) => s.toUpperCase()), "A `a` A\n```\na\n```\nA");
});

test("comment ranges", async (t) => {
  const cases = [
    ["plain", "a <!-- b --> c", ["<!-- b -->"]],
    ["opening inside inline code is skipped", "`<!--` x -->", []],
    ["closing inside what would be code closes", "<!-- a `--> b`", ["<!-- a `-->"]],
    ["a second opening restarts", "<!-- a <!-- b --> c", ["<!-- b -->"]],
    ["closing without opening is ignored", "a --> <!-- b -->", ["<!-- b -->"]],
    ["unclosed comment gives nothing", "a <!-- b", []],
    ["comment inside a fenced block", "```\n<!-- x -->\n```\n", []],
    ["spans lines", "<!-- kx:status\nvaerdi=a -->\nz", ["<!-- kx:status\nvaerdi=a -->"]],
    ["an escaped opening is text", "Kommentar \\<!-- skjult --> og", []],
    ["an escaped opening first on a line", "\\<!-- skjult -->\n", []],
    ["an escaped backslash escapes nothing", "a \\\\<!-- b --> c", ["<!-- b -->"]],
  ];
  for (const [name, text, want] of cases) {
    await t.test(name, () => assert.deepEqual(slices(text, commentRanges(text)), want));
  }
});

test("blankRanges keeps length and line breaks", () => {
  const text = "ab\ncd\nef";
  assert.equal(blankRanges(text, [{ from: 1, to: 5 }]), "a \n  \nef");
  assert.equal(blankRanges(text, []), text);
  const masked = maskCodeAndComments("x `a\nb` <!-- c --> y");
  assert.equal(masked, "x   \n" + " ".repeat(14) + "y");
});

test("dim pairs", async (t) => {
  await t.test("two openings and one closing pair from the second", () => {
    const text = "{-- a {-- b --} c";
    const [p, ...rest] = dimPairs(text);
    assert.equal(rest.length, 0);
    assert.equal(p.open.from, 6);
    assert.equal(text.slice(p.body.from, p.body.to), " b ");
    assert.deepEqual(p.close, { from: 12, to: 15 });
  });
  await t.test("marks in code or comments do not count", () => {
    assert.deepEqual(dimPairs("`{--` a --} <!-- {-- --> b --}"), []);
  });
  await t.test("a closing without an opening is ignored", () => {
    assert.equal(dimPairs("--} {--x--}").length, 1);
  });
  await t.test("removeDims", () => {
    const text = "a {--b--} c {--d--}";
    assert.equal(removeDims(text, false), "a  c ");
    assert.equal(removeDims(text, true), "a b c d");
  });
});

test("footnote references and definitions", async (t) => {
  await t.test("a label and colon at the line start is a definition", () => {
    assert.deepEqual(footnoteRefs("[^a]: text [^b]"), [{ ref: { from: 11, to: 15 }, label: "b" }]);
    assert.deepEqual(footnoteRefs("see [^a]: here"), [{ ref: { from: 4, to: 8 }, label: "a" }]);
    assert.deepEqual(footnoteRefs("[^a b] [^]"), []);
    assert.deepEqual(footnoteRefs("\\[^1\\] og \\\\[^2]"), [{ ref: { from: 12, to: 16 }, label: "2" }]);
  });
  await t.test("definitions: first wins, masked text decides, real text kept", () => {
    const text = "x[^1]\n\n[^1]: first `code`\n[^1]: second\n```\n[^2]: in code\n```\n[^3]:no space";
    const defs = footnoteDefinitions(text);
    assert.deepEqual([...defs.keys()], ["1", "3"]);
    assert.equal(defs.get("1").text, "first `code`");
    assert.equal(text.slice(defs.get("1").from, defs.get("1").to), "[^1]: first `code`");
    assert.equal(defs.get("3").text, "no space");
    assert.equal(footnoteDefinition(text, "2"), null);
  });
  await t.test("a definition's indented lines are part of it", () => {
    const text = "x[^1] y[^2]\n\n[^1]: K linje 1\n    fortsat linje 2\n\n    nyt afsnit\n[^2]: to\n\nTekst\n";
    const defs = footnoteDefinitions(text);
    const one = defs.get("1");
    assert.equal(text.slice(one.from, one.to), "[^1]: K linje 1\n    fortsat linje 2\n\n    nyt afsnit");
    assert.equal(one.text, "K linje 1\nfortsat linje 2\n\nnyt afsnit");
    assert.equal(defs.get("2").text, "to");
    // Stored, the whole definition becomes one line.
    assert.deepEqual(setFootnoteChange(text, "1", "Ny\ntekst", text.length), { from: one.from, to: one.to, insert: "[^1]: Ny tekst" });
  });
  await t.test("numbers by first reference, not inside code or comments", () => {
    const text = "a [^b] `[^x]` <!-- [^y] --> [^a] [^b]\n[^z]: def only\nc [^c]";
    assert.deepEqual([...footnoteNumbers(text)], [["b", 1], ["a", 2], ["c", 3]]);
    assert.deepEqual(firstFootnoteRef(text, "a"), { from: 28, to: 32 });
    assert.equal(firstFootnoteRef(text, "x"), null);
  });
});

test("setFootnoteChange", async (t) => {
  await t.test("replaces an existing definition line", () => {
    const text = "a[^n]\n\n[^n]: old\nz";
    assert.deepEqual(setFootnoteChange(text, "n", "  new\n\nbody ", 0), { from: 7, to: 16, insert: "[^n]: new body" });
  });
  await t.test("at the end of a text without a line break a blank line comes first", () => {
    const text = "abc[^n]";
    assert.deepEqual(setFootnoteChange(text, "n", "x", text.length), { from: 7, to: 7, insert: "\n\n[^n]: x\n" });
  });
  await t.test("after a blank line nothing is added before it", () => {
    const text = "abc\n\n";
    assert.deepEqual(setFootnoteChange(text, "n", "x", 5), { from: 5, to: 5, insert: "[^n]: x\n" });
  });
});

test("sourceNotes", () => {
  const text = [
    "One[^w] two[^c] three[^p] four[^l] five[^u].",
    "",
    "[^p]: Just a thought.",
    "[^w]: See https://example.org/a_(b)).",
    "[^c]: As shown [see @hansen2020, p. 4].",
    "[^l]: [The page](https://example.com/x \"t\") and http://other.org",
    "[^u]: Mail me at a@b.dk, «https://x.dk/y»!",
  ].join("\n");
  assert.deepEqual(sourceNotes(text), [
    { label: "w", n: 1, text: "See https://example.org/a_(b)).", url: "https://example.org/a_(b" },
    { label: "c", n: 2, text: "As shown [see @hansen2020, p. 4].", url: null },
    { label: "l", n: 4, text: "[The page](https://example.com/x \"t\") and http://other.org", url: "https://example.com/x" },
    { label: "u", n: 5, text: "Mail me at a@b.dk, «https://x.dk/y»!", url: "https://x.dk/y" },
  ]);
});

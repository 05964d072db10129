// A long text's print HTML is made in steps between other work: the steps
// give what one pass over the whole gives.
import { test } from "node:test";
import assert from "node:assert/strict";
import { markdownIt } from "../../print/render.js";
import { blockSteps } from "../../print/article.js";
import { byLines, danishSpaces, typography } from "../../print/prepare.js";

const tokensOf = (tokens) => JSON.stringify(tokens);

// Each step's tokens as markdown-it's own block parse of the whole gives them.
function stepped(md, src) {
  const env = {};
  const state = new md.core.State(src, md, env);
  let steps = 0;
  for (const _ of blockSteps(md, state)) steps++;
  return { tokens: state.tokens, env, steps };
}

const TEXTS = [
  ["paragraphs and headings", "# Titel\n\nEt afsnit\nover to linjer.\n\nOverskrift\n==========\n\nTo\n---\n"],
  ["a fence with empty lines", "Før\n\n```js\nlet a = 1;\n\n\nlet b = 2;\n```\n\nEfter\n\n~~~\nuåbnet til slut\n\nstadig kode"],
  ["loose and tight lists, nested", "- et\n- to\n\n- tre\n\n  fortsat\n\n    1. indre\n    2. indre to\n\nUd af listen\n\n1) a\n2) b\n\n\n3) c\n"],
  ["quotes running lazily", "> citat\nlazy linje\n\n> andet\n>\n> afsnit\n\nog så tekst"],
  ["HTML blocks across empty lines", "<pre>\nen\n\nto\n</pre>\n\n<div>\nx\n\ny\n\n<!-- kommentar\n\nover tomme linjer -->\n\nslut"],
  ["notes and references used before they are defined", "Se [her][r] og note[^n].\n\n[^n]: En note\n\n    med et indrykket afsnit.\n\n[r]: https://x.dk \"Titel\"\n\nog [her][r] igen"],
  ["tables, indented code, rules", "| a | b |\n|---|---|\n| 1 | 2 |\n\n    kode\n\n    mere kode\n\n***\n\nslut"],
  ["lettered lists", "a. et\nb. to\n\nA) tre\nB) fire\n"],
  ["only empty lines", "\n\n\n"],
  ["deep nesting", `${"> ".repeat(120)}dybt\n\nog ud`],
];

test("the block parse in steps gives markdown-it's own tokens, references and notes", () => {
  for (const md of [markdownIt(null), markdownIt(null, false)]) {
    for (const [name, src] of TEXTS) {
      const env = {};
      const whole = [];
      md.block.parse(src, md, env, whole);
      const got = stepped(md, src);
      assert.equal(tokensOf(got.tokens), tokensOf(whole), name);
      assert.deepEqual(got.env, env, name);
    }
  }
});

test("a long text is parsed a block at a time, to the same tokens", () => {
  const md = markdownIt(null);
  let src = "";
  for (let i = 0; src.length < 200_000; i++) src += i % 7 === 0 ? "- punkt\n- punkt\n\n" : `Afsnit ${i} med [^n${i % 3}] en note.\n\n`;
  src += "[^n0]: nul\n[^n1]: en\n[^n2]: to\n";
  const blockOnly = [];
  md.block.parse(src, md, {}, blockOnly);
  const got = stepped(md, src);
  assert.equal(tokensOf(got.tokens), tokensOf(blockOnly));
  assert.ok(got.steps > 1000, `${got.steps} steps`);
});

test("a rewrite line by line over a long text in stretches gives the rewrite of the whole", () => {
  let text = "";
  for (let i = 0; text.length < 350_000; i++) text += i % 5 === 0 ? "- - -\n" : `linje ${i} - med tankestreg - her\n${i % 11 === 0 ? "\n\n" : ""}`;
  for (const sample of [text, `${text}uden linjeskift til slut`, "", "én linje"]) {
    const steps = byLines(sample, typography);
    let n = 0;
    let step;
    while (!(step = steps.next()).done) n++;
    assert.equal(step.value, typography(sample));
    if (sample.length > 300_000) assert.ok(n >= 3, `${n} stretches`);
  }
});

test("the notes gathered at the end are the footnote plugin's own, tokens and HTML", async () => {
  const { default: MarkdownIt } = await import("markdown-it");
  const { default: footnote } = await import("markdown-it-footnote");
  const pluginTail = new MarkdownIt().use(footnote).core.ruler.__rules__.find((r) => r.name === "footnote_tail").fn;
  let long = "";
  for (let i = 0; i < 400; i++) long += `Afsnit ${i}${i % 5 === 0 ? `[^n${i % 60}]` : ""} om noget.\n\n`;
  for (let i = 0; i < 60; i++) long += `[^n${i}]: Note ${i}.\n`;
  const texts = [
    ["no notes", "Bare tekst.\n\n- og en liste\n"],
    ["a note defined after its use and one before", "[^a]: Først defineret.\n\nEt[^b] og et[^a].\n\n[^b]: Sidst.\n"],
    ["a note used twice", "Her[^x] og her[^x] igen.\n\n[^x]: To gange.\n"],
    ["inline notes beside labelled ones", "Inde^[en *inline* note] og ude[^u].\n\n[^u]: Ude.\n"],
    ["a note of several blocks, ending in a list and in code", "A[^l] B[^c]\n\n[^l]: Første\n\n    - punkt\n    - punkt\n\n[^c]: Kode:\n\n        kode\n"],
    ["a note used but not defined, and one defined but not used", "Se[^mangler] her.\n\n[^ubrugt]: Aldrig brugt.\n"],
    ["notes inside quotes and lists", "> citat[^q]\n\n- punkt[^p]\n\n[^q]: Q.\n[^p]: P.\n"],
    ["a long text with many notes", long],
  ];
  for (const images of [true, false]) {
    const ours = markdownIt(null, images);
    const theirs = markdownIt(null, images);
    theirs.core.ruler.at("footnote_tail", pluginTail);
    for (const [name, src] of texts) {
      const a = {};
      const b = {};
      const got = ours.parse(src, a);
      const want = theirs.parse(src, b);
      assert.equal(tokensOf(got), tokensOf(want), name);
      assert.equal(ours.renderer.render(got, ours.options, a), theirs.renderer.render(want, theirs.options, b), name);
    }
  }
});

test("the Danish fixed spaces over a long text in stretches of lines are those of the whole", () => {
  const edges = [
    "kl. 9 og nr. 12, s. 4 og ca. 30 mio. kr. fra 100 kr. til 5 pct. af den 3. marts",
    "slutter med kl.\n9 og 12.\njanuar og 5\nkr. og nr.",
    "Skal. 5 og Nr. 7 og 24. december, 1. majs og 31. maj\n3. juni",
    "æs. 4 og 12 kr.\n\n\n1. januar\n",
  ];
  let long = "";
  for (let i = 0; long.length < 350_000; i++) long += `${edges[i % edges.length]} ${i}. juli\n`;
  for (const text of [...edges, long, `${long}kl. 9`]) {
    const steps = byLines(text, danishSpaces);
    let n = 0;
    let step;
    while (!(step = steps.next()).done) n++;
    assert.equal(step.value, danishSpaces(text));
    if (text.length > 300_000) assert.ok(n >= 3, `${n} stretches`);
  }
  assert.equal(danishSpaces("kl. 9, 5 kr. og 3. marts"), "kl.\u00a09, 5\u00a0kr. og 3.\u00a0marts");
});

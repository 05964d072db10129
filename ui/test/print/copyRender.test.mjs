// "Copy as formatted text": what goes on the clipboard as HTML and as plain
// text, and the Markdown copy's page breaks.
import assert from "node:assert/strict";
import { test } from "node:test";
import { JSDOM } from "jsdom";
import { prepare, toHtml, toPlain } from "../../print/copyRender.js";
import { copyRich, markdownForCopy, setRichCopyRenderer } from "../../editor/richCopy.js";

const parse = (html) => new JSDOM(html).window.document;

const TEXT = [
  "# Kapitel",
  "",
  "Hun gik - langsomt - ned ad *bakken* og {--dette er dæmpet--}videre.",
  "",
  "+++",
  "",
  "- æbler",
  "- pærer",
  "",
  "1. et",
  "2. to",
  "",
  "![Havnen](billeder/havn.jpg)",
  "",
  "| By | Tal |",
  "|---|---|",
  "| Vejle | 3 |",
  "",
  "<!-- en kommentar -->",
  "Slut.",
].join("\n");

test("the HTML is the print rendering without page-break paragraphs, a missing image as its text", () => {
  const html = toHtml(prepare(TEXT));
  assert.match(html, /<h1>Kapitel<\/h1>/);
  assert.match(html, /<em>bakken<\/em>/);
  assert.ok(html.includes("gik\u00a0– langsomt\u00a0– ned"), "the print view's typography");
  assert.ok(!html.includes("dæmpet"), "dimmed text is left out");
  assert.ok(!html.includes("\u2064"), "no page-break paragraph");
  assert.ok(!html.includes("img-missing") && html.includes("[Billede: Havnen]"));
  assert.ok(!html.includes("en kommentar"));
  assert.match(html, /<table>/);
});

test("the plain text reads the rendering block by block", () => {
  const plain = toPlain(prepare(TEXT), parse);
  assert.equal(
    plain,
    ["Kapitel", "Hun gik\u00a0– langsomt\u00a0– ned ad bakken og videre.", "- æbler\n- pærer", "1. et\n2. to", "[Billede: Havnen]", "By\tTal\nVejle\t3", "Slut."].join("\n\n"),
  );
});

test("the Markdown copy writes page breaks as +++ and drops the space marks", () => {
  assert.equal(markdownForCopy("a\n\n\u2064\n\nb\n\n\u2063\n\nc"), "a\n\n+++\n\nb\n\n\n\nc");
  assert.equal(markdownForCopy("a\n<!-- pagebreak -->\nb"), "a\n+++\nb");
});

test("copying as formatted text puts HTML and plain text on the clipboard and says so", async () => {
  const written = [];
  const saved = Object.getOwnPropertyDescriptor(globalThis, "navigator");
  const savedItem = globalThis.ClipboardItem;
  globalThis.ClipboardItem = class {
    constructor(parts) {
      this.parts = parts;
    }
  };
  Object.defineProperty(globalThis, "navigator", {
    value: { clipboard: { write: async (items) => written.push(...items) } },
    configurable: true,
  });
  setRichCopyRenderer(async () => ({ prepare, toHtml, toPlain: (t) => toPlain(t, parse) }));
  try {
    const view = { state: { selection: { main: { empty: true } }, doc: { toString: () => "Et *ord*." } } };
    await copyRich(view);
    assert.equal(written.length, 1);
    const parts = written[0].parts;
    assert.equal(await (await parts["text/html"]).text(), "<p>Et <em>ord</em>.</p>\n");
    assert.equal(await (await parts["text/plain"]).text(), "Et ord.");
    await copyRich(view, true);
    assert.deepEqual(Object.keys(written[1].parts), ["text/plain"]);
    assert.equal(await (await written[1].parts["text/plain"]).text(), "Et *ord*.");
  } finally {
    setRichCopyRenderer(null);
    globalThis.ClipboardItem = savedItem;
    if (saved) Object.defineProperty(globalThis, "navigator", saved);
    else delete globalThis.navigator;
  }
});

// The converter's HTML as Markdown: blocks, inline marks, links and notes,
// lists, tables, escaping and the reading of the HTML itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { decodeHtml, htmlToMarkdown } from "../../print/wordHtml.js";

test("blocks and inline marks", () => {
  const cases = [
    ["<h1>Titel</h1><p>Et afsnit.</p>", "# Titel\n\nEt afsnit.\n"],
    ["<h4>Manchet</h4>", "#### Manchet\n"],
    ["<p></p><p>   </p><p>Kun dette</p>", "Kun dette\n"],
    ["<blockquote><p>En</p><p>To</p></blockquote>", "> En\n>\n> To\n"],
    ["<p>a<br />b</p>", "a  \nb\n"],
    ["<hr /><p>x</p>", "* * *\n\nx\n"],
    ["<p><strong>fed</strong> og <em>kursiv</em>, <u>under</u> og <s>streg</s></p>", "**fed** og *kursiv*, <u>under</u> og ~~streg~~\n"],
    // Blanks at the edge of a mark stay outside it; empty marks vanish.
    ["<p>et<strong> ord </strong>her<em> </em>.</p>", "et **ord** her .\n"],
    ["<p>Mange    mellem\n rum</p>", "Mange mellem rum\n"],
    ["<div><p>inde i</p></div>løs tekst", "inde i\n\nløs tekst\n"],
    ["", "\n"],
  ];
  for (const [html, md] of cases) assert.equal(htmlToMarkdown(html), md, html);
});

test("escaping keeps Word's text as text", () => {
  const cases = [
    ["<p>a*b_c`d[e]f\\g</p>", "a\\*b\\_c\\`d\\[e\\]f\\\\g\n"],
    // A paragraph that begins like a block keeps being a paragraph.
    ["<p>1. ikke en liste</p>", "1\\. ikke en liste\n"],
    ["<p>12) heller ikke</p>", "12\\) heller ikke\n"],
    ["<p># ikke en overskrift</p>", "\\# ikke en overskrift\n"],
    ["<p>###### seks</p>", "\\###### seks\n"],
    ["<p>####### syv er tekst</p>", "####### syv er tekst\n"],
    ["<p>&gt; ikke et citat</p>", "\\> ikke et citat\n"],
    ["<p>- ikke et punkt</p><p>+ heller ikke</p>", "\\- ikke et punkt\n\n\\+ heller ikke\n"],
    ["<p>-ord og 3.14</p>", "-ord og 3.14\n"],
    ["1. løs", "1\\. løs\n"],
  ];
  for (const [html, md] of cases) assert.equal(htmlToMarkdown(html), md, html);
});

test("links, images and note references", () => {
  const cases = [
    ['<p><a href="https://eks.dk/a b(c)">side</a></p>', "[side](https://eks.dk/a%20b%28c%29)\n"],
    ['<p><a href="MAILTO:a@b.dk">skriv</a></p>', "[skriv](MAILTO:a@b.dk)\n"],
    ['<p><a href="https://x.dk/?a=1&amp;b=2">q</a></p>', "[q](https://x.dk/?a=1&b=2)\n"],
    ['<p><a href="#_Toc1">intern</a> <a href="file:///etc/passwd">fil</a> <a href="javascript:x">js</a></p>', "intern fil js\n"],
    ['<p><img src="" alt="Et kort" /> og <img src="" /></p>', "*[Billede: Et kort]* og *[Billede]*\n"],
    ['<p><img src="" alt="a]b" /></p>', "*[Billede: a\\]b]*\n"],
    [
      '<p>Tekst<sup><a href="#footnote-1" id="footnote-ref-1">[1]</a></sup> og<sup><a href="#endnote-2" id="endnote-ref-2">[2]</a></sup>.</p>' +
        '<ol><li id="footnote-1"><p> Første   note <a href="#footnote-ref-1">↑</a></p></li>' +
        '<li id="endnote-2"><p>Anden *note* <a href="#endnote-ref-2">↑</a></p></li></ol>',
      "Tekst[^1] og[^2].\n\n[^1]: Første note\n[^2]: Anden \\*note\\*\n",
    ],
  ];
  for (const [html, md] of cases) assert.equal(htmlToMarkdown(html), md, html);
});

test("lists nest under their item's marker", () => {
  const html =
    "<ol><li>Et<ol><li>a</li><li>b<ul><li>dybt</li></ul></li></ol></li><li><p>To</p><p>afsnit</p></li>" +
    "<li>3</li><li>4</li><li>5</li><li>6</li><li>7</li><li>8</li><li>9</li><li>Ti<ul><li>under ti</li></ul></li></ol>" +
    "<ul><li>- streg</li></ul>";
  assert.equal(
    htmlToMarkdown(html),
    [
      "1. Et",
      "   1. a",
      "   2. b",
      "      - dybt",
      "2. To afsnit",
      "3. 3",
      "4. 4",
      "5. 5",
      "6. 6",
      "7. 7",
      "8. 8",
      "9. 9",
      "10. Ti",
      "    - under ti",
      "",
      "- \\- streg",
      "",
    ].join("\n"),
  );
  // A list whose items are not all notes is an ordinary list.
  assert.equal(htmlToMarkdown('<ol><li id="footnote-1">a</li><li>b</li></ol>'), "1. a\n2. b\n");
});

test("tables: header row, rule, filled short rows, pipes and line breaks", () => {
  const html =
    "<table><thead><tr><th><p>Navn</p></th><th><p>Tal</p></th><th>Note</th></tr></thead>" +
    "<tbody><tr><td><p>a|b</p></td><td><p>1</p><p>2</p></td></tr><tr><td><p>x<br />y</p></td></tr></tbody></table>";
  assert.equal(
    htmlToMarkdown(html),
    "| Navn | Tal | Note |\n| --- | --- | --- |\n| a\\|b | 1 2 |  |\n| x   y |  |  |\n",
  );
  assert.equal(htmlToMarkdown("<table></table><p>efter</p>"), "efter\n");
});

test("reading the HTML: references, case, stray and unclosed tags", () => {
  assert.equal(decodeHtml("&#x1F600;&#65;&quot;&#39;&apos;&lt;&gt;&nbsp;&amp;lt;"), "😀A\"''<>\u00A0&lt;");
  assert.equal(decodeHtml("&#xD800;&#1114112;"), "\uFFFD\uFFFD");
  const cases = [
    ["<P>Store <STRONG>bogstaver</STRONG></P>", "Store **bogstaver**\n"],
    ["<p>a</em> b</p>", "a b\n"],
    // Nothing closes by itself: the paragraph stays inside the open mark.
    ["<p><strong>åben<p>næste</p>", "**åbennæste**\n"],
    ["<p>1 < 2 &amp; 3 > 2</p>", "1 < 2 & 3 > 2\n"],
    ["<!-- skjult --><p>synlig</p>", "synlig\n"],
    // Names that an object already knows are plain unknown elements.
    ['<p><constructor __proto__="x">a</constructor> <toString>b</toString></p>', "a b\n"],
  ];
  for (const [html, md] of cases) assert.equal(htmlToMarkdown(html), md, html);
});

// What Word held as text (mammoth writes it with "&lt;") stays text for
// every reader of the Markdown after us: no tag, comment or autolink opens.
test("HTML typed in Word stays text in the Markdown", async () => {
  const { default: MarkdownIt } = await import("markdown-it");
  const md = new MarkdownIt({ html: true });
  const cases = [
    ["<p>&lt;script&gt;alert(1)&lt;/script&gt; &lt;img src=x onerror=alert(2)&gt;</p>", "\\<script>alert(1)\\</script> \\<img src=x onerror=alert(2)>\n"],
    ["<p>3 &lt; 5 og 5 &gt; 3</p>", "3 < 5 og 5 > 3\n"],
    ["<p>&lt;!-- skjult --&gt; og &lt;?php ?&gt; og &lt;!DOCTYPE x&gt;</p>", "\\<!-- skjult --> og \\<?php ?> og \\<!DOCTYPE x>\n"],
    ["<p>&lt;https://x.dk&gt;</p>", "\\<https://x.dk>\n"],
    // A reference written out in Word keeps its letters.
    ["<p>&amp;lt;b&amp;gt; og &amp;amp; og &amp; alene</p>", "\\&lt;b\\&gt; og \\&amp; og & alene\n"],
    // A "<" at the end of a piece: the next piece's letters may follow it.
    ["<p>&lt;<strong>b</strong>&gt;</p>", "\\<**b**>\n"],
    ['<p>&lt;<a id="bm"></a>script&gt;x</p>', "\\<script>x\n"],
    ["<h2>&lt;em&gt;</h2>", "## \\<em>\n"],
    ["<table><tr><td>&lt;div&gt;</td></tr></table>", "| \\<div> |\n| --- |\n"],
    ["<ul><li>&lt;u&gt;x</li></ul>", "- \\<u>x\n"],
  ];
  for (const [html, expected] of cases) {
    const markdown = htmlToMarkdown(html);
    assert.equal(markdown, expected, html);
    assert.doesNotMatch(md.render(markdown), /<(script|img|!--|\?|!DOCTYPE|https|div|u|em)\b/i, html);
  }
});

test("what the import writes reads back as Word's text: in the editor's scanners, the outline, the title and the print view", async () => {
  const { commentRanges, codeRanges } = await import("../../editor/textSyntax.js");
  const { findNotes } = await import("../../editor/critic.js");
  const { footnoteRefs } = await import("../../editor/inline.js");
  const { headings } = await import("../../editor/outline.js");
  const { prepare } = await import("../../print/prepare.js");
  const { markdownIt } = await import("../../print/markdown.js");
  const { metaFor } = await import("../../print/meta.js");
  const md = markdownIt(null);
  const plain = (html) => html.replace(/<[^>]*>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&amp;/g, "&").trim();
  const paragraphs = ["<!-- skjult -->", "Kommentar <!-- skjult --> og .", "Kode `ikke kode` her", "<script>x</script>", "sti C:\\ og <b>", "[^1] og [tekst](x)"];
  for (const words of paragraphs) {
    const markdown = htmlToMarkdown(`<p>${words.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")}</p>`);
    assert.deepEqual(commentRanges(markdown), [], `${words}: no comment`);
    assert.deepEqual(codeRanges(markdown), [], `${words}: no code`);
    assert.deepEqual(findNotes(markdown), [], `${words}: no comment chip`);
    assert.deepEqual(footnoteRefs(markdown), [], `${words}: no note reference`);
    assert.equal(plain(md.render(prepare(markdown, false))), words, `${words}: printed`);
  }
  const heading = htmlToMarkdown("<h1>Overskrift &lt;script&gt;alert(1)&lt;/script&gt;</h1>");
  assert.equal(headings(heading)[0].text, "Overskrift <script>alert(1)</script>", "the outline");
  assert.equal((await metaFor(heading, "x.md", "")).title, "Overskrift <script>alert(1)</script>", "the title");
});

import test from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { JSDOM } from "jsdom";
import { EditorSelection, EditorState } from "@codemirror/state";
import { htmlToMarkdown, pasteText, removeInvisible, wantsHtmlConversion } from "../../editor/paste.js";

const { DOMParser } = new JSDOM("").window;

// "|" marks the caret, "«" and "»" a selection.
function stateOf(marked) {
  const from = marked.indexOf("«");
  if (from >= 0) {
    const to = marked.indexOf("»") - 1;
    const doc = marked.replace("«", "").replace("»", "");
    return EditorState.create({ doc, selection: EditorSelection.range(from, to) });
  }
  const at = marked.indexOf("|");
  return EditorState.create({ doc: marked.replace("|", ""), selection: EditorSelection.cursor(at) });
}

test("plain-text paste: links over a selection, list items, invisible characters", () => {
  const cases = [
    ["Læs «mere» her", " https://example.dk/a?b=1 ", "[mere](https://example.dk/a?b=1)"],
    ["Læs «mere\nher» nu", "https://example.dk", "https://example.dk"],
    ["Se «a [b» c", "https://example.dk", "https://example.dk"],
    ["Læs «mere» her", "ftp://example.dk", "ftp://example.dk"],
    ["Læs «mere» her", "https://a.dk og mere", "https://a.dk og mere"],
    ["1. |", "en\nto\ntre\n", "en\n2. to\n3. tre"],
    ["  3) |", "a\r\nb", "a\n  4) b"],
    ["- |", "- første\nanden\n- tredje", "første\n- anden\n- tredje"],
    ["- [ ] |", "- [x] gjort\nikke", "gjort\n- [ ] ikke"],
    ["- |", "- [x] gjort", "[x] gjort"],
    ["- |", "a\n\nb", "a\n\nb"],
    ["tekst |", "a\nb", "a\nb"],
    ["|", "fl\u00ADyve\u200Bmaskine\uFEFF", "flyvemaskine"],
  ];
  for (const [doc, pasted, expected] of cases) {
    assert.equal(pasteText(pasted, stateOf(doc)), expected, `${JSON.stringify(doc)} ← ${JSON.stringify(pasted)}`);
  }
  assert.equal(removeInvisible("a\u200Bb"), "ab");
});

test("formatted paste: HTML from web pages and word processors becomes Markdown", () => {
  const cases = [
    ["<h2>Titel <em>her</em></h2><p>Tekst</p>", "## Titel *her*\n\nTekst"],
    ['<p>Et <span style="font-weight:700">fedt</span> ord</p>', "Et **fedt** ord"],
    ['<p><b style="font-weight:normal">ikke fed</b> tekst</p>', "ikke fed tekst"],
    ['<p><span style="font-weight:bold;font-style:italic">begge</span></p>', "***begge***"],
    ['<p>et<span style="font-style:italic"> skrå </span>ord</p>', "et *skrå* ord"],
    ["<p>Se <a href=\"https://example.dk\">siden</a>.</p>", "Se [siden](https://example.dk)."],
    ["<p><a href=\"javascript:alert(1)\">farlig</a></p>", "farlig"],
    ["<ul><li>en</li><li>to\nlinjer</li></ul>", "- en\n- to linjer"],
    ["<ol><li><p>første</p></li><li>anden</li></ol>", "1. første\n2. anden"],
    ["<blockquote><p>citat</p><p>mere</p></blockquote>", "> citat\n>\n> mere"],
    ["<p>a<br>b</p><p></p><p></p><p>c</p>", "a\nb\n\nc"],
    ["<head><title>x</title><style>p{}</style></head><p><strong>fed</strong><script>bad()</script></p>", "**fed**"],
    ["<b><p>blok i fed</p></b>", "blok i fed"],
    ["<p>usynlig\u200B bindestreg\u00AD</p><i>x</i>", "usynlig bindestreg\n\n*x*"],
  ];
  for (const [html, expected] of cases) assert.equal(htmlToMarkdown(html, DOMParser), expected, html);
});

// The rendered text of Markdown as cmark-gfm reads it, tags left out.
function renderedText(markdown) {
  const run = spawnSync("cmark-gfm", ["-e", "strikethrough", "-e", "autolink"], { input: markdown, encoding: "utf8" });
  assert.equal(run.status, 0, `cmark-gfm (make deps-test installs it): ${run.error ?? run.stderr}`);
  return { html: run.stdout, text: new JSDOM(run.stdout).window.document.body.textContent };
}
const words = (s) => s.replace(/\s+/g, "");

test("formatted paste: literal Markdown characters in the page's text keep their meaning", () => {
  const cases = [
    ["<p><b>Regn</b>: 2*3*4 og _x_ og snake_case</p>", "**Regn**: 2\\*3\\*4 og \\_x\\_ og snake_case"],
    ["<p><b>a</b></p><p>- ikke en liste</p><p>5. marts</p><p># ikke en overskrift</p><p>&gt; ikke et citat</p>", "**a**\n\n\\- ikke en liste\n\n5\\. marts\n\n\\# ikke en overskrift\n\n\\> ikke et citat"],
    ["<ul><li>- x</li><li>2) y</li></ul><blockquote><p>&gt; z</p></blockquote>", "- \\- x\n- 2\\) y\n\n> \\> z"],
    ["<p><i>x</i> &lt;b&gt; &amp;amp; `kode` ~5 ~~ned~~ \\* [sic] [a](b) ![c](d) [^1] &lt;!-- x --&gt;</p>", "*x* \\<b> \\&amp; \\`kode\\` \\~5 \\~\\~ned\\~\\~ \\\\\\* [sic] \\[a](b) !\\[c](d) \\[^1] \\<!-- x --&gt;".replace("&gt;", ">")],
    ['<p><a href="https://x.dk">a [b] c</a></p>', "[a \\[b\\] c](https://x.dk)"],
    ["<p><b>x</b><br>- y<br> 1) z<br>===<br>---</p>", "**x**\n\\- y\n 1\\) z\n\\===\n\\---"],
    ["<p><b>Dato</b> - 5. marts</p>", "**Dato** - 5. marts"],
    // Text without any formatting is converted too.
    ["<p>2*3*4 og _x_</p>", "2\\*3\\*4 og \\_x\\_"],
    ["<p># ikke overskrift</p><p>1. ikke liste</p><p>2024. Et år</p><p>***</p>", "\\# ikke overskrift\n\n1\\. ikke liste\n\n2024\\. Et år\n\n\\*\\*\\*"],
    ["<p>&lt;!-- kx:maal type=hoejst antal=5 enhed=ord --&gt;</p>", "&lt;!-- kx:maal type=hoejst antal=5 enhed=ord -->"],
  ];
  for (const [html, expected] of cases) {
    const markdown = htmlToMarkdown(html, DOMParser);
    assert.equal(markdown, expected, html);
    // What a reader sees is the page's text, character for character.
    const source = new JSDOM(html).window.document.body;
    assert.equal(words(renderedText(markdown).text), words(source.textContent), html);
  }
  // The page's own emphasis is still emphasis.
  assert.match(renderedText(htmlToMarkdown("<p><b>Regn</b>: 2*3*4</p>", DOMParser)).html, /<strong>Regn<\/strong>: 2\*3\*4/);
});

test("HTML from outside is converted unless it holds a table; code keeps its lines", () => {
  assert.equal(wantsHtmlConversion("<p><b>fed</b></p>"), true);
  assert.equal(wantsHtmlConversion('<p><a href="x">x</a></p>'), true);
  assert.equal(wantsHtmlConversion("<table><tr><td><b>x</b></td></tr></table>"), false);
  assert.equal(wantsHtmlConversion("<p>bare tekst</p>"), true);
  assert.equal(wantsHtmlConversion("<meta charset=utf-8><span>2*3</span>"), true);
  assert.equal(wantsHtmlConversion(""), false);
  assert.equal(htmlToMarkdown("<p>Kode:</p><pre><code>a  = 1\n*b* ``x``\n</code></pre>", DOMParser), "Kode:\n\n```\na  = 1\n*b* ``x``\n```");
});

test("a pasted tag comment never becomes one of the program's tags", () => {
  const goal = "<!-- kx:maal type=hoejst antal=5 enhed=ord -->";
  for (const [input, want] of [
    [`Før\n${goal}\nefter`, `Før\n&lt;!-- kx:maal type=hoejst antal=5 enhed=ord -->\nefter`],
    ["<!--kx:status vaerdi=igang -->", "&lt;!--kx:status vaerdi=igang -->"],
    ["<!-- en kommentar -->", "<!-- en kommentar -->"],
  ]) {
    assert.equal(pasteText(input, stateOf("a|")), want);
  }
});

test("clipboard HTML is parsed inertly: no script runs and no image loads", () => {
  const dom = new JSDOM("<!doctype html><body></body>", { runScripts: "dangerously", resources: "usable" });
  dom.window.ran = false;
  const md = htmlToMarkdown('<p><b>x</b><img src=x onerror="window.ran=true"><script>window.ran=true</script></p>', dom.window.DOMParser);
  assert.equal(md, "**x**");
  assert.equal(dom.window.ran, false);
  dom.window.close();
});

test("a paste in the editor asks the clipboard only for the types it offers", async () => {
  const { withDom } = await import("./dom.mjs");
  const { createEditorState } = await import("../../editor/setup.js");
  const cases = [
    ["plain text only: no request for HTML", { "text/plain": "2*3*4 og _x_" }, ["text/plain"], "Start.2*3*4 og _x_"],
    ["HTML offered: converted", { "text/html": "<p>2*3*4 og <b>fed</b></p>", "text/plain": "2*3*4 og fed" }, ["text/html"], "Start.2\\*3\\*4 og **fed**"],
  ];
  for (const [name, offered, asked, want] of cases) {
    await withDom(async (window) => {
      const { EditorView } = await import("@codemirror/view");
      globalThis.DOMParser = window.DOMParser;
      const view = new EditorView({ state: createEditorState("Start.", null, 6, null), parent: window.document.getElementById("editor") });
      const requests = [];
      const clipboardData = { types: Object.keys(offered), files: [], getData: (type) => (requests.push(type), offered[type] ?? "") };
      const paste = new window.Event("paste", { bubbles: true, cancelable: true });
      Object.defineProperty(paste, "clipboardData", { value: clipboardData });
      view.contentDOM.dispatchEvent(paste);
      assert.equal(view.state.doc.toString(), want, name);
      assert.deepEqual(requests, asked, name);
      view.destroy();
      delete globalThis.DOMParser;
    });
  }
});

// Lines pasted into an indented code block get its indentation, or they
// would end the block as text, and the code after them with it.
test("a paste of several lines into an indented code block stays code", async () => {
  const { markdown, markdownLanguage } = await import("@codemirror/lang-markdown");
  const { ensureSyntaxTree } = await import("@codemirror/language");
  const inCode = (marked) => {
    const at = marked.indexOf("|");
    const state = EditorState.create({ doc: marked.replace("|", ""), selection: EditorSelection.cursor(at), extensions: [markdown({ base: markdownLanguage })] });
    ensureSyntaxTree(state, state.doc.length, 1000);
    return state;
  };
  const cases = [
    ["    lyset vandet mågerne|\n    gik blæst", "Linje én\nlinje to\n\nTredje del.", "Linje én\n    linje to\n\n    Tredje del."],
    ["Før.\n\n\tkode |her\n\nEfter.", "a\r\nb\n", "a\n\tb\n"],
    ["- punkt\n\n        kode| i punktet", "x\ny", "x\n        y"],
    // Outside code, and a single line, as before.
    ["Et afsnit| her.", "a\n\nb", "a\n\nb"],
    ["    kode|", "én linje", "én linje"],
    ["```\nkode|\n```", "a\nb", "a\nb"],
  ];
  for (const [doc, pasted, want] of cases) assert.equal(pasteText(pasted, inCode(doc)), want, `${JSON.stringify(doc)} ← ${JSON.stringify(pasted)}`);
});

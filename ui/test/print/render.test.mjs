// Markdown made into the print article: preparation, markdown-it under the
// program's rules, the rewrite into the print view's classes, and the facts
// the running heads print.
import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { loadUiLanguage } from "../../shared/i18n.js";
import { PAGE_MARK, SPACE_MARK, articleHtml, bodyFor, markdownIt, metaFor, prepare, typography } from "../../print/render.js";

const NB = "\u00a0";
const asEnglish = () => loadUiLanguage(async () => "en");
const asDanish = () => loadUiLanguage(async () => "da");
const resolver = (src) => (/^[a-z]+:\/\//i.test(src) || src.startsWith("data:") ? null : `asset://localhost/tekster/${src}`);

function dom(html) {
  return new JSDOM(`<article>${html}</article>`).window.document.querySelector("article");
}

test("page breaks: +++ becomes a page mark, never a first or last empty page, and stays inside code", () => {
  assert.equal(prepare("Et\n+++\nTo", false), `Et\n\n${PAGE_MARK}\n\nTo`);
  assert.equal(prepare("  +++ \t\n\nEt", false), "Et");
  assert.equal(prepare("+++\n+++\n\nEt\n\n+++\n\n", false), "Et");
  assert.equal(prepare("Et\n\n+++\n", false), "Et");
  assert.equal(prepare("```\n+++\n```", false), "```\n+++\n```");
  assert.equal(prepare("a +++ b", false), "a +++ b");

  const html = articleHtml("+++\n\nEt\n\n+++\n\nTo\n\n+++");
  assert.equal((html.match(/pv-pagebreak/g) ?? []).length, 1);
  assert.ok(html.startsWith("<p>Et</p>"), html);
  assert.match(html, /<div class="pv-pagebreak" aria-hidden="true"><\/div>/);
});

test("extra space: two or more empty lines give one air paragraph, one gives none", () => {
  const cases = [
    ["Et\n\nTo", 0],
    ["Et\n\n\nTo", 1],
    ["Et\n\n\n\nTo", 1],
    ["Et\n \n\t\n  \nTo", 1],
    ["Et\n\n\n\nTo\n\n\nTre", 2],
  ];
  for (const [text, n] of cases) {
    const html = articleHtml(text);
    assert.equal((html.match(/<p class="luft" aria-hidden="true"><\/p>/g) ?? []).length, n, JSON.stringify(text));
  }
  assert.equal(prepare("Et\n\n\n\nTo", false), `Et\n\n${SPACE_MARK}\n\nTo`);
  assert.equal(prepare("```\na\n\n\n\nb\n```", false), "```\na\n\n\n\nb\n```");
});

test("typography: dashes, task boxes and no-break spaces; Danish rules only in Danish", async () => {
  try {
    await asDanish();
    assert.equal(typography("ord - ord"), `ord${NB}– ord`);
    assert.equal(typography("- punkt"), "- punkt");
    assert.equal(typography("a\n\n- - -\n\n| a | b |\n| - | - |\n| x - y | z |"), `a\n\n- - -\n\n| a | b |\n| - | - |\n| x${NB}– y | z |`);
    assert.equal(typography("- [ ] køb\n* [x] solgt\n+ [X] gjort"), "- ☐ køb\n* ☒ solgt\n+ ☒ gjort");
    assert.equal(typography("5 % og 12 km og 3 m² og 4 kmh"), `5${NB}% og 12${NB}km og 3${NB}m² og 4 kmh`);
    assert.equal(typography("koster 5 kr. og 3 mio. kl. 10 nr. 4 s. 12 ca. 30"), `koster 5${NB}kr. og 3${NB}mio. kl.${NB}10 nr.${NB}4 s.${NB}12 ca.${NB}30`);
    assert.equal(typography("den 3. marts og 24\\. december"), `den 3.${NB}marts og 24\\.${NB}december`);
    assert.equal(typography("- Hej, sagde han.\n- Hvad?"), "– Hej, sagde han.\n– Hvad?");
    assert.equal(typography("- Hvad?\n- Æbler"), "- Hvad?\n- Æbler");
    assert.equal(typography("- Hej, sagde han.\n\n– Ja.\n- Nej!"), "– Hej, sagde han.\n\n– Ja.\n– Nej!");
    assert.equal(prepare("`a - b` og a - b", false), `\`a - b\` og a${NB}– b`);
    await asEnglish();
    assert.equal(typography("5 kr. kl. 10 den 3. marts"), "5 kr. kl. 10 den 3. marts");
    assert.equal(typography("5 %"), `5${NB}%`);
  } finally {
    await asDanish();
  }
});

test("preparing strips the program's blocks, suggestions and comments; dimmed text by choice", () => {
  const text = "<!-- kx:parkeret 1 2026-01-01\nvæk\n-->\nEt {++nyt ++}ord {~~gammelt~>nyt~~} her <!-- note --> slut {>>kommentar<<}.\n\n{--dæmpet--} Rest";
  assert.equal(prepare(text, false), "Et ord gammelt her slut.\n\n Rest");
  assert.equal(prepare(text, true), "Et ord gammelt her slut.\n\ndæmpet Rest");
});

test("the title line leaves the body only when the text starts with one", () => {
  const meta = metaFor("# Titel\n\nTekst", "x.md", "");
  assert.equal(bodyFor("# Titel\n\nTekst", false, meta), "\nTekst");
  const other = metaFor("Indledning\n\n# Kapitel\n\nTekst", "x.md", "");
  assert.equal(other.startsWithTitle, false);
  assert.equal(bodyFor("Indledning\n\n# Kapitel", false, other), "Indledning\n\n# Kapitel");

  const html = articleHtml("# Min <titel>\n\nTekst", {}, metaFor("# Min <titel>\n\nTekst", "x.md", ""));
  assert.equal(html, '<header class="pv-head"><h1 class="pv-title">Min &lt;titel&gt;</h1></header>\n<p>Tekst</p>\n');
  const untitled = articleHtml("# Titel\n\nTekst", { title: false }, metaFor("# Titel\n\nTekst", "x.md", ""));
  assert.equal(untitled, "<p>Tekst</p>\n");
});

test("a text with footnotes renders its notes, numbered plainly and without back-links", async () => {
  try {
    await asDanish();
    const html = articleHtml("Et[^a] og to[^b] og et igen[^a] og ^[inline].\n\n[^a]: Første note.\n[^b]: Anden.");
    const doc = dom(html);
    const refs = [...doc.querySelectorAll("sup.footnote-ref > a")];
    assert.deepEqual(refs.map((a) => [a.textContent, a.getAttribute("href")]), [["1", "#fn1"], ["2", "#fn2"], ["1", "#fn1"], ["3", "#fn3"]]);
    const section = doc.querySelector("section.footnotes");
    assert.equal(section.firstElementChild.outerHTML, '<h2 class="notes-title">Noter</h2>');
    const items = [...section.querySelectorAll("ol.footnotes-list > li.footnote-item")];
    assert.deepEqual(items.map((li) => [li.id, li.textContent.trim()]), [["fn1", "Første note."], ["fn2", "Anden."], ["fn3", "inline"]]);
    assert.equal(doc.querySelector(".footnote-backref, hr"), null);
    await asEnglish();
    assert.match(articleHtml("A[^1]\n\n[^1]: n"), /<h2 class="notes-title">Notes<\/h2>/);
  } finally {
    await asDanish();
  }
});

test("a reference whose note is missing or empty stays its label; the written notes keep their numbers", () => {
  for (const text of ["Et[^a] og to[^b].\n\n[^b]: Anden.", "Et[^a] og to[^b].\n\n[^b]: Anden.\n[^a]:", "Et[^a] og to[^b].\n\n[^a]: \n[^b]: Anden.\n"]) {
    const doc = dom(articleHtml(text));
    assert.equal(doc.querySelector("p").textContent, "Et[^a] og to1.", text);
    const items = [...doc.querySelectorAll("li.footnote-item")];
    assert.deepEqual(items.map((li) => [li.id, li.textContent.trim()]), [["fn1", "Anden."]], text);
  }
});

test("HTML: comments leave no trace, <br> and <u> pass, other tags show as text", () => {
  const html = articleHtml("Et <!-- skjult --> to<br/>tre <U>under</U> <b>fed</b>\n\n<!-- blok\nkommentar -->\n\n<div>\nx\n</div>\n\n<!-- kx:status kladde -->");
  assert.equal(html, "<p>Et to<br>tre <u>under</u> &lt;b&gt;fed&lt;/b&gt;</p>\n<p>&lt;div&gt;\nx\n&lt;/div&gt;</p>\n");
  assert.equal(articleHtml("Midt i teksten <!-- kx:status kladde --> her.").replace(/ +/g, " "), "<p>Midt i teksten her.</p>\n");
  assert.equal(articleHtml("Et\n\n<!-- note -->\n\nTo"), "<p>Et</p>\n<p>To</p>\n");
});

test("lettered and Roman lists become ordered lists of their type", () => {
  const md = markdownIt(null);
  assert.equal(md.render("a. en\nb. to"), '<ol type="a" data-type="a">\n<li>en</li>\n<li>to</li>\n</ol>\n');
  assert.equal(md.render("a. en\nc. tre"), "<p>a. en\nc. tre</p>\n");
  assert.equal(md.render("i. en\nii. to"), '<ol type="i" data-type="i">\n<li>en</li>\n<li>to</li>\n</ol>\n');
  assert.equal(md.render("A) *en*\nB) to"), '<ol type="A" data-type="A" data-delim=")">\n<li><em>en</em></li>\n<li>to</li>\n</ol>\n');
  assert.equal(md.render("a. en\nb. to\n---"), '<ol type="a" data-type="a">\n<li>en</li>\n<li>to</li>\n</ol>\n<hr>\n');
  assert.equal(md.render("Titel\n---"), "<h2>Titel</h2>\n");
  assert.equal(md.render("1) en\n2) to"), '<ol data-delim=")">\n<li>en</li>\n<li>to</li>\n</ol>\n');
  assert.equal(md.render("1. en"), "<ol>\n<li>en</li>\n</ol>\n");
});

test("links print only for web, mail, anchors and relative names", () => {
  const md = markdownIt(null);
  const cases = [
    ["[a](https://x.dk)", true],
    ["[a](HTTP://x.dk)", true],
    ["[a](mailto:a@x.dk)", true],
    ["[a](#afsnit)", true],
    ["[a](kapitel%202.md)", true],
    ["[a](ftp://x.dk)", false],
    ["[a](file:///etc/passwd)", false],
    ["[a](javascript:alert(1))", false],
    ["<ssh://x>", false],
  ];
  for (const [src, link] of cases) {
    const doc = dom(md.render(src));
    assert.equal(doc.querySelector("a") !== null, link, src);
    if (!link) assert.equal(doc.querySelector("a"), null);
  }
  assert.equal(md.render("[tekst](ftp://x.dk)"), "<p>tekst</p>\n");
});

test("images: figures with captions, missing-image text, none when images are off", async () => {
  try {
    await asDanish();
    const fig = articleHtml("![Et æble](billeder/æble.png)", {}, {}, resolver);
    assert.equal(fig, '<figure class="pv-wide pv-fig"><img src="asset://localhost/tekster/billeder/æble.png" alt="Et æble"><figcaption class="pv-cap">Et æble</figcaption></figure>\n');
    assert.equal(articleHtml("![](a.png)", {}, {}, resolver), '<figure class="pv-wide pv-fig"><img src="asset://localhost/tekster/a.png" alt=""></figure>\n');
    const inline = articleHtml('Se ![a "b"](a.png) her', {}, {}, resolver);
    assert.equal(inline, '<p>Se <span class="pv-fig"><img src="asset://localhost/tekster/a.png" alt="a &quot;b&quot;"><em class="pv-cap">a &quot;b&quot;</em></span> her</p>\n');
    assert.equal(articleHtml("![Kort](https://x.dk/k.png)", {}, {}, resolver), '<p><span class="img-missing">[Billede: Kort]</span></p>\n');
    assert.equal(articleHtml("![](https://x.dk/k.png)"), '<p><span class="img-missing">[Billede]</span></p>\n');
    assert.equal(articleHtml("Før ![Kort](a.png) efter", { images: false }, {}, resolver), "<p>Før  efter</p>\n");
    await asEnglish();
    assert.equal(articleHtml("![Map](data:image/png;base64,AA==)", {}, {}, resolver), '<p><span class="img-missing">[Image: Map]</span></p>\n');
  } finally {
    await asDanish();
  }
});

test("tables are wide; more than 16 rows with the header also long", () => {
  const table = (rows) => ["| a | b |", "|---|---|", ...Array.from({ length: rows - 1 }, (_, i) => `| ${i} | x |`)].join("\n");
  assert.match(articleHtml(table(16)), /^<div class="pv-wide">\n<table>/);
  assert.match(articleHtml(table(17)), /^<div class="pv-wide pv-long">\n<table>/);
  assert.match(articleHtml(table(3)), /<\/table>\n<\/div>\n$/);
});

test("reference entries and citations", async () => {
  const sources = '<!-- kx:kilder\n[{"id":"doe","type":"book","author":[{"family":"Doe","given":"Jane"}],"issued":{"date-parts":[[2020]]},"title":"Om *ting*"},{"id":"aho","author":[{"family":"Aho"}],"title":"Alfa"}]\n-->\n';
  try {
    await asDanish();
    const text = `Tekst [@doe, s. 4] og [@ukendt].\n\n${sources}`;
    const p = prepare(text, false);
    assert.ok(p.startsWith(`Tekst (Doe, 2020, s.${NB}4) og [@ukendt].`), p);
    assert.ok(p.endsWith(`## Litteratur\n\n${PAGE_MARK}Doe, J. (2020). *Om \\*ting\\**.`), p);
    const html = articleHtml(text);
    assert.match(html, /<h2>Litteratur<\/h2>\n<p class="pv-ref">Doe, J\. \(2020\)\. <em>Om \*ting\*<\/em>\.<\/p>/);

    const notes = prepare(`A [@doe]. B [@aho].\n\n[^x]: Se [@doe].\n\n${sources}`, false, "fodnoter");
    assert.ok(notes.startsWith("A [^kx-kilde-1]. B [^kx-kilde-2].\n\n[^x]: Se Doe, J. (2020). *Om \\*ting\\**.\n\n"), notes);
    assert.match(notes, /\[\^kx-kilde-1\]: Doe, J\. \(2020\)\. \*Om \\\*ting\\\*\*\.\n\[\^kx-kilde-2\]: Aho\. \(u\.å\.\)\. \*Alfa\*\./);
    assert.match(notes, new RegExp(`## Litteratur\\n\\n${PAGE_MARK}Aho\\. \\(u\\.å\\.\\)\\. \\*Alfa\\*\\.\\n\\n${PAGE_MARK}Doe`));
    await asEnglish();
    assert.match(prepare(`A [@doe].\n\n${sources}`, false), /## References/);
    assert.equal(prepare("Ingen [@doe] kilder", false), "Ingen [@doe] kilder");
  } finally {
    await asDanish();
  }
});

test("meta: title from the first level-one heading, else the file name; date and count in the interface language", async () => {
  try {
    await asDanish();
    const m = metaFor("Intro\n\n```\n# Ikke\n```\n\n## Under\n\n# Den *rigtige* `titel` ##\n\nOrd her.", "Kapitel.MD", "Anna", new Date(2026, 2, 3));
    assert.deepEqual(
      { title: m.title, author: m.author, date: m.date, startsWithTitle: m.startsWithTitle, fromHeading: m.fromHeading },
      { title: "Den rigtige titel", author: "Anna", date: "3. marts 2026", startsWithTitle: false, fromHeading: true },
    );
    const plain = metaFor("<!-- kx:parkeret 1 2026-01-01\n# Parkeret\n-->\nBare tekst", "noter.markdown", null, new Date(2026, 0, 1));
    assert.equal(plain.title, "noter");
    assert.equal(plain.fromHeading, false);
    assert.equal(plain.author, "");
    const c = metaFor("# Hej\n\nEt to tre.", "x.md", "", new Date(2026, 0, 1));
    assert.equal(c.startsWithTitle, true);
    assert.equal(c.words, "4 ord");
    assert.equal(c.countLine, "13 anslag inkl. mellemrum (0,0 normalsider) · 4 ord");
    await asEnglish();
    const e = metaFor(`${"ord ".repeat(1000)}`, "x.txt", "", new Date(2026, 2, 3));
    assert.equal(e.date, "3 March 2026");
    assert.equal(e.countLine, "4,000 characters incl. spaces (1.7 standard pages) · 1,000 words");
    assert.equal(metaFor("one", "x.md", "").words, "1 word");
  } finally {
    await asDanish();
  }
});

test("a long article comes in parts of whole top-level blocks that join into the article", async () => {
  await asDanish();
  const { articleSteps } = await import("../../print/article.js");
  const block = (i) => [
    `## Kapitel ${i}\n\nEt afsnit med en note[^n${i}] og *kursiv*.`,
    "- et punkt\n- og et til\n\n  med et afsnit",
    "> et citat\n> > i et citat",
    "| a | b |\n|---|---|\n" + "| 1 | 2 |\n".repeat(20),
    "```\nkode\n\nmed tom linje\n```",
    `![billede ${i}](b${i}.png)`,
    "+++",
    "a) bogstav\nb) liste",
  ].join("\n\n");
  let text = "# Titel\n\n";
  for (let i = 0; text.length < 120_000; i++) text += `${block(i)}\n\n`;
  for (let i = 0; i < 400; i++) text += `[^n${i}]: Note ${i}.\n`;
  const meta = metaFor(text, "Bog.md", "Ane");
  const steps = articleSteps(text, {}, meta, resolver);
  let step;
  let yields = 0;
  for (step = steps.next(); !step.done; step = steps.next()) yields++;
  const parts = step.value;
  assert.ok(parts.length > 4, "several parts");
  assert.ok(yields > parts.length, "it yields between its steps");
  assert.equal(parts.join(""), articleHtml(text, {}, meta, resolver));
  // Each part parses to whole blocks: as many top-level elements as the
  // same HTML holds within the whole article.
  const whole = dom(parts.join("")).children.length;
  assert.equal(parts.reduce((n, p) => n + dom(p).children.length, 0), whole);
});

test("the count of the running heads: words and characters as the text reads, surrogate pairs one character", async () => {
  const { count } = await import("../../print/count.js");
  const cases = [
    ["", 0, 0],
    ["  to  ord \n", 2, 8],
    ["æ ø å\r\n\r\nny", 4, 7],
    ["a\u00a0b\u2003c\u3000d", 4, 7],
    ["smil \ud83d\ude00 og \ud83d\r\n", 4, 11],
    ["**fed** og [^1] *kursiv*", 3, 14],
  ];
  for (const [text, words, chars] of cases) assert.deepEqual([count(text).words, count(text).chars], [words, chars], JSON.stringify(text));
});

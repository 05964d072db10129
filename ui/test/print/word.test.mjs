// The Word file read back: the .docx is unzipped and its parts are checked
// for the styles, numbering, notes, comments and tracked changes the text
// and the print options ask for.
import { test } from "node:test";
import assert from "node:assert/strict";
import JSZip from "jszip";
import { loadUiLanguage } from "../../shared/i18n.js";
import { metaFor } from "../../print/render.js";
import { defaultLayout } from "../../print/layout.js";
import { wordDocument, wordFont } from "../../print/word.js";

const asEnglish = () => loadUiLanguage(async () => "en");
const asDanish = () => loadUiLanguage(async () => "da");

const NOW = new Date(2026, 2, 14, 10, 0, 0);

async function build(text, options = {}, author = "Ane Bodil Forfatter Hansen") {
  const meta = metaFor(text, "Tekst.md", author, NOW);
  const bytes = await wordDocument(text, meta, options);
  assert.ok(bytes instanceof Uint8Array);
  const zip = await JSZip.loadAsync(bytes);
  const part = async (name) => (zip.file(name) ? zip.file(name).async("string") : null);
  const parts = {};
  for (const name of Object.keys(zip.files)) parts[name.replace(/^word\//, "").replace(/\.xml$/, "")] = await part(name);
  return parts;
}

// The XML of the paragraphs of a part, one string each.
const paragraphs = (xml) => xml.match(/<w:p>[\s\S]*?<\/w:p>|<w:p [\s\S]*?<\/w:p>/g) ?? [];
const unescape = (s) => s.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&amp;/g, "&");
const textOf = (p) => unescape([...p.matchAll(/<w:(?:t|delText)[^>]*>([^<]*)<\/w:(?:t|delText)>/g)].map((m) => m[1]).join(""));
const paragraphWith = (xml, text) => paragraphs(xml).find((p) => textOf(p).includes(text));
const style = (xml, id) => new RegExp(`<w:style\\b[^>]*w:styleId="${id}"[^>]*>[\\s\\S]*?</w:style>`).exec(xml)?.[0] ?? null;

test("the template's look: typeface, sizes, colours, line and the styles of headings, quote, standfirst and table", async () => {
  await asDanish();
  const reading = await build("# Titel\n\nEt afsnit.", { template: "laeseudgave", font: "Recursive Halvmono" });
  const defaults = /<w:docDefaults>[\s\S]*<\/w:docDefaults>/.exec(reading.styles)[0];
  assert.match(defaults, /w:ascii="Georgia"/);
  assert.match(defaults, /<w:sz w:val="22"\/>/);
  assert.match(defaults, /<w:color w:val="111111"\/>/);
  assert.match(defaults, /<w:lang w:val="da-DK"\/>/);
  assert.match(defaults, /<w:spacing w:after="0" w:line="308" w:lineRule="atLeast"\/>/);

  const h1 = style(reading.styles, "Heading1");
  assert.match(h1, /<w:keepNext\/>/);
  assert.match(h1, /<w:b\/>/);
  assert.match(h1, /<w:sz w:val="36"\/>/);
  assert.match(h1, /w:after="80" w:before="320" w:line="468" w:lineRule="atLeast"/);
  assert.match(style(reading.styles, "Heading3"), /<w:i\/>/);
  assert.doesNotMatch(style(reading.styles, "Heading2"), /<w:i\/>/);
  const title = style(reading.styles, "Title");
  assert.match(title, /<w:sz w:val="48"\/>/);
  assert.match(title, /w:after="160" w:line="552"/);

  const quote = style(reading.styles, "Citat");
  assert.match(quote, /<w:left w:val="single" w:color="111111" w:sz="12" w:space="12"\/>/);
  assert.match(quote, /<w:ind w:left="280"\/>/);
  assert.match(quote, /w:after="200" w:before="200"/);
  assert.match(quote, /<w:sz w:val="25"\/>/);
  const manchet = style(reading.styles, "Manchet");
  assert.match(manchet, /<w:i\/>/);
  assert.match(manchet, /<w:sz w:val="26"\/>/);
  assert.match(manchet, /w:line="351"/);
  const table = style(reading.styles, "Tabel");
  assert.match(table, /<w:keepNext\/>/);
  assert.match(table, /<w:sz w:val="20"\/>/);
  assert.match(table, /w:after="0" w:line="263"/);
  const note = style(reading.styles, "FootnoteText");
  assert.match(note, /<w:sz w:val="18"\/>/);
  assert.match(note, /<w:color w:val="333333"\/>/);
  assert.match(note, /w:after="60" w:before="0" w:line="261"/);
  assert.match(style(reading.styles, "Hyperlink"), /<w:color w:val="111111"\/><w:u w:val="single"\/>/);

  // Reading edition hyphenates the body, never the title and headings.
  assert.match(reading.settings, /<w:autoHyphenation\/>/);
  for (const id of ["Title", "Heading1", "Heading2", "Heading3"]) assert.match(style(reading.styles, id), /<w:suppressAutoHyphens\/><w:spacing /, id);

  const manuscript = await build("Et afsnit.", { template: "manuskript", font: "Literata" });
  const mDefaults = /<w:docDefaults>[\s\S]*<\/w:docDefaults>/.exec(manuscript.styles)[0];
  assert.match(mDefaults, /w:ascii="Georgia"/);
  assert.match(mDefaults, /<w:sz w:val="21"\/>/);
  assert.match(mDefaults, /<w:color w:val="1F1F1F"\/>/);
  assert.match(mDefaults, /<w:spacing w:after="180" w:line="368" w:lineRule="atLeast"\/>/);
  assert.doesNotMatch(manuscript.settings, /autoHyphenation/);
  assert.doesNotMatch(manuscript.styles, /suppressAutoHyphens/);
  assert.match(style(manuscript.styles, "Citat"), /<w:left w:val="single" w:color="1F1F1F" w:sz="16" w:space="12"\/>/);
});

test("the typeface follows the screen font, and the layout's own font when it differs from the template's", async () => {
  const cases = [
    ["Recursive Halvmono", "Consolas"],
    ["IBM Plex Mono", "Consolas"],
    ["Literata", "Georgia"],
    ["Schibsted Grotesk", "Calibri"],
    ["Avenir Next", "Calibri"],
    ["Arial", "Arial"],
    ["Comic Sans", "Consolas"],
    [undefined, "Consolas"],
  ];
  for (const [screen, word] of cases) assert.equal(wordFont(screen), word, String(screen));

  const font = async (template, layoutFont, screen) => {
    const layout = { ...defaultLayout(template), font: layoutFont };
    const parts = await build("Tekst.", { template, layout, font: screen });
    return /<w:rPrDefault>[\s\S]*?w:ascii="([^"]+)"/.exec(parts.styles)[1];
  };
  assert.equal(await font("manuskript", "skaerm", "Schibsted Grotesk"), "Calibri");
  assert.equal(await font("manuskript", "newsreader", "Schibsted Grotesk"), "Georgia");
  assert.equal(await font("manuskript", "grotesk", "Literata"), "Calibri");
  assert.equal(await font("laeseudgave", "newsreader", "Recursive Halvmono"), "Georgia");
  assert.equal(await font("laeseudgave", "skaerm", "Recursive Halvmono"), "Consolas");
  assert.equal(await font("laeseudgave", "grotesk", "Recursive Halvmono"), "Calibri");
});

test("paragraphs: standfirst for deep headings, indents after plain paragraphs, page breaks, air and reference entries", async () => {
  await asDanish();
  const text = [
    "# Titel",
    "",
    "## Kapitel",
    "",
    "Første efter overskrift.",
    "",
    "Andet afsnit.",
    "",
    "#### Manchetten",
    "",
    "Tredje.",
    "",
    "+++",
    "",
    "Efter skiftet.",
    "",
    "",
    "",
    "Efter luft.",
    "",
    "\u2064Hansen, A. (2020). Bogen.",
  ].join("\n");
  const reading = await build(text, { template: "laeseudgave" });
  const doc = reading.document;
  assert.match(paragraphWith(doc, "Titel"), /<w:pStyle w:val="Title"\/>/);
  assert.match(paragraphWith(doc, "Kapitel"), /<w:pStyle w:val="Heading2"\/>/);
  assert.match(paragraphWith(doc, "Manchetten"), /<w:pStyle w:val="Manchet"\/>/);
  assert.doesNotMatch(doc, /Heading4/);
  assert.doesNotMatch(paragraphWith(doc, "Første efter"), /firstLine/);
  assert.match(paragraphWith(doc, "Andet afsnit"), /<w:spacing w:after="0"\/><w:ind w:firstLine="220"\/>/);
  assert.doesNotMatch(paragraphWith(doc, "Tredje"), /firstLine/);
  assert.doesNotMatch(paragraphWith(doc, "Efter skiftet"), /firstLine/);
  assert.doesNotMatch(paragraphWith(doc, "Efter luft"), /firstLine/);
  const breaks = paragraphs(doc).filter((p) => p.includes('<w:br w:type="page"/>'));
  assert.equal(breaks.length, 1);
  assert.match(breaks[0], /<w:spacing w:after="0" w:before="0"\/>/);
  const entry = paragraphWith(doc, "Hansen, A.");
  assert.match(entry, /<w:ind w:left="720" w:hanging="720"\/>/);
  assert.ok(!textOf(entry).includes("\u2064"));
  // Air gives a paragraph only in book mode.
  const emptyParagraphs = (xml) => paragraphs(xml).filter((p) => textOf(p) === "" && !p.includes("w:br")).length;
  assert.equal(emptyParagraphs(doc), 0);
  const book = await build(text, { template: "laeseudgave", book: true });
  assert.equal(emptyParagraphs(book.document), 1);
  assert.match(paragraphWith(book.document, "Andet afsnit"), /<w:ind w:firstLine="330"\/>/);

  // The manuscript has no first-line indent unless in book mode.
  const manuscript = await build(text, { template: "manuskript" });
  assert.doesNotMatch(manuscript.document, /firstLine/);
  const manuscriptBook = await build(text, { template: "manuskript", book: true });
  assert.match(paragraphWith(manuscriptBook.document, "Andet afsnit"), /<w:ind w:firstLine="315"\/>/);
  assert.match(manuscriptBook.styles, /<w:pPrDefault><w:pPr><w:spacing w:after="0"/);

  // The title only when the layout prints it.
  const noTitle = await build(text, { template: "laeseudgave", layout: { ...defaultLayout("laeseudgave"), title: false } });
  assert.doesNotMatch(noTitle.document, /w:val="Title"/);
  assert.equal(paragraphWith(noTitle.document, "Titel"), undefined);
});

test("inline text: emphasis, underline, code, breaks, literal HTML, rules, code blocks and images", async () => {
  await asDanish();
  const text = [
    "**Fed** *skrå* ~~streg~~ <u>under</u> `kode` linje<br>to <span>rå</span> <!-- væk -->slut.",
    "",
    "> Citat en",
    "> citat to",
    "",
    "---",
    "",
    "```",
    "linje 1",
    "linje 2",
    "```",
    "",
    "Et ![Havet](havet.png) og ![](x.png).",
  ].join("\n");
  const { document: doc } = await build(text, { template: "manuskript" });
  const first = paragraphWith(doc, "Fed");
  assert.match(first, /<w:b\/><w:bCs\/><\/w:rPr><w:t xml:space="preserve">Fed</);
  assert.match(first, /<w:i\/><w:iCs\/><\/w:rPr><w:t xml:space="preserve">skrå</);
  assert.match(first, /<w:strike\/><\/w:rPr><w:t xml:space="preserve">streg</);
  assert.match(first, /<w:u w:val="single"\/><\/w:rPr><w:t xml:space="preserve">under</);
  assert.match(first, /w:ascii="Consolas"[^>]*\/><\/w:rPr><w:t xml:space="preserve">kode</);
  assert.match(first, /<w:br\/>/);
  assert.ok(textOf(first).includes("<span>rå</span>"), textOf(first));
  assert.ok(!textOf(first).includes("væk"));

  const quote = paragraphWith(doc, "Citat en");
  assert.match(quote, /<w:pStyle w:val="Citat"\/>/);
  assert.match(quote, /<w:br\/>/);
  const rule = paragraphWith(doc, "*   *   *");
  assert.match(rule, /<w:jc w:val="center"\/>/);
  assert.match(rule, /w:after="252" w:before="252"/);
  const code = paragraphWith(doc, "linje 1");
  assert.match(code, /<w:spacing w:after="0"\/>/);
  assert.match(code, /<w:sz w:val="18"\/>/);
  assert.equal(textOf(code), "linje 1");
  assert.ok(paragraphWith(doc, "linje 2"));
  assert.equal(textOf(paragraphWith(doc, "Et ")), "Et [Billede: Havet] og [Billede].");

  const none = await build("Et ![Havet](havet.png) billede.", { images: false });
  assert.equal(textOf(paragraphWith(none.document, "Et")), "Et  billede.");
  await asEnglish();
  try {
    const en = await build("Et ![](havet.png) billede.", {});
    assert.equal(textOf(paragraphWith(en.document, "Et")), "Et [Image] billede.");
    assert.match(en.styles, /<w:lang w:val="en-GB"\/>/);
  } finally {
    await asDanish();
  }
});

test("links: web and mail addresses become hyperlinks, anchors and other texts stay underlined text", async () => {
  const { document: doc, "_rels/document.xml.rels": rels } = await build(
    "Se [nettet](https://example.dk/side), [post](MAILTO:ane@example.dk), [anker](#noter) og [kapitel](kapitel2.md).",
  );
  const p = paragraphWith(doc, "Se");
  assert.equal((p.match(/<w:hyperlink /g) ?? []).length, 2);
  assert.match(p, /<w:hyperlink [^>]*>(?:(?!<\/w:hyperlink>)[\s\S])*nettet/);
  assert.match(p, /<w:u w:val="single"\/><\/w:rPr><w:t xml:space="preserve">anker</);
  assert.match(p, /<w:u w:val="single"\/><\/w:rPr><w:t xml:space="preserve">kapitel</);
  assert.doesNotMatch(p, /<w:hyperlink [^>]*>(?:(?!<\/w:hyperlink>)[\s\S])*anker/);
  assert.match(rels, /Target="https:\/\/example\.dk\/side" TargetMode="External"/);
  assert.match(rels, /Target="MAILTO:ane@example\.dk"/);
});

test("lists: bullets with the chosen character, numbered and lettered lists with their own numbering and instances", async () => {
  const text = [
    "- et",
    "  - under",
    "- to",
    "",
    "Mellem.",
    "",
    "1. en",
    "2. to",
    "",
    "Mellem igen.",
    "",
    "1) første",
    "2) anden",
    "",
    "a. alfa",
    "b. beta",
    "",
    "I. Romersk",
    "II. To",
  ].join("\n");
  const parts = await build(text, { bullet: "–" });
  const numbering = parts.numbering;
  // The bullet list's three levels use the chosen character; indents step by a centimetre.
  const bullet = /<w:abstractNum\b(?:(?!<\/w:abstractNum>)[\s\S])*?<w:lvlText w:val="–"\/>[\s\S]*?<\/w:abstractNum>/.exec(numbering)[0];
  assert.equal((bullet.match(/<w:lvlText w:val="–"\/>/g) ?? []).length, 3);
  assert.match(bullet, /<w:ind w:left="567" w:hanging="283"\/>/);
  assert.match(bullet, /<w:ind w:left="1134" w:hanging="283"\/>/);
  assert.match(bullet, /<w:ind w:left="1701" w:hanging="283"\/>/);
  for (const [fmt, text] of [["decimal", "%1."], ["decimal", "%1)"], ["lowerLetter", "%1."], ["upperRoman", "%1."], ["lowerRoman", "%2)"]]) {
    assert.match(numbering, new RegExp(`<w:numFmt w:val="${fmt}"/><w:lvlText w:val="${text.replace(")", "\\)")}"/>`), `${fmt} ${text}`);
  }

  const doc = parts.document;
  const numId = (text) => /<w:numId w:val="(\d+)"\/>/.exec(paragraphWith(doc, text))[1];
  const level = (text) => /<w:ilvl w:val="(\d+)"\/>/.exec(paragraphWith(doc, text))[1];
  assert.equal(level("under"), "1");
  assert.equal(numId("et"), numId("to"));
  const ids = ["en", "første", "alfa", "Romersk"].map(numId);
  assert.equal(new Set(ids).size, 4, ids.join());
  assert.equal(numId("beta"), numId("alfa"));
  // Items are 2 points apart; the list's last paragraph has the larger of body spacing and 6 points.
  assert.match(paragraphWith(doc, "under"), /<w:spacing w:after="40"\/>/);
  assert.match(paragraphWith(doc, "beta"), /<w:spacing w:after="180"\/>/);
  assert.match(paragraphWith(doc, "To"), /<w:spacing w:after="180"\/>/);
  const reading = await build(text, { template: "laeseudgave" });
  assert.match(paragraphWith(reading.document, "beta"), /<w:spacing w:after="120"\/>/);
});

test("two numbered lists at the top level count from one each, and a second paragraph of an item gets no number of its own", async () => {
  const parts = await build("1. en\n2. to\n\nMellem.\n\n1. igen\n2. videre\n\n1. Punkt\n\n   Mere om punktet.\n2. Næste");
  const doc = parts.document;
  const numId = (text) => /<w:numId w:val="(\d+)"\/>/.exec(paragraphWith(doc, text))?.[1];
  assert.notEqual(numId("en"), numId("igen"));
  // Each instance restarts: its numbering refers to the same definition with its own num.
  const nums = [...parts.numbering.matchAll(/<w:num w:numId="(\d+)"[^>]*><w:abstractNumId w:val="(\d+)"\/>/g)];
  const abstractOf = (id) => nums.find((m) => m[1] === id)?.[2];
  assert.equal(abstractOf(numId("en")), abstractOf(numId("igen")));
  assert.equal(numId("Mere om punktet"), undefined);
  assert.match(paragraphWith(doc, "Mere om punktet"), /<w:ind w:left="567"\/>/);
});

test("footnotes are numbered by first reference and carry their text; endnotes with decimal numbers when chosen", async () => {
  const text = "Første[^b] og anden[^a] og igen[^b].\n\n[^a]: Note A.\n[^b]: Note B med *skrå*.";
  const side = await build(text, { notes: "side" });
  const refs = [...side.document.matchAll(/<w:footnoteReference w:id="(\d+)"\/>/g)].map((m) => m[1]);
  assert.deepEqual(refs, ["1", "2", "1"]);
  const footnote = (id) => new RegExp(`<w:footnote w:id="${id}">([\\s\\S]*?)</w:footnote>`).exec(side.footnotes)[1];
  assert.equal(textOf(footnote(1)), "Note B med skrå.");
  assert.equal(textOf(footnote(2)), "Note A.");
  assert.match(footnote(1), /<w:pStyle w:val="FootnoteText"\/>/);
  assert.match(footnote(1), /<w:i\/>/);
  assert.doesNotMatch(side.endnotes ?? "", /<w:endnote w:id="1"/);
  // The note section is no part of the body.
  assert.equal(paragraphWith(side.document, "Note A"), undefined);
  assert.doesNotMatch(side.settings, /endnotePr/);

  const end = await build(text, { notes: "slut" });
  assert.deepEqual([...end.document.matchAll(/<w:endnoteReference w:id="(\d+)"\/>/g)].map((m) => m[1]), ["1", "2", "1"]);
  assert.match(end.endnotes, /<w:pStyle w:val="EndnoteText"\/>/);
  assert.ok(textOf(end.endnotes).includes("Note A."));
  assert.match(end.settings, /<w:endnotePr><w:numFmt w:val="decimal"\/><\/w:endnotePr><w:compat>/);
  assert.doesNotMatch(end.document, /footnoteReference/);

  // Endnotes chosen for a text without notes: the settings stay as packed.
  const plain = await build("Ingen noter.", { notes: "slut" });
  assert.doesNotMatch(plain.settings, /endnotePr/);
});

test("with markup on, suggestions become tracked changes and comments Word comments; off, only the old text", async () => {
  const text = [
    "Hun gik {++langsomt ++}hjem {~~i går~>i dag~~} og {>>Tjek dato<<}{>>Og stedet<<} sov.",
    "",
    "Andet afsnit <!-- en HTML-note --> slutter.",
    "",
    "Tredje <!-- kx:maal 1000 --> bliver.",
  ].join("\n");
  const on = await build(text, { markup: true });
  const doc = on.document;
  const p = paragraphWith(doc, "Hun gik");
  const ins = [...p.matchAll(/<w:ins w:id="(\d+)" w:author="([^"]+)" w:date="([^"]+)">([\s\S]*?)<\/w:ins>/g)];
  const del = [...p.matchAll(/<w:del w:id="(\d+)" w:author="([^"]+)" w:date="([^"]+)">([\s\S]*?)<\/w:del>/g)];
  assert.deepEqual(ins.map((m) => textOf(m[4])), ["langsomt ", "i dag"]);
  assert.deepEqual(del.map((m) => textOf(m[4])), ["i går"]);
  assert.match(del[0][4], /<w:delText/);
  // Deletion first, then the insertion; change numbers count from 1.
  assert.ok(p.indexOf("i går") < p.indexOf("i dag"));
  assert.deepEqual([...ins, ...del].map((m) => Number(m[1])).sort(), [1, 2, 3]);
  assert.ok([...ins, ...del].every((m) => m[2] === "Ane Bodil Forfatter Hansen" && /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(m[3])));
  assert.equal(textOf(p), "Hun gik langsomt hjem i gåri dag og sov.");

  // Two comments on one spot: two numbers in order, the blank before them gone.
  assert.match(p, /og<\/w:t><\/w:r><w:commentRangeStart w:id="1"\/><w:commentRangeEnd w:id="1"\/><w:r><w:commentReference w:id="1"\/><\/w:r><w:commentRangeStart w:id="2"\/><w:commentRangeEnd w:id="2"\/><w:r><w:commentReference w:id="2"\/><\/w:r>/);
  assert.match(paragraphWith(doc, "Andet afsnit"), /<w:commentReference w:id="3"\/>/);
  const comments = [...on.comments.matchAll(/<w:comment w:id="(\d+)" w:initials="([^"]+)" w:author="([^"]+)" w:date="([^"]+)">([\s\S]*?)<\/w:comment>/g)];
  assert.deepEqual(comments.map((m) => [m[1], textOf(m[5])]), [["1", "Tjek dato"], ["2", "Og stedet"], ["3", "en HTML-note"]]);
  assert.ok(comments.every((m) => m[2] === "ABF" && /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(m[4])), comments.map((m) => m[4]).join());
  assert.equal(textOf(paragraphWith(doc, "Tredje")).replace(/\s+/g, " "), "Tredje bliver.");

  const off = await build(text, { markup: false });
  assert.doesNotMatch(off.document, /<w:ins |<w:del |commentReference/);
  assert.ok(!off.comments);
  assert.equal(textOf(paragraphWith(off.document, "Hun gik")), "Hun gik hjem i går og sov.");

  // Without an author the changes and comments are the program's.
  const nobody = await build("Et {++nyt++} ord {>>hm<<}.", { markup: true }, "");
  assert.match(nobody.document, /<w:ins w:id="1" w:author="Penvik"/);
  assert.match(nobody.comments, /w:initials="P" w:author="Penvik"/);
});

test("a suggestion over several paragraphs keeps its state into the next paragraph", async () => {
  const parts = await build("Start {++indsat\n\nhele afsnittet++} slut {>>inde<<}.", { markup: true });
  const doc = parts.document;
  assert.match(paragraphWith(doc, "indsat"), /<w:ins [^>]*><w:r><w:t xml:space="preserve">indsat</);
  const second = paragraphWith(doc, "hele afsnittet");
  assert.match(second, /<w:ins [^>]*><w:r><w:t xml:space="preserve">hele afsnittet</);
  assert.match(second, /<w:commentReference w:id="1"\/>/);
  assert.match(second, /<w:r><w:t xml:space="preserve"> slut<\/w:t><\/w:r>/);
  assert.match(parts.comments, /inde/);
});

test("running heads: first page and the others, the page field, tab stops, and margins from the layout", async () => {
  await asDanish();
  const text = "# Havet\n\nTekst her.";
  const parts = await build(text, { template: "manuskript" }, "Ane Forfatter");
  const doc = parts.document;
  assert.match(doc, /<w:titlePg\/>/);
  assert.match(doc, /<w:pgSz w:w="11906" w:h="16838"/);
  assert.match(doc, /<w:pgMar w:top="1985" w:right="2552" w:bottom="2552" w:left="2552"/);
  const refs = Object.fromEntries(
    [...doc.matchAll(/<w:(header|footer)Reference w:type="(\w+)" r:id="(\w+)"\/>/g)].map((m) => [`${m[1]}-${m[2]}`, m[3]]),
  );
  assert.deepEqual(Object.keys(refs).sort(), ["footer-default", "footer-first", "header-default", "header-first"]);
  const rels = parts["_rels/document.xml.rels"];
  const partOf = (key) => parts[new RegExp(`Id="${refs[key]}"[^>]*Target="([^"]+)\\.xml"`).exec(rels)?.[1] ?? new RegExp(`Target="([^"]+)\\.xml"[^>]*Id="${refs[key]}"`).exec(rels)[1]];
  const header = partOf("header-default");
  assert.match(header, /<w:jc w:val="center"\/>/);
  assert.ok(textOf(header).startsWith("Ane Forfatter · 14. marts 2026"), textOf(header));
  assert.match(header, /<w:sz w:val="15"\/>/);
  assert.match(header, /<w:color w:val="8A8F94"\/>/);
  assert.match(header, /w:ascii="Consolas"/);
  assert.match(partOf("footer-default"), /<w:instrText[^>]*>PAGE<\/w:instrText>/);
  assert.match(textOf(partOf("footer-first")), /inkl\. mellemrum/);

  // Pieces left and right: one paragraph with centre and right tab stops at half and the whole text width.
  const layout = {
    ...defaultLayout("manuskript"),
    firstDifferent: false,
    pages: { "top-left": [{ kind: "title" }], "top-right": [{ kind: "text", text: "Side" }, { kind: "pageNumber" }] },
  };
  const sided = await build(text, { template: "manuskript", layout }, "Ane Forfatter");
  const width = 11906 - 2 * 2552;
  const headers = Object.entries(sided).filter(([k]) => /^header\d+$/.test(k)).map(([, v]) => v);
  assert.ok(headers.length >= 1);
  for (const h of headers) {
    assert.match(h, new RegExp(`<w:tab w:val="center" w:pos="${width / 2}"/>`));
    assert.match(h, new RegExp(`<w:tab w:val="right" w:pos="${width}"/>`));
    assert.equal((h.match(/<w:tab\/>/g) ?? []).length, 2);
    assert.match(textOf(h), /^HavetSide $/);
    assert.match(h, />PAGE</);
  }
  assert.equal(Object.keys(sided).filter((k) => /^footer\d+$/.test(k)).length, 0);

  // Options turn pieces off; an empty header is left out.
  const off = await build(text, { template: "manuskript", byline: false, pageNumbers: false, counts: false }, "Ane Forfatter");
  assert.doesNotMatch(off.document, /headerReference|footerReference/);
});

test("tables span the width with thin grey borders, header rows repeat, and an air line stands before and after", async () => {
  const text = "Før.\n\n| Navn | Tal |\n|---|---:|\n| Ane | 1 |\n| Bo | 2 |\n\nEfter.";
  const { document: doc } = await build(text, { template: "manuskript" });
  const table = /<w:tbl>[\s\S]*<\/w:tbl>/.exec(doc)[0];
  assert.match(table, /<w:tblW w:type="pct" w:w="5000"\/>/);
  for (const side of ["top", "left", "bottom", "right", "insideH", "insideV"]) assert.match(table, new RegExp(`<w:${side} w:val="single" w:color="999999" w:sz="4"/>`));
  assert.match(table, /<w:tblCellMar><w:top w:type="dxa" w:w="60"\/><w:left w:type="dxa" w:w="120"\/><w:bottom w:type="dxa" w:w="60"\/><w:right w:type="dxa" w:w="120"\/>/);
  const rows = table.match(/<w:tr>[\s\S]*?<\/w:tr>/g);
  assert.equal(rows.length, 3);
  assert.match(rows[0], /<w:tblHeader\/>/);
  assert.doesNotMatch(rows[1], /<w:tblHeader\/>/);
  assert.equal((table.match(/<w:pStyle w:val="Tabel"\/>/g) ?? []).length, 6);
  assert.match(doc, /<w:p><w:pPr><w:spacing w:line="168" w:lineRule="exact"\/><\/w:pPr><\/w:p><w:tbl>/);
  assert.match(doc, /<\/w:tbl><w:p><w:pPr><w:spacing w:line="168" w:lineRule="exact"\/><\/w:pPr><\/w:p>/);
});

test("dimmed text and citations follow the print options", async () => {
  const dimmed = "Synlig {--dæmpet--} tekst.";
  assert.equal(textOf(paragraphWith((await build(dimmed, {})).document, "Synlig")), "Synlig  tekst.");
  assert.equal(textOf(paragraphWith((await build(dimmed, { includeDimmed: true })).document, "Synlig")), "Synlig dæmpet tekst.");
});

test("a comment alone on its line joins the paragraph before it; one that opens a paragraph leaves the paragraphs apart", async () => {
  const parts = await build("Første afsnit.\n\n<!-- for sig selv -->\n\n{>>i starten<<} Andet afsnit.\n\nTredje.", { markup: true });
  const doc = parts.document;
  const first = paragraphWith(doc, "Første afsnit.");
  assert.equal(textOf(first), "Første afsnit.");
  assert.match(first, /<w:commentReference w:id="1"\/>/);
  const second = paragraphWith(doc, "Andet afsnit.");
  assert.match(second, /<w:commentReference w:id="2"\/>/);
  assert.equal(textOf(second).trim(), "Andet afsnit.");
  assert.equal(paragraphs(doc).filter((p) => textOf(p).trim()).length, 3);
});

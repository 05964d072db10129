// A text's own source list and its citations: the list's written form and
// its changes, the citation and key grammar, and the formatting in Danish and
// English, checked against the goldens in fixtures/references.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import {
  citationFormatter,
  citationStyle,
  countCitations,
  findCitations,
  findSourcesBlock,
  isSourceKey,
  makeSourceKey,
  parseCitations,
  parseSourceList,
  removeSourceChange,
  renderCitations,
  sourceListChange,
  webSourceFromNote,
  writeSourceList,
  yearText,
} from "../../editor/references.js";

const fixture = (name) => readFileSync(new URL(`../fixtures/references/${name}`, import.meta.url), "utf8");
const SOURCES = JSON.parse(fixture("sources.json"));
const GOLDEN = JSON.parse(fixture("formatting.json"));
const apply = (text, c) => text.slice(0, c.from) + c.insert + text.slice(c.to);

test("citations in a line", () => {
  const [c] = parseCitations("Se [see @doe2020, p. 12; -@roe2019] her", 10, []);
  assert.deepEqual(c, {
    from: 13,
    to: 45,
    items: [
      { id: "doe2020", prefix: "see", locator: "p. 12", suppressAuthor: false },
      { id: "roe2019", prefix: "", locator: "", suppressAuthor: true },
    ],
  });
  assert.equal(findCitations("[@doe2020:12]")[0].items[0].id, "doe2020:12");
  assert.deepEqual(findCitations("[@doe2020.]")[0].items[0], { id: "doe2020", prefix: "", locator: ".", suppressAuthor: false });
  for (const none of ["[mail me@x.dk]", "[@doe](http://x)", "[@doe][ref]", "`[@doe]`", "<!-- [@doe] -->", "[@doe; nej]"]) {
    assert.deepEqual(findCitations(none), [], none);
  }
});

test("the sources block", () => {
  const text = 'Tekst.\n\n<!-- kx:kilder\n[\n{"id":"a1","type":"book"},\n{"id":"a1"},\n{"id":"-bad"},\n7,\n{"id":"b2"}\n]\n-->\nmere';
  const b = findSourcesBlock(text);
  assert.deepEqual(b.refs, [{ id: "a1", type: "book" }, { id: "b2", type: "book" }]);
  assert.equal(text.slice(b.from, b.to), text.slice(8, text.length - 4), "the block with its line break");
  assert.equal(findSourcesBlock("<!-- kx:kilder\n{}\n-->").broken, true);
  assert.equal(findSourcesBlock("```\n<!-- kx:kilder\n[]\n-->\n```"), null, "not inside code");
  assert.equal(findSourcesBlock("ingen"), null);
});

test("in-text citations", () => {
  const refs = [
    { id: "doe2020a", author: [{ family: "Doe" }], issued: { "date-parts": [[2020]] }, title: "Beta" },
    { id: "doe2020b", author: [{ family: "Doe" }], issued: { "date-parts": [[2020]] }, title: "Alfa" },
    { id: "tre", author: [{ family: "A" }, { family: "B" }, { family: "C" }] },
    { id: "to", author: [{ family: "A" }, { literal: "NGO" }], issued: { literal: "2001" } },
  ];
  const da = citationFormatter(refs, "da");
  const cite = (text) => da.cite(findCitations(text)[0]);
  assert.equal(cite("[@doe2020a]"), "(Doe, 2020b)", "lettered by title");
  assert.equal(cite("[se @doe2020b, s. 3; -@tre]"), "(se Doe, 2020a, s. 3; u.å.)");
  assert.equal(cite("[@tre]"), "(A et al., u.å.)");
  assert.equal(cite("[@to]"), "(A & NGO, 2001)");
  assert.equal(citationFormatter(refs, "en").cite(findCitations("[@tre]")[0]), "(A et al., n.d.)");
  assert.equal(cite("[@doe2020a; @ukendt]"), null);
});

test("the written form keeps the comment whole and reads back unchanged", () => {
  const refs = [
    { id: "pil", type: "book", title: "Pil --> her", note: "a---b" },
    { id: "mindre", title: "x < y > z", author: [{ family: "Å" }] },
  ];
  const block = writeSourceList(refs);
  assert.equal(
    block,
    "<!-- kx:kilder\n[\n" +
      '{"id":"pil","type":"book","title":"Pil \\u002d-\\u003e her","note":"a\\u002d\\u002d-b"},\n' +
      '{"id":"mindre","title":"x \\u003c y \\u003e z","author":[{"family":"Å"}]}\n' +
      "]\n-->\n",
  );
  assert.doesNotMatch(block.slice(4, -4), /--|<|>/, "nothing inside can end or open a comment");
  const text = `Tekst.\n\n${block}`;
  assert.deepEqual(parseSourceList(text).refs, [refs[0], { ...refs[1], type: "book" }]);
  assert.equal(writeSourceList([]), "");
});

test("a new list is appended after a blank line; the last source removed takes the block with it", () => {
  const one = [{ id: "doe2020", type: "book", title: "T" }];
  const block = writeSourceList(one);
  for (const [before, sep] of [
    ["Tekst.", "\n\n"],
    ["Tekst.\n", "\n"],
    ["Tekst.\n\n", ""],
    ["", ""],
  ]) {
    const change = sourceListChange(before, one);
    assert.deepEqual(change, { from: before.length, to: before.length, insert: sep + block }, JSON.stringify(before));
  }
  assert.equal(sourceListChange("Tekst.", []), null, "no block and nothing to write");

  const text = `Tekst.\n\n${block}`;
  assert.equal(apply(text, removeSourceChange(text, "doe2020")), "Tekst.\n");
  assert.equal(apply(`Tekst.\n${block}Slut.`, sourceListChange(`Tekst.\n${block}Slut.`, [])), "Tekst.\nSlut.");

  const two = [...one, { id: "roe2019", type: "book" }];
  const withTwo = `Tekst.\n\n${writeSourceList(two)}`;
  assert.equal(apply(withTwo, removeSourceChange(withTwo, "roe2019")), text, "the rest rewritten in place");
  assert.equal(apply(text, sourceListChange(text, two)), withTwo);
});

test("a list that is not a JSON array is broken: no sources, and no change is ever written", () => {
  for (const content of ['{"id":"doe2020"}', "[{", '"tekst"', "null"]) {
    const text = `Tekst.\n\n<!-- kx:kilder\n${content}\n-->\n`;
    const list = parseSourceList(text);
    assert.deepEqual({ refs: list.refs, broken: list.broken }, { refs: [], broken: true }, content);
    assert.equal(sourceListChange(text, [{ id: "ny", type: "book" }]), null, content);
    assert.equal(sourceListChange(text, []), null, content);
    assert.equal(removeSourceChange(text, "doe2020"), null, content);
  }
  const empty = parseSourceList("<!-- kx:kilder \t\n\n-->");
  assert.deepEqual(empty, { refs: [], from: 0, to: 21, broken: false }, "an empty content is an empty list");
});

test("only the first block outside code and comments' rules is the list", () => {
  const first = '<!-- kx:kilder\n[{"id":"a"}]\n-->\n';
  const second = '<!-- kx:kilder\n[{"id":"b"}]\n-->\n';
  assert.deepEqual(parseSourceList(`${first}${second}`).refs, [{ id: "a", type: "book" }]);
  assert.deepEqual(parseSourceList(`\`${first}\`\n${second}`).refs, [{ id: "b", type: "book" }], "an inline code span holds no list");
  assert.equal(parseSourceList("<!-- kx:kilderne\n[]\n-->"), null, "another tag");
  assert.equal(parseSourceList("<!-- kx:kilder [] -->"), null, "the list needs its own first line");
  assert.equal(parseSourceList('<!-- kx:kilder\n[{"id":"a"}]'), null, "an unclosed comment");
  const refs = parseSourceList('<!-- kx:kilder\n[{"id":"a","type":7},{"id":"b c"},{"id":""},null,[],{"id":"æ_1"}]\n-->').refs;
  assert.deepEqual(refs, [{ id: "a", type: "book" }, { id: "æ_1", type: "book" }]);
});

test("keys: letters and digits of any script, punctuation only inside", () => {
  for (const [key, valid] of [
    ["doe2020", true],
    ["_x", true],
    ["øre-bog", true],
    ["ΑΒΓ2020", true],
    ["a:b.c#d$e%f&g+h?i~j/k-l", true],
    ["doe.", false],
    ["a--b", false],
    ["-a", false],
    ["a b", false],
    ["", false],
    [7, false],
  ]) {
    assert.equal(isSourceKey(key), valid, String(key));
  }
  const id = (c) => findCitations(c).map((g) => g.items.map((i) => `${i.id}|${i.locator}`).join(";"))[0];
  for (const [citation, expected] of [
    ["[@doe2020:12]", "doe2020:12|"],
    ["[@doe2020.]", "doe2020|."],
    ["[@doe2020, s. 12-14]", "doe2020|s. 12-14"],
    ["[@a--b]", "a|--b"],
    ["[@Ærø2019?]", "Ærø2019|?"],
    ["[se-@doe]", undefined],
    ["[@doe]: definition", undefined],
    ["[@]", undefined],
  ]) {
    assert.equal(id(citation), expected, citation);
  }
  assert.deepEqual(
    findCitations("```\n[@a]\n```\nTekst [@b] og ``[@c]``.").map((c) => c.items[0].id),
    ["b"],
    "citations in code are ignored",
  );
  assert.deepEqual(parseCitations("[@a] [@b]", 100, [{ from: 5, to: 6 }]), [
    { from: 100, to: 104, items: [{ id: "a", prefix: "", locator: "", suppressAuthor: false }] },
  ]);
});

test("counting citations per key", () => {
  const counts = countCitations("[@a; @b] og [se @a, s. 2]. `[@a]` <!-- [@b] --> [mail x@y.dk]");
  assert.deepEqual([...counts], [
    ["a", 2],
    ["b", 1],
  ]);
  assert.equal(countCitations("ingen").size, 0);
});

test("making a key", () => {
  const doe = { author: [{ family: "Doe", given: "Jane" }], issued: { "date-parts": [[2020]] } };
  const alternatives = Array.from({ length: 26 }, (_, i) => (i === 0 ? "doe2020" : `doe2020${"abcdefghijklmnopqrstuvwxyz"[i]}`));
  for (const [ref, taken, key] of [
    [doe, [], "doe2020"],
    [doe, ["doe2020"], "doe2020b"],
    [doe, new Set(["doe2020", "doe2020b"]), "doe2020c"],
    [doe, alternatives, "doe2020a1"],
    [doe, [...alternatives, "doe2020a1"], "doe2020b1"],
    [{ author: [{ family: "Ærø", given: "Søren" }], issued: { "date-parts": [[2022]] } }, [], "aeroe2022"],
    [{ author: [{ family: "Ærøskøbing Hansen" }], issued: { "date-parts": [[1999]] } }, [], "aeroeskoebing1999"],
    [{ author: [{ family: "Écrit-Müller" }] }, [], "ecritmuller"],
    [{ editor: [{ literal: "Danmarks Statistik" }], issued: { literal: "2021" } }, [], "danmarks2021"],
    [{ author: [], editor: [{ family: "Holm" }], title: "Tekster og tal" }, [], "tekster"],
    [{ author: [{ family: 42 }], title: "Bog" }, [], "bog"],
    [{ title: " indrykket" }, [], "kilde"],
    [{ title: "!!!", issued: { "date-parts": [[2001]] } }, [], "kilde2001"],
    [{ issued: { raw: "ca. 1900" } }, [], "kilde"],
    [{}, ["kilde"], "kildeb"],
    [null, [], "kilde"],
  ]) {
    assert.equal(makeSourceKey(ref, taken), key, JSON.stringify(ref));
  }
});

test("the year of a source", () => {
  for (const [issued, year] of [
    [{ "date-parts": [[2020, 5, 1]] }, "2020"],
    [{ "date-parts": [[" 1999 "]] }, "1999"],
    [{ "date-parts": [[]], literal: " forår 2001 " }, "forår 2001"],
    [{ raw: "2010?" }, "2010?"],
    [{ "date-parts": "2020" }, ""],
    ["2020", ""],
    [undefined, ""],
  ]) {
    assert.equal(yearText({ issued }), year, JSON.stringify(issued));
  }
});

test("formatting goldens in Danish and English", () => {
  for (const lang of ["da", "en"]) {
    const style = citationStyle(SOURCES, lang);
    const golden = GOLDEN[lang];
    assert.deepEqual(
      style.sorted([...SOURCES].reverse()).map((r) => [r.id, style.entry(r)]),
      golden.entries,
      `${lang}: entries in reference-list order`,
    );
    for (const [citation, expected] of Object.entries(golden.cites)) {
      assert.equal(style.cite(findCitations(citation)[0]), expected, `${lang}: ${citation}`);
    }
  }
  assert.equal(citationStyle(SOURCES).cite(findCitations("[@udenaar]")[0]), "(Hansen, u.å.)", "Danish by default");
});

test("entries: the rules per type and the odd source", () => {
  const da = citationStyle([], "da");
  const en = citationStyle([], "en");
  for (const [ref, entry, lang] of [
    [{ id: "k", editor: [{ family: "Holm", given: "Ib" }], title: "Samlet *værk*", issued: { "date-parts": [[2001]] } }, "Holm, I. (Red.). (2001). *Samlet \\*værk\\**."],
    [{ id: "k", editor: [{ family: "A" }, { family: "B" }], title: "T" }, "A, & B (Eds.). (n.d.). *T*.", en],
    [{ id: "k", type: "chapter", editor: [{ family: "Holm", given: "Ib" }], title: "Kap", "container-title": "Bog" }, "Holm, I. (Red.). (u.å.). Kap. I *Bog*."],
    [{ id: "k", type: "paper-conference", author: [{ literal: "NN" }], title: "Oplæg", publisher: "Forlag" }, "NN. (u.å.). Oplæg. Forlag."],
    [{ id: "k", type: "article-newspaper", author: [{ family: "Ny" }], issued: { "date-parts": [[2024, 2]] }, title: "Hvorfor?", "container-title": "Avisen" }, "Ny. (2024, February). Hvorfor? *Avisen*.", en],
    [{ id: "k", type: "webpage", title: "Side", issued: { "date-parts": [[2024, 13, 1]] }, URL: " https://x.dk/a_b " }, "*Side*. (2024). https://x.dk/a_b"],
    [{ id: "k", type: "post", title: "Opslag", issued: { "date-parts": [["2024", "2", "3"]] } }, "*Opslag*. (2024, 3. februar)."],
    [{ id: "k", type: "article-magazine", title: "Om", "container-title": "Ugebladet", page: "3 -- 9" }, "Om. (u.å.). *Ugebladet*, 3–9."],
    [{ id: "k", type: "article-journal", title: "Tom" }, "Tom. (u.å.)."],
    [{ id: "k", type: "report", author: [{ literal: "Kommunen" }], publisher: "Kommunen", title: "Plan", DOI: "HTTP://DX.DOI.ORG/10.1/x" }, "Kommunen. (u.å.). *Plan*. https://doi.org/10.1/x"],
    [{ id: "k", type: "book", title: "Bog", "container-title": "Serien", edition: "1" }, "*Bog*. (u.å.). Serien."],
    [{ id: "k", type: "book", title: "Bog", publisher: "", "container-title": "Serien" }, "*Bog*. (u.å.)."],
    [{ id: "k", author: [{ family: "Ø", given: "jens-ole  karl" }], title: "Hvad nu!" }, "Ø, J.-O. K. (u.å.). *Hvad nu!*"],
    [{ id: "k", title: 1984, "container-title": ["a"], publisher: 5, page: 12, author: [{ family: 7, given: 8 }] }, "7, 8. (u.å.). *1984*. 5."],
    [{ id: "k", author: "Doe", editor: null, issued: 2020 }, "(u.å.)."],
  ]) {
    assert.equal((lang ?? da).entry(ref), entry, JSON.stringify(ref));
  }
  assert.doesNotThrow(() => da.entry(null));
  assert.doesNotThrow(() => da.sorted([null, 7, { id: "a" }]));
});

test("in-text citations: short author texts and letters", () => {
  const refs = [
    { id: "lang", title: "En meget lang titel uden forfatter" },
    { id: "kort", title: "Kort titel", issued: { "date-parts": [[2001]] } },
    { id: "ingen" },
    { id: "to", author: [{ family: "Berg" }, { given: "Ib" }, { family: " " }] },
    { id: "ø1", author: [{ family: "Holm" }], issued: { "date-parts": [[2010]] }, title: "Ønsker" },
    { id: "a1", author: [{ family: "Holm" }], issued: { "date-parts": [[2010]] }, title: "Aa-tal" },
    { id: "z1", author: [{ family: "Holm" }], issued: { "date-parts": [[2010]] }, title: "Zebra" },
  ];
  const style = citationStyle(refs, "da");
  for (const [citation, expected] of [
    ["[@lang]", "(En meget lang titel …, u.å.)"],
    ["[@kort, s. 2]", "(Kort titel, 2001, s. 2)"],
    ["[@ingen]", "(ingen, u.å.)"],
    ["[@to]", "(Berg & Ib, u.å.)"],
    ["[@z1; @ø1; @a1]", "(Holm, 2010a; Holm, 2010b; Holm, 2010c)"],
  ]) {
    assert.equal(style.cite(findCitations(citation)[0]), expected, citation);
  }
  assert.deepEqual(
    style.sorted(refs.filter((r) => r.author?.[0]?.family === "Holm")).map((r) => r.id),
    ["z1", "ø1", "a1"],
    "Danish order: z before ø before aa",
  );
});

test("rendering for print: author–year and footnotes against the goldens", () => {
  const essay = fixture("essay.md");
  const list = parseSourceList(essay);
  const body = essay.slice(0, list.from) + essay.slice(list.to);
  for (const [lang, style] of [
    ["da", "forfatter-aar"],
    ["da", "fodnoter"],
    ["en", "forfatter-aar"],
  ]) {
    assert.equal(renderCitations(essay, body, lang, style), fixture(`essay.${style}.${lang}.md`), `${lang} ${style}`);
  }
  assert.equal(renderCitations(essay, body), fixture("essay.forfatter-aar.da.md"), "author–year in Danish by default");

  const plain = "Ingen henvisninger her.\n\n";
  assert.equal(renderCitations(essay, plain, "da", "fodnoter"), plain, "no @: unchanged");
  assert.equal(renderCitations(essay, "Kun [@ukendt] og `[@doe2020]`.", "da"), "Kun [@ukendt] og `[@doe2020]`.", "nothing resolvable");
  assert.equal(renderCitations("Uden liste [@doe2020].", "Uden liste [@doe2020]."), "Uden liste [@doe2020].");
  assert.equal(renderCitations("<!-- kx:kilder\n{}\n-->", "[@doe2020]"), "[@doe2020]", "a broken list cites nothing");
  assert.equal(
    renderCitations(essay, "A [@doe2020]. B [@doe2020, s. 2].", "da", "fodnoter"),
    "A [^kx-kilde-1]. B [^kx-kilde-2].\n\n" +
      "[^kx-kilde-1]: Doe, J. (2020b). *Beta: en bog*. Gyldendal.\n" +
      "[^kx-kilde-2]: Doe, J. (2020b). *Beta: en bog*. Gyldendal, s. 2.\n\n" +
      "## Litteratur\n\n\u2064Doe, J. (2020b). *Beta: en bog*. Gyldendal.\n",
    "one source listed once",
  );
});

test("a web source read from a footnote", () => {
  for (const [note, source] of [
    [
      "Danmarks Statistik: [Befolkningens udvikling](https://www.dst.dk/befolkning) (hentet 3. maj 2024).",
      { title: "Befolkningens udvikling", publisher: "Danmarks Statistik", URL: "https://www.dst.dk/befolkning" },
    ],
    ["Se [Rapporten](http://x.dk/r).", { title: "Rapporten", URL: "http://x.dk/r" }],
    ["Ifølge: noget: [T](https://x.dk)", { title: "T", URL: "https://x.dk" }],
    [
      "Om vejret (https://dmi.dk/vejr#:~:text=regn%20i%20dag).",
      { title: "Om vejret", URL: "https://dmi.dk/vejr" },
    ],
    [
      "Kommunens plan, https://kk.dk/plan (Hentet 1. juni 2024) –",
      { title: "Kommunens plan", URL: "https://kk.dk/plan" },
    ],
    ["Guide til tekster, https://a.dk/x (retrieved June 1, 2024).", { title: "Guide til tekster", URL: "https://a.dk/x" }],
    ["«https://a.dk/b»", { URL: "https://a.dk/b" }],
    ["Kilde: <https://a.dk/b>.", { title: "Kilde", URL: "https://a.dk/b" }],
    ["Kun en titel.", { title: "Kun en titel" }],
  ]) {
    assert.deepEqual(webSourceFromNote(note), { id: "", type: "webpage", ...source }, note);
  }
});

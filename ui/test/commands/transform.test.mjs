// Transform chains: reading a body (with its messages in both languages),
// writing a step back, and running every block with the program's markup
// left alone.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BLOCKS, formatStep, parseTransform } from "../../commands/blocks.js";
import { joinedLineCount, runTransform, setQuoteStyle } from "../../commands/transform.js";
import { applySteps, parseSteps } from "../../commands/steps.js";

// Runs `body` on `text`; a body with errors fails the test.
function run(body, text, lang = "da") {
  const { steps, errors } = parseTransform(body, lang);
  assert.deepEqual(errors, [], body);
  return runTransform(steps, text, lang).text;
}

function rows(name, cases, lang = "da") {
  for (const [body, text, expected] of cases) {
    assert.equal(run(body, text, lang), expected, `${name}: ${body} on ${JSON.stringify(text)}`);
  }
}

test("the block table: 22 blocks with labels, texts, options and hints", () => {
  assert.equal(BLOCKS.length, 22);
  const hints = Object.fromEntries(BLOCKS.map((b) => [b.name, b.hint]));
  assert.deepEqual(
    { wrap: hints.wrap, replace: hints.replace, quotes: hints.quotes, sort: hints.sort, case: hints.case, list: hints.list, heading: hints.heading, strip: hints.strip, tidy: hints.tidy },
    {
      wrap: '"…" "…"',
      replace: '"…" "…" [word] [case]',
      quotes: "[da|en] [around]",
      sort: "[desc]",
      case: "upper|lower|sentence",
      list: "bullets|numbered|tasks|none",
      heading: "0-4",
      strip: "format|links",
      tidy: "",
    },
  );
  assert.ok(BLOCKS.every((b) => b.da && b.en && b.min <= b.max));
});

test("parse messages with their lines, in Danish and English", () => {
  const cases = [
    ["tidy\n\nfrobnicate-the-whole-text-please-now", 3, "Klodsen »frobnicate-the-whole-text-plea« findes ikke.", "There is no block called “frobnicate-the-whole-text-plea”."],
    ["prefix-lines", 1, "»prefix-lines« skal have én tekst i anførselstegn.", "“prefix-lines” needs one text in double quotes."],
    ['wrap "a" b', 1, "»wrap« skal have to tekster i anførselstegn.", "“wrap” needs two texts in double quotes."],
    ['replace "a" "b', 1, "Et anførselstegn mangler sin afslutning.", "A double quote is never closed."],
    ["sort up", 1, "»sort« kender ikke »up«. Vælg mellem: desc.", "“sort” does not know “up”. Choose from: desc."],
    ['sort "desc"', 1, "»sort« kender ikke »desc«. Vælg mellem: desc.", "“sort” does not know “desc”. Choose from: desc."],
    ["tidy now", 1, "»tidy« tager ingen argumenter.", "“tidy” takes no arguments."],
    ["case upper lower", 1, "»case« har fået for mange valg. Vælg mellem: upper, lower, sentence.", "“case” has too many options. Choose from: upper, lower, sentence."],
    ["sort desc desc", 1, "»sort« har fået for mange valg. Vælg mellem: desc.", "“sort” has too many options. Choose from: desc."],
    ["quotes da en", 1, "»quotes« har fået for mange valg. Vælg mellem: da, en, around.", "“quotes” has too many options. Choose from: da, en, around."],
    ["list", 1, "»list« mangler et valg. Vælg mellem: bullets, numbered, tasks, none.", "“list” needs an option. Choose from: bullets, numbered, tasks, none."],
    ['replace "" "x"', 1, "»replace« kan ikke lede efter en tom tekst.", "“replace” cannot search for an empty text."],
    ["clip\ntidy", 1, "»clip« skal stå sidst i kæden.", "“clip” has to be the last step."],
    ["footnote\n\nclip", 1, "»footnote« skal stå sidst i kæden.", "“footnote” has to be the last step."],
  ];
  for (const [body, line, da, en] of cases) {
    assert.deepEqual(parseTransform(body, "da").errors, [{ line, message: da }], body);
    assert.deepEqual(parseTransform(body, "en").errors, [{ line, message: en }], body);
  }
});

test("nine steps: the ninth non-blank line is reported and nothing runs", () => {
  const body = "tidy\n".repeat(4) + "\n\n" + "tidy\n".repeat(4) + "case upper\ncase lower";
  const { steps, errors } = parseSteps(body, "da");
  assert.deepEqual(errors, [{ line: 11, message: "En omformning kan højst have 8 trin." }]);
  // The editor refuses a body with errors, so the text stays as it is.
  assert.equal(steps.length, 8);
  // A clip among the ignored lines still has to be last.
  assert.deepEqual(parseTransform("tidy\n".repeat(8) + "clip\ntidy", "en").errors.map((e) => e.line), [9, 9]);
});

test("a step written by formatStep reads back the same", () => {
  const cases = [
    ["wrap", ['sagde "hej"', "back\\slash"]],
    ["replace", ["linje\nskift", "tab\there", "word", "case"]],
    ["prefix-lines", ['\\"n']],
    ["quotes", ["da", "around"]],
    ["tidy", []],
  ];
  for (const [block, args] of cases) {
    const line = formatStep(block, args);
    assert.deepEqual(parseTransform(line, "da"), { steps: [{ block, args, line: 1 }], errors: [] }, line);
  }
  assert.equal(formatStep("replace", ["a\"b", "c", "word"]), 'replace "a\\"b" "c" word');
});

test("clip and footnote hand the result on", () => {
  assert.deepEqual(applySteps(parseSteps("tidy\nclip", "da").steps, "a  b", "da"), { text: "a b", then: "clip" });
  assert.deepEqual(applySteps(parseSteps("footnote", "da").steps, "a  b", "da"), { text: "a  b", then: "footnote" });
  // Without a block to run, or with the placeholder characters already in
  // the text, the text comes back as it was.
  for (const text of ["a \uE000 b  c", "x\uE001  y"]) assert.deepEqual(runTransform(parseSteps("tidy\nclip").steps, text, "da"), { text, then: "clip" });
});

test("wrap, prefix-lines, suffix-lines", () => {
  rows("wrap", [
    ['wrap "»" "«"', "tekst", "»tekst«"],
    ['wrap "(" ")"', "\n\n  a\nb  \n", "\n\n(  a\nb)  \n"],
    ['prefix-lines "> "', "a\n\nb", "> a\n\n> b"],
    ['suffix-lines ";"', "a\n\nb\n", "a;\n\nb;\n"],
  ]);
});

test("replace: case and whole words", () => {
  rows("replace", [
    ['replace "ca." "cirka" word', "ca. 5, ca.5, orca. og CA.", "cirka 5, cirka5, orca. og cirka"],
    ['replace "ca." "cirka"', "orca.", "orcirka"],
    ['replace "Ord" "ord" case', "Ord ord ORD", "ord ord ORD"],
    ['replace "er" "ER" word', "er her er", "ER her ER"],
    ['replace "aa" "b"', "aaa", "ba"],
    ['replace "x" "y"', "x {>>x<<} [^x] x", "y {>>x<<} [^x] y"],
  ]);
});

test("quotes: opening and closing by neighbours, around, the writer's Danish style", () => {
  rows("quotes", [
    ["quotes", 'Han sagde "hej" og "farvel". ("ja")', "Han sagde »hej« og »farvel«. (»ja«)"],
    ["quotes en", "“hej”, sagde „han“", "“hej”, sagde “han”"],
    ["quotes da", '-"ord"-', "-»ord«-"],
    ["quotes around", '"Han sagde "hej" til mig"', "»Han sagde ›hej‹ til mig«"],
    ["quotes en around", "  hej", "  “hej”"],
    ["quotes", 'se `"kode"` og [a](http://x.dk/"q") og <a title="t">', 'se `"kode"` og [a](http://x.dk/"q") og <a title="t">'],
  ]);
  rows("quotes in English", [["quotes", '"hi"', "“hi”"]], "en");
  try {
    for (const [style, expected] of [
      ["guillemets", "»a« og »x ›b‹«"],
      ["curly", "”a” og ”x ’b’”"],
      ["low", "„a“ og „x ‚b‘“"],
      ["something", "»a« og »x ›b‹«"],
    ]) {
      setQuoteStyle(style);
      assert.equal(run("quotes", '"a"') + " og " + run("quotes around", 'x "b"'), expected, style);
      // "da" and "en" are fixed sets, whatever the writer's style.
      assert.equal(run("quotes en", '"a"'), "“a”", style);
    }
  } finally {
    setQuoteStyle(null);
  }
});

test("tidy", () => {
  rows("tidy", [
    ["tidy", "Hej  ,  du  !  Ja ,nej .", "Hej, du! Ja, nej."],
    ["tidy", "  indrykket   tekst \n   \nslut", "  indrykket tekst\n\nslut"],
    ["tidy", "»Hej« ! (a) . [b] ? 3 %", "»Hej«! (a). [b]? 3 %"],
    ["tidy", "a .b og 10 .5 og x ,y", "a .b og 10 .5 og x, y"],
    ["tidy", "`a  b`  og  <span  x>  og  http://x.dk/a  b", "`a  b` og <span  x> og http://x.dk/a b"],
  ]);
});

test("ellipsis", () => {
  rows("ellipsis", [["ellipsis", "Nå... ja.... og `a...b`", "Nå… ja.... og `a...b`"]]);
});

test("join-lines: paragraphs, lists, quotes, hard breaks and the lines that begin blocks", () => {
  rows("join-lines", [
    ["join-lines", "En linje\nto linjer\n\nNyt afsnit", "En linje to linjer\n\nNyt afsnit"],
    ["join-lines", "---\ntitel: x\nforfatter: y\n---\nEn\nto", "---\ntitel: x\nforfatter: y\n---\nEn to"],
    ["join-lines", "- a\n  fortsat\n- b\n  1. c", "- a fortsat\n- b\n  1. c"],
    ["join-lines", "> q1\n> q2\n>\n> q3\nlazy", "> q1 q2\n>\n> q3 lazy"],
    ["join-lines", "to blanke  \nbrud\nskråstreg\\\nbrud\nbr<br>\nbrud", "to blanke  \nbrud skråstreg\\\nbrud br<br>\nbrud"],
    ["join-lines", "a\n+++\nb\n***\nc\n===", "a\n+++\nb\n***\nc\n==="],
    ["join-lines", "a\n<div>\nb\n</div>\nc\n<span>x</span>", "a\n<div>\nb\n</div>\nc <span>x</span>"],
    ["join-lines", "# Titel\ntekst\n| a |\n| b |", "# Titel\ntekst\n| a |\n| b |"],
    ["join-lines", "a\n```\nkode\nher\n```\nb\nc", "a\n```\nkode\nher\n```\nb c"],
    ["join-lines", "a\n{>>note\nher<<}\nb", "a\n{>>note\nher<<}\nb"],
  ]);
  assert.equal(joinedLineCount("a\nb\nc\n\n- d\n  e\n\n# f\ng"), 3);
});

test("split-sentences: abbreviations, single letters and numbered lines", () => {
  rows("split-sentences", [
    ["split-sentences", "Det er f.eks. godt. Hun kom kl. 10. Så gik A. Jensen.", "Det er f.eks. godt.\nHun kom kl. 10.\nSå gik A. Jensen."],
    ["split-sentences", '"Hej!" sagde hun. »Ja?« Nej… 42 kom.', '"Hej!" sagde hun.\n»Ja?«\nNej…\n42 kom.'],
    ["split-sentences", "1. Punkt ét. Og to.\nse ca. Ti.", "1. Punkt ét.\nOg to.\nse ca. Ti."],
    ["split-sentences", "Det er slut. og videre. `a. B`", "Det er slut. og videre. `a. B`"],
    ["split-sentences", "Read e.g. This. Or not.", "Read e.g. This.\nOr not."],
  ]);
});

test("sort, unique, reverse", () => {
  rows("lines", [
    ["sort", "b\n\na10\na9", "a9\na10\nb"],
    ["sort desc", "b\n\na10\na9", "b\na10\na9"],
    ["sort", "å\nz\næ\nø", "z\næ\nø\nå"],
    ["unique", "a\n b\n\nb\na\n\nc", "a\n b\n\n\nc"],
    ["reverse", "a\n\nb\nc", "c\nb\n\na"],
  ]);
  rows("English order", [["sort", "å\nz\na", "a\nå\nz"]], "en");
});

test("number, list, heading", () => {
  rows("list", [
    ["number", "a\n\n- b\n  c", "1. a\n\n2. b\n  3. c"],
    ["list bullets", "1) a\n- [x] b\n* c", "- a\n- b\n- c"],
    ["list tasks", "- a\n  2. b", "- [ ] a\n  - [ ] b"],
    ["list none", "- [ ] a\n+ b", "a\nb"],
    ["heading 2", "# a\n\nb", "## a\n\n## b"],
    ["heading 0", "### a\nb", "a\nb"],
  ]);
});

test("case: upper, lower and sentence case with its skips", () => {
  rows("case", [
    ["case upper", "hej `kode` [link](http://x.dk/a) <span class=x>æ</span>", "HEJ `kode` [LINK](http://x.dk/a) <span class=x>Æ</span>"],
    ["case lower", "HEJ DU", "hej du"],
    ["case sentence", "DET ER F.EKS. GODT. NU! »HVAD?« JA", "Det er f.eks. godt. Nu! »Hvad?« Ja"],
    ["case sentence", "# OVERSKRIFT\n- [ ] OPGAVE\n> CITAT\n1. PUNKT\n(PARENTES)", "# Overskrift\n- [ ] Opgave\n> Citat\n1. Punkt\n(Parentes)"],
  ]);
  // The status tag at the start is a program tag and stays as it is.
  const tagged = "<!-- kx:status vaerdi=igang -->\nen tekst\n";
  assert.equal(run("case upper", tagged), "<!-- kx:status vaerdi=igang -->\nEN TEKST\n");
});

test("table: separators, escaping and padding", () => {
  rows("table", [
    ["table", "a\tb\nc\td\te", "| a | b |  |\n|---|---|---|\n| c | d | e |"],
    ["table", "navn; alder\nIda ;3", "| navn | alder |\n|---|---|\n| Ida | 3 |"],
    ["table", "a | b\nc|d", "| a | b |\n|---|---|\n| c\\|d |  |"],
    ["table", "én celle\nto", "| én celle |\n|---|\n| to |"],
    ["table", "a;b {>>x|y<<}", "| a | b {>>x|y<<} |\n|---|---|"],
  ]);
});

test("strip: formatting and links", () => {
  rows("strip", [
    ["strip format", "**fed** og *kursiv* og _ks_ og snake_case_name og ~~væk~~ og `k` og <u>u</u>", "fed og kursiv og ks og snake_case_name og væk og k og u"],
    ["strip format", "[a](http://x.dk/__init__) og http://y.dk/**z**", "[a](http://x.dk/__init__) og http://y.dk/**z**"],
    ["strip links", "[tekst](http://x.dk) og ![billede](b.png) og <https://y.dk> og `[k](l)`", "tekst og ![billede](b.png) og https://y.dk og `[k](l)`"],
    ["strip format links", "[**a**](http://x.dk)", "a"],
  ]);
});

test("dim and note", () => {
  rows("dim and note", [
    ["dim", "a {--gammelt--} b", "{--a--} {--gammelt--} {--b--}"],
    ["dim", "  en tekst  ", "  {--en tekst--}  "],
    ["note", "a <!-- n --> b --> c", "<!-- a --> <!-- n --> <!-- b -- > c -->"],
    ["note", "x {>>her<<}", "<!-- x --> {>>her<<}"],
  ]);
});

test("the program's markup survives the blocks that protect it", () => {
  const text =
    "Se  her[^1] og [link  ](http://x.dk/a  b)  ,  `kode  ...`  og {>>note  ...<<}  og {--dæmpet  ...--} \n" +
    "[^1]: fod  note  ...\n" +
    "<!-- kx:maal  antal=3 -->\n" +
    "```\nkode  ...\n```\n" +
    "slut ...";
  const out = run("tidy\nellipsis", text);
  assert.equal(
    out,
    "Se her[^1] og [link ](http://x.dk/a  b), `kode  ...` og {>>note  ...<<} og {--dæmpet …--} \n" +
      "[^1]: fod  note  ...\n" +
      "<!-- kx:maal  antal=3 -->\n" +
      "```\nkode  ...\n```\n" +
      "slut …",
  );
  // Without a protected code span, ellipsis does reach the text inside it.
  assert.equal(run("replace \"...\" \"…\"", "`a...`"), "`a…`");
});

test("each protecting block leaves the markup it protects", () => {
  rows("protected", [
    ["replace \"note\" \"X\"", "[^note] {>>note<<} <!-- note --> {++note++} {~~note~>x~~} note", "[^note] {>>note<<} <!-- note --> {++note++} {~~note~>x~~} X"],
    ["case upper", "`kode` [^note] {>>note<<} {--dæmpet tekst--} [a](http://x.dk/abc) <b>x</b>", "`kode` [^note] {>>note<<} {--DÆMPET TEKST--} [A](http://x.dk/abc) <b>X</b>"],
    ["case lower", "```\nKODE\n```\nTEKST https://X.dk/A", "```\nKODE\n```\ntekst https://X.dk/A"],
    ["quotes", '```\n"x"\n```\n"y" <a href="z">', '```\n"x"\n```\n»y« <a href="z">'],
    ["split-sentences", "Se [her](http://x.dk/A. B). Og `a. B` nu. Slut.", "Se [her](http://x.dk/A. B).\nOg `a. B` nu.\nSlut."],
    // A line that begins with protected markup is not joined on.
    ["join-lines", "a\n`b  c` d\ne", "a\n`b  c` d e"],
    ["table", "a\t{>>x\ty<<}\nb\t[^1]", "| a | {>>x\ty<<} |\n|---|---|\n| b | [^1] |"],
    ["strip links", "`[a](b)` [c](d)", "`[a](b)` c"],
    ["tidy", "{--a  b--}  x", "{--a b--} x"],
  ]);
});

import { test } from "node:test";
import assert from "node:assert/strict";
import {
  clearFormatting,
  insertFootnote,
  makeLink,
  makeTable,
  nextHeadingNumber,
  setHeading,
  toggleLinePrefix,
  toggleMark,
  wordAt,
} from "../../editor/format.js";

// Cases are written with the selection in the text: "‸" a caret, "⟨…⟩" a
// selection from ⟨ to ⟩.
function parse(marked) {
  const caret = marked.indexOf("‸");
  if (caret >= 0) return { text: marked.replace("‸", ""), from: caret, to: caret };
  const from = marked.indexOf("⟨");
  const to = marked.indexOf("⟩") - 1;
  return { text: marked.replace("⟨", "").replace("⟩", ""), from, to };
}

function show(text, e) {
  const out = text.slice(0, e.start) + e.replacement + text.slice(e.end);
  if (e.selStart === e.selEnd) return out.slice(0, e.selStart) + "‸" + out.slice(e.selStart);
  return out.slice(0, e.selStart) + "⟨" + out.slice(e.selStart, e.selEnd) + "⟩" + out.slice(e.selEnd);
}

function run(fn, marked, ...args) {
  const { text, from, to } = parse(marked);
  return show(text, fn(text, from, to, ...args));
}

const MARKS = { bold: ["**"], italic: ["*"], underline: ["<u>", "</u>"], strike: ["~~"], dim: ["{--", "--}"] };

test("toggling inline marks", async (t) => {
  const cases = [
    ["bold on a caret in a word takes the word", "bold", "a wo‸rd here", "a **wo‸rd** here"],
    ["bold again on the bold word removes it", "bold", "a **wo‸rd** here", "a wo‸rd here"],
    ["bold with the caret right after a bold word changes nothing", "bold", "a **word**‸ here", "a **word**‸ here"],
    ["bold with the caret right before a bold word changes nothing", "bold", "a ‸**word** here", "a ‸**word** here"],
    ["bold with the caret after an italic word bolds the word", "bold", "a *word*‸ b", "a ***word***‸ b"],
    ["a caret away from words inserts the marks", "bold", "a ‸ b", "a **‸** b"],
    ["a word with an apostrophe and a hyphen is one word", "bold", "Ann's well-m‸eant gift", "Ann's **well-m‸eant** gift"],
    ["italic on a word inside a bold stretch", "italic", "**one tw‸o three**", "**one *tw‸o* three**"],
    ["italic on the whole bold stretch gives three asterisks", "italic", "a **wo‸rd** b", "a ***wo‸rd*** b"],
    ["italic again removes one asterisk from each run", "italic", "a ***wo‸rd*** b", "a **wo‸rd** b"],
    ["bold on three asterisks leaves italic", "bold", "a ***wo‸rd*** b", "a *wo‸rd* b"],
    ["bold on four asterisks removes the whole runs", "bold", "a ****wo‸rd**** b", "a wo‸rd b"],
    ["italic with the caret after a bold word takes the word", "italic", "a **word**‸ b", "a ***word***‸ b"],
    ["a caret in a bold stretch of several words unbolds it all", "bold", "x **one tw‸o three** y", "x one tw‸o three y"],
    ["part of a bold stretch loses bold, the rest stays", "bold", "**one ⟨two⟩ three**", "**one** ⟨two⟩ **three**"],
    ["the start of a bold stretch loses bold", "bold", "**⟨one⟩ two**", "⟨one⟩ **two**"],
    ["a selected bold text with its marks is unwrapped", "bold", "a ⟨**word**⟩ b", "a ⟨word⟩ b"],
    ["a selection with the marks around it is unwrapped", "bold", "a **⟨two words⟩** b", "a ⟨two words⟩ b"],
    ["a selection with spaces is trimmed before wrapping", "bold", "a⟨ two words ⟩b", "a **⟨two words⟩** b"],
    ["a selection ending inside a bold stretch extends it", "bold", "⟨one **two⟩ three**", "**⟨one two⟩ three**"],
    ["a selection starting inside a bold stretch extends it", "bold", "**one ⟨two** three⟩", "**one ⟨two three⟩**"],
    ["inner bold pairs are taken out when wrapping", "bold", "⟨a **b** c⟩", "**⟨a b c⟩**"],
    ["inner bold is kept when italicising", "italic", "⟨a **b** c⟩", "*⟨a **b** c⟩*"],
    ["italic over part of an italic stretch takes the stretch in", "italic", "⟨one *two⟩ three* x", "*⟨one two three⟩* x"],
    ["underline wraps and unwraps", "underline", "a wo‸rd", "a <u>wo‸rd</u>"],
    ["underline around a selection comes off", "underline", "a <u>⟨word⟩</u>", "a ⟨word⟩"],
    ["strikethrough", "strike", "‸gone", "~~‸gone~~"],
    ["dim a sentence", "dim", "⟨Maybe not.⟩ Yes.", "{--⟨Maybe not.⟩--} Yes."],
    ["dim comes off", "dim", "{--⟨Maybe not.⟩--} Yes.", "⟨Maybe not.⟩ Yes."],
    ["several lines are wrapped line by line after their prefixes", "bold",
      "⟨- one\n## two\n\n> three⟩", "⟨- **one**\n## **two**\n\n> **three**⟩"],
    ["several wrapped lines are all unwrapped", "bold",
      "⟨- **one**\n## **two**\n\n> **three**⟩", "⟨- one\n## two\n\n> three⟩"],
    ["a partly wrapped block wraps the rest and leaves the wrapped", "bold",
      "⟨**one**\ntwo⟩", "⟨**one**\n**two**⟩"],
    ["a final line break leaves the next line out", "bold", "⟨one\n⟩two", "**⟨one⟩**\ntwo"],
    ["a selection from inside a list prefix goes line by line", "bold", "⟨- item⟩", "⟨- **item**⟩"],
    // A caret never becomes a selection the next typed key would replace.
    ["a caret at the end of a typed bold word steps out of the marks", "bold", "Hun var **helt‸**", "Hun var **helt**‸"],
    ["a caret at the end of a bold stretch steps out", "bold", "x **one two‸** y", "x **one two**‸ y"],
    ["a caret at the start of a bold word unbolds it and stays", "bold", "a **‸word** b", "a ‸word b"],
    ["a caret at the end of a plain word marks it and stays inside", "bold", "a word‸ b", "a **word‸** b"],
    ["italic steps out of three asterisks", "italic", "a ***word‸*** b", "a ***word***‸ b"],
    ["italic at the end of a bold word italicises it", "italic", "a **word‸** b", "a ***word‸*** b"],
    ["underline steps out of its closing tag", "underline", "a <u>word‸</u> b", "a <u>word</u>‸ b"],
    ["underline at the start of an underlined word removes the tags", "underline", "a <u>‸word</u> b", "a ‸word b"],
    ["dim steps out of its closing mark", "dim", "{--Maybe not‸--} Yes.", "{--Maybe not--}‸ Yes."],
    ["strikethrough steps out", "strike", "a ~~gone‸~~ b", "a ~~gone~~‸ b"],
    ["a second press on an empty bold pair takes it away", "bold", "a **‸** b", "a ‸ b"],
    ["a second press on an empty underline pair takes it away, never nested tags", "underline", "a <u>‸</u> b", "a ‸ b"],
  ];
  for (const [name, kind, input, want] of cases) {
    await t.test(name, () => assert.equal(run(toggleMark, input, ...MARKS[kind]), want));
  }
});

test("words", () => {
  assert.deepEqual(wordAt("Det er Ann’s", 9), { start: 7, end: 12 });
  assert.deepEqual(wordAt("a - b", 2), { start: 2, end: 2 });
  assert.deepEqual(wordAt("ord-", 4), { start: 4, end: 4 }, "a trailing hyphen is no part of the word");
  assert.deepEqual(wordAt("ord-", 3), { start: 0, end: 3 });
  assert.deepEqual(wordAt("æble", 0), { start: 0, end: 4 });
});

test("headings", async (t) => {
  const cases = [
    ["Ctrl+2 makes a heading", "Tit‸el", 2, "## Titel‸"],
    ["Ctrl+2 on a second-level heading makes body text", "## Tit‸el", 2, "Titel‸"],
    ["Ctrl+3 on a second-level heading makes it third-level", "## Tit‸el", 3, "### Titel‸"],
    ["Ctrl+0 makes body text", "### Tit‸el", 0, "Titel‸"],
    ["Ctrl+4 makes a standfirst", "Kort ‸intro", 4, "#### Kort intro‸"],
    ["a deeper heading is not the same level", "### Tit‸el", 2, "## Titel‸"],
    ["several lines, blank lines untouched", "⟨a\n\n# b⟩", 1, "# a\n\n# b‸"],
    ["several headings of the level come off together", "⟨# a\n\n# b⟩", 1, "a\n\nb‸"],
    ["numbering continues after a numbered heading", "## 3. Tre\n\nTekst\n\nFi‸re", 2, "## 3. Tre\n\nTekst\n\n## 4. Fire‸"],
    ["a closing parenthesis is kept", "# 1) En\nT‸o", 1, "# 1) En\n# 2) To‸"],
    ["deeper headings in between are skipped", "## 3. Tre\n### Under\nFi‸re", 2, "## 3. Tre\n### Under\n## 4. Fire‸"],
    ["a higher heading in between stops the numbering", "## 3. Tre\n# Del\nFi‸re", 2, "## 3. Tre\n# Del\n## Fire‸"],
    ["an unnumbered previous heading gives no number", "## Tre\nFi‸re", 2, "## Tre\n## Fire‸"],
    ["a line that already has a number keeps it", "## 3. Tre\n7. Sy‸v", 2, "## 3. Tre\n## 7. Syv‸"],
    ["empty lines at the very start", "\n\nT‸o", 1, "\n\n# To‸"],
    ["a numbered heading on the first line", "# 1. En\n\nT‸o", 1, "# 1. En\n\n# 2. To‸"],
  ];
  for (const [name, input, level, want] of cases) {
    await t.test(name, () => assert.equal(run(setHeading, input, level), want));
  }
  assert.equal(nextHeadingNumber(["# 9. Ni", "## Sub"], 2, 1), "10. ");
  assert.equal(nextHeadingNumber([], 0, 1), null);
});

test("line prefixes", async (t) => {
  const cases = [
    ["numbered over three lines with a blank one", "⟨a\n\nb⟩", "1. ", "⟨1. a\n\n2. b⟩"],
    ["numbered again removes the numbers", "⟨1. a\n\n2. b⟩", "1. ", "⟨a\n\nb⟩"],
    ["bullets replace numbers", "⟨3. a\n4. b⟩", "- ", "⟨- a\n- b⟩"],
    ["bullets toggle off", "- ‸a", "- ", "⟨a⟩"],
    ["a quote over a partly quoted block quotes all", "⟨> a\nb⟩", "> ", "⟨> a\n> b⟩"],
    ["tasks replace bullets", "* ‸a", "- [ ] ", "⟨- [ ] a⟩"],
    ["tasks off, a ticked one too", "⟨- [x] a\n- [ ] b⟩", "- [ ] ", "⟨a\nb⟩"],
    ["indentation stays", "  ‸a", "- ", "⟨  - a⟩"],
    ["a quote keeps a list a list", "⟨- punkt et\n- punkt to⟩", "> ", "⟨> - punkt et\n> - punkt to⟩"],
    ["a quote keeps headings and nesting", "⟨# Titel\n\n1. a\n   - b⟩", "> ", "⟨> # Titel\n\n> 1. a\n>    - b⟩"],
    ["quoting again takes only the quote away", "⟨> - punkt et\n> - punkt to⟩", "> ", "⟨- punkt et\n- punkt to⟩"],
  ];
  for (const [name, input, prefix, want] of cases) {
    await t.test(name, () => assert.equal(run(toggleLinePrefix, input, prefix), want));
  }
});

test("links", () => {
  assert.equal(run(makeLink, "se hj‸emmesiden"), "se [hjemmesiden](‸)");
  assert.equal(run(makeLink, "⟨to ord⟩ her"), "[to ord](‸) her");
  assert.equal(run(makeLink, "a ‸ b"), "a [](‸) b");
});

function applyFootnote(marked, definition) {
  const { text, from } = parse(marked);
  const f = insertFootnote(text, from, definition);
  let out = text;
  for (const c of [...f.changes].sort((a, b) => b.from - a.from)) out = out.slice(0, c.from) + c.insert + out.slice(c.from);
  // Two insertions at one place keep their order: the reference first.
  if (f.changes[0].from === f.changes[1].from) {
    out = text.slice(0, from) + f.changes[0].insert + f.changes[1].insert + text.slice(from);
  }
  return { label: f.label, text: out.slice(0, f.cursor) + "‸" + out.slice(f.cursor) };
}

test("footnotes", async (t) => {
  const cases = [
    ["the first footnote is 1, at the end", "Tekst‸ her.\n", "1", "Tekst[^1]‸ her.\n\n[^1]: "],
    ["after 1, 2 and a named label comes 3", "A[^1] B[^navn] C[^2]‸\n\n[^1]: x\n[^2]: y\n[^navn]: z", "3",
      "A[^1] B[^navn] C[^2][^3]‸\n\n[^1]: x\n[^2]: y\n[^navn]: z\n\n[^3]: "],
    ["a caret at the very end", "Slut‸", "1", "Slut[^1]‸\n\n[^1]: "],
    ["before the parked blocks", "Tekst‸\n\n<!-- kx:parkeret id=p1 dato=2026-01-01\nx\n-->\n", "1",
      "Tekst[^1]‸\n\n[^1]: \n\n<!-- kx:parkeret id=p1 dato=2026-01-01\nx\n-->\n"],
    ["before the tag line", "Tekst‸\n\n#roman #udkast\n", "1", "Tekst[^1]‸\n\n[^1]: \n\n#roman #udkast\n"],
    ["a heading at the end is no tag line", "Tekst‸\n\n# Titel", "1", "Tekst[^1]‸\n\n# Titel\n\n[^1]: "],
    ["a caret after the definitions' place", "#a\n\nx‸", "1", "#a\n\nx[^1]‸\n\n[^1]: "],
  ];
  for (const [name, input, label, want] of cases) {
    await t.test(name, () => {
      const got = applyFootnote(input);
      assert.equal(got.label, label);
      assert.equal(got.text, want);
    });
  }
  const withText = applyFootnote("a‸", "kilde");
  assert.equal(withText.text, "a[^1]‸\n\n[^1]: kilde");
});

test("tables from lines", () => {
  assert.equal(makeTable("Navn;Alder\n\nAnn; 40\nBo"), "| Navn | Alder |\n| --- | --- |\n| Ann | 40 |\n| Bo |  |");
  assert.equal(makeTable("a\tb;c\nd\te"), "| a | b;c |\n| --- | --- |\n| d | e |", "a tab wins over a semicolon");
  assert.equal(makeTable("x | y\nz|w"), "| x | y |\n| --- | --- |\n| z\\|w |  |", "a bare bar is escaped");
  assert.equal(makeTable("En\nTo"), "| En |\n| --- |\n| To |");
  assert.equal(makeTable("\n \n"), "");
});

test("clearing formatting", async (t) => {
  const cases = [
    ["**fed** og *kursiv* og _også_ og __fed__", "fed og kursiv og også og fed"],
    ["***begge***", "begge"],
    ["{--dæmpet--} <U>under</u> ~~væk~~ `kode`", "dæmpet under væk kode"],
    ["se [siden](https://x.dk) og ![billede](a.png)", "se siden og ![billede](a.png)"],
    ["snake_case_navn og 2 * 3 * 4", "snake_case_navn og 2 * 3 * 4"],
  ];
  for (const [input, want] of cases) await t.test(input, () => assert.equal(clearFormatting(input), want));
});

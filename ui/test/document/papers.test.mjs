import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { cleanLine, paperCaption, paperContent, paperTilt, renderPapers } from "../../document/papers.js";

test("a sheet's title and blocks come from the text's head", () => {
  const head = [
    "---",
    "titel: skjult",
    "---",
    "<!-- en kommentar",
    "over to linjer -->",
    "",
    "# Brev til *Ann*",
    "Kære Ann,",
    "tak for [sidst](https://x.dk)![billede](a.png)[^1].",
    "```",
    "kode vises ikke",
    "```",
    "| a | b |",
    "---",
    "## Næste _del_",
    "- første punkt",
    "- [x] andet punkt",
    "> citat",
    "",
    "Sidste afsnit <!-- aldrig lukket",
    "forsvinder",
  ].join("\r\n");
  assert.deepEqual(paperContent(head, "Brev"), {
    title: "Brev til Ann",
    blocks: [
      { kind: "p", text: "Kære Ann, tak for sidst." },
      { kind: "h", text: "Næste del" },
      { kind: "p", text: "første punkt" },
      { kind: "p", text: "andet punkt citat" },
      { kind: "p", text: "Sidste afsnit" },
    ],
  });
  // No heading first: the name is the title and nothing is dropped.
  assert.deepEqual(paperContent("Tekst\n# Senere", "Navn"), {
    title: "Navn",
    blocks: [{ kind: "p", text: "Tekst" }, { kind: "h", text: "Senere" }],
  });
  // A heading that cleans to nothing gives the name.
  assert.equal(paperContent("# **\nx", "Navn").title, "Navn");
});

test("blocks stop once they hold 420 characters, the running paragraph kept", () => {
  const para = "ord ".repeat(50).trim(); // 199 characters
  const head = [para, "", para, "", para, "", para].join("\n");
  const { blocks } = paperContent(head, "n");
  assert.equal(blocks.length, 3);
  const x = "x".repeat(30);
  const long = [para, "", para, "", x, "y", "", "c"].join("\n");
  // 398 characters before the third paragraph, which is not counted while it
  // runs: "y" joins it; once it ends the blocks hold enough and "c" is not taken.
  assert.deepEqual(paperContent(long, "n").blocks.map((b) => b.text), [para, para, `${x} y`]);
});

test("cleaning a line removes the Markdown around the words", () => {
  const cases = [
    ["### Overskrift", "Overskrift"],
    ["1) punkt  med   luft", "punkt med luft"],
    ["- [ ] opgave", "opgave"],
    ["Se [her](http://a) og ![x](y.png)", "Se her og"],
    ["tekst[^note] ~~slettet~~ `kode`", "tekst slettet kode"],
  ];
  for (const [line, want] of cases) assert.equal(cleanLine(line), want, line);
});

test("the caption shows the time today, yesterday, or the date, then the folder", () => {
  const now = new Date(2026, 2, 10, 15, 0);
  const at = (d, h, m) => new Date(2026, 2, d, h, m).getTime();
  assert.equal(paperCaption(at(10, 9, 5), "Bog", now, "da"), "09.05 · Bog");
  assert.equal(paperCaption(at(10, 9, 5), "Bog", now, "en"), "09:05 · Bog");
  assert.equal(paperCaption(at(9, 23, 59), "", now, "da"), "i går");
  assert.equal(paperCaption(at(9, 0, 0), "Bog", now, "en"), "yesterday · Bog");
  assert.equal(paperCaption(at(8, 12, 0), "Bog", now, "da"), "08.03.2026 · Bog");
  assert.equal(paperCaption(at(8, 12, 0), "Bog", now, "en"), "08/03/2026 · Bog");
  // Across a new year.
  const jan1 = new Date(2026, 0, 1, 8, 0);
  assert.equal(paperCaption(new Date(2025, 11, 31, 22, 0).getTime(), "", jan1, "da"), "i går");
});

test("the sheets: tilted in turn, titled, hidden with an empty list, and open their text", () => {
  const dom = new JSDOM('<section id="papers" hidden></section>');
  const papers = dom.window.document.getElementById("papers");
  const opened = [];
  const list = Array.from({ length: 9 }, (_, i) => ({
    path: `/t/${i}.md`,
    name: `${i}`,
    folder: "t",
    modifiedMs: 0,
    head: i === 5 ? "# Titel \u202e5\nTekst\u2066" : `# Titel ${i}\nTekst`,
  }));
  renderPapers(papers, list, (p) => opened.push(p), new Date(2026, 0, 5));
  assert.equal(papers.hidden, false);
  assert.equal(papers.querySelector(".kx-papers-label").textContent, "Seneste tekster");
  const buttons = [...papers.querySelectorAll(".kx-papers > button.kx-paper")];
  assert.equal(buttons.length, 9);
  assert.equal(buttons[0].title, "/t/0.md");
  assert.equal(buttons[0].style.getPropertyValue("--tilt"), "-1.1deg");
  assert.equal(buttons[8].style.getPropertyValue("--tilt"), "-1.1deg");
  assert.equal(buttons[3].style.getPropertyValue("--tilt"), "1deg");
  assert.equal(buttons[2].querySelector(".kx-paper-sheet").getAttribute("aria-hidden"), "true");
  assert.equal(buttons[2].querySelector(".kx-paper-title").textContent, "Titel 2");
  assert.equal(buttons[2].querySelector(".kx-paper-p").textContent, "Tekst");
  assert.equal(buttons[2].getAttribute("aria-label"), "Titel 2, 01.01.1970 · t");
  // The first lines of a file show their direction marks as U+FFFD.
  assert.equal(buttons[5].querySelector(".kx-paper-title").textContent, "Titel \ufffd5");
  assert.equal(buttons[5].querySelector(".kx-paper-p").textContent, "Tekst\ufffd");
  buttons[4].click();
  assert.deepEqual(opened, ["/t/4.md"]);
  assert.equal(paperTilt(7), 0.9);

  renderPapers(papers, [], () => {});
  assert.equal(papers.hidden, true);
  assert.equal(papers.childElementCount, 0);
});

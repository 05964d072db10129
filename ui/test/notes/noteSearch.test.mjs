import { test } from "node:test";
import assert from "node:assert/strict";
import { noteColor, noteMatches, noteSnippet, overviewCards, queryPieces, timeLabel } from "../../notes/noteSearch.js";

test("a search matches when every word occurs in title or text, in any order and case", () => {
  const note = { title: "Indkøb", text: "Mælk, ÆBLER og brød\ntil lørdag" };
  const cases = [
    ["", true],
    ["   ", true],
    ["æbler mælk", true],
    ["LØRDAG  indkøb", true],
    ["brød kaffe", false],
    ["kaffe", false],
    ["købmælk", false], // the title and the text are not run together
    ["indkøb\nmælk", true],
  ];
  for (const [query, want] of cases) assert.equal(noteMatches(note, query, "da-DK"), want, JSON.stringify(query));
  assert.deepEqual(queryPieces("  Ab\t cD  ", "da-DK"), ["ab", "cd"]);
  // Entries from outside may lack fields.
  assert.equal(noteMatches({}, "x", "da-DK"), false);
  assert.equal(noteMatches({ title: null, text: 5 }, "", "da-DK"), true);
});

test("the snippet: a far hit shows from 30 before it, a heading title is not repeated, else the start", () => {
  const text = `${"a".repeat(59)} Ordet står her og ${"b".repeat(200)}`;
  // "ordet" begins at 60, beyond 40: "… " and 30 before it up to 110 after it.
  const far = noteSnippet({ title: "x", text }, "ORDET", "da-DK");
  assert.equal(far, `… ${text.slice(30, 170)}`);
  assert.ok(far.startsWith(`… ${"a".repeat(29)} Ordet`));

  // A hit at 40 or nearer keeps the ordinary snippet.
  const near = { title: "", text: `${"c".repeat(40)}ordet` };
  assert.equal(noteSnippet(near, "ordet", "da-DK"), near.text);

  const heading = { title: "Indkøb", text: "# Indkøb\n\nmælk   og\tbrød" };
  assert.equal(noteSnippet(heading, "", "da-DK"), "mælk og brød");
  // The title not at the start: the whole text, its "#" kept.
  assert.equal(noteSnippet({ title: "Andet", text: "## Indkøb\nmælk" }, "", "da-DK"), "## Indkøb mælk");
  // Cut to 140 code units; a pair of surrogates is not split.
  assert.equal(noteSnippet({ title: "", text: "x".repeat(300) }, "", "da-DK").length, 140);
  const emoji = noteSnippet({ title: "", text: `${"x".repeat(139)}😀 mere` }, "", "da-DK");
  assert.equal(emoji, "x".repeat(139));
  // The query's first word decides; a hit only in the title leaves the start.
  assert.equal(noteSnippet({ title: "Titel", text: "tekst" }, "titel tekst", "da-DK"), "tekst");
});

test("an unknown or missing colour is drawn yellow", () => {
  for (const [color, want] of [["groen", "groen"], ["papir", "papir"], [null, "gul"], [undefined, "gul"], ["lilla", "gul"], ["Groen", "gul"], ["__proto__", "gul"]]) {
    assert.equal(noteColor({ color }), want, String(color));
  }
});

test("the overview's cards: open notes, else the six latest; a search lists open ones first, 20 at most", () => {
  const ten = Array.from({ length: 10 }, (_, i) => ({ path: `/n/${i}.md`, title: `Note ${i}`, text: "fælles", open: false }));
  assert.deepEqual(overviewCards(ten, "", "da-DK"), { cards: ten.slice(0, 6), latest: true });

  const oneOpen = ten.map((n, i) => (i === 7 ? { ...n, open: true } : n));
  assert.deepEqual(overviewCards(oneOpen, "", "da-DK"), { cards: [oneOpen[7]], latest: false });

  const found = overviewCards(oneOpen, "fælles", "da-DK");
  assert.equal(found.latest, false);
  assert.deepEqual(found.cards.map((n) => n.path), ["/n/7.md", "/n/0.md", "/n/1.md", "/n/2.md", "/n/3.md", "/n/4.md", "/n/5.md", "/n/6.md", "/n/8.md", "/n/9.md"]);

  const many = Array.from({ length: 30 }, (_, i) => ({ path: `/m/${i}`, title: "x", text: "ord", open: i >= 25 }));
  const capped = overviewCards(many, "ORD", "da-DK").cards;
  assert.equal(capped.length, 20);
  assert.deepEqual(capped.slice(0, 6).map((n) => n.path), ["/m/25", "/m/26", "/m/27", "/m/28", "/m/29", "/m/0"]);

  assert.deepEqual(overviewCards([], "", "da-DK"), { cards: [], latest: false });
  assert.deepEqual(overviewCards(null, "x", "da-DK"), { cards: [], latest: false });
});

test("time labels: the time today, day and month this year, with the year before", () => {
  const now = new Date(2026, 2, 14, 15, 30);
  const cases = [
    [new Date(2026, 2, 14, 9, 5), "09.05", "09:05"],
    [new Date(2026, 2, 14, 0, 0), "00.00", "00:00"],
    [new Date(2026, 2, 13, 23, 59), "13. mar.", "13 Mar"],
    [new Date(2026, 0, 2, 8, 0), "2. jan.", "2 Jan"],
    [new Date(2025, 2, 14, 9, 5), "14. mar. 2025", "14 Mar 2025"],
  ];
  for (const [date, da, en] of cases) {
    assert.equal(timeLabel(date.getTime(), now, "da-DK"), da);
    assert.equal(timeLabel(date.getTime(), now, "en-GB"), en);
  }
  // A Trash item's seconds, times 1,000, give the same labels.
  assert.equal(timeLabel(Math.floor(new Date(2026, 2, 14, 9, 5).getTime() / 1000) * 1000, now, "da-DK"), "09.05");
});

test("what a search remembers of a note follows its title and text when they change", () => {
  const entry = { title: "Indkøb", text: "mælk og brød" };
  assert.equal(noteMatches(entry, "brød", "da-DK"), true);
  assert.equal(noteSnippet(entry, "", "da-DK"), "mælk og brød");
  entry.text = "ost og æbler";
  assert.equal(noteMatches(entry, "brød", "da-DK"), false);
  assert.equal(noteMatches(entry, "ÆBLER", "da-DK"), true);
  assert.equal(noteSnippet(entry, "", "da-DK"), "ost og æbler");
  entry.title = "Brød";
  assert.equal(noteMatches(entry, "brød", "da-DK"), true);
});

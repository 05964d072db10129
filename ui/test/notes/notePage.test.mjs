import { test } from "node:test";
import assert from "node:assert/strict";
import {
  auditLine,
  colourChange,
  moreMenuPlace,
  noteColour,
  noteIsEmpty,
  noteKey,
  noteTitle,
  plainNoteText,
  startCursor,
} from "../../notes/notePage.js";

const GREEN = "<!-- kx:farve vaerdi=groen -->\n";
const apply = (text, c) => text.slice(0, c.from) + c.insert + text.slice(c.to);

test("title and emptiness come from the plain note text", () => {
  const cases = [
    // [text, title, empty]
    ["", "Tom note", true],
    ["#", "Tom note", false],
    ["  \n\n", "Tom note", true],
    [GREEN, "Tom note", true],
    [`\n\n${GREEN}`, "Tom note", true],
    ["# Indkøb\nMælk\n", "Indkøb", false],
    ["###### Dybt nede\n", "Dybt nede", false],
    ["##Tæt på\n", "Tæt på", false],
    [`Mælk\nRugbrød\n\n${GREEN}`, "Mælk", false],
    // The program's own blocks, the status tag, the tag line and pending suggestions are no text.
    ["<!-- kx:status vaerdi=udkast -->\n<!-- kx:maal ord=500 -->\n#ideer #senere\n", "Tom note", true],
    ["{++helt ny++} linje\n", "linje", false],
    ["{~~Gammel~>Ny~~} titel\n", "Gammel titel", false],
    ["<!-- kx:parkeret id=p1 dato=2024-01-01\nparkeret tekst\n-->\n", "Tom note", true],
    // A comment of the writer's own is text.
    ["<!-- husk mig -->\n", "<!-- husk mig -->", false],
  ];
  for (const [text, title, empty] of cases) {
    assert.equal(noteTitle(text), title, JSON.stringify(text));
    assert.equal(noteIsEmpty(text), empty, JSON.stringify(text));
  }
  assert.equal(plainNoteText(`Mælk\n\n\n\n${GREEN}`), "Mælk");
});

test("the colour comes from the last valid colour tag, else yellow", () => {
  assert.equal(noteColour("Mælk\n"), "gul");
  assert.equal(noteColour(`Mælk\n\n${GREEN}`), "groen");
  assert.equal(noteColour("<!-- kx:farve vaerdi=lilla -->\n"), "gul");
  assert.equal(noteColour("<!-- kx:farve vaerdi=Groen -->\n"), "gul");
  assert.equal(noteColour(`${GREEN}tekst\n<!-- kx:farve vaerdi=blaa -->\n`), "blaa");
});

test("choosing a colour appends the tag after a blank line or replaces the one there", () => {
  const cases = [
    ["Mælk", `Mælk\n\n${GREEN}`],
    ["Mælk\n", `Mælk\n\n${GREEN}`],
    ["Mælk\n\n", `Mælk\n\n${GREEN}`],
    ["", GREEN],
    ["Mælk\n\n<!-- kx:farve vaerdi=rosa -->\n", `Mælk\n\n${GREEN}`],
    ["Mælk\n\n<!-- kx:farve vaerdi=rosa -->", `Mælk\n\n${GREEN}`],
  ];
  for (const [before, after] of cases) {
    const change = colourChange(before, "groen");
    assert.equal(apply(before, change), after, JSON.stringify(before));
    assert.equal(noteColour(after), "groen");
  }
  assert.equal(colourChange("Mælk", "lilla"), null);
});

test("the cursor starts before the colour tag and the white space leading to it", () => {
  const cases = [
    ["Mælk\nRugbrød", "Mælk\nRugbrød".length],
    [`Mælk\nRugbrød \n\n${GREEN}`, "Mælk\nRugbrød".length],
    [GREEN, 0],
    [`\n\n${GREEN}`, 0],
    ["Mælk\n", "Mælk\n".length],
  ];
  for (const [text, at] of cases) assert.equal(startCursor(text), at, JSON.stringify(text));
});

test("the window's keys: Ctrl without Alt acts, reloads do nothing, the rest goes to the editor", () => {
  const key = (k, mods = {}) => noteKey({ key: k, ctrlKey: false, altKey: false, ...mods });
  assert.equal(key("n", { ctrlKey: true }), "new");
  assert.equal(key("N", { ctrlKey: true }), "new");
  assert.equal(key("h", { ctrlKey: true }), "list");
  assert.equal(key("w", { ctrlKey: true }), "close");
  assert.equal(key("d", { ctrlKey: true }), "trash");
  assert.equal(key("r", { ctrlKey: true }), "nothing");
  assert.equal(key("F5"), "nothing");
  assert.equal(key("Escape"), "escape");
  assert.equal(key("n", { ctrlKey: true, altKey: true }), null);
  assert.equal(key("b", { ctrlKey: true }), null);
  assert.equal(key("n"), null);
});

test("the More menu opens 200 pixels left of the button's right edge, never nearer the edge than 4", () => {
  assert.deepEqual(moreMenuPlace({ right: 290, bottom: 28 }), { x: 90, y: 32 });
  assert.deepEqual(moreMenuPlace({ right: 150, bottom: 28 }), { x: 4, y: 32 });
});

test("the audit line passes with 12 pixels of padding and 11 of gap", () => {
  assert.equal(auditLine(12, 12), "scenarie: audit OK note bundmargen 12/12");
  assert.equal(auditLine(12, 10.5), "scenarie: audit FAIL note bundmargen 12/10.5");
  assert.equal(auditLine(0, 40), "scenarie: audit FAIL note bundmargen 0/40");
});

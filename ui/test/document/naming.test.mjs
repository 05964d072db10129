import test from "node:test";
import assert from "node:assert/strict";
import { createAutoNaming, isUntitled, nameFromFirstLine } from "../../document/naming.js";

test("the first line names the text", () => {
  const long = "Det var en mørk og stormfuld nat og regnen faldt i tunge dråber over byens tage";
  const cases = [
    ["# Mødet med *borgmesteren*\n", "Mødet med borgmesteren"],
    ["Kun én linje", null],
    ["\n\n   \nEn linje\n", "En linje"],
    ["Svar: ja/nej?\nmere", "Svar ja nej"],
    [`${long}\n`, "Det var en mørk og stormfuld nat og regnen faldt i tunge"],
    [`${"x".repeat(100)}\n`, "x".repeat(60)],
    ["> - [Link](https://a.dk) og ![billede](b.png)\n", "- Link og billede"],
    ["1. Punkt <!-- skjult --> {>>note<<}{++ny++}\n", "Punkt ny"],
    ["Slut med prikker...  \n", "Slut med prikker"],
    ["***\n", null],
    ["Kap. 3 Mødet\n", "Kap. 3 Mødet"],
  ];
  for (const [text, name] of cases) assert.equal(nameFromFirstLine(text), name, JSON.stringify(text));
});

test("placeholder names", () => {
  const cases = [
    ["/b/Uden titel.md", true],
    ["/b/untitled 3.md", true],
    ["C:\\b\\Ny Tekst i Penvik (2).md", true],
    ["/b/New Penvik document.MD", true],
    ["/b/Untitled draft.md", false],
    ["/b/Uden titel.txt", false],
    ["/b/Ny Tekst i Penvik 2.md", false],
  ];
  for (const [path, untitled] of cases) assert.equal(isUntitled(path), untitled, path);
});

test("auto-naming flushes, renames once and reports the move", async () => {
  const calls = [];
  const events = [];
  const session = {
    path: "/b/Uden titel.md",
    view: { state: { doc: { toString: () => "Brevet\n" } } },
    flush: async () => calls.push("flush"),
    renamed(to) {
      this.path = to;
    },
  };
  let pending = null;
  const naming = createAutoNaming({
    current: () => session,
    invoke: async (name, args) => {
      calls.push([name, args]);
      return "/b/Brevet.md";
    },
    emit: (name, detail) => events.push([name, detail]),
    setTimeout: (fn, ms) => {
      assert.equal(ms, 1200);
      pending = fn;
      return 1;
    },
    clearTimeout: () => {},
  });
  naming.changed();
  await pending();
  assert.deepEqual(calls, ["flush", ["rename_open_document", { path: "/b/Uden titel.md", newName: "Brevet", numbered: true }]]);
  assert.equal(session.path, "/b/Brevet.md");
  assert.deepEqual(events, [["kx-moved", { from: "/b/Uden titel.md", to: "/b/Brevet.md" }]]);
  pending = null;
  naming.changed(); // no longer untitled
  assert.equal(pending, null);
});

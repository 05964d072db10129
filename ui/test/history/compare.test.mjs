// "Sammenlign med nu": the marks the compare writes into the text now read
// back as exactly the suggestions meant, whatever stands near a difference:
// footnotes, comments, code, earlier suggestions and the program's blocks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { compareMarks } from "../../history/versions.js";
import { acceptChanges, findRevisions, rejectChanges } from "../../editor/critic.js";
import { hiddenBlocks } from "../../editor/parkRange.js";
import { apply, wordDiff } from "./wordDiff.mjs";

const PARKED = "<!-- kx:parkeret id=p1 dato=2026-01-02\nGammel tekst\n-->\n";
const GOAL = "<!-- kx:maal type=hoejst antal=500 enhed=ord -->\n";
const STATUS = "<!-- kx:status vaerdi=igang -->\n";

test("every mark of a compare reads back as the suggestion it stands for; blocks, notes and code stay whole", () => {
  // [what, the version, the text now, whether rejecting every mark gives the version back]
  // A difference that no mark can hold (a lone backtick, a mark the writer
  // typed, a {>> note, which a suggestion cannot hold) is left unmarked.
  const cases = [
    ["a word changed", "Et ord her.\n", "Et andet ord her.\n", true],
    ["a paragraph split after a footnote", "Slut.[^1] Næste sætning.\n\n[^1]: Noten.\n", "Slut.[^1]\n\nNæste sætning.\n\n[^1]: Noten.\n", true],
    ["a footnote's label changed", "Se her.[^1] Mere.\n\n[^1]: A.\n\n[^2]: B.\n", "Se her.[^2] Mere.\n\n[^1]: A.\n\n[^2]: B.\n", true],
    ["a footnote added", "Se her. Mere.\n", "Se her.[^1] Mere.\n\n[^1]: Ny note.\n", false],
    ["a word right after a footnote", "Slut.[^1] Gammel start.\n\n[^1]: Noten.\n", "Slut.[^1] Ny start.\n\n[^1]: Noten.\n", true],
    ["a line before a footnote definition gone", "Tekst.\n\nLinje væk\n[^1]: Noten.\n", "Tekst.\n\n[^1]: Noten.\n", false],
    ["a word inside a comment", "Tekst <!-- en note her --> slut.\n", "Tekst <!-- en anden note her --> slut.\n", true],
    ["a difference across a comment's end", "Tekst <!-- note --> gammel.\n", "Tekst <!-- note! --> ny.\n", true],
    ["a comment removed", "Før <!-- note --> efter.\n", "Før efter.\n", true],
    ["a word in inline code", "Kør `gammel kommando` nu.\n", "Kør `ny kommando` nu.\n", true],
    ["a backtick taken out", "Et `tegn og mere tekst.\n\nTo `kode`.\n", "Et tegn og mere tekst.\n\nTo `kode`.\n", false],
    ["inside an earlier suggestion", "Et {++nyt ord++} her.\n", "Et {++nyt andet ord++} her.\n", false],
    ["an earlier replacement's marks", "Et {~~a~>b~~} her.\n", "Et {~~a~>c~~} her.\n", false],
    ["mark characters typed", "Pil -> her.\n", "Pil ~> her og ++} der.\n", false],
    ["a {>> note", "Tekst {>>gammel note<<} slut.\n", "Tekst {>>ny note<<} slut.\n", false],
    ["next to the blocks at the end", `Tekst.\n\n${PARKED}\n${GOAL}`, `Tekst ændret.\n\n${PARKED}\n${GOAL}`, true],
    ["inside a clipping", `Tekst.\n\n${PARKED}`, `Tekst.\n\n${PARKED.replace("Gammel", "Ny")}`, false],
    ["the status tag at the top", `${STATUS}Første linje.\n`, `${STATUS}Første nye linje.\n`, true],
    ["a line added after the goal tag", `Tekst.\n\n${GOAL}`, `Tekst.\n\n${GOAL}Ny linje.\n`, true],
  ];
  for (const [what, old, now, reversible] of cases) {
    const before = findRevisions(now).length;
    const marks = compareMarks(wordDiff(old, now), old, now);
    const marked = apply(now, marks);
    const ours = findRevisions(marked).length - before;
    assert.ok(marks.length > 0 || !reversible, `${what}: marked`);
    assert.equal(ours * 2, marks.length, `${what}: each pair of marks is one suggestion\n${JSON.stringify(marked)}`);
    const blocks = (t) => hiddenBlocks(t).map((b) => t.slice(b.from, b.to));
    assert.deepEqual(blocks(marked), blocks(now), `${what}: the blocks are whole\n${JSON.stringify(marked)}`);
    if (before > 0) continue;
    const all = (fn) => apply(marked, findRevisions(marked).flatMap(fn));
    assert.equal(all(acceptChanges), now, `${what}: accepting gives the text now\n${JSON.stringify(marked)}`);
    if (reversible) assert.equal(all(rejectChanges), old, `${what}: rejecting gives the version\n${JSON.stringify(marked)}`);
  }
});

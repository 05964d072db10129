import { test } from "node:test";
import assert from "node:assert/strict";
import { Text } from "@codemirror/state";
import { dimAround } from "../../editor/dim.js";
import { dimQuotes, dimmedRanges, parkDimmed } from "../../editor/setup.js";

function apply(text, changes) {
  let out = text;
  for (const c of [...changes].sort((a, b) => b.from - a.from)) out = out.slice(0, c.from) + c.insert + out.slice(c.to);
  return out;
}

test("dimmed ranges are the dim pairs that close within the body", () => {
  const text = "Et {--dæmpet--} ord og `{--kode--}`.\n\n[^1]: note {--i noten--}\n<!-- kx:parkeret id=p1 dato=x\n{--parkeret--}\n-->\n";
  assert.deepEqual(dimmedRanges(text), [{ from: 3, to: 15, body: "dæmpet" }]);
  // Tags at the top and structure markers inside the body do not end it.
  const marked = '<!-- kx:status vaerdi=igang -->\n<!-- kx:del {"id":"a"} -->\nDel {--et--}\n<!-- kx:slut a -->\n{--to--}\n\n[^1]: {--efter--}\n<!-- kx:maal type=mindst antal=5 enhed=ord -->\n';
  assert.deepEqual(dimmedRanges(marked).map((r) => r.body), ["et", "to"]);
  // Only the blocks at the end end the body: text after a block further up is body.
  const inside = "Et {--a--}\n\n[^1]: Kilde.\n\nTo {--b--}\n<!-- kx:claude id=c1 type=research dato=x\n{}\n-->\nTre {--c--}\n\n[^2]: {--d--}\n";
  assert.deepEqual(dimmedRanges(inside).map((r) => r.body), ["a", "b", "c"]);
});

test("a definition or tag inside the text neither ends the body nor takes a dim", () => {
  const text = "Han gik hjem.\n\n[^1]: Kilden står her.\n\nDet regnede. Kilden står her.\n<!-- kx:claude id=c1 type=research dato=x\n{\"q\":\"Det sner\"}\n-->\nDet sner.\n\n[^2]: Det sner også.\n";
  const { changes, count } = dimQuotes(text, [{ quote: "Det regnede." }, { quote: "Kilden står her." }, { quote: "Det sner" }, { quote: "også" }]);
  assert.equal(count, 3);
  assert.equal(
    apply(text, changes),
    "Han gik hjem.\n\n[^1]: Kilden står her.\n\n{--Det regnede.--} {--Kilden står her.--}\n<!-- kx:claude id=c1 type=research dato=x\n{\"q\":\"Det sner\"}\n-->\n{--Det sner--}.\n\n[^2]: Det sner også.\n",
  );
});

test("dimQuotes dims each quote at its first free place in the body", () => {
  const text = "Han gik hjem. {--Han gik hjem.--} Han gik hjem. Det regnede.\n\n[^1]: Det regnede også her.";
  const { changes, count, words } = dimQuotes(text, [{ quote: "Han gik hjem." }, { quote: "  " }, { quote: "Det regnede" }, { quote: "findes ikke" }, { quote: "Han gik hjem." }]);
  assert.equal(count, 3);
  assert.equal(words, 3 + 2 + 3);
  assert.equal(
    apply(text, changes),
    "{--Han gik hjem.--} {--Han gik hjem.--} {--Han gik hjem.--} {--Det regnede--}.\n\n[^1]: Det regnede også her.",
  );
  assert.deepEqual(dimQuotes(text, [{ quote: "også her" }]), { changes: [], count: 0, words: 0 });
});

test("parkDimmed removes each pair with its surroundings and parks its body", () => {
  const block = (id, t) => `<!-- kx:parkeret id=${id} dato=D\n${t}\n-->\n`;
  const cases = [
    ["a pair alone on its line takes the line and the blank lines after it", "Før\n\n{--Hele afsnittet--}\n\n\nEfter", `Før\n\nEfter\n\n${block("p1", "Hele afsnittet")}`],
    ["a space before and punctuation after: the space goes", "Et ord {--til--}. Slut", `Et ord. Slut\n\n${block("p1", "til")}`],
    ["a space after: the space goes", "{--Først--} og så", `og så\n\n${block("p1", "Først")}`],
    ["no space around: only the pair", "ab{--cd--}ef", `abef\n\n${block("p1", "cd")}`],
  ];
  for (const [name, text, want] of cases) {
    assert.equal(apply(text, parkDimmed(text, dimmedRanges(text), "D")), want, name);
  }
  const two = "A {--b--} c {--d--} e";
  assert.equal(apply(two, parkDimmed(two, dimmedRanges(two), "D")), `A c e\n\n${block("p1", "b")}\n${block("p2", "d")}`);
});

test("the dim bubble finds the pair around a caret", () => {
  const doc = Text.of(["Før {--midt i--} efter"]);
  const cases = [
    [4, { from: 4, to: 16, body: "midt i" }],
    [10, { from: 4, to: 16, body: "midt i" }],
    [16, { from: 4, to: 16, body: "midt i" }],
    [3, null],
    [17, null],
  ];
  for (const [pos, want] of cases) assert.deepEqual(dimAround(doc, pos), want, `caret at ${pos}`);
  assert.equal(dimAround(Text.of(["{--åben uden slut"]), 5), null);
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { ChangeSet, Text } from "@codemirror/state";
import {
  carryHandled,
  claimStatus,
  claimSummary,
  claudeBlock,
  clipText,
  englishScope,
  findClaudeBlocks,
  hostName,
  markClaimHandled,
  nextClaudeId,
  shortQuote,
  sourceReference,
  storeClaudeBlock,
  textFragmentLink,
} from "../../editor/claudeBlocks.js";
import { loadUiLanguage } from "../../shared/i18n.js";

const apply = (text, changes) => ChangeSet.of([changes].flat(), text.length).apply(Text.of(text.split("\n"))).toString();

const source = (check, extra = {}) => ({ title: "Side", url: "https://www.example.org/a", quote: "et citat her", publisher: "", date: "", check, ...extra });
const claim = (quote, verdict, check = "fundet") => ({ quote, verdict, explanation: "fordi", sources: [source(check)] });

async function inEnglish(fn) {
  await loadUiLanguage(async () => "en");
  try {
    return await fn();
  } finally {
    await loadUiLanguage(async () => "da");
  }
}

test("a stored block: its header, and data with comment closers read back unchanged", () => {
  const data = { what: "hele teksten", claims: [{ quote: "a", verdict: "forkert", explanation: "x --> y --!> z &#45; &amp;#45; <!-- w", sources: [] }] };
  const text = apply("Tekst.\n", storeClaudeBlock("Tekst.\n", "faktatjek", data, "2026-03-05"));
  const lines = text.split("\n");
  assert.equal(lines[2], "<!-- kx:claude id=c1 type=faktatjek dato=2026-03-05");
  assert.ok(!lines[3].includes("-->") && !lines[3].includes("--!>") && !lines[3].includes("<!--"), lines[3]);
  assert.ok(text.endsWith("\n-->\n"));
  const [block] = findClaudeBlocks(text);
  assert.deepEqual({ id: block.id, kind: block.kind, date: block.date, from: block.from, to: block.to }, { id: "c1", kind: "faktatjek", date: "2026-03-05", from: 8, to: text.length });
  assert.deepEqual(block.data, data);
});

test("block reading skips what is no answer block", () => {
  const good = claudeBlock("c2", "research", "2026-01-01", { question: "q", findings: [] });
  const cases = [
    ["another kind of block", claudeBlock("c1", "andet", "2026-01-01", {}), 0],
    ["broken JSON", "<!-- kx:claude id=c1 type=research dato=2026-01-01\n{nej\n-->\n", 0],
    ["inside a code block", "```\n" + good + "```\n", 0],
    ["an answer block", good, 1],
    ["no line break after the last block", good.slice(0, -1), 1],
  ];
  for (const [name, text, n] of cases) assert.equal(findClaudeBlocks(text).length, n, name);
});

test("the next id counts only the numbers of answer blocks", () => {
  const block = (id) => claudeBlock(id, "research", "2026-01-01", {});
  const cases = [
    ["no blocks", "Tekst", "c1"],
    ["c7", `a\n\n${block("c7")}`, "c8"],
    ["a rest that is no number counts 0", `a\n\n${block("cx")}`, "c1"],
    ["the largest of several", `${block("c3")}\n${block("c12")}\n${block("c5")}`, "c13"],
    ["other comment tags do not count", "<!-- kx:parkeret id=p9 dato=2026-01-01\nx\n-->\n<!-- kx:claude id=c9 type=andet dato=1\n{}\n-->\n", "c1"],
  ];
  for (const [name, text, want] of cases) assert.equal(nextClaudeId(text), want, name);
});

test("a new block stands after a blank line", () => {
  const block = claudeBlock("c1", "research", "2026-01-01", { question: "q" });
  const cases = [
    ["an empty text", "", block],
    ["a text ending in two line feeds", "a\n\n", `a\n\n${block}`],
    ["a text ending in one line feed", "a\n", `a\n\n${block}`],
    ["a text without a line feed at the end", "a", `a\n\n${block}`],
  ];
  for (const [name, text, want] of cases) assert.equal(apply(text, storeClaudeBlock(text, "research", { question: "q" }, "2026-01-01")), want, name);
});

test("research answers accumulate; a fact-check replaces the earlier ones and keeps marks that come back", () => {
  let text = "Brødtekst.\n";
  const first = { what: "hele teksten", claims: [claim("A", "forkert"), claim("B", "upræcis"), claim("C", "forkert")] };
  text = apply(text, storeClaudeBlock(text, "faktatjek", first, "2026-01-01"));
  text = apply(text, storeClaudeBlock(text, "research", { question: "q", findings: [] }, "2026-01-01"));
  text = apply(text, markClaimHandled(text, "c1", 1, { how: "står", date: "2026-01-02" }));
  text = apply(text, markClaimHandled(text, "c1", 2, { how: "rettet", date: "2026-01-02" }));
  // B returns with the same verdict and moves to index 0; C returns with another verdict.
  const second = { what: "hele teksten", claims: [claim("B", "upræcis"), claim("C", "korrekt"), claim("D", "forkert")] };
  text = apply(text, storeClaudeBlock(text, "faktatjek", second, "2026-01-03"));
  text = apply(text, storeClaudeBlock(text, "research", { question: "r", findings: [] }, "2026-01-03"));
  const blocks = findClaudeBlocks(text);
  assert.deepEqual(
    blocks.map((b) => [b.id, b.kind]),
    [["c2", "research"], ["c3", "faktatjek"], ["c4", "research"]],
  );
  assert.deepEqual(blocks[1].data, { ...second, handled: { 0: { how: "står", date: "2026-01-02" } } });
});

test("carrying marks: each goes to the first unmarked claim with the same quote and verdict", () => {
  const old = { claims: [claim("A", "forkert"), claim("A", "forkert"), claim("X", "forkert")], handled: { 0: "m0", 1: "m1", 2: "m2", 7: "gone" } };
  const next = { claims: [claim("A", "forkert"), claim("A", "upræcis"), claim("A", "forkert")] };
  assert.deepEqual(carryHandled(old, next), { 0: "m0", 2: "m1" });
  assert.deepEqual(carryHandled({ claims: [] }, next), {});
});

test("marking a claim adds and removes its mark and keeps the members' order", () => {
  const data = { what: "hele teksten", claims: [claim("A", "forkert"), claim("B", "forkert")], seal: "ab" };
  const start = `Tekst\n\n${claudeBlock("c4", "faktatjek", "2026-01-01", data)}`;
  const marked = apply(start, markClaimHandled(start, "c4", 1, { how: "rettet", date: "2026-02-02" }));
  const [block] = findClaudeBlocks(marked);
  assert.deepEqual(Object.keys(block.data), ["what", "claims", "seal", "handled"]);
  assert.deepEqual(block.data.handled, { 1: { how: "rettet", date: "2026-02-02" } });
  assert.equal(block.date, "2026-01-01");
  const both = apply(marked, markClaimHandled(marked, "c4", 0, { how: "står", date: "2026-02-03" }));
  assert.deepEqual(Object.keys(findClaudeBlocks(both)[0].data), ["what", "claims", "seal", "handled"]);
  const reopened = apply(both, markClaimHandled(both, "c4", 1, null));
  assert.deepEqual(findClaudeBlocks(reopened)[0].data.handled, { 0: { how: "står", date: "2026-02-03" } });
  assert.equal(apply(reopened, markClaimHandled(reopened, "c4", 0, null)), start);
  // Research blocks and unknown ids take no marks.
  const research = `${claudeBlock("c1", "research", "2026-01-01", { question: "q" })}`;
  assert.equal(markClaimHandled(research, "c1", 0, { how: "står" }), null);
  assert.equal(markClaimHandled(start, "c9", 0, { how: "står" }), null);
});

test("the text fragment of a quote", () => {
  const words = (n) => Array.from({ length: n }, (_, i) => `w${i + 1}`).join(" ");
  const cases = [
    ["one word gives the bare address", "https://a.dk/x", "»Ord«", "https://a.dk/x"],
    ["two words", "https://a.dk/x", "to ord", "https://a.dk/x#:~:text=to%20ord"],
    ["ten words in full", "https://a.dk/x", words(10), `https://a.dk/x#:~:text=${encodeURIComponent(words(10))}`],
    ["eleven words: the first and last five", "https://a.dk/x", words(11), "https://a.dk/x#:~:text=w1%20w2%20w3%20w4%20w5,w7%20w8%20w9%20w10%20w11"],
    ["an existing fragment is dropped", "https://a.dk/x#afsnit", "to ord", "https://a.dk/x#:~:text=to%20ord"],
    ["hyphen, comma and ampersand are encoded", "https://a.dk/", "“sort-hvid, A & B”", "https://a.dk/#:~:text=sort%2Dhvid%2C%20A%20%26%20B"],
  ];
  for (const [name, url, quote, want] of cases) assert.equal(textFragmentLink(url, quote), want, name);
});

test("short quotes, host names and scope labels", () => {
  assert.equal(shortQuote("a".repeat(160)), "a".repeat(160));
  assert.equal(shortQuote("a".repeat(161)), `${"a".repeat(157)}…`);
  assert.equal(shortQuote("  to\n\t ord  "), "to ord");
  assert.equal(hostName("https://www.dr.dk/nyheder"), "dr.dk");
  assert.equal(hostName("ikke en adresse"), "ikke en adresse");
  const scopes = [
    ["hele teksten", "the whole text"],
    ["markeringen (1 ord)", "the selection (1 word)"],
    ["markeringen (12 ord)", "the selection (12 words)"],
    ["noget andet", "noget andet"],
  ];
  for (const [da, en] of scopes) assert.equal(englishScope(da), en, da);
});

test("claim status: a verdict counts only in a trusted block with a found quote", () => {
  const cases = [
    ["untrusted block", claim("A", "korrekt"), false, "ikke efterprøvet"],
    ["seal check still waiting", claim("A", "korrekt"), "venter", "ikke efterprøvet"],
    ["trusted with a found quote", claim("A", "forkert"), true, "forkert"],
    ["trusted without a found quote", claim("A", "korrekt", "ikke_fundet"), true, "ikke efterprøvet"],
    ["can't be determined needs no found quote", claim("A", "kan ikke afgøres", "kunne_ikke_hentes"), true, "kan ikke afgøres"],
    ["an unknown verdict with a found quote", claim("A", "måske"), true, "kan ikke afgøres"],
    ["an unknown verdict without one", claim("A", "måske", "ikke_fundet"), true, "ikke efterprøvet"],
    ["no sources at all", { quote: "A", verdict: "upræcis" }, true, "ikke efterprøvet"],
  ];
  for (const [name, c, trusted, want] of cases) assert.equal(claimStatus(c, trusted), want, name);
});

test("the summary sentence in Danish and English", async () => {
  const claims = [claim("A", "korrekt"), claim("B", "forkert"), claim("C", "upræcis")];
  assert.equal(claimSummary(claims, true), "3 påstande: 1 forkert, 1 upræcis og 1 korrekt. 0 af 2 håndteret.");
  assert.equal(claimSummary(claims, true, { 1: { how: "står" } }), "3 påstande: 1 forkert, 1 upræcis og 1 korrekt. 1 af 2 håndteret.");
  assert.equal(claimSummary([claim("A", "korrekt")], true), "1 påstand: 1 korrekt.");
  assert.equal(claimSummary([claim("A", "forkert"), claim("B", "forkert")], false), "2 påstande: 2 ikke efterprøvede. 0 af 2 håndteret.");
  await inEnglish(() => {
    assert.equal(claimSummary(claims, true), "3 claims: 1 wrong, 1 imprecise and 1 correct. 0 of 2 handled.");
    assert.equal(claimSummary([claim("A", "korrekt")], true), "1 claim: 1 correct.");
  });
});

test("a source as footnote and as clipping", async () => {
  const now = new Date(2026, 2, 5);
  const found = source("fundet", { title: "En [god] side", publisher: " DR ", date: " 1. marts ", quote: "to ord" });
  assert.equal(sourceReference(found, now), "DR: [En god side](https://www.example.org/a#:~:text=to%20ord), 1. marts (hentet 5. marts 2026)");
  assert.equal(sourceReference(source("ikke_fundet", { title: "", url: "https://x.dk/\n" }), now), "[https://x.dk/ ](https://x.dk/ ) (hentet 5. marts 2026)");
  await inEnglish(() => assert.equal(sourceReference(source("ikke_fundet"), now), "[Side](https://www.example.org/a) (retrieved 5 Mar 2026)"));
  assert.equal(clipText(found, "resumé"), "»to ord«\n– En god side, DR. https://www.example.org/a");
  assert.equal(clipText(source("ikke_fundet"), " resumé "), "resumé\n– Side. https://www.example.org/a");
  assert.equal(clipText(source("ikke_fundet"), ""), "– Side. https://www.example.org/a");
});

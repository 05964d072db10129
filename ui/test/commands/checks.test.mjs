// Check commands: the writer's word list and the built-in checks for gaps,
// names and figures, and repeats, on a copy of the text with the program's
// markup and comments blanked.
import { test } from "node:test";
import assert from "node:assert/strict";
import { editDistance, parseRules, runCheck } from "../../commands/checks.js";

const check = (body, text, lang = "da") => runCheck({ body }, text, lang).map((f) => [f.excerpt, f.comment]);
const at = (body, text, lang = "da") => runCheck({ body }, text, lang).map((f) => [f.from, f.to]);

test("rules: the arrow, and what stands before it", () => {
  assert.deepEqual(parseRules("pct. => procent\n\nuden pil\n  => tom\nnok =>", "da"), {
    rules: [
      { from: "pct.", to: "procent", line: 1 },
      { from: "nok", to: "", line: 5 },
    ],
    errors: [
      { line: 3, message: "Linjen mangler en pil. Skriv reglen som: fra => til" },
      { line: 4, message: "Der står ikke noget foran pilen." },
    ],
  });
  assert.deepEqual(parseRules("x\n=>", "en").errors.map((e) => e.message), ["The line has no arrow. Write the rule as: from => to", "There is nothing before the arrow."]);
});

test("the word list: lower-case matching, word edges only at letters and digits", () => {
  const cases = [
    ["pct. => procent", "20 pct. og pct.5 og xpct.", [["pct.", "procent"], ["pct.", "procent"]]],
    ["nok =>", "nok genoknok Nok.", [["nok", "Står på din ordliste."], ["Nok", "Står på din ordliste."]]],
    ["ca => cirka", "ca. orca ca5 CA", [["ca", "cirka"], ["CA", "cirka"]]],
    ["i øvrigt => desuden", "I ØVRIGT, i øvrigt {>>i øvrigt<<} <!-- i øvrigt -->\n[^1]: i øvrigt", [["I ØVRIGT", "desuden"], ["i øvrigt", "desuden"]]],
    ["ord => x\nuden pil", "ord", [["ord", "x"]]],
  ];
  for (const [body, text, expected] of cases) assert.deepEqual(check(body, text), expected, body);
  assert.deepEqual(check("nok =>", "nok", "en"), [["nok", "Is on your word list."]]);
});

test("gaps: marked places, links without address or text, comments to check", () => {
  const text = "TK og XXX og XX og ATK og ?? og [?] [...] […] [??] og [](x) [a]() [ ](  ) ![](x) <!-- TJEK kilden --> {>>CHECK tal<<} <!-- kx:claude TJEK --> <!-- tjekket -->";
  assert.deepEqual(check("builtin: gaps", text), [
    ["TK", "Markeret som ufærdigt."],
    ["XXX", "Markeret som ufærdigt."],
    ["??", "Markeret som ufærdigt."],
    ["[?]", "Markeret som ufærdigt."],
    ["[...]", "Markeret som ufærdigt."],
    ["[…]", "Markeret som ufærdigt."],
    ["[??]", "Markeret som ufærdigt."],
    ["[](x)", "Linket har ingen tekst."],
    ["[a]()", "Linket har ingen adresse."],
    ["[ ](  )", "Linket har ingen adresse."],
    ["<!-- TJEK kilden -->", "Kommentar, der skal tjekkes."],
    ["{>>CHECK tal<<}", "Kommentar, der skal tjekkes."],
  ]);
  // Markers inside comments and dimmed text are not looked at.
  assert.deepEqual(check("builtin: gaps", "<!-- TK --> {--XXX--} {>>??<<}"), []);
  assert.deepEqual(check("builtin: gaps", "TK", "en"), [["TK", "Marked as unfinished."]]);
});

test("names: a rarer spelling of a name is marked, naming the common one", () => {
  const cases = [
    ["Vi så Hansen. Så kom Hansen igen, og Hanssen gik.", [["Hanssen", "Står også som »Hansen«. Er det samme navn?"]]],
    ["Vi så Hansen og Hanssen.", [["Hansen", "Står også som »Hanssen«. Er det samme navn?"], ["Hanssen", "Står også som »Hansen«. Er det samme navn?"]]],
    // At a sentence start a capital says nothing, unless the name is near one elsewhere.
    ["Hansen kom. Hanssen kom.", []],
    ["Hansen kom. Vi så Hanssen.", [["Hansen", "Står også som »Hanssen«. Er det samme navn?"], ["Hanssen", "Står også som »Hansen«. Er det samme navn?"]]],
    ["Hanssen kom. Vi så Hansen og Hansen.", [["Hanssen", "Står også som »Hansen«. Er det samme navn?"]]],
    ["Hanssen kom. Vi så Jensen.", []],
    // A swap of neighbours is one edit; the possessive s is no other name.
    ["Vi så Ingrid og Ingird, og Ingrids hund.", [["Ingird", "Står også som »Ingrid«. Er det samme navn?"]]],
    // Long names may differ by two.
    ["Vi så Christiansen og Kristiansen og Kristiansen.", [["Christiansen", "Står også som »Kristiansen«. Er det samme navn?"]]],
    ["Vi så Hansen og Larsen.", []],
  ];
  for (const [text, expected] of cases) assert.deepEqual(check("builtin: names", text), expected, text);
  assert.deepEqual(check("builtin: names", "We saw Hansen and Hanssen and Hansen.", "en"), [["Hanssen", "Also written “Hansen”. Is it the same name?"]]);
});

test("names: figures that differ before the same word", () => {
  const cases = [
    ["Hun har 3 søstre. Senere har hun 4 søstre.", [["3", "Et andet sted står der 4 søstre. Stemmer tallene?"], ["4", "Et andet sted står der 3 søstre. Stemmer tallene?"]]],
    ["Det tog 3 år, eller 4 år, og 2 kr og 5 kr.", []],
    ["1.200 deltagere, 1.250 deltagere og 1.200 deltagere, 900 deltagere", [
      ["1.200", "Et andet sted står der 1.250 og 900 deltagere. Stemmer tallene?"],
      ["1.250", "Et andet sted står der 1.200 og 900 deltagere. Stemmer tallene?"],
      ["1.200", "Et andet sted står der 1.250 og 900 deltagere. Stemmer tallene?"],
      ["900", "Et andet sted står der 1.200 og 1.250 deltagere. Stemmer tallene?"],
    ]],
    ["A4 sider og x2 sider, 7 ø og 8 ø", []],
  ];
  for (const [text, expected] of cases) assert.deepEqual(check("builtin: names", text), expected, text);
  assert.deepEqual(check("builtin: names", "3 sisters, 4\u00A0sisters", "en").map((f) => f[1]), ["Elsewhere it says 4 sisters. Do the figures agree?", "Elsewhere it says 3 sisters. Do the figures agree?"]);
});

test("repeats: doubled words and runs of sentence openings", () => {
  assert.deepEqual(check("builtin: repeats", "Men a. Men b. Men c. Men d. Og så."), [
    ["Men", "3 sætninger i træk begynder med »Men«."],
    ["Men", "4 sætninger i træk begynder med »Men«."],
  ]);
  const cases = [
    ["Det var det\n  det sidste.", [["det\n  det", "»det« står to gange i træk."]]],
    ["det\n\ndet og 2 2 men Og og", [["Og og", "»Og« står to gange i træk."]]],
    ["Men a.\n\n»Men b.« men c.", [["men", "3 sætninger i træk begynder med »Men«."]]],
    ["Men a. Men b.\n# Titel\nMen c.", []],
    ["Men a. Men b.\n- punkt\nMen c.", []],
  ];
  for (const [text, expected] of cases) assert.deepEqual(check("builtin: repeats", text), expected, text);
  assert.deepEqual(check("builtin: repeats", "the the", "en"), [["the the", "“the” appears twice in a row."]]);
});

test("all the built-in checks together, sorted, at most 200", () => {
  const text = "TK Hansen og Hansen og Hanssen det det.";
  assert.deepEqual(at("builtin: all", text), [[0, 2], [23, 30], [31, 38]]);
  assert.deepEqual(at("  builtin:   nothing ", text), []);
  const many = Array.from({ length: 150 }, (_, i) => `TK ${i} ok ok`).join("\n");
  const findings = runCheck({ body: "builtin: all" }, many, "da");
  assert.equal(findings.length, 200);
  assert.ok(findings.every((f, i) => i === 0 || findings[i - 1].from <= f.from));
  assert.equal(findings[199].excerpt, "TK");
});

test("edit distance counts a swap of neighbours as one", () => {
  const cases = [
    ["hansen", "hanssen", 1],
    ["ingrid", "ingird", 1],
    ["abc", "cab", 2],
    ["christiansen", "kristiansen", 2],
    ["", "abc", 3],
  ];
  for (const [a, b, d] of cases) assert.equal(editDistance(a, b), d, `${a} ${b}`);
  assert.equal(editDistance("abcdef", "uvwxyz", 1), 2);
});

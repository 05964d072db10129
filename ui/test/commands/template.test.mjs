// Template fields and the least of the command store the editor uses.
import { test } from "node:test";
import assert from "node:assert/strict";
import { renderTemplate, checkTemplate, templateFields } from "../../commands/template.js";
import { allCommands, parseSteps, applySteps, validateCommand } from "../../commands/store.js";

const monday = new Date(2025, 11, 1, 9, 5);

test("date, week, time and counts in both languages", () => {
  const cases = [
    ["{{dato+7}}", "da", "8. december 2025"],
    ["{{date:short}}", "en", "1 Dec 2025"],
    ["{{dato:kort}}", "da", "1. dec. 2025"],
    ["{{dato:iso}}", "en", "2025-12-01"],
    ["{{uge-7}}", "da", "48"],
    ["{{ugedag}} {{tid}}", "da", "mandag 09.05"],
    ["{{ord}}", "da", "12.345"],
    ["{{words}}", "en", "12,345"],
    ["\\{{dato}}", "da", "{{dato}}"],
  ];
  for (const [body, lang, expected] of cases) {
    assert.equal(renderTemplate(body, { now: monday, lang, words: 12345 }).text, expected, body);
  }
});

test("fill-in places, cursor and faulty fields", () => {
  const r = renderTemplate("{{2}} og {{2:Ida}}{{markør}}!", { now: monday, lang: "da" });
  assert.deepEqual(r, { text: "Ida og Ida!", cursor: 10, stops: [{ index: 2, from: 0, to: 3 }, { index: 2, from: 7, to: 10 }] });
  assert.deepEqual(checkTemplate("{{tid:kort}}\n{{markør}}{{cursor}}").map((e) => e.line), [1, 2]);
  assert.throws(() => renderTemplate("{{dato", { lang: "en" }), /missing its two closing braces/);
});

test("built-in commands answer to the other language's name", () => {
  const meeting = allCommands("en").find((c) => c.name === "meeting");
  assert.deepEqual(meeting.aliases.sort(), ["moede", "møde"]);
  assert.ok(allCommands("da").every((c) => validateCommand(c, "da").length === 0));
  assert.deepEqual(parseSteps("tidy\nclip\nsort").errors.map((e) => e.line), [2]);
  assert.equal(applySteps(parseSteps("list bullets").steps, "a\n\nb").text, "- a\n\n- b");
});

test("template fields against a fixed Monday 1 December 2025", () => {
  const previous = process.env.TZ;
  process.env.TZ = "Europe/Copenhagen";
  try {
    const now = new Date(2025, 11, 1, 14, 7);
    const cases = [
      ["{{dato+7}}", "da", "8. december 2025"],
      ["{{ dato + 7 : kort }}", "da", "8. dec. 2025"],
      ["{{date:short}}", "en", "1 Dec 2025"],
      ["{{dato:kort}}", "da", "1. dec. 2025"],
      ["{{dato:iso}}", "da", "2025-12-01"],
      ["{{date:iso}}", "en", "2025-12-01"],
      ["{{DATO}}", "en", "1 December 2025"],
      ["{{uge}} {{uge-7}} {{week+28}}", "da", "49 48 1"],
      ["{{ugedag-1}} {{weekday}}", "en", "Sunday Monday"],
      ["{{år-335}} {{year}}", "da", "2024 2025"],
      ["{{tid}} / {{time}}", "da", "14.07 / 14.07"],
      ["{{time}}", "en", "14:07"],
      ["{{navn}}, {{filnavn}}, {{titel}}", "da", "Ida Holm, Notat, Mødet"],
      ["{{ord}} {{anslag}} {{læsetid}}", "da", "12.345 1.234.568 1"],
      ["{{words}} {{characters}} {{readingtime}}", "en", "12,345 1,234,568 1"],
      ["{{markering}}", "da", "valgt"],
      ["a \\{{dato}} b", "da", "a {{dato}} b"],
    ];
    const ctx = { now, name: "Ida Holm", filename: "Notat.markdown", title: "Mødet", selection: "valgt", words: 12345, characters: 1234567.6, readingMinutes: 0.2 };
    for (const [body, lang, expected] of cases) assert.equal(renderTemplate(body, { ...ctx, lang }).text, expected, body);
    // 29 December 2025 lies in week 1 of 2026.
    assert.equal(renderTemplate("{{uge}}", { now: new Date(2025, 11, 29), lang: "da" }).text, "1");
    assert.equal(renderTemplate("{{titel}}", { now, lang: "da", filename: "Notat.txt", title: "" }).text, "Notat");
    assert.equal(renderTemplate("{{readingtime}}", { now, lang: "en", readingMinutes: 3.6 }).text, "4");
  } finally {
    if (previous === undefined) delete process.env.TZ;
    else process.env.TZ = previous;
  }
});

test("template checks: unknown fields, one cursor, unclosed braces, in both languages", () => {
  const cases = [
    ["{{tid:kort}}", "da", [{ line: 1, message: "Feltet {{tid:kort}} findes ikke." }]],
    ["a\n{{ ugedag:iso }}", "en", [{ line: 2, message: "There is no field called {{ugedag:iso}}." }]],
    ["{{" + "x".repeat(40) + "}}", "da", [{ line: 1, message: `Feltet {{${"x".repeat(30)}}} findes ikke.` }]],
    ["{{markør}}\n\n{{cursor}}", "da", [{ line: 3, message: "Der kan kun være én {{markør}} i en skabelon." }]],
    ["{{markør}}{{markør}}", "en", [{ line: 1, message: "A template can only have one {{cursor}}." }]],
    ["a {{dato\n}}", "da", [{ line: 1, message: "Feltet mangler de to afsluttende klammer }}." }]],
    ["{{10}} {{0:x}}", "da", [{ line: 1, message: "Feltet {{10}} findes ikke." }, { line: 1, message: "Feltet {{0:x}} findes ikke." }]],
    ["{{dato}} {{1: tekst }} {{9}} \\{{nej}}", "da", []],
  ];
  for (const [body, lang, expected] of cases) assert.deepEqual(checkTemplate(body, lang), expected, body);
  assert.throws(() => renderTemplate("{{markør}}{{markør}}", { lang: "da" }), /Der kan kun være én/);
  // Fill-ins: the first default of an index fills its places, each a stop.
  const r = renderTemplate("Til {{2}}, fra {{1:Ida}}.\n{{2: Ole }} og {{2}}{{markør}}", { lang: "da" });
  assert.deepEqual(r, {
    text: "Til Ole, fra Ida.\nOle og Ole",
    cursor: 28,
    stops: [
      { index: 2, from: 4, to: 7 },
      { index: 1, from: 13, to: 16 },
      { index: 2, from: 18, to: 21 },
      { index: 2, from: 25, to: 28 },
    ],
  });
  assert.deepEqual(templateFields("en").slice(0, 4), ["date", "date:short", "date:iso", "date+7"]);
  assert.equal(templateFields("da").length, 17);
  assert.ok(templateFields("da").every((f) => checkTemplate(`{{${f}}}`, "da").length === 0));
  assert.ok(templateFields("en").every((f) => checkTemplate(`{{${f}}}`, "en").length === 0));
});

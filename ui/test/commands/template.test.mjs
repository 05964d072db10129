// Template fields and the least of the command store the editor uses.
import { test } from "node:test";
import assert from "node:assert/strict";
import { renderTemplate, checkTemplate } from "../../commands/template.js";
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

// The stand-ins the bundle gives the HTML language for JavaScript and CSS:
// plain text until the grammars are loaded, the real grammars after, and the
// texts that wait for them before they are shown.
import { test } from "node:test";
import assert from "node:assert/strict";
import { configureNesting, parser as htmlParser } from "@lezer/html";
import { cssLanguage, javascriptLanguage, loadNestedLanguages, nestedLanguagesFor } from "../../editor/nestedLanguages.js";

// The HTML parser nested as lang-html nests it, with the stand-ins.
const html = htmlParser.configure({
  wrap: configureNesting(
    [
      { tag: "script", parser: javascriptLanguage.parser },
      { tag: "style", parser: cssLanguage.parser },
    ],
    [{ name: "style", parser: cssLanguage.parser.configure({ top: "Styles" }) }],
  ),
});

const TEXT = '<script>let a = 1; // note</script>\n<style>p { color: red }</style>\n<p style="margin: 0">x</p>';

function nodeNames(text) {
  const names = new Set();
  html.parse(text).iterate({ enter: (n) => void names.add(n.name) });
  return names;
}

test("the nested parts are plain text until the grammars are there, then parsed by them", async () => {
  const before = nodeNames(TEXT);
  assert.ok(before.has("Element") && before.has("AttributeName"), "the HTML itself is parsed");
  for (const name of ["VariableDefinition", "LineComment", "RuleSet", "Declaration"]) {
    assert.ok(!before.has(name), `no ${name} before the load`);
  }
  // The parse above asked for them: they are on their way, and a text that
  // needs them waits for them.
  const waiting = nestedLanguagesFor(TEXT);
  assert.ok(waiting instanceof Promise);
  await waiting;
  const after = nodeNames(TEXT);
  for (const name of ["VariableDefinition", "LineComment", "RuleSet", "Declaration"]) {
    assert.ok(after.has(name), `${name} once loaded`);
  }
  assert.equal(nestedLanguagesFor(TEXT), null, "loaded: nothing to wait for");
  await loadNestedLanguages();
});

test("which texts wait for the grammars", async () => {
  // A fresh copy of the module: nothing loaded yet.
  const fresh = await import(`../../editor/nestedLanguages.js?fresh=${Date.now()}`);
  const cases = [
    ["# Overskrift\n\nEn tekst om scripts, styles og <b>fed</b> skrift.", false],
    ["<script>x()</script>", true],
    ["<STYLE>\np {}\n</STYLE>", true],
    ['<span style="color: red">rød</span>', true],
    ['<button onclick="go()">Gå</button>', true],
    ["<p>\n  onward = videre</p>", true],
    [null, false],
  ];
  // Asked in one go: the load the first starts is not there yet for the rest.
  const answers = cases.map(([text]) => fresh.nestedLanguagesFor(text));
  cases.forEach(([text, waits], i) => assert.equal(answers[i] !== null, waits, JSON.stringify(text)));
  await Promise.all(answers);
  assert.equal(fresh.nestedLanguagesFor("<script>x()</script>"), null, "loaded: nothing to wait for");
});

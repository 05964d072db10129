// The commands tab's logic without a page: drafts and the commands they
// write, the form's error groups, free names, a selection as template, the
// catalogue of building blocks, and the trial run.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import {
  catalogText,
  commandOf,
  draftOf,
  formErrors,
  freeName,
  newDraft,
  newStep,
  nextFillIn,
  selectionTemplate,
  trialRun,
  typedName,
} from "../../commands/draft.js";
import { parse_command, write_command } from "../../commands/model.js";
import { renderTemplate } from "../../commands/template.js";

const fixture = (name) => readFileSync(new URL(`./fixtures/${name}`, import.meta.url), "utf8");
const draft = (over) => Object.assign(newDraft(), { name: "ok", description: "Fin", template: "x" }, over);
const user = (name, more = {}) => ({ command: { name, kind: "template", description: "d", aliases: [], source: "user", path: `/k/${name}.md`, body: "x", ...more }, enabled: true });
const builtin = (name, more = {}) => ({ command: { name, kind: "check", description: "d", aliases: [], source: "builtin", path: null, body: "builtin: all", ...more }, enabled: true });

test("the catalogue sent with a description is the fixed text in each language", () => {
  for (const lang of ["da", "en"]) {
    const text = catalogText(lang);
    assert.equal(text + "\n", fixture(`catalog-${lang}.txt`), lang);
    // The backend refuses a catalogue over 8,000 characters.
    assert.ok([...text].length <= 8000, lang);
  }
});

test("form errors land in the group of the field that causes them", () => {
  const entries = [user("rettelse"), builtin("tjek", { shortcut: "F8", scope: "document" })];
  const cases = [
    ["a bad name", draft({ name: "Bad Name" }), { name: 1 }],
    ["a long description", draft({ description: "x".repeat(81) }), { description: 1 }],
    ["a bad name and a long description", draft({ name: "-x", description: "x".repeat(90) }), { name: 1, description: 1 }],
    ["an empty template", draft({ template: "" }), { body: 1 }],
    ["a name another file has", draft({ name: "rettelse" }), { name: 1 }],
    ["a shortcut in use", draft({ shortcut: "F8" }), { other: 1 }],
    ["an AI command without instruction", draft({ kind: "ai", ai: "" }), { body: 1 }],
    ["a clean template", draft({}), {}],
  ];
  for (const [what, d, want] of cases) {
    const e = formErrors(d, entries, null, "da");
    const got = Object.fromEntries(["name", "description", "body", "other"].filter((g) => e[g].length).map((g) => [g, e[g].length]));
    assert.deepEqual(got, want, what);
    assert.equal(e.steps.size, 0, what);
  }
  const e = formErrors(draft({ name: "rettelse", shortcut: "F8" }), entries, null, "da");
  assert.deepEqual(e.name, ["Du har allerede en kommando, der hedder /rettelse."]);
  assert.deepEqual(e.other, ["F8 bruges allerede af /tjek."]);
  // The command being edited does not count against itself: by its file, or by the name it keeps.
  assert.deepEqual(formErrors(draft({ name: "rettelse" }), entries, "/k/rettelse.md", "da").name, []);
  assert.deepEqual(formErrors(draft({ name: "tjek", kind: "check", check: "a => b", shortcut: "F8" }), entries, null, "da").other, []);
});

test("body errors keep their line for a template or word list, and go to their step for a transform", () => {
  const t = formErrors(draft({ template: "Hej\n{{dato}} {{ukendt}}" }), [], null, "da");
  assert.deepEqual(t.body, ["Linje 2: Feltet {{ukendt}} findes ikke."]);
  const c = formErrors(draft({ kind: "check", check: "a => b\nuden pil" }), [], null, "en");
  assert.deepEqual(c.body, ["Line 2: The line has no arrow. Write the rule as: from => to"]);
  // An empty body has no line to point at.
  assert.deepEqual(formErrors(draft({ kind: "check", check: "" }), [], null, "da").body, ["Ordlisten er tom. Skriv én regel pr. linje: fra => til"]);

  const clipFirst = formErrors(draft({ kind: "transform", steps: [newStep("clip"), newStep("tidy")] }), [], null, "da");
  assert.deepEqual([...clipFirst.steps], [[0, ["»clip« skal stå sidst i kæden."]]]);
  assert.deepEqual(clipFirst.body, []);
  const emptySearch = formErrors(draft({ kind: "transform", steps: [newStep("tidy"), newStep("replace")] }), [], null, "en");
  assert.deepEqual([...emptySearch.steps], [[1, ["“replace” cannot search for an empty text."]]]);
  // No steps at all is an error of the body as a whole.
  assert.equal(formErrors(draft({ kind: "transform", steps: [] }), [], null, "da").body.length, 1);
});

test("a draft writes the command the form shows, and reads back to the same draft", () => {
  const t = commandOf(draft({ kind: "template", scope: "document", newfile: true, output: "questions" }));
  assert.equal(t.scope, "selection");
  assert.equal(t.newfile, true);
  assert.equal(t.output, null);
  const ai = commandOf(draft({ kind: "ai", ai: "Find x", newfile: true, output: "questions", scope: "document", shortcut: "" }));
  assert.deepEqual([ai.newfile, ai.output, ai.scope, ai.shortcut, ai.body], [false, "questions", "document", null, "Find x"]);

  const steps = [
    { block: "replace", texts: ['sagde "hej"', "a\\b\tc"], options: ["word"] },
    { block: "case", texts: [], options: ["upper"] },
    { block: "clip", texts: [], options: [] },
  ];
  const command = commandOf(draft({ name: "  ret  ", description: " Retter ", kind: "transform", steps }));
  assert.equal(command.name, "ret");
  assert.equal(command.description, "Retter");
  const read = parse_command(write_command(command), "user", "/k/ret.md", "da");
  assert.deepEqual(read.errors, []);
  assert.deepEqual(draftOf(read.command, "da").steps, steps);
});

test("what the name field keeps of what is typed", () => {
  for (const [typed, kept] of [
    ["/Rettelse", "rettelse"],
    ["//ABC-1", "abc-1"],
    ["a/b", "a/b"],
    ["x".repeat(30), "x".repeat(24)],
  ]) {
    assert.equal(typedName(typed), kept, typed);
  }
});

test("a free name: cut to 21, trailing hyphens gone, a number added while taken", () => {
  const taken = new Set(["dato", "dato-2", "date", "abcdefghijklmnopqrstu"]);
  const cases = [
    ["rettelse", "rettelse"],
    ["dato", "dato-3"],
    ["abcdefghijklmnopqrstuvwxyz1234", "abcdefghijklmnopqrstu-2"],
    ["abcdefghijklmnopqrst-----", "abcdefghijklmnopqrst"],
    ["---", "kommando"],
    ["", "kommando"],
  ];
  for (const [wish, want] of cases) assert.equal(freeName(wish, taken, "da"), want, wish);
  assert.equal(freeName("", taken, "en"), "command");
});

test("a selection as template inserts its fields literally", () => {
  const p = selectionTemplate("  Rettet {{dato}} af mig\nanden linje  ", new Set(["rettet-dato"]), "da");
  assert.equal(p.name, "rettet-dato-2");
  assert.equal(p.body, "Rettet \\{{dato}} af mig\nanden linje");
  assert.equal(p.description, "Sætter »Rettet {{dato}} af mig« ind");
  assert.equal(renderTemplate(p.body, { lang: "da", now: new Date(2026, 0, 2) }).text, "Rettet {{dato}} af mig\nanden linje");

  const long = selectionTemplate("ord ".repeat(20), new Set(), "en");
  assert.equal(long.name, "ord-ord");
  assert.equal(long.description, `Inserts “${"ord ".repeat(13).slice(0, 49)}…”`);
  assert.ok([...long.description].length <= 80);
  assert.equal(selectionTemplate(" \n\t ", new Set(), "da"), null);
  // No word at all still gives a usable name.
  assert.equal(selectionTemplate("!!", new Set(), "da").name, "kommando");
});

test("the fill-in button takes the next free number, at most 9", () => {
  for (const [body, n] of [
    ["", 1],
    ["{{1:navn}} og {{3}}", 4],
    ["{{9:x}}", 9],
    ["\\{{5}} {{dato}}", 1],
  ]) {
    assert.equal(nextFillIn(body), n, body);
  }
});

test("the trial run shows what would happen and changes nothing", () => {
  const ctx = { now: new Date(2026, 4, 17, 9, 5), selection: "", clean: "Det er nok. Det er nok godt.", counts: { words: 1234, characters: 5000, readingMinutes: 5.6 }, file: { name: "Ida", filename: "Brev", title: "Et brev" } };
  const run = (d, c = ctx, lang = "da") => trialRun(d, formErrors(d, [], null, lang), c, lang);
  const texts = (lines) => lines.map((l) => `${l.kind}:${l.text}`);

  assert.deepEqual(texts(run(draft({ template: "{{navn}} {{dato:iso}} {{tid}} {{ord}} {{titel}} {{læsetid}}" }))), [
    "title:Sådan bliver det",
    "text:Ida 2026-05-17 09.05 1.234 Et brev 6",
    "note:Intet er ændret i teksten.",
  ]);
  const example = run(draft({ kind: "transform", steps: [newStep("tidy"), newStep("clip")] }));
  assert.equal(example[0].text, "Prøvet på et eksempel. Markér noget i teksten for at prøve på det.");
  assert.equal(example[4].text, 'Hun sagde: "Det går nok". Det gjorde det ikke...\nanden linje\nførste linje\nanden linje');
  assert.equal(example[5].text, "Bagefter flyttes teksten til Fraklip.");
  const own = run(draft({ kind: "transform", steps: [{ block: "case", texts: [], options: ["upper"] }] }), { ...ctx, selection: "hej" }, "en");
  assert.deepEqual(texts(own), ["note:Tried on your selection.", "title:Before", "text:hej", "title:After", "text:HEJ", "note:Nothing in the text has changed."]);

  const check = draft({ kind: "check", check: "nok => ?" });
  assert.deepEqual(texts(run(check)).slice(0, 4), ["note:Prøvet på hele teksten. 2 fund.", "title:De første", "text:nok: ?", "text:nok: ?"]);
  assert.equal(run(check, { ...ctx, selection: "nok" }, "en")[0].text, "Tried on your selection. 1 finding.");
  assert.equal(run(check, { ...ctx, selection: "intet" }, "en")[0].text, "Tried on your selection. No findings.");

  assert.deepEqual(texts(run(draft({ template: "{{ukendt}}" }))), ["error:Ret fejlene først."]);
  assert.deepEqual(texts(run(draft({ kind: "transform", steps: [] }), ctx, "en")), ["error:Add a step first."]);
  assert.deepEqual(texts(run(draft({ kind: "transform", steps: [newStep("clip"), newStep("tidy")] }))), ["error:Ret fejlene først."]);
});

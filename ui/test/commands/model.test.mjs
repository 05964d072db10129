// Command files read, checked and written, with one fixture file per case in
// fixtures/commands; the built-in commands as file texts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { BUILTIN_FILES } from "../../commands/builtins.js";
import { check_command, command_file_name, parse_command, write_command } from "../../commands/model.js";

const fixture = (name) => readFileSync(new URL(`../fixtures/commands/${name}`, import.meta.url), "utf8");
const errorsOf = (name, lang) => parse_command(fixture(name), "user", `/k/${name}`, lang).errors.map((e) => [e.line, e.message]);

test("head rules: each error at its key's line, or the opening line when the key is missing, in both languages", () => {
  const cases = [
    ["no-name.md", [[1, "Kommandoen mangler et navn (name).", "The command has no name."]]],
    [
      "bad-name.md",
      [[2, "Navnet »Rettelse« kan ikke bruges. Brug små bogstaver, tal og bindestreg, højst 24 tegn.", "The name “Rettelse” cannot be used. Use lower-case letters, digits and hyphens, at most 24 characters."]],
    ],
    [
      "bad-alias.md",
      [
        [
          5,
          "Navnet »en-alt-for-lang-alias-med-mang« kan ikke bruges. Brug små bogstaver, tal og bindestreg, højst 24 tegn.",
          "The name “en-alt-for-lang-alias-med-mang” cannot be used. Use lower-case letters, digits and hyphens, at most 24 characters.",
        ],
      ],
    ],
    ["no-kind.md", [[1, "Kommandoen mangler en slags (kind): template, transform, check eller ai.", "The command has no kind: template, transform, check or ai."]]],
    ["unknown-kind.md", [[3, "Slagsen »skabelon« findes ikke. Vælg template, transform, check eller ai.", "There is no kind called “skabelon”. Choose template, transform, check or ai."]]],
    ["no-description.md", [[1, "Kommandoen mangler en beskrivelse (description).", "The command has no description."]]],
    ["description-81.md", [[4, "Beskrivelsen er på 81 tegn. Der er plads til 80.", "The description is 81 characters. There is room for 80."]]],
    ["description-80.md", []],
    ["bad-scope.md", [[5, "scope skal være selection eller document.", "scope has to be selection or document."]]],
    ["bad-newfile.md", [[5, "newfile skal være yes eller no.", "newfile has to be yes or no."]]],
    ["newfile-transform.md", [[5, "Kun en skabelon kan oprette en ny fil (newfile).", "Only a template can create a new file (newfile)."]]],
    ["ai-no-output.md", [[1, "En AI-kommando skal have en svarform (output). Vælg findings eller questions.", "An AI command needs an answer form (output). Choose findings or questions."]]],
    ["ai-bad-output.md", [[5, "Svarformen »svar« findes ikke. Vælg findings eller questions.", "There is no answer form called “svar”. Choose findings or questions."]]],
    ["output-on-template.md", [[5, "Kun AI-kommandoer har en svarform (output).", "Only AI commands have an answer form (output)."]]],
    ["bad-shortcut.md", [[5, "Genvejen skal være en af tasterne F5, F6, F8, F9.", "The shortcut has to be one of the keys F5, F6, F8, F9."]]],
    ["bad-lang.md", [[5, "lang skal være da eller en.", "lang has to be da or en."]]],
    // The unread line leaves the kind missing too.
    [
      "no-colon.md",
      [
        [1, "Kommandoen mangler en slags (kind): template, transform, check eller ai.", "The command has no kind: template, transform, check or ai."],
        [3, "Linjen kan ikke læses. Hovedet består af linjer som: name: rettelse", "The line cannot be read. The head is made of lines like: name: correction"],
      ],
    ],
    [
      "unknown-key.md",
      [
        [
          4,
          "Nøglen »Farve« findes ikke. De mulige er: name, kind, description, aliases, scope, newfile, output, shortcut, lang.",
          "There is no key called “Farve”. The possible ones are: name, kind, description, aliases, scope, newfile, output, shortcut, lang.",
        ],
      ],
    ],
    // The second kind (ai) would also ask for an answer form: only the first counts.
    ["repeated-key.md", [[5, "Nøglen »kind« står to gange.", "The key “kind” appears twice."]]],
    ["not-opening.md", [[3, "Filen skal begynde med en linje med tre bindestreger: ---", "The file has to begin with a line of three hyphens: ---"]]],
    ["empty.md", [[1, "Filen skal begynde med en linje med tre bindestreger: ---", "The file has to begin with a line of three hyphens: ---"]]],
    ["unclosed-head.md", [[2, "Hovedet mangler sin sidste linje med tre bindestreger: ---", "The head is missing its last line of three hyphens: ---"]]],
    ["size-20481.md", [[1, "Filen fylder 21 KB. En kommando må højst fylde 20 KB.", "The file is 21 KB. A command can be at most 20 KB."]]],
    ["size-20480.md", []],
  ];
  for (const [file, expected] of cases) {
    assert.deepEqual(errorsOf(file, "da"), expected.map(([line, da]) => [line, da]), file);
    assert.deepEqual(errorsOf(file, "en"), expected.map(([line, , en]) => [line, en]), file);
  }
});

test("body rules per kind, with the engines' own errors at the file's lines", () => {
  const cases = [
    ["template-fields.md", "da", [[7, "Feltet {{ukendt}} findes ikke."], [8, "Der kan kun være én {{markør}} i en skabelon."]]],
    ["template-fields.md", "en", [[7, "There is no field called {{ukendt}}."], [8, "A template can only have one {{cursor}}."]]],
    ["template-empty.md", "da", [[6, "Skabelonen er tom. Skriv teksten under hovedet."]]],
    ["transform-steps.md", "da", [[8, "»clip« skal stå sidst i kæden."], [9, "Klodsen »sortér« findes ikke."]]],
    ["transform-empty.md", "en", [[6, "The transform has no steps. Write one block per line."]]],
    ["check-rules.md", "da", [[7, "Linjen mangler en pil. Skriv reglen som: fra => til"], [9, "Der står ikke noget foran pilen."]]],
    ["check-builtin.md", "da", [[6, "Det indbyggede tjek »stavning« findes ikke. Vælg mellem: all, names, gaps, repeats."]]],
    ["check-builtin.md", "en", [[6, "There is no built-in check called “stavning”. Choose from: all, names, gaps, repeats."]]],
    ["check-empty.md", "da", [[6, "Ordlisten er tom. Skriv én regel pr. linje: fra => til"]]],
    ["ai-empty.md", "en", [[7, "The instruction is empty. Write below the head what the language model should look for."]]],
    ["ai-2000.md", "da", []],
    ["ai-2001.md", "da", [[7, "Instruksen er på 2001 tegn. Der er plads til 2000."]]],
    ["ai-2001.md", "en", [[7, "The instruction is 2001 characters. There is room for 2000."]]],
    ["bom-crlf.md", "da", [[7, "Feltet {{ukendt}} findes ikke."]]],
  ];
  for (const [file, lang, expected] of cases) assert.deepEqual(errorsOf(file, lang), expected, `${file} ${lang}`);
});

test("a file that reads: keys in any case, values trimmed, the body after its blank lines", () => {
  const { command, errors } = parse_command(fixture("ok-capital-key.md"), "user", "/k/ok.md", "da");
  assert.deepEqual(errors, []);
  assert.deepEqual(command, {
    name: "rettelse",
    kind: "template",
    description: "En note med dato",
    aliases: ["fix", "ret"],
    scope: "selection",
    newfile: false,
    output: null,
    shortcut: "F8",
    lang: null,
    body: "Rettet {{dato}}",
    source: "user",
    path: "/k/ok.md",
  });
  assert.equal(command_file_name(command), "rettelse.md");
  // Written back in the fixed order, without a scope line for "selection".
  assert.equal(write_command(command), "---\nname: rettelse\nkind: template\ndescription: En note med dato\naliases: fix, ret\nshortcut: F8\n---\nRettet {{dato}}\n");
  // A byte-order mark and CR LF are read past.
  assert.equal(parse_command(fixture("bom-crlf.md").replace("{{ukendt}}", "{{dato}}"), "user", null, "da").command.body, "Hej {{dato}}");
});

test("writing: every key that applies, in order, and the body tidied", () => {
  const command = {
    name: "spørg",
    kind: "ai",
    description: "Spørg",
    aliases: ["ask"],
    scope: "document",
    newfile: false,
    output: "questions",
    shortcut: "F9",
    lang: "da",
    body: "\r\n\r\nHvad mangler?\r\nOg hvorfor?  \n\n",
  };
  const text = write_command(command);
  assert.equal(text, "---\nname: spørg\nkind: ai\ndescription: Spørg\naliases: ask\nscope: document\noutput: questions\nshortcut: F9\nlang: da\n---\nHvad mangler?\nOg hvorfor?\n");
  const again = parse_command(text, "user", "/k/spørg.md", "da").command;
  assert.deepEqual(again, { ...command, body: "Hvad mangler?\nOg hvorfor?", source: "user", path: "/k/spørg.md" });
  assert.match(write_command({ name: "ny", kind: "template", description: "Ny", newfile: true, body: "# {{titel}}" }), /\nnewfile: yes\n---\n# \{\{titel\}\}\n$/);
});

test("checking a command: head errors at line 0, body errors at their lines, and the size of its file", () => {
  const good = { name: "ret", kind: "check", description: "Ret", aliases: [], scope: "selection", newfile: false, output: null, shortcut: null, lang: null, body: "a => b" };
  assert.deepEqual(check_command(good, "da"), []);
  const cases = [
    [{ description: "to\nlinjer" }, [[0, "Beskrivelsen skal stå på én linje."]]],
    [{ name: "" }, [[0, "Kommandoen mangler et navn (name)."]]],
    // The word list's own errors count (they did not when the editor ran a command).
    [{ body: "a => b\nuden pil" }, [[2, "Linjen mangler en pil. Skriv reglen som: fra => til"]]],
    [{ kind: "ai", body: "x" }, [[0, "En AI-kommando skal have en svarform (output). Vælg findings eller questions."]]],
    [{ body: "a => " + "b".repeat(20480) }, [[0, "Filen fylder 21 KB. En kommando må højst fylde 20 KB."]]],
  ];
  for (const [change, expected] of cases) {
    assert.deepEqual(check_command({ ...good, ...change }, "da").map((e) => [e.line, e.message]), expected, JSON.stringify(change).slice(0, 60));
  }
});

test("the sixteen built-ins: 32 texts that read cleanly and write back unchanged", () => {
  assert.equal(BUILTIN_FILES.length, 16);
  const names = { da: new Set(), en: new Set() };
  for (const pair of BUILTIN_FILES) {
    pair.forEach((text, i) => {
      const lang = i === 0 ? "da" : "en";
      const { command, errors } = parse_command(text, "builtin", "/ignored", lang);
      assert.deepEqual(errors, [], text);
      assert.equal(command.source, "builtin");
      assert.equal(command.path, null);
      assert.equal(write_command(command), text);
      names[lang].add(command.name);
    });
  }
  assert.equal(names.da.size, 16);
  assert.equal(names.en.size, 16);
});

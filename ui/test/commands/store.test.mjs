// The command store with a fake command bridge, settings and storage: the
// built-ins merged with the writer's files, switches, saving and the recent list.
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import * as store from "../../commands/store.js";

const file = (fileName, head, body = "x") => ({
  path: `/k/${fileName}`,
  fileName,
  text: `---\n${Object.entries(head).map(([k, v]) => `${k}: ${v}`).join("\n")}\n---\n${body}\n`,
  error: null,
});
const template = (fileName, name, more = {}) => file(fileName, { name, kind: "template", description: `Om ${name}`, ...more });

let listing;
let calls;
let settings;
let saved;

beforeEach(() => {
  listing = () => [];
  calls = [];
  settings = { disabledCommands: [] };
  saved = new Map();
  store.configureCommandStore({
    invoke: async (name, args) => {
      calls.push([name, args]);
      if (name === "commands_list") return listing();
      if (name === "command_save") return `/k/${args.fileName}`;
      return null;
    },
    settings: () => settings,
    patchSettings: async (changes) => {
      settings = { ...settings, ...changes };
      return true;
    },
    storage: () => ({ getItem: (k) => saved.get(k) ?? null, setItem: (k, v) => saved.set(k, v) }),
  });
});

const names = (list) => list.map((c) => c.name);

test("user files come first in the language's order; a second file of a name and unreadable files are broken", async () => {
  listing = () => [
    template("Rettelse.md", "rettelse"),
    template("aarettelse.md", "rettelse", { description: "Den anden" }),
    { path: "/k/stor.md", fileName: "stor.md", text: "", error: "Filen er for stor (højst 20 KB)." },
    file("uden.md", { name: "uden", kind: "template" }),
    template("møde.md", "møde", { lang: "da" }),
  ];
  await store.load_commands();
  // Danish collation: "aa" is "å", after "r".
  const da = store.enabled_commands("da");
  assert.deepEqual(names(da.slice(0, 2)), ["møde", "rettelse"]);
  assert.equal(da.find((c) => c.name === "rettelse").path, "/k/Rettelse.md");
  assert.equal(da.filter((c) => c.name === "møde").length, 1);
  assert.equal(da.find((c) => c.name === "møde").source, "user");
  assert.deepEqual(
    store.broken_commands("da").map((b) => [b.fileName, b.errors.map((e) => [e.line, e.message])]),
    [
      ["stor.md", [[0, "Filen er for stor (højst 20 KB)."]]],
      ["uden.md", [[1, "Kommandoen mangler en beskrivelse (description)."]]],
      ["aarettelse.md", [[1, "En anden fil hedder allerede /rettelse. Giv den ene et andet navn."]]],
    ],
  );
  // English: "aarettelse.md" sorts first and is the one used; the Danish-only command is listed, not offered.
  assert.equal(store.enabled_commands("en").find((c) => c.name === "rettelse").description, "Den anden");
  assert.equal(store.broken_commands("en")[0].errors[0].message, "Another file is already named /rettelse. Rename one of them.");
  assert.ok(store.command_entries("en").some((e) => e.command.name === "møde" && e.command.source === "user"));
  assert.ok(!names(store.enabled_commands("en")).includes("møde"));
  assert.ok(names(store.enabled_commands("en")).includes("meeting"));
});

test("the built-ins in the interface language answer to the other language's names and the folded forms", async () => {
  await store.load_commands();
  const da = store.enabled_commands("da");
  const en = store.enabled_commands("en");
  assert.equal(da.length, 16);
  assert.equal(en.length, 16);
  const aliases = (list, name) => [...list.find((c) => c.name === name).aliases].sort();
  assert.deepEqual(aliases(da, "møde"), ["meeting", "moede"]);
  assert.deepEqual(aliases(en, "meeting"), ["moede", "møde"]);
  assert.deepEqual(aliases(da, "redaktør"), ["editor", "redaktoer"]);
  // A name that is a built-in's own name in this language is no alias.
  assert.deepEqual(aliases(da, "argument"), []);
  assert.deepEqual(aliases(en, "check"), ["tjek"]);
  const meeting = en.find((c) => c.name === "meeting");
  assert.deepEqual({ ...meeting, aliases: [] }, {
    name: "meeting",
    kind: "template",
    description: "Meeting notes with decisions and actions",
    aliases: [],
    scope: "selection",
    newfile: false,
    output: null,
    shortcut: null,
    lang: null,
    body: "# Meeting: {{1:topic}}, {{date}}\n\nPresent: {{2:names}}\n\n## Decided\n\n- {{cursor}}\n\n## Actions\n\n- [ ] {{3:Who does what, and by when}}\n\n## Next time\n\n-",
    source: "builtin",
    path: null,
  });
  assert.ok(da.every((c) => store.validateCommand(c, "da").length === 0));
  assert.ok(en.every((c) => store.validateCommand(c, "en").length === 0));
});

test("switching off goes by name, whichever command carries it, and is kept sorted in the settings", async () => {
  listing = () => [template("møde.md", "møde")];
  await store.load_commands();
  let told = 0;
  const stop = store.onCommandsChanged(() => told++);
  await store.set_command_enabled("sorter", false);
  await store.set_command_enabled("møde", false);
  await store.set_command_enabled("dato", false);
  await store.set_command_enabled("dato", true);
  stop();
  assert.deepEqual(settings.disabledCommands, ["møde", "sorter"]);
  assert.equal(told, 4);
  assert.ok(!names(store.enabled_commands("da")).includes("møde"));
  assert.deepEqual(
    store.command_entries("da").filter((e) => !e.enabled).map((e) => [e.command.name, e.command.source]),
    [["møde", "user"], ["sorter", "builtin"]],
  );
  // Settings not loaded yet: nothing counts as switched off.
  store.configureCommandStore({ settings: () => { throw new Error("not loaded"); } });
  assert.equal(store.enabled_commands("da").length, 16);
});

test("a failed listing leaves the built-ins and passes the failure on; a late answer does not overwrite a newer one", async () => {
  listing = () => [template("egen.md", "egen")];
  await store.load_commands();
  assert.ok(names(store.enabled_commands("da")).includes("egen"));
  listing = () => {
    throw "Mappen kan ikke læses";
  };
  await assert.rejects(store.load_commands(), (e) => e === "Mappen kan ikke læses");
  assert.equal(store.enabled_commands("da").length, 16);
  assert.deepEqual(store.broken_commands("da"), []);

  let release;
  const slow = new Promise((resolve) => (release = resolve));
  listing = () => slow;
  const first = store.load_commands();
  listing = () => [template("ny.md", "ny")];
  await store.load_commands();
  release([template("gammel.md", "gammel")]);
  await first;
  assert.ok(names(store.enabled_commands("da")).includes("ny"));
  assert.ok(!names(store.enabled_commands("da")).includes("gammel"));
});

test("saving and deleting call the backend and read the files again", async () => {
  const command = { name: "ret", kind: "template", description: "Ret", aliases: [], scope: "selection", newfile: false, output: null, shortcut: null, lang: null, body: "Rettet", source: "builtin", path: null };
  listing = () => [template("ret.md", "ret")];
  assert.equal(await store.save_command(command, "/k/gammel.md"), "/k/ret.md");
  assert.deepEqual(calls.slice(0, 2), [
    ["command_save", { fileName: "ret.md", text: "---\nname: ret\nkind: template\ndescription: Ret\n---\nRettet\n", previousPath: "/k/gammel.md" }],
    ["commands_list", undefined],
  ]);
  assert.equal(store.enabled_commands("da")[0].path, "/k/ret.md");
  await store.save_command(command);
  assert.equal(calls[2][1].previousPath, null);
  listing = () => [];
  await store.delete_command("/k/ret.md");
  assert.deepEqual(calls.slice(4), [["command_delete", { path: "/k/ret.md" }], ["commands_list", undefined]]);
  assert.ok(!names(store.enabled_commands("da")).includes("ret"));
});

test("the recent list: newest first, three at most; unreadable storage counts as empty and a failed write is ignored", () => {
  for (const name of ["a", "b", "c", "a", "d"]) store.remember_recent_command(name);
  assert.deepEqual(store.recent_commands(), ["d", "a", "c"]);
  assert.equal(saved.get("kx-commands-recent"), '["d","a","c"]');
  for (const bad of ["{", '{"a":1}', '["x", 3, "y"]']) {
    saved.set("kx-commands-recent", bad);
    assert.deepEqual(store.recentCommands(), bad.startsWith("[") ? ["x", "y"] : []);
  }
  store.configureCommandStore({
    storage: () => ({
      getItem: () => null,
      setItem: () => {
        throw new Error("full");
      },
    }),
  });
  store.noteCommandUsed("z");
  assert.deepEqual(store.recent_commands(), []);
});

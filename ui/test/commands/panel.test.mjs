// The commands tab in a page of its own (jsdom) with a fake bridge: the list
// and its switches, deleting and opening files, the form's live check and
// save, the proposal, describing with consent and Stop, and focus.
import { test, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import * as store from "../../commands/store.js";
import { CommandsPanel } from "../../commands/panel.js";
import { loadUiLanguage } from "../../shared/i18n.js";

const command = (head, body = "x") => `---\n${Object.entries(head).map(([k, v]) => `${k}: ${v}`).join("\n")}\n---\n${body}\n`;
const file = (fileName, text) => ({ path: `/k/50%/${fileName}`, fileName, text, error: null });
const READY = { chosen: "claude", providers: [{ id: "claude", name: "Claude", ready: true }] };

let dom;
let doc;
let files;
let calls;
let settings;
let notices;
let answers;
let stored;
let panel;
let view;

const tick = () => new Promise((r) => setTimeout(r, 0));
async function settle() {
  for (let i = 0; i < 8; i++) await tick();
}

function fakeView(text, from = 0, to = 0) {
  return {
    focused: 0,
    state: { doc: { toString: () => text }, selection: { main: { from, to } }, sliceDoc: (a, b) => text.slice(a, b) },
    focus() {
      this.focused += 1;
    },
  };
}

beforeEach(async () => {
  dom = new JSDOM("<!doctype html><body></body>", { pretendToBeVisual: true });
  doc = dom.window.document;
  files = [
    file("rettelse.md", command({ name: "rettelse", kind: "template", description: "Min rettelse" }, "Rettet {{dato}}")),
    file("engelsk.md", command({ name: "eng", kind: "template", description: "Kun engelsk", lang: "en" })),
    { path: "/k/<b>x</b>.md", fileName: "<b>x</b>.md", text: "---\nname: x\nkind: template\ndescription: d\nfoo: 1\nbar: 2\nbaz: 3\nqux: 4\nquux: 5\ncorge: 6\n---\nx\n", error: null },
  ];
  calls = [];
  settings = { disabledCommands: [] };
  notices = [];
  stored = new Map();
  answers = { ai_status: READY };
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (name === "commands_list") return files;
    if (name === "command_save") return `/k/${args.fileName}`;
    if (typeof answers[name] === "function") return answers[name](args);
    return answers[name] ?? null;
  };
  store.configureCommandStore({
    invoke,
    settings: () => settings,
    patchSettings: async (changes) => {
      settings = { ...settings, ...changes };
      return true;
    },
  });
  await store.load_commands();
  view = fakeView("Hun sagde nok. Det er nok.\n", 0, 0);
  panel = new CommandsPanel(view, {
    doc,
    invoke,
    notice: (m) => notices.push(m),
    storage: () => ({ getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => stored.set(k, v) }),
    fileContext: () => ({ name: "Ida", filename: "Prøve", title: "Prøve" }),
  });
  panel.mount(doc.body);
  await settle();
});

afterEach(async () => {
  panel.destroy();
  await loadUiLanguage(async () => "da");
});

const $ = (key) => [...doc.querySelectorAll("[data-key]")].find((n) => n.dataset.key === key) ?? null;
const texts = (css) => [...doc.querySelectorAll(css)].map((n) => n.textContent);
const click = async (key) => {
  const node = $(key);
  assert.ok(node, `no control ${key}`);
  node.click();
  await settle();
};
const type = async (key, value) => {
  const node = $(key);
  node.value = value;
  node.dispatchEvent(new dom.window.Event("input", { bubbles: true }));
  await settle();
};
const choose = async (key, value) => {
  const node = $(key);
  node.value = value;
  node.dispatchEvent(new dom.window.Event("change", { bubbles: true }));
  await settle();
};
const focused = () => doc.activeElement?.dataset?.key ?? null;

test("the list: broken files as literal text, your own, the built-ins by kind, a language note", () => {
  assert.deepEqual(texts(".cx-group > h3"), ["Kan ikke læses", "Egne", "Skabeloner", "Omformninger", "Tjek", "AI"]);
  const broken = doc.querySelector(".cx-broken-row");
  assert.equal(broken.querySelector(".cx-file").textContent, "<b>x</b>.md");
  assert.equal(broken.querySelector("b"), null);
  assert.deepEqual(
    texts(".cx-broken-row .cx-errors li").map((t) => t.slice(0, 16)),
    ["Linje 5: Nøglen ", "Linje 6: Nøglen ", "Linje 7: Nøglen ", "Linje 8: Nøglen ", "Linje 9: Nøglen "],
  );
  assert.deepEqual(texts(".cx-own .cx-name"), ["/eng", "/rettelse"]);
  assert.deepEqual(texts(".cx-own .cx-lang"), ["kun engelsk"]);
  assert.ok($("edit:user:rettelse") && $("file:/k/50%/rettelse.md") && $("delete:/k/50%/rettelse.md"));
  assert.ok($("edit:builtin:dato") && !$("edit:user:dato"));
  // With a provider ready the box asks what the command should do.
  assert.ok($("describe") && $("suggest") && $("new"));
});

test("without a provider the box says how to turn AI help on", async () => {
  answers.ai_status = { chosen: "claude", providers: [{ id: "claude", name: "Claude", ready: false }] };
  window_event("kx-ai-changed");
  await settle();
  assert.equal($("describe"), null);
  // The panel sits inside the settings: the way is the tab above, and describing is not offered.
  assert.match(doc.querySelector(".cx-new").textContent, /Sæt AI-hjælp op på fanen AI-hjælp ovenfor/);
  assert.deepEqual(calls.filter(([n]) => n === "ai_status").map(([, a]) => a.refresh), [false, true]);
});

function window_event(name, detail) {
  dom.window.dispatchEvent(new dom.window.CustomEvent(name, { detail }));
}

test("a switch writes the switched-off names; a failure is a notice", async () => {
  $("switch:builtin:tjek").click();
  await settle();
  assert.deepEqual(settings.disabledCommands, ["tjek"]);
  assert.ok(doc.querySelector('[data-kind="check"] .cx-row').classList.contains("cx-off"));
  assert.equal($("switch:builtin:tjek").title, "Slå til");
  assert.equal(focused(), null);
  store.configureCommandStore({ patchSettings: async () => Promise.reject(new Error("Disken er fuld")) });
  $("switch:builtin:dato").click();
  await settle();
  assert.deepEqual(notices, ["Disken er fuld"]);
});

test("delete asks in the row, then moves the file to the bin; open as file sends the path with % escaped", async () => {
  const opened = [];
  dom.window.addEventListener("kx-open-link", (e) => opened.push(e.detail));
  await click("file:/k/50%/rettelse.md");
  assert.deepEqual(opened, ["/k/50%25/rettelse.md"]);

  await click("delete:/k/50%/rettelse.md");
  assert.equal(doc.querySelector(".cx-confirm span").textContent, "Læg /rettelse i papirkurven?");
  assert.equal(focused(), "delete-no");
  await click("delete-no");
  assert.equal(doc.querySelector(".cx-confirm"), null);
  assert.equal(focused(), "delete:/k/50%/rettelse.md");

  await click("delete:/k/<b>x</b>.md");
  files = files.filter((f) => f.fileName !== "<b>x</b>.md");
  await click("delete-yes");
  assert.deepEqual(calls.filter(([n]) => n === "command_delete"), [["command_delete", { path: "/k/<b>x</b>.md" }]]);
  assert.deepEqual(notices, ["<b>x</b>.md ligger i papirkurven."]);
  assert.equal(doc.querySelector(".cx-broken"), null);
});

test("the form: name typed with a slash, errors per group once touched, a used key disabled, focus to the first error on save", async () => {
  // The writer's own /tjek, with F8, replaces the built-in.
  files.push(file("tjek.md", command({ name: "tjek", kind: "check", description: "Mit tjek", scope: "document", shortcut: "F8" }, "builtin: all")));
  await store.load_commands();
  assert.equal(doc.querySelector(".cx-own .cx-key").textContent, "F8");
  await click("new");
  assert.equal(doc.querySelector(".cx-title").textContent, "Ny kommando");
  assert.equal(focused(), "name");
  await type("name", "/Rettelse2");
  assert.equal($("name").value, "rettelse2");
  assert.equal(focused(), "name");
  // Untouched groups show nothing yet.
  assert.equal(doc.querySelectorAll(".cx-errors").length, 0);
  await type("name", "-bad");
  assert.deepEqual(texts(".cx-field .cx-errors"), ["Navnet »-bad« kan ikke bruges. Brug små bogstaver, tal og bindestreg, højst 24 tegn."]);
  // A description pasted past the field's limit shows under its own group.
  await type("description", "x".repeat(81));
  assert.deepEqual(texts(".cx-field .cx-errors").map((t) => t.slice(0, 22)), ["Navnet »-bad« kan ikke", "Beskrivelsen er på 81 "]);
  assert.equal($("description").closest(".cx-field").querySelector(".cx-errors").textContent, "Beskrivelsen er på 81 tegn. Der er plads til 80.");

  const f8 = [...$("shortcut").options].find((o) => o.value === "F8");
  assert.equal(f8.textContent, "F8 (bruges af /tjek)");
  assert.equal(f8.disabled, true);

  await click("cmd-kind:transform");
  assert.equal($("cmd-scope:selection").getAttribute("aria-checked"), "true");
  await choose("add-step", "clip");
  await choose("add-step", "tidy");
  assert.deepEqual(texts(".cx-step-errors"), ["»clip« skal stå sidst i kæden."]);
  await click("step:0:down");
  assert.equal(doc.querySelectorAll(".cx-step-errors").length, 0);
  assert.deepEqual(texts(".cx-step-label"), ["Ryd op i mellemrum", "Flyt til fraklip"]);

  await click("save");
  assert.equal(focused(), "name");
  assert.equal(calls.filter(([n]) => n === "command_save").length, 0);
  await type("name", "ret-op");
  await type("description", "Rydder op");
  await click("save");
  const [, args] = calls.find(([n]) => n === "command_save");
  assert.equal(args.fileName, "ret-op.md");
  assert.equal(args.text, "---\nname: ret-op\nkind: transform\ndescription: Rydder op\n---\ntidy\nclip\n");
  assert.equal(args.previousPath, null);
  assert.deepEqual(notices, ["/ret-op er gemt."]);
  assert.equal(panel.mode, "list");
});

test("editing your own command saves over its file, and a rename keeps the old path for the move", async () => {
  await click("edit:user:rettelse");
  assert.equal(doc.querySelector(".cx-title").textContent, "Ret /rettelse");
  assert.equal($("body").value, "Rettet {{dato}}");
  await type("name", "rettelse-ny");
  await click("save");
  const [, args] = calls.find(([n]) => n === "command_save");
  assert.deepEqual([args.fileName, args.previousPath], ["rettelse-ny.md", "/k/50%/rettelse.md"]);
  // The fake folder still lists the old file: the focus falls back to "Byg selv".
  assert.equal(focused(), "new");
});

test("a transform's steps: texts, a single option as a list, up to eight steps", async () => {
  await click("new");
  await click("cmd-kind:transform");
  await choose("add-step", "replace");
  assert.deepEqual([$("step:0:text:0").placeholder, $("step:0:text:1").placeholder], ["Find", "Erstat med"]);
  assert.ok($("step:0:opt:word") && $("step:0:opt:case"));
  await choose("add-step", "case");
  assert.deepEqual([...$("step:1:option").options].map((o) => o.textContent), ["STORE BOGSTAVER", "små bogstaver", "Stort begyndelsesbogstav"]);
  await choose("step:1:option", "lower");
  await type("step:0:text:0", 'sagde "x"');
  $("step:0:opt:word").click();
  await settle();
  assert.equal(panel.form.draft.steps.map((s) => s.options.join()).join("|"), "word|lower");
  for (let i = 0; i < 6; i++) await choose("add-step", "tidy");
  assert.equal($("add-step").disabled, true);
  assert.match(doc.querySelector(".cx-body").textContent, /En omformning kan højst have 8 trin\./);
  await click("step:7:remove");
  assert.equal($("add-step").disabled, false);
});

test("customizing a built-in saves a user file of its name; a save failure shows in the form", async () => {
  await click("edit:builtin:dato");
  assert.equal(doc.querySelector(".cx-title").textContent, "Tilpas /dato");
  assert.match(doc.querySelector(".cx-hint").textContent, /Du retter i din egen kopi/);
  const saveAnswer = () => Promise.reject("Mappen er skrivebeskyttet");
  // The store's own save answers command_save; the failure comes from it.
  store.configureCommandStore({
    invoke: async (name, args) => {
      calls.push([name, args]);
      if (name === "command_save") return saveAnswer();
      return name === "commands_list" ? files : null;
    },
  });
  await click("save");
  assert.deepEqual(texts(".cx-other li"), ["Mappen er skrivebeskyttet"]);
  assert.equal(panel.mode, "form");
  store.configureCommandStore({
    invoke: async (name, args) => {
      calls.push([name, args]);
      return name === "commands_list" ? files : name === "command_save" ? `/k/${args.fileName}` : null;
    },
  });
  await click("save");
  const saves = calls.filter(([n]) => n === "command_save").map(([, a]) => a.fileName);
  assert.deepEqual(saves, ["dato.md", "dato.md"]);
  const text = calls.filter(([n]) => n === "command_save").at(-1)[1].text;
  assert.match(text, /^---\nname: dato\nkind: template\ndescription: Dagens dato\n/);
  assert.match(text, /\n---\n\{\{dato\}\}\n$/);
  assert.equal(panel.mode, "list");
});

test("the trial run of a form and the field buttons of a template", async () => {
  await click("new");
  await type("body", "Hej ");
  const area = $("body");
  area.setSelectionRange(4, 4);
  await click("field:navn");
  assert.equal(panel.form.draft.template, "Hej {{navn}}");
  assert.equal(focused(), "body");
  assert.equal($("field:1:tekst").textContent, "{{1:tekst}}");
  await type("body", "{{1:a}} {{2:b}}");
  assert.equal($("field:1:tekst").textContent, "{{3:tekst}}");
  await type("body", "Fra {{navn}} om {{titel}}");
  await click("try");
  assert.deepEqual(texts(".cx-trial pre"), ["Fra Ida om Prøve"]);
  assert.equal(texts(".cx-trial p").at(-1), "Intet er ændret i teksten.");
  await click("cmd-kind:ai");
  assert.equal($("try"), null);
  assert.equal($("cmd-scope:document").getAttribute("aria-checked"), "true");
});

test("selection as template: the proposal with its fields escaped, saved under a free name", async () => {
  panel.viewOf = () => fakeView("Start\nRettet {{dato}} af mig\n", 6, 28);
  assert.equal(panel.selectionAsTemplate(), true);
  assert.equal(doc.querySelector(".cx-title").textContent, "Ny skabelon");
  assert.equal($("proposal-name").value, "rettet-dato");
  assert.deepEqual(texts(".cx-trial pre"), ["Rettet {{dato}} af mig"]);
  assert.equal($("proposal-again"), null);
  await type("proposal-name", "/Rettelse");
  await click("proposal-save");
  assert.deepEqual(texts(".cx-errors li"), ["/rettelse findes allerede. Vælg et andet navn."]);
  await type("proposal-name", "rettet");
  await click("proposal-save");
  const [, args] = calls.find(([n]) => n === "command_save");
  assert.equal(args.text, "---\nname: rettet\nkind: template\ndescription: Sætter »Rettet {{dato}} af mig« ind\n---\nRettet \\{{dato}} af mig\n");
  assert.deepEqual(notices, ["/rettet er gemt. Skriv /rettet i teksten for at bruge den."]);

  panel.viewOf = () => fakeView("tekst", 2, 2);
  assert.equal(panel.selectionAsTemplate(), false);
  assert.equal(notices.at(-1), "Markér først den tekst, der skal blive en skabelon.");
});

test("the window event opens nothing by itself: the page calls selectionAsTemplate", () => {
  // The panel does not listen to it; the page opens the settings first.
  window_event("kx-template-from-selection");
  assert.equal(panel.mode, "list");
});

test("describing: consent asked when storage throws, Send held for the panel's life, the proposal from the answer", async () => {
  panel.hooks.storage = () => ({
    getItem() {
      throw new Error("no storage");
    },
    setItem() {
      throw new Error("no storage");
    },
  });
  answers.ai_design_command = () => ({ possible: true, reason: "", name: "rettelse", description: "Rettelsesnote med dato", kind: "template", body: "Rettet {{dato}}: {{1:hvad}}", output: "", scope: "selection" });
  await type("describe", "  en rettelsesnote med dagens dato  ");
  await click("suggest");
  assert.equal(panel.mode, "describe");
  assert.match(doc.querySelector(".cx-consent p").textContent, /^Beskrivelsen sendes til Claude via din egen konto\./);
  assert.equal(focused(), "consent-yes");
  assert.equal(calls.filter(([n]) => n === "ai_design_command").length, 0);
  await click("consent-yes");
  const [, args] = calls.find(([n]) => n === "ai_design_command");
  assert.equal(args.description, "en rettelsesnote med dagens dato");
  assert.match(args.catalog, /^SLAGS \(kind\) OG KROP \(body\)\n/);
  assert.equal(panel.mode, "proposal");
  assert.equal(doc.querySelector(".cx-title").textContent, "Forslag");
  // "rettelse" is taken by the user's file: the proposal gets a free name.
  assert.equal($("proposal-name").value, "rettelse-2");
  assert.ok($("proposal-again"));
  // Asking again does not ask for consent again.
  await click("proposal-again");
  await click("suggest");
  assert.equal(doc.querySelector(".cx-consent"), null);
  assert.equal(calls.filter(([n]) => n === "ai_design_command").length, 2);
});

test("describing: stored consent, empty text, impossible and unusable answers", async () => {
  stored.set("kx-ai-ok-claude", "1");
  await click("suggest");
  assert.equal(doc.querySelector(".cx-message").textContent, "Skriv først, hvad kommandoen skal kunne.");
  const cases = [
    [{ possible: false, reason: "Kræver en sprogmodel, der skriver." }, "Kræver en sprogmodel, der skriver."],
    [{ possible: false, reason: "  " }, "Det kan ikke bygges af kommandoernes klodser."],
    [
      { possible: true, name: "x", description: "d", kind: "transform", body: "explode\nclip\ntidy", output: "", scope: "selection" },
      "Forslaget kunne ikke bruges. Klodsen »explode« findes ikke. »clip« skal stå sidst i kæden.",
    ],
    [{ possible: true, name: "x", description: "d", kind: "ai", body: "Find x", output: "", scope: "document" }, /^Forslaget kunne ikke bruges\. En AI-kommando skal have en svarform/],
  ];
  await type("describe-text", "noget");
  for (const [answer, message] of cases) {
    answers.ai_design_command = () => answer;
    await click("suggest");
    assert.equal(panel.mode, "describe");
    if (message instanceof RegExp) assert.match(doc.querySelector(".cx-message").textContent, message);
    else assert.equal(doc.querySelector(".cx-message").textContent, message);
  }
  answers.ai_design_command = () => Promise.reject({ message: "Claude svarede ikke." });
  await click("suggest");
  assert.equal(doc.querySelector(".cx-message").textContent, "Claude svarede ikke.");
});

test("Stop leaves the view idle, cancels the Claude run, and a late answer changes nothing", async () => {
  stored.set("kx-ai-describe-ok-claude", "1");
  let answer;
  answers.ai_design_command = () => new Promise((resolve) => (answer = resolve));
  await type("describe", "en rettelsesnote");
  await click("suggest");
  assert.match(doc.querySelector(".cx-busy").textContent, /^Spørger Claude/);
  assert.equal($("describe-text").disabled, true);
  assert.equal(focused(), "stop");
  await click("stop");
  assert.equal(doc.querySelector(".cx-busy"), null);
  assert.equal($("describe-text").disabled, false);
  assert.ok(calls.some(([n]) => n === "claude_cancel"));
  answer({ possible: true, name: "sen", description: "d", kind: "template", body: "x", output: "", scope: "selection" });
  await settle();
  assert.equal(panel.mode, "describe");
  assert.equal(doc.querySelector(".cx-message"), null);
  // Back abandons too.
  await click("suggest");
  await click("back");
  answer({ possible: true, name: "sen", description: "d", kind: "template", body: "x", output: "", scope: "selection" });
  await settle();
  assert.equal(panel.mode, "list");
});

test("English texts, and Escape gives the focus to the editor", async () => {
  await loadUiLanguage(async () => "en");
  panel.render();
  assert.deepEqual(texts(".cx-group > h3").slice(0, 3), ["Can't be read", "Your own", "Templates"]);
  assert.deepEqual(texts(".cx-own .cx-lang"), []);
  await click("new");
  await type("name", "a");
  await type("description", "b");
  await click("cmd-kind:ai");
  await type("body", "Find the weak spots");
  assert.equal(doc.querySelector(".cx-counter").textContent, "19 of 2,000 characters.");
  $("name").dispatchEvent(new dom.window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  assert.equal(view.focused, 1);
});

test("a store change redraws the list and keeps the focused control", async () => {
  $("switch:builtin:sorter").focus();
  files = [...files, file("ny.md", command({ name: "ny", kind: "template", description: "Ny" }))];
  await store.load_commands();
  assert.deepEqual(texts(".cx-own .cx-name"), ["/eng", "/ny", "/rettelse"]);
  assert.equal(focused(), "switch:builtin:sorter");
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { JSDOM } from "jsdom";
import { startOverview } from "../../notes/overview.js";

const html = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "pages", "noteoversigt.html"), "utf8");

// The overview page with a bridge that records calls and answers from
// `answers`; the notes service is a stand-in over the same bridge.
async function overview(answers = {}, { withService = true } = {}) {
  const { window } = new JSDOM(html);
  const calls = [];
  const handlers = new Map();
  const invoke = async (name, args) => {
    calls.push(args === undefined ? name : [name, args]);
    const answer = answers[name];
    if (answer instanceof Error) throw answer.message;
    return typeof answer === "function" ? answer() : answer ?? null;
  };
  const listen = (name, fn) => handlers.set(name, fn);
  const errors = [];
  const notes = withService
    ? {
        list: () => invoke("notes_list"),
        newNote: () => invoke("note_new", {}),
        openList: () => invoke("note_list_open", {}),
        open: (note) => invoke("note_open", { path: note.path }),
      }
    : undefined;
  await startOverview({ document: window.document, invoke, listen, notes, onError: (e) => errors.push(e) });
  const key = (k) => window.document.dispatchEvent(new window.KeyboardEvent("keydown", { key: k, bubbles: true }));
  const $ = (id) => window.document.getElementById(id);
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return { window, calls, handlers, errors, key, $, tick };
}

test("lists the notes, focuses the search field and then announces itself", async () => {
  const { calls, $, window } = await overview({ notes_list: [{ path: "/n/a.md", text: "# Indkøb\nmælk" }, { path: "/n/b.md", title: "Idé" }] });
  assert.deepEqual(calls, ["notes_list", "overview_ready"]);
  assert.equal(window.document.activeElement, $("no-search"));
  assert.deepEqual([...$("no-cards").children].map((c) => c.textContent), ["Indkøb", "Idé"]);
  assert.equal($("no-count").textContent, "2 noter");
  assert.equal($("no-heading").hidden, true);
});

test("without the notes service, or with one that fails, the list is empty and the window still shows", async () => {
  const none = await overview({}, { withService: false });
  assert.deepEqual(none.calls, ["overview_ready"]);
  assert.equal(none.$("no-new").hidden, true);
  assert.equal(none.$("no-list").hidden, true);
  assert.equal(none.$("no-heading").textContent, "Ingen noter endnu");

  const failing = await overview({ notes_list: new Error("Denne funktion er ikke tilgængelig endnu.") });
  assert.deepEqual(failing.calls, ["notes_list", "overview_ready"]);
  assert.equal(failing.$("no-cards").children.length, 0);
  assert.equal(failing.$("no-heading").hidden, false);
});

test("Escape clears a search first and hides the overview only when the field is empty", async () => {
  const { calls, key, $, window } = await overview({ notes_list: [{ path: "/a", title: "Alfa" }, { path: "/b", title: "Beta" }] });
  calls.length = 0;
  $("no-search").value = "bet";
  $("no-search").dispatchEvent(new window.Event("input"));
  assert.deepEqual([...$("no-cards").children].map((c) => c.textContent), ["Beta"]);
  key("Escape");
  assert.equal($("no-search").value, "");
  assert.deepEqual(calls, []);
  key("Escape");
  assert.deepEqual(calls, ["overview_hide"]);
});

test("overview-shown clears the search, resets the selection and reloads", async () => {
  let round = 0;
  const { calls, handlers, key, $, window } = await overview({ notes_list: () => (++round === 1 ? [{ path: "/a", title: "Alfa" }] : [{ path: "/a", title: "Alfa" }, { path: "/b", title: "Beta" }]) });
  key("ArrowDown");
  assert.equal($("no-cards").children[0].getAttribute("aria-selected"), "true");
  $("no-search").value = "alf";
  calls.length = 0;
  $("no-search").blur();
  await handlers.get("overview-shown")({ event: "overview-shown", payload: null });
  assert.deepEqual(calls, ["notes_list"]);
  assert.equal($("no-search").value, "");
  assert.equal(window.document.activeElement, $("no-search"));
  assert.deepEqual([...$("no-cards").children].map((c) => c.getAttribute("aria-selected")), ["false", "false"]);
});

test("an action that succeeds hides the overview; one that fails says why and stays", async () => {
  const ok = await overview({ notes_list: [] });
  ok.calls.length = 0;
  ok.$("no-new").click();
  await ok.tick();
  assert.deepEqual(ok.calls, [["note_new", {}], "overview_hide"]);

  const bad = await overview({ notes_list: [], note_list_open: new Error("ingen noteliste") });
  bad.calls.length = 0;
  bad.$("no-list").click();
  await bad.tick();
  assert.deepEqual(bad.calls, [["note_list_open", {}]]);
  assert.deepEqual(bad.errors, ["ingen noteliste"]);
});

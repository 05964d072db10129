import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorView } from "@codemirror/view";
import { redo, undo } from "@codemirror/commands";
import { withDom as withBareDom } from "../editor/dom.mjs";
import { createEditorState, setCritic } from "../../editor/setup.js";
import { authorshipField } from "../../editor/authorship.js";
import * as critic from "../../history/critic.js";
import { loadUiLanguage } from "../../shared/i18n.js";
import { VersionsTab, compareMarks, comparedSuggestions, countText, dayLabel, describe, timeText } from "../../history/versions.js";
import { wordDiff } from "./wordDiff.mjs";

const withDom = (fn) =>
  withBareDom(fn, {
    prepare(window) {
      window.Range.prototype.getClientRects = () => [];
      window.Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0 });
    },
  });

async function inLanguage(lang, fn) {
  await loadUiLanguage(async () => lang);
  try {
    return await fn();
  } finally {
    await loadUiLanguage(async () => "da");
  }
}

const NOW = new Date(2026, 4, 14, 16, 30);
const at = (d, h, m) => new Date(2026, 4, d, h, m).getTime();

test("days, times, descriptions and counts in both languages", async () => {
  const rows = [
    // [what, value, Danish, English]
    ["today", () => dayLabel(at(14, 0, 1), NOW), "I dag", "Today"],
    ["yesterday late", () => dayLabel(at(13, 23, 59), NOW), "I går", "Yesterday"],
    ["older", () => dayLabel(at(3, 9, 0), NOW), "03.05.2026", "03/05/2026"],
    ["across a month", () => dayLabel(new Date(2026, 3, 30, 12).getTime(), new Date(2026, 4, 1, 8)), "I går", "Yesterday"],
    ["time", () => timeText(at(14, 14, 5)), "Kl. 14.05", "14:05"],
    ["time in the bar", () => timeText(at(14, 9, 7), false), "09.07", "09:07"],
    ["unnamed restore", () => describe({ source: "restore", label: null, summary: null }), { text: "Gemt før skift", named: false }, { text: "Saved before switching", named: false }],
    ["app, empty place", () => describe({ source: "app", label: null, summary: { place: "", added: 1, removed: 0 } }), { text: "Skrevet", named: false }, { text: "Written", named: false }],
    ["app with a place", () => describe({ source: "app", label: null, summary: { place: "»Kapitel 2 …«", added: 1, removed: 0 } }), { text: "»Kapitel 2 …«", named: true }, { text: "»Kapitel 2 …«", named: true }],
    ["named first", () => describe({ source: "first", label: "Sendt til redaktøren", summary: null }), { text: "Sendt til redaktøren", named: true }, { text: "Sendt til redaktøren", named: true }],
    ["unknown source", () => describe({ source: "sync", label: null, summary: null }), { text: "sync", named: false }, { text: "sync", named: false }],
    ["1 added, 2 removed", () => countText({ added: 1, removed: 2 }), "+1 nyt ord, 2 fjernet", "+1 new word, 2 removed"],
    ["3 added", () => countText({ added: 3, removed: 0 }), "+3 nye ord", "+3 new words"],
    ["1 removed", () => countText({ added: 0, removed: 1 }), "1 ord fjernet", "1 word removed"],
    ["4 removed", () => countText({ added: 0, removed: 4 }), "4 ord fjernet", "4 words removed"],
    ["nothing counted", () => countText({ added: 0, removed: 0 }), "Små rettelser", "Small corrections"],
  ];
  for (const [what, value, da, en] of rows) {
    assert.deepEqual(value(), da, `${what} (da)`);
    await inLanguage("en", () => assert.deepEqual(value(), en, `${what} (en)`));
  }
});

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

// A tab over a real editor; `answers[name](args)` plays the backend.
async function withTab(text, answers, fn) {
  await withDom(async (window) => {
    setCritic(critic);
    const doc = window.document;
    const main = doc.createElement("main");
    main.id = "main";
    doc.body.append(main);
    const changes = [];
    const view = new EditorView({
      state: createEditorState(text, { authors: [], me: { kind: "human", name: "Mig", identifier: "mig" } }, null, () => changes.push(true)),
      parent: doc.getElementById("editor"),
    });
    const calls = [];
    const notices = [];
    const banners = [];
    const events = [];
    const paused = [];
    const state = { path: "/t/Tekst.md" };
    const tab = new VersionsTab(
      {
        view: () => view,
        path: () => state.path,
        pause: async (on) => {
          paused.push(on);
          if (on && answers.pause) await answers.pause();
        },
      },
      {
        invoke: async (name, args) => {
          calls.push([name, args]);
          const answer = answers[name];
          if (!answer) throw new Error(`no ${name}`);
          return answer(args);
        },
        notify: (m) => notices.push(m),
        showBanner: (m, actions, options) => {
          banners.push({ m, actions, options });
          return banners.length;
        },
        hideBanner() {},
        emit: (name) => events.push(name),
        now: () => NOW,
        document: doc,
      },
    );
    doc.body.append(tab.el);
    try {
      await fn({ window, doc, view, tab, calls, notices, banners, events, paused, state, changes });
    } finally {
      view.destroy();
    }
  });
}

const VERSIONS = [
  { id: 9, ts: at(14, 14, 5), source: "app", label: null, chars: 30, summary: { place: "Kapitel \u202e1", added: 1, removed: 2 } },
  { id: 8, ts: at(14, 9, 0), source: "restore", label: null, chars: 20, summary: { place: "", added: 0, removed: 0 } },
  { id: 7, ts: at(13, 20, 0), source: "external", label: "<b>Sendt</b>", chars: 20, summary: null },
  { id: 6, ts: at(2, 8, 0), source: "first", label: null, chars: 10, summary: null },
];

test("the list is grouped by day; labels go in as text; a failed listing is one error line", async () => {
  await withTab("Nu.", { history_list: () => VERSIONS }, async ({ tab, calls }) => {
    await tab.render();
    assert.deepEqual(calls[0], ["history_list", { path: "/t/Tekst.md" }]);
    const items = [...tab.el.children].map((el) => (el.className === "vs-day" ? `# ${el.textContent}` : [...el.children].map((c) => c.textContent).join(" | ")));
    assert.deepEqual(items, [
      "# I dag",
      // A place in the text shows its direction marks as U+FFFD.
      "Kl. 14.05 | Kapitel \ufffd1 | +1 nyt ord, 2 fjernet",
      "Kl. 09.00 | Gemt før skift | Små rettelser",
      "# I går",
      "Kl. 20.00 | <b>Sendt</b>",
      "# 02.05.2026",
      "Kl. 08.00 | Første udgave",
    ]);
    assert.equal(tab.el.querySelector("b"), null);
    assert.ok(tab.el.querySelectorAll(".vs-row")[2].querySelector(".vs-what").classList.contains("vs-named"));
  });
  await withTab("Nu.", { history_list: () => Promise.reject("Historikken kunne ikke læses: låst") }, async ({ tab }) => {
    await tab.render();
    assert.equal(tab.el.innerHTML, '<p class="cl-error">Historikken kunne ikke læses: låst</p>');
  });
  await withTab("Nu.", { history_list: () => VERSIONS }, async ({ tab, calls, state }) => {
    state.path = null;
    await tab.render();
    assert.equal(calls.length, 0);
    assert.equal(tab.el.children.length, 0);
  });
});

test("two quick clicks show only the second version; back restores the text with its undo history", async () => {
  const first = deferred();
  const texts = { 6: first.promise, 7: Promise.resolve({ text: "Anden udgave", authors: [] }) };
  await withTab("Teksten nu", { history_get: ({ id }) => texts[id] }, async ({ doc, view, tab, paused, changes, notices }) => {
    view.dispatch({ changes: { from: 10, insert: "!" }, userEvent: "input.type" });
    const before = view.state;
    const a = tab.preview({ id: 6, ts: at(14, 10, 0) });
    const b = tab.preview({ id: 7, ts: at(13, 9, 30) });
    await b;
    first.resolve({ text: "Første udgave", authors: [] });
    await a;
    assert.equal(view.state.doc.toString(), "Anden udgave");
    assert.equal(view.state.readOnly, true);
    assert.equal(view.state.facet(EditorView.editable), false);
    assert.ok(doc.body.classList.contains("previewing"));
    const bar = doc.querySelectorAll(".vs-bar");
    assert.equal(bar.length, 1);
    assert.deepEqual([...bar[0].children].map((c) => c.textContent), ["I går kl. 09.30", "Gendan denne udgave", "Sammenlign med nu", "Tilbage til nu"]);
    assert.deepEqual(paused, [true]);
    // No edit reaches the shown version, whatever sends it; the writer is told.
    for (const userEvent of ["input.stylefix", "input.spelling", "input.command", "input.ai", undefined]) {
      view.dispatch({ changes: { from: 0, to: 5, insert: "Rettet" }, userEvent });
    }
    await Promise.resolve();
    assert.equal(view.state.doc.toString(), "Anden udgave");
    assert.match(notices.at(-1), /^Der vises en ældre udgave af teksten\. Gå tilbage til nu for at rette i teksten\.$/);
    const changed = changes.length;
    await tab.back();
    assert.equal(view.state, before);
    assert.equal(changes.length, changed);
    assert.equal(doc.querySelector(".vs-bar"), null);
    assert.ok(!doc.body.classList.contains("previewing"));
    assert.deepEqual(paused, [true, false]);
    // The undo history came back with the state.
    const { undo } = await import("@codemirror/commands");
    undo(view);
    assert.equal(view.state.doc.toString(), "Teksten nu");
  });
});

test("a late answer after back, a failed pause and another text all preview nothing", async () => {
  const late = deferred();
  await withTab("Nu", { history_get: () => late.promise }, async ({ doc, view, tab, paused }) => {
    const p = tab.preview({ id: 1, ts: at(14, 8, 0) });
    await tab.back();
    late.resolve({ text: "Gammel", authors: [] });
    await p;
    assert.equal(view.state.doc.toString(), "Nu");
    assert.ok(!doc.body.classList.contains("previewing"));
    assert.deepEqual(paused, []);
  });
  const pause = () => Promise.reject(new Error("Teksten kunne ikke gemmes."));
  await withTab("Nu", { history_get: () => ({ text: "Gammel", authors: [] }), pause }, async ({ doc, view, tab, notices }) => {
    await tab.preview({ id: 1, ts: at(14, 8, 0) });
    assert.deepEqual(notices, ["Teksten kunne ikke gemmes."]);
    assert.equal(view.state.doc.toString(), "Nu");
    assert.equal(tab.saved, null);
    assert.equal(doc.querySelector(".vs-bar"), null);
  });
  const slow = deferred();
  await withTab("Nu", { history_get: () => ({ text: "Gammel", authors: [] }), pause: () => slow.promise }, async ({ view, tab, paused, state }) => {
    const p = tab.preview({ id: 1, ts: at(14, 8, 0) });
    await tick();
    state.path = "/t/Anden.md";
    slow.resolve();
    await p;
    assert.equal(view.state.doc.toString(), "Nu");
    assert.deepEqual(paused, [true]);
  });
});

test("compare marks a given diff, skipping a hidden block, with the English singular notice", async () => {
  const old = "Et ord.\n\n[^1]: gammel note\n";
  const now = "Et nyt ord.\n\n[^1]: ny note\n";
  const diff = [
    { from: 3, to: 3, insert: "nyt " },
    { from: 15, to: 21, insert: "ny" },
  ];
  assert.equal(compareMarks(diff, old, now).length, 2);
  await inLanguage("en", () =>
    withTab(now, { history_get: () => ({ text: old, authors: [] }), word_diff: () => diff }, async ({ view, tab, calls, banners }) => {
      await tab.preview({ id: 3, ts: at(14, 8, 0) });
      await tab.compare();
      assert.deepEqual(calls.at(-1), ["word_diff", { old, new: now }]);
      assert.equal(view.state.doc.toString(), "Et {++nyt ++}ord.\n\n[^1]: ny note\n");
      assert.equal(banners.length, 1);
      assert.equal(banners[0].m, "1 difference from that version is marked. Accept keeps the new text, reject goes back.");
      assert.deepEqual(banners[0].actions.map((a) => a.label), ["Accept all", "Reject all", "One at a time"]);
      // Rejecting goes back to the version's wording, except in the hidden block.
      banners[0].actions[1].run();
      assert.equal(view.state.doc.toString(), "Et ord.\n\n[^1]: ny note\n");
    }),
  );
  // Danish plural; the same text gives the no-difference notice; typing meanwhile drops the answer.
  const pending = deferred();
  let old2 = "a c";
  await withTab("a b", { history_get: () => ({ text: old2, authors: [] }), word_diff: () => pending.promise }, async ({ view, tab, banners, notices }) => {
    await tab.preview({ id: 3, ts: at(14, 8, 0) });
    const p = tab.compare();
    await tick();
    view.dispatch({ changes: { from: 3, insert: "!" } });
    pending.resolve([{ from: 2, to: 3, insert: "b" }]);
    await p;
    assert.equal(view.state.doc.toString(), "a b!");
    assert.deepEqual([banners, notices], [[], []]);
    const real = tab.io.invoke;
    const diffing = (edits) => async (name, args) => (name === "word_diff" ? edits : real(name, args));
    old2 = "x c!";
    await tab.preview({ id: 3, ts: at(14, 8, 0) });
    tab.io.invoke = diffing([{ from: 2, to: 3, insert: "b" }, { from: 0, to: 1, insert: "a" }]);
    await tab.compare();
    assert.equal(view.state.doc.toString(), "{~~x~>a~~} {~~c~>b~~}!");
    assert.equal(banners[0].m, "2 forskelle fra den udgave er markeret. Godtag beholder det nye, afvis går tilbage.");
    tab.io.invoke = diffing([]);
    await tab.preview({ id: 3, ts: at(14, 8, 0) });
    await tab.compare();
    assert.deepEqual(notices, ["Der er ingen forskel på den udgave og teksten nu."]);
  });
});

test("accept all and reject all act on the compare's own marks; the text's own suggestions stay as they were", async () => {
  // [what, the version, the text now]: every text now holds suggestions of its own.
  const cases = [
    ["an own insertion, a word changed after it", "Forslag {++gammelt++} står. Og mere.\n", "Forslag {++gammelt++} står. Og mindre.\n"],
    ["an own replacement, a word added before it", "Han {~~gik~>løb~~} hjem.\n", "Så han {~~gik~>løb~~} hjem.\n"],
    ["a table cell", "| År | Antal |\n|---|---|\n| 2025 | 12 {++ca.++} |\n", "| År | Antal |\n|---|---|\n| 2025 | 13 {++ca.++} |\n"],
    ["a code span", "Kør `gammel` {++nu++}.\n", "Kør `ny` {++nu++}.\n"],
    ["a footnote", "Slut.[^1] {++Ja.++} Næste sætning.\n\n[^1]: Noten.\n", "Slut.[^1] {++Ja.++} Anden sætning.\n\n[^1]: Noten.\n"],
    ["a comment", "Tekst <!-- note --> gammel {++ord++}.\n", "Tekst <!-- note --> ny {++ord++}.\n"],
    ["a hidden block", "Tekst {++her++} før.\n\n<!-- kx:maal type=hoejst antal=500 enhed=ord -->\n", "Tekst {++her++} efter.\n\n<!-- kx:maal type=hoejst antal=500 enhed=ord -->\n"],
  ];
  for (const [what, version, now] of cases) {
    for (const accept of [true, false]) {
      const answers = { history_get: () => ({ text: version, authors: [] }), word_diff: ({ old, new: next }) => wordDiff(old, next) };
      await withTab(now, answers, async ({ view, tab, banners }) => {
        await tab.preview({ id: 3, ts: at(14, 8, 0) });
        await tab.compare();
        const marked = view.state.doc.toString();
        assert.notEqual(marked, now, `${what}: marked`);
        assert.equal(comparedSuggestions(view.state).length, critic.findRevisions(marked).length - critic.findRevisions(now).length, `${what}: every mark followed`);
        banners[0].actions[accept ? 0 : 1].run();
        assert.equal(view.state.doc.toString(), accept ? now : version, `${what}: ${accept ? "accept" : "reject"} all\n${marked}`);
        assert.deepEqual(comparedSuggestions(view.state), [], `${what}: nothing left to resolve`);
      });
    }
  }
});

test("the compare's marks are followed through typing, undo and redo; a suggestion typed later is the writer's", async () => {
  const version = "Et ord her.\n";
  const now = "Et andet ord her.\n";
  const answers = { history_get: () => ({ text: version, authors: [] }), word_diff: ({ old, new: next }) => wordDiff(old, next) };
  await withTab(now, answers, async ({ view, tab, banners }) => {
    await tab.preview({ id: 3, ts: at(14, 8, 0) });
    await tab.compare();
    const marked = view.state.doc.toString();
    assert.equal(marked, "Et {++andet ++}ord her.\n");
    // Typed right before and after the mark, and a suggestion of the writer's own.
    view.dispatch({ changes: { from: 3, insert: "x" } });
    view.dispatch({ changes: { from: 4 + "{++andet ++}".length, insert: "y" } });
    view.dispatch({ changes: { from: view.state.doc.length - 1, insert: " {++mit++}" } });
    assert.equal(view.state.doc.toString(), "Et x{++andet ++}yord her. {++mit++}\n");
    undo(view);
    undo(view);
    undo(view);
    undo(view);
    assert.equal(view.state.doc.toString(), now);
    assert.deepEqual(comparedSuggestions(view.state), []);
    banners[0].actions[0].run();
    assert.equal(view.state.doc.toString(), now, "no compare mark left to accept after the undo");
    // Redo brings the mark back as the compare's (with the typing grouped with it).
    while (!view.state.doc.toString().includes("{++andet ++}")) assert.ok(redo(view), "redo");
    const back = view.state.doc.toString();
    view.dispatch({ changes: { from: view.state.doc.length - 1, insert: " {++mit++}" }, userEvent: "input.type" });
    banners[0].actions[1].run();
    assert.equal(view.state.doc.toString(), back.replace("{++andet ++}", "").replace("\n", " {++mit++}\n"));
    undo(view);
    assert.ok(view.state.doc.toString().includes("{++andet ++}"));
    banners[0].actions[0].run();
    assert.equal(view.state.doc.toString(), back.replace("{++andet ++}", "andet ").replace("\n", " {++mit++}\n"), "the rejected mark is the compare's again after undo");
  });
});

test("restore keeps the text now first, then puts the version in with its authors", async () => {
  const authors = [{ author: { kind: "ai", name: "Claude" }, spans: [{ start: 0, end: 6 }] }];
  const answers = { history_get: () => ({ text: "Gammel tekst", authors }), history_keep: () => null };
  await withTab("Tekst nu", answers, async ({ view, tab, calls, events, doc, changes }) => {
    await tab.preview({ id: 4, ts: at(14, 8, 0) });
    const before = changes.length;
    await tab.restore();
    assert.deepEqual(calls.find((c) => c[0] === "history_keep"), ["history_keep", { path: "/t/Tekst.md", text: "Tekst nu", authors: [] }]);
    assert.equal(view.state.doc.toString(), "Gammel tekst");
    assert.ok(changes.length > before, "the session hears of the change");
    const record = view.state.field(authorshipField);
    assert.deepEqual(record.authors.map((e) => [e.author.kind, e.spans]), [["ai", [{ start: 0, end: 6 }]]]);
    assert.equal(record.me.name, "Mig");
    assert.deepEqual(events, ["kx-versions"]);
    assert.ok(!doc.body.classList.contains("previewing"));
  });
  answers.history_keep = () => Promise.reject("Versionen kunne ikke gemmes: disken er fuld");
  await withTab("Tekst nu", answers, async ({ view, tab, notices, events }) => {
    await tab.preview({ id: 4, ts: at(14, 8, 0) });
    await tab.restore();
    assert.deepEqual(notices, ["Versionen kunne ikke gemmes: disken er fuld"]);
    assert.ok(tab.previewing);
    assert.equal(view.state.doc.toString(), "Gammel tekst");
    assert.deepEqual(events, []);
  });
});

test("naming: Escape puts the old label back, leaving calls history_label once", async () => {
  await withTab("Nu", { history_list: () => VERSIONS, history_label: () => null }, async ({ window, tab, calls, events }) => {
    await tab.render();
    const row = tab.el.querySelectorAll(".vs-row")[2];
    const field = tab.rename(VERSIONS[2], row);
    assert.equal(field.className, "lib-rename");
    assert.equal(field.value, "<b>Sendt</b>");
    field.value = "Noget andet";
    // A save meanwhile does not take the field away.
    await tab.render();
    assert.ok(field.isConnected);
    let reached = false;
    window.document.addEventListener("keydown", () => (reached = true));
    field.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    field.dispatchEvent(new window.FocusEvent("blur"));
    await tick();
    assert.equal(reached, false);
    assert.deepEqual(calls.filter((c) => c[0] === "history_label"), [["history_label", { id: 7, label: "<b>Sendt</b>" }]]);
    assert.deepEqual(events, ["kx-versions"]);

    const other = tab.rename(VERSIONS[3], tab.el.querySelectorAll(".vs-row")[3]);
    assert.equal(other.placeholder, "Fx »Sendt til redaktøren«");
    other.value = "Første kladde";
    other.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    other.dispatchEvent(new window.FocusEvent("blur"));
    await tick();
    assert.deepEqual(calls.filter((c) => c[0] === "history_label").at(-1), ["history_label", { id: 6, label: "Første kladde" }]);
  });
});

// The style check's driver in the editor, against a stub worker: which
// answers are taken, the marks and their tooltips, filtering in the page,
// the settings applier, and the context menu's finding group.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorState } from "@codemirror/state";
import { authorshipRecord, setAuthorshipRecord } from "../../editor/authorship.js";
import { createEditorState, setLanguageTool } from "../../editor/setup.js";
import { installMenuBridge } from "../../pages/menubridge.js";
import { readability } from "../../shared/readability.js";
import {
  applyStyleSettings,
  currentDensity,
  currentFlags,
  currentLix,
  dismiss,
  dismiss_style_finding,
  flagAt,
  setHiddenCategories,
  setStrict,
  setStyleCheck,
  setStyleWorkerFactory,
  style_finding_at,
  styleCheckExtension,
} from "../../spelling/styleCheck.js";
import { withDom } from "../editor/dom.mjs";

class StubWorker {
  constructor() {
    this.posted = [];
    this.onmessage = null;
  }
  postMessage(message) {
    this.posted.push(message);
  }
  reply(request, flags, extra = {}) {
    this.onmessage({ data: { id: request.id, flags, lix: 31, lixLabel: "let", density: { sentences: 1, passive: 0, nominal: 0 }, ...extra } });
  }
  get last() {
    return this.posted.at(-1);
  }
}

const TEXT = "I den forbindelse gik vi. i den forbindelse kom de. Det var faktisk fint.";
const F1 = { from: 0, to: 17, kind: "floskel", message: "Kliché/floskel: sig det konkret." };
const F2 = { from: 26, to: 43, kind: "floskel", message: "Kliché/floskel: sig det konkret." };
const F3 = { from: 60, to: 67, kind: "hus:ai-ord", message: "«faktisk» <b>fed</b>", replacement: "rigtig" };
const F4 = { from: 0, to: 17, kind: "fyldord", message: "Fyldord." };

async function withCheck(t, text, fn, { record = null } = {}) {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const worker = new StubWorker();
    let made = 0;
    setStyleWorkerFactory(() => {
      made++;
      return worker;
    });
    let state = EditorState.create({ doc: text, extensions: [authorshipRecord, styleCheckExtension] });
    if (record) state = state.update({ effects: setAuthorshipRecord.of(record) }).state;
    const view = new EditorView({ state, parent: window.document.getElementById("editor") });
    let events = 0;
    window.addEventListener("kx-style", () => events++);
    const type = (insert, at = view.state.doc.length) => view.dispatch({ changes: { from: at, insert }, userEvent: "input.type" });
    const marks = () =>
      [...view.contentDOM.querySelectorAll(".kx-style")].map((el) => [el.className.replace(/\s+/g, " ").trim(), el.textContent, el.getAttribute("title")]);
    try {
      await fn({ view, window, worker, type, marks, events: () => events, made: () => made, tick: (ms) => t.mock.timers.tick(ms) });
    } finally {
      view.destroy();
    }
  });
  t.mock.timers.reset();
}

test("marks follow only the latest answer for the same text, 400 ms after typing stops", async (t) => {
  await withCheck(t, TEXT, async ({ view, worker, type, marks, tick, made, events }) => {
    tick(0);
    assert.equal(worker.posted.length, 0, "off: nothing is sent");
    assert.equal(made(), 0, "and no worker is made");
    setStyleCheck(view, true);
    tick(0);
    assert.equal(made(), 1);
    assert.deepEqual(worker.last, { id: worker.last.id, doc: TEXT, comma: "start", strict: false });

    worker.reply(worker.last, []);

    // Typing goes on: nothing is sent until 400 ms after the last key.
    const sent = worker.posted.length;
    for (let i = 0; i < 5; i++) {
      type("x");
      tick(399);
    }
    assert.equal(worker.posted.length, sent);
    tick(1);
    assert.equal(worker.posted.length, sent + 1);
    const older = worker.last;

    // While a request is in flight, a newer text waits for its answer.
    type("x");
    tick(400);
    assert.equal(worker.posted.length, sent + 1, "one request at a time");
    worker.reply(older, [F1]);
    assert.deepEqual(marks(), [], "an answer with an old id is dropped");
    tick(0);
    assert.equal(worker.posted.length, sent + 2, "the newest text goes once the worker is free");
    const latest = worker.last;
    assert.ok(latest.id > older.id);
    assert.equal(latest.doc, view.state.doc.toString());
    worker.reply(latest, [F1, F3]);
    assert.deepEqual(marks(), [
      ["kx-style kx-style-stryg", "I den forbindelse", "Kliché/floskel: sig det konkret."],
      ["kx-style kx-style-hus", "faktisk", "«faktisk» <b>fed</b> Forslag: »rigtig«"],
    ]);
    assert.equal(view.contentDOM.querySelector("b"), null, "the message is text, not markup");
    assert.deepEqual(readability(), { lix: 31, label: "let" });
    assert.deepEqual(currentLix(view), { lix: 31, label: "let" });
    assert.deepEqual(currentDensity(view), { sentences: 1, passive: 0, nominal: 0 });
    assert.equal(events(), 2, "\"kx-style\" once per accepted answer");

    // An answer to the latest request, but the text changed since: dropped.
    type("y");
    tick(400);
    const request = worker.last;
    type("z");
    worker.reply(request, []);
    assert.equal(marks().length, 2, "the earlier marks stay, moved with the text");
    tick(400);
    worker.reply(worker.last, [F1]);
    assert.equal(marks().length, 1);

    // The same answer twice is taken once; an answer after switching off is dropped.
    setStyleCheck(view, false);
    tick(0);
    assert.deepEqual(marks(), [], "off clears the marks");
    assert.equal(readability(), null);
    assert.deepEqual(currentFlags(view), []);
    assert.equal(currentLix(view), null);
    worker.reply(request, [F1]);
    assert.deepEqual(marks(), []);
  });
});

test("hiding a category and dismissing a finding filter without a new run", async (t) => {
  await withCheck(t, TEXT, async ({ view, worker, marks, tick, type, events }) => {
    setStyleCheck(view, true);
    tick(0);
    worker.reply(worker.last, [F1, F4, F2, F3]);
    const sent = worker.posted.length;
    const before = events();

    setHiddenCategories(view, ["hus"]);
    assert.equal(worker.posted.length, sent, "the text is unchanged: no new run");
    assert.deepEqual(marks().map((m) => m[1]), ["I den forbindelse", "I den forbindelse", "i den forbindelse"]);
    assert.equal(events(), before + 1);
    setHiddenCategories(view, ["hus"]);
    assert.equal(events(), before + 1, "the same set changes nothing");

    // Dismissal: the same kind on the same text (any case) goes; other kinds stay.
    const finding = flagAt(view.state, 3);
    assert.equal(finding.kind, "floskel");
    dismiss(view, finding);
    assert.equal(worker.posted.length, sent);
    assert.deepEqual(currentFlags(view).map((f) => f.kind), ["fyldord"]);
    assert.deepEqual(marks().map((m) => m[0]), ["kx-style kx-style-stryg"]);
    assert.equal(flagAt(view.state, 30), null);

    setHiddenCategories(view, []);
    assert.deepEqual(currentFlags(view).map((f) => f.kind), ["fyldord", "hus:ai-ord"], "a dismissal lasts");

    // With the text changed since the answer, refiltering runs again instead.
    type("!");
    setHiddenCategories(view, ["stryg"]);
    tick(0);
    assert.equal(worker.posted.length, sent + 1);
    worker.reply(worker.last, [F1, F2, F3]);
    assert.deepEqual(currentFlags(view).map((f) => f.kind), ["hus:ai-ord"], "the dismissal holds for the new answer");
  });
});

test("marks move with edits; flagAt gives present positions; strictness reruns", async (t) => {
  await withCheck(t, TEXT, async ({ view, worker, tick, type }) => {
    setStyleCheck(view, true);
    tick(0);
    worker.reply(worker.last, [F3]);
    type("Nu. ", 0);
    assert.deepEqual(flagAt(view.state, 64), { from: 64, to: 71, kind: "hus:ai-ord", message: F3.message, replacement: "rigtig" });
    assert.deepEqual(flagAt(view.state, 71)?.from, 64, "the end counts");
    assert.equal(flagAt(view.state, 72), null);
    assert.equal(style_finding_at, flagAt);
    assert.equal(dismiss_style_finding, dismiss);
    // Deleting the marked text removes its mark.
    view.dispatch({ changes: { from: 64, to: 71 } });
    assert.equal(flagAt(view.state, 64), null);

    const sent = worker.posted.length;
    setStrict(view, true);
    setStrict(view, true);
    tick(0);
    assert.equal(worker.posted.length, sent + 1, "one run for the change");
    assert.equal(worker.last.strict, true);

    // A failed analysis or a failing worker frees the way for the next text; the marks stay.
    const shownBefore = currentFlags(view);
    type("q");
    tick(400);
    assert.equal(worker.posted.length, sent + 1);
    worker.onmessage({ data: { id: worker.last.id, failed: true } });
    assert.deepEqual(currentFlags(view), shownBefore);
    tick(0);
    assert.equal(worker.posted.length, sent + 2);
    type("r");
    tick(400);
    worker.onerror({});
    tick(0);
    assert.equal(worker.posted.length, sent + 3);
    worker.reply(worker.last, [F3]);

    // Another text in the same view: the old findings and figure go, the check runs for the new one.
    worker.reply(worker.last, [F1]);
    assert.equal(currentFlags(view).length, 1);
    view.setState(EditorState.create({ doc: "Ny tekst.", extensions: [authorshipRecord, styleCheckExtension] }));
    assert.deepEqual(currentFlags(view), []);
    assert.equal(readability(), null);
    tick(0);
    assert.equal(worker.last.doc, "Ny tekst.");
  });
});

test("text from a reference source is blanked before the check", async (t) => {
  const text = "Mit ord. Citeret i den forbindelse.\nMere.";
  const record = { authors: [{ author: { kind: "reference", name: "Bog", identifier: null }, spans: [{ start: 9, end: 41 }] }] };
  await withCheck(
    t,
    text,
    async ({ view, worker, tick }) => {
      setStyleCheck(view, true);
      tick(0);
      assert.equal(worker.last.doc, "Mit ord. " + " ".repeat(26) + "\n" + " ".repeat(5));
      assert.equal(worker.last.doc.length, text.length);
    },
    { record },
  );
});

test("the settings applier: on only with a Danish interface", async (t) => {
  await withCheck(t, TEXT, async ({ view, worker, tick }) => {
    applyStyleSettings(view, { styleCheck: true, strictStyle: true, commaStyle: "uden", hiddenStyle: ["hus"] }, "en");
    tick(0);
    assert.equal(worker.posted.length, 0, "English interface: off");
    applyStyleSettings(view, { styleCheck: true, strictStyle: true, commaStyle: "uden", hiddenStyle: ["hus"] }, "da");
    tick(0);
    assert.equal(worker.posted.length, 1, "the changes of one settings record make one run");
    assert.deepEqual({ ...worker.last, id: 0 }, { id: 0, doc: TEXT, comma: "uden", strict: true });
    worker.reply(worker.last, [F1, F3]);
    assert.deepEqual(currentFlags(view).map((f) => f.kind), ["floskel"]);
    applyStyleSettings(view, {}, "da");
    tick(0);
    assert.deepEqual(currentFlags(view), [], "a missing key is off");
  });
});

test("the style check sits in the editor's extension list", async (t) => {
  setLanguageTool("styleCheck", styleCheckExtension);
  assert.throws(() => setLanguageTool("formattingKeys", []));
  const state = createEditorState(TEXT, null, 0, null);
  assert.equal(flagAt(state, 0), null, "the marks field is installed");
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const worker = new StubWorker();
    setStyleWorkerFactory(() => worker);
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const view = new EditorView({ state, parent: window.document.getElementById("editor") });
    setStyleCheck(view, true);
    t.mock.timers.tick(0);
    assert.equal(worker.last.doc, TEXT);
    view.destroy();
    t.mock.timers.reset();
  });
  setLanguageTool("styleCheck", []);
});

test("the context menu's finding group fixes and dismisses through the check", async (t) => {
  let settings = { styleNotUseful: { floskel: 1 } };
  await withCheck(t, TEXT, async ({ view, window, worker, tick }) => {
    installMenuBridge(view, {
      styleFindingAt: style_finding_at,
      dismissStyleFinding: dismiss_style_finding,
      posAtCoords: (_v, x) => x,
      settings: { current: () => settings, patch: (c) => (settings = { ...settings, ...c }) },
    });
    setStyleCheck(view, true);
    tick(0);
    const empty = { from: 52, to: 60, kind: "fyldord", message: "Fyldord – ofte overflødigt.", replacement: "" };
    worker.reply(worker.last, [F1, F2, empty, F3]);
    const menuAt = (pos) => {
      view.contentDOM.querySelector(".cm-line").dispatchEvent(new window.MouseEvent("contextmenu", { clientX: pos, clientY: 1, bubbles: true }));
      return JSON.parse(window.__kxMenu.context()).finding;
    };
    const labels = (entries) => entries.map((e) => e.label);
    assert.deepEqual(labels(menuAt(62)), ["«faktisk» <b>fed</b>", "Ret til »rigtig«", "Ikke nyttigt"]);
    const atEmpty = menuAt(55);
    assert.deepEqual(labels(atEmpty), ["Fyldord – ofte overflødigt.", "Fjern", "Ikke nyttigt"]);
    window.__kxMenu.run(atEmpty[1].id);
    assert.equal(view.state.doc.toString(), TEXT.slice(0, 52) + TEXT.slice(60));

    const atCliche = menuAt(5);
    const sent = worker.posted.length;
    window.__kxMenu.run(atCliche.at(-1).id);
    assert.deepEqual(settings.styleNotUseful, { floskel: 2 });
    // The text changed since the answer (the removal): the check runs again.
    tick(0);
    assert.equal(worker.posted.length, sent + 1);
    worker.reply(worker.last, [F1, F2]);
    assert.equal(flagAt(view.state, 5), null);
    assert.equal(flagAt(view.state, 30), null, "the same text in another case went too");
  });
});

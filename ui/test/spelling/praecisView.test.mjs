// Precise words in an editor view: the runner and its event, the marks in
// the DOM, the operations, the settings applier, the panel of the language
// tab and the context menu's group.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorState } from "@codemirror/state";
import { authorshipRecord } from "../../editor/authorship.js";
import { installMenuBridge } from "../../pages/menubridge.js";
import {
  applyPrecise,
  applyPreciseSettings,
  jumpPrecise,
  loadPraecis,
  preciseAt,
  preciseExtension,
  preciseList,
  preciseReady,
  preciseSettings,
  precise_card,
  precise_head_word,
  precise_mark_at,
  replace_precise_word,
  setPrecise,
  skipPrecise,
} from "../../spelling/praecis.js";
import { mountPrecisePanel } from "../../spelling/praecisPanel.js";
import { withDom } from "../editor/dom.mjs";

await loadPraecis();
const settle = () => new Promise((resolve) => setImmediate(resolve));

async function withView(t, text, fn) {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const state = EditorState.create({ doc: text, extensions: [authorshipRecord, preciseExtension] });
    const view = new EditorView({ state, parent: window.document.getElementById("editor") });
    let events = 0;
    window.addEventListener("kx-praecis", () => events++);
    const run = async (ms = 0) => {
      t.mock.timers.tick(ms);
      await settle();
    };
    const shown = () => [...view.contentDOM.querySelectorAll(".kx-praecis")].map((el) => [el.className, el.textContent, el.title]);
    try {
      await fn({ view, window, run, shown, events: () => events });
    } finally {
      view.destroy();
    }
  });
  t.mock.timers.reset();
}

const TEXT = "Det er en interessant bog. Det var et vigtigt skridt. Hun er meget glad.";

test("the runner marks at once, 400 ms after typing, and clears when off", async (t) => {
  await withView(t, TEXT, async ({ view, run, shown, events }) => {
    await run();
    assert.deepEqual(preciseList(view.state), [], "off: no marks");
    assert.equal(preciseReady(view), false);
    setPrecise(view, true, 1, []);
    await run();
    assert.equal(preciseReady(view), true);
    assert.deepEqual(shown().map((m) => m[1]), ["interessant", "vigtigt", "meget glad"]);
    assert.equal(shown()[0][0], "kx-praecis");
    assert.equal(shown()[0][2], "Hvad fanger interessen? Sig, hvad der er nyt eller overraskende.");
    assert.equal(shown()[2][0], "kx-praecis kx-praecis-staerk");
    const before = events();
    assert.ok(before >= 1);

    view.dispatch({ changes: { from: view.state.doc.length, insert: " En flot dag." }, userEvent: "input.type" });
    assert.equal(preciseReady(view), false);
    await run(399);
    assert.equal(preciseList(view.state).length, 3, "not yet");
    await run(1);
    assert.equal(preciseList(view.state).length, 4);
    assert.ok(events() > before);

    setPrecise(view, true, 1, ["interessant"]);
    await run();
    assert.deepEqual(shown().map((m) => m[1]), ["vigtigt", "meget glad", "flot"]);
    setPrecise(view, false, 1, []);
    await run();
    assert.deepEqual(shown(), []);
    assert.equal(preciseReady(view), false);
  });
});

test("apply, jump and skip work on the present text", async (t) => {
  await withView(t, TEXT + " Det er interessant igen.", async ({ view, run }) => {
    setPrecise(view, true, 1, []);
    await run();
    const m = jumpPrecise(view, 0);
    assert.equal(view.state.sliceDoc(m.from, m.to), "interessant");
    assert.deepEqual([view.state.selection.main.anchor, view.state.selection.main.head], [m.from, m.to]);
    const vigtigt = preciseAt(view.state, TEXT.indexOf("vigtigt") + 2);
    const card = precise_card(view.state, vigtigt);
    assert.equal(card.senses[0].words[0].text, "nødvendigt");
    assert.equal(replace_precise_word(view, vigtigt, "nødvendigt"), true);
    assert.match(view.state.doc.toString(), /et nødvendigt skridt/);
    assert.equal(view.state.selection.main.head, vigtigt.from + "nødvendigt".length);
    assert.equal(applyPrecise(view, vigtigt, "igen"), false, "the range no longer holds the head");
    await run(400);

    const last = preciseList(view.state).findLast((x) => x.head === "interessant");
    skipPrecise(view, last);
    await run();
    const left = preciseList(view.state).filter((x) => x.head === "interessant");
    assert.equal(left.length, 1, "the same head in another sentence is still marked");
    assert.ok(left[0].from < last.from);
    assert.equal(precise_head_word(left[0]), "interessant");
    assert.equal(precise_mark_at(view.state, left[0].to).from, left[0].from);
  });
});

test("the settings: Danish text language with an English interface still marks", async (t) => {
  await withView(t, TEXT, async ({ view, run }) => {
    applyPreciseSettings(view, { preciseWords: true, textLanguage: "da", preciseLevel: 3 }, "en");
    assert.deepEqual(preciseSettings(view), { on: true, level: 3, ignore: [] });
    await run();
    assert.ok(preciseList(view.state).length >= 3);
    applyPreciseSettings(view, { preciseWords: true, textLanguage: "en" }, "da");
    assert.equal(preciseSettings(view).on, false);
    applyPreciseSettings(view, { preciseWords: true, preciseLevel: 7, preciseIgnore: ["god", 3] }, "da");
    assert.deepEqual(preciseSettings(view), { on: true, level: 1, ignore: ["god"] });
    applyPreciseSettings(view, { preciseWords: false }, "da");
    assert.equal(preciseSettings(view).on, false);
  });
});

test("the panel shows the card at the cursor and its chips apply inflected words", async (t) => {
  await withView(t, TEXT, async ({ view, window, run }) => {
    let settings = { preciseIgnore: [] };
    const patches = [];
    const root = window.document.createElement("div");
    window.document.body.append(root);
    const panel = mountPrecisePanel(root, view, {
      settings: { current: () => settings, patch: (c) => (patches.push(c), (settings = { ...settings, ...c })) },
    });
    assert.match(root.textContent, /Læser teksten …/);
    setPrecise(view, true, 1, []);
    await run();
    assert.match(root.textContent, /Brede ord3Næste/, JSON.stringify(preciseList(view.state)));
    assert.match(root.textContent, /Klik på et ord med grøn streg, eller tryk Næste\./);
    assert.equal(root.querySelector('[aria-pressed="true"]').textContent, "Få");

    view.dispatch({ selection: { anchor: TEXT.indexOf("vigtigt") + 1 } });
    await run();
    assert.equal(root.querySelector(".kx-praecis-word").textContent, "vigtig");
    assert.equal(root.querySelector(".kx-praecis-q").textContent, "Hvorfor er det vigtigt? Sig, hvad der afhænger af det.");
    assert.match(root.textContent, /1 brede ord længere nede\./);
    const chip = [...root.querySelectorAll(".kx-praecis-ord")].find((b) => b.textContent === "nødvendigt");
    assert.equal(chip.title, "Skriv »nødvendigt«");
    chip.click();
    assert.match(view.state.doc.toString(), /et nødvendigt skridt/);
    assert.equal(view.state.sliceDoc(view.state.selection.main.from, view.state.selection.main.to), "meget glad", "jumped to the next mark");

    await run(400);
    view.dispatch({ selection: { anchor: view.state.doc.toString().indexOf("meget") + 1 } });
    await run();
    assert.match(root.textContent, /I ét ord/);
    assert.match(root.textContent, /Det sidste brede ord\. Næste starter forfra\./);

    [...root.querySelectorAll("button")].find((b) => b.textContent === "Fint hos mig").click();
    assert.deepEqual(patches.at(-1), { preciseIgnore: ["glad"] });
    panel.render();
    assert.match(root.textContent, /Fint hos dig: glad\. Vis dem igen/);
    [...root.querySelectorAll("button")].find((b) => b.textContent === "Vis dem igen").click();
    assert.deepEqual(patches.at(-1), { preciseIgnore: [] });
    [...root.querySelectorAll("button")].find((b) => b.textContent === "Alle").click();
    assert.deepEqual(patches.at(-1), { preciseLevel: 3 });
    panel.destroy();
  });
});

test("the context menu offers the inflected words and Fint hos mig", async (t) => {
  let settings = { preciseIgnore: [] };
  await withView(t, TEXT, async ({ view, window, run }) => {
    installMenuBridge(view, {
      preciseMarkAt: precise_mark_at,
      preciseCard: precise_card,
      replacePreciseWord: replace_precise_word,
      preciseHeadWord: precise_head_word,
      posAtCoords: (_v, x) => x,
      settings: { current: () => settings, patch: (c) => (settings = { ...settings, ...c }) },
    });
    setPrecise(view, true, 1, []);
    await run();
    const menuAt = (pos) => {
      view.contentDOM.querySelector(".cm-line").dispatchEvent(new window.MouseEvent("contextmenu", { clientX: pos, clientY: 1, bubbles: true }));
      return JSON.parse(window.__kxMenu.context());
    };
    const menu = menuAt(TEXT.indexOf("vigtigt") + 2);
    const labels = menu.finding.map((e) => e.label ?? e.text ?? "").filter(Boolean);
    assert.ok(labels.some((l) => l.startsWith("Hvorfor er det vigtigt?")), JSON.stringify(menu.finding));
    assert.ok(labels.includes("Ret til »nødvendigt«"), JSON.stringify(labels));
    assert.equal(labels.filter((l) => l.startsWith("Ret til")).length, 6);
    assert.ok(labels.includes("Fint hos mig"));
  });
});

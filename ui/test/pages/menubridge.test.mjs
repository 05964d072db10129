// The page side of the native context menu: labels, the description for a
// right-click, and the actions behind its ids.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorSelection } from "@codemirror/state";
import { createEditorState } from "../../editor/setup.js";
import { acceptableWord, installMenuBridge, shortenLabel } from "../../pages/menubridge.js";
import { createSharingFlag } from "../../sync/sharing.js";
import { withDom } from "../editor/dom.mjs";

test("labels are shortened at a character boundary", () => {
  const seventy = "abcdefghij".repeat(7);
  const cases = [
    ["short", 64, "short"],
    ["x".repeat(64), 64, "x".repeat(64)],
    [seventy, 64, seventy.slice(0, 63) + "…"],
    ["ab      cdefgh", 8, "ab…"],
    // An emoji across the cut goes whole; the text stays well formed.
    ["a".repeat(62) + "😀" + "b", 64, "a".repeat(62) + "…"],
    ["a".repeat(61) + "😀" + "bc", 64, "a".repeat(61) + "😀" + "…"],
    ["😀😀😀", 4, "😀…"],
  ];
  for (const [text, limit, want] of cases) {
    const got = shortenLabel(text, limit);
    assert.equal(got, want, text);
    assert.ok(got.isWellFormed(), `well formed: ${text}`);
  }
  // The description holding it survives the strict reading on the other side.
  const label = shortenLabel("a".repeat(62) + "😀" + "tail", 64);
  assert.doesNotMatch(JSON.stringify({ label }), /\\ud[89ab]/i);
});

test("reported words", () => {
  for (const w of ["hund", "it's", "Æble", "co-op"]) assert.ok(acceptableWord(w), w);
  for (const w of ["a", "ø", "h2o", "1234", "--", "''"]) assert.ok(!acceptableWord(w), w);
});

async function withBridge(text, { cursor = 0, selection = null, hooks = {}, positions = {} } = {}, fn) {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const view = new EditorView({ state: createEditorState(text, null, cursor, null), parent: window.document.getElementById("editor") });
    if (selection) view.dispatch({ selection: EditorSelection.range(selection[0], selection[1]) });
    const listeners = {};
    // The window's sharing flag, fed by the status events; its first question fails.
    const sharing = createSharingFlag({
      invoke: async () => {
        throw "not connected";
      },
      listen: (name, fn) => (listeners[name] = fn),
    });
    const bridge = installMenuBridge(view, {
      posAtCoords: (_v, x) => (x in positions ? positions[x] : null),
      sharingAvailable: sharing.sharingAvailable,
      ...hooks,
    });
    const rightClick = (x, target = view.contentDOM.querySelector(".cm-line")) => {
      target.dispatchEvent(new window.MouseEvent("contextmenu", { clientX: x, clientY: 5, bubbles: true, cancelable: true }));
    };
    const describe = () => JSON.parse(window.__kxMenu.context());
    await fn({ view, window, bridge, rightClick, describe, listeners });
    view.destroy();
  });
}

const labels = (entries) => entries.map((e) => (e.sep ? "-" : e.label));
const groupLabels = (d) => d.groups.map((g) => g.label);

test("no right-click, or one outside the editor, gives the empty description", async () => {
  await withBridge("Hundd løber.", { positions: { 1: 2 } }, async ({ window, rightClick, describe }) => {
    assert.deepEqual(describe(), { finding: [], groups: [], plain: [] });
    const outside = window.document.createElement("button");
    window.document.body.append(outside);
    rightClick(1, outside);
    assert.deepEqual(describe(), { finding: [], groups: [], plain: [] });
  });
});

test("a word under the pointer is reported and replaced", async () => {
  await withBridge("Hundd løber 42 x.", { positions: { 1: 2, 2: 13, 3: 15 } }, async ({ view, rightClick, describe, window }) => {
    rightClick(1);
    const d = describe();
    assert.equal(d.word, "Hundd");
    assert.deepEqual(groupLabels(d), ["Formatér", "Tilføj"]);
    assert.deepEqual(labels(d.plain), ["Dæmp", "Foreslå rettelser"]);
    assert.equal(d.plain[1].checked, false);
    window.__kxMenu.replaceWord('Hund"\\');
    assert.equal(view.state.doc.toString(), 'Hund"\\ løber 42 x.');

    rightClick(2);
    assert.equal(describe().word, undefined, "a number is no word");
    rightClick(3);
    assert.equal(describe().word, undefined, "one letter is no word");
    window.__kxMenu.replaceWord("nothing");
    assert.equal(view.state.doc.toString(), 'Hund"\\ løber 42 x.', "no word reported, nothing replaced");
  });
});

test("inside a selection: no word, the selection's groups and entries", async () => {
  await withBridge("Et langt ord her.", { selection: [3, 8], positions: { 1: 5, 2: 10 } }, async ({ view, rightClick, describe, listeners, window }) => {
    rightClick(1);
    let d = describe();
    assert.equal(d.word, undefined);
    assert.deepEqual(groupLabels(d), ["Formatér", "AI-hjælp", "Tilføj"]);
    assert.deepEqual(labels(d.plain), ["Dæmp", "Flyt til Fraklip", "Gem som skabelon …", "Foreslå rettelser"]);
    assert.deepEqual(labels(d.groups[0].items).slice(0, 5), ["Fed", "Kursiv", "Understreget", "Gennemstreget", "-"]);
    listeners["synk-status"]({ event: "synk-status", payload: { connected: true, owner: true } });
    rightClick(1);
    assert.ok(labels(describe().plain).includes("Del det markerede …"));
    listeners["synk-status"]({ event: "synk-status", payload: { connected: true, owner: false } });
    rightClick(1);
    d = describe();
    assert.ok(!labels(d.plain).includes("Del det markerede …"));

    // The same click outside the selection reports the word there.
    rightClick(2);
    assert.equal(describe().word, "ord");

    // Ids name the latest description's actions; an unknown id does nothing.
    rightClick(1);
    d = describe();
    let asked = null;
    window.addEventListener("kx-claude", (e) => (asked = e.detail));
    window.__kxMenu.run(d.groups[1].items[0].id);
    assert.equal(asked, "factcheck");
    const bold = d.groups[0].items[0].id;
    window.__kxMenu.run("999");
    window.__kxMenu.run(bold);
    assert.equal(view.state.doc.toString(), "Et **langt** ord her.");
  });
});

test("style finding and precise words come first, bounded and without repeats", async () => {
  const saved = [];
  let settings = { styleNotUseful: { lang: 2 }, preciseIgnore: ["gå"] };
  const hooks = {
    styleFindingAt: () => ({ from: 0, to: 4, kind: "lang", message: "m".repeat(70), replacement: "" }),
    preciseMarkAt: () => ({ head: "sige" }),
    preciseCard: () => ({
      q: "Hvordan siger man det?",
      stronger: [{ text: "råbe", inflected: true }, { text: "råb", inflected: false }],
      senses: [{ label: "a", words: ["hviske", "råbe", "mumle", "snakke", "tale", "fortælle", "ytre"].map((text) => ({ text, inflected: true })) }],
    }),
    preciseHeadWord: (m) => m.head,
    settings: { current: () => settings, patch: (c) => { settings = { ...settings, ...c }; saved.push(c); } },
  };
  await withBridge("Hvad sagde han.", { hooks, positions: { 1: 6 } }, async ({ view, rightClick, describe, window }) => {
    rightClick(1);
    const d = describe();
    assert.deepEqual(labels(d.finding), [
      "m".repeat(63) + "…",
      "Fjern",
      "Ikke nyttigt",
      "-",
      "Hvordan siger man det?",
      "Ret til »råbe«",
      "Ret til »hviske«",
      "Ret til »mumle«",
      "Ret til »snakke«",
      "Ret til »tale«",
      "Ret til »fortælle«",
      "Fint hos mig",
    ]);
    assert.equal(d.finding[0].id, undefined, "the message is a note");
    window.__kxMenu.run(d.finding[2].id);
    window.__kxMenu.run(d.finding.at(-1).id);
    assert.deepEqual(saved, [{ styleNotUseful: { lang: 3 } }, { preciseIgnore: ["gå", "sige"] }]);
    window.__kxMenu.run(d.finding[1].id);
    assert.equal(view.state.doc.toString(), "sagde han.");
  });
});

test("removing a word takes its blank with it", async () => {
  // [text, the word's range, text after "Fjern"]
  const cases = [
    ["Han og og hun", [7, 9], "Han og hun"],
    ["Han og  og hun", [8, 10], "Han og hun"],
    ["Han og og.", [7, 9], "Han og."],
    ["Hun kom\nog og gik", [11, 13], "Hun kom\nog gik"],
    ["og hun", [0, 2], "hun"],
    ["Før\n  gik vi", [6, 9], "Før\n  vi"],
  ];
  for (const [text, [from, to], want] of cases) {
    const hooks = { styleFindingAt: () => ({ from, to, kind: "grammatik:dobbelt", message: "m", replacement: "" }) };
    await withBridge(text, { hooks, positions: { 1: from } }, async ({ view, rightClick, describe, window }) => {
      rightClick(1);
      const d = describe();
      const remove = d.finding.find((e) => e.label === "Fjern");
      window.__kxMenu.run(remove.id);
      assert.equal(view.state.doc.toString(), want, text);
    });
  }
});

test("in a table cell: only the cell's groups, and the cell's word", async () => {
  const text = "Før\n\n| A | B |\n|---|---|\n| ordet | to |\n\nEfter\n";
  await withBridge(text, { positions: { 1: 30 } }, async ({ rightClick, describe, window }) => {
    const doc = window.document;
    const cell = [...doc.querySelectorAll("[data-row]")].find((c) => c.textContent === "ordet");
    assert.ok(cell, "the table is drawn");
    // No layout here: the caret under the pointer is given.
    doc.caretRangeFromPoint = () => {
      const r = doc.createRange();
      r.setStart(cell.firstChild, 2);
      return r;
    };
    let inputs = 0;
    cell.addEventListener("input", () => inputs++);
    rightClick(1, cell);
    const d = describe();
    assert.equal(d.word, "ordet");
    assert.deepEqual(groupLabels(d), ["Formatér", "Tabel"]);
    assert.deepEqual(d.plain, []);
    assert.deepEqual(labels(d.groups[0].items), ["Fed (Ctrl+B)", "Kursiv (Ctrl+I)", "Understreget (Ctrl+U)", "Gennemstreget"]);
    const table = labels(d.groups[1].items);
    assert.deepEqual(table.slice(0, 4), ["Ny række over", "Ny række under", "Ny kolonne til venstre", "Ny kolonne til højre"]);
    assert.ok(table.includes("Slet række") && table.includes("Slet kolonne"), table.join(" | "));
    const align = d.groups[1].items.filter((e) => "checked" in e);
    assert.equal(align.length, 3);
    window.__kxMenu.replaceWord("ordene");
    assert.equal(cell.textContent, "ordene");
    assert.equal(inputs, 1);
  });
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorView } from "@codemirror/view";
import { withDom } from "../editor/dom.mjs";
import { createEditorState, setCritic } from "../../editor/setup.js";
import * as critic from "../../history/critic.js";
import { claudeBlock, findClaudeBlocks } from "../../editor/claudeBlocks.js";
import { createBlockPanel } from "../../assistant/blocks.js";

const SEAL = "ab".repeat(32);
const FOUND = { title: "Side", url: "https://example.org/", quote: "Byen er lille", publisher: "", date: "", check: "fundet" };
const CLAIMS = [{ quote: "Byen er stor", verdict: "forkert", explanation: "Nej.", sources: [FOUND] }];
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// A panel over a real editor on `doc`; `answers` maps a command to its answer (a function may throw).
async function withPanel(doc, answers, fn) {
  await withDom(async (window) => {
    setCritic(critic);
    const view = new EditorView({ state: createEditorState(doc, null, null, null), parent: window.document.getElementById("editor") });
    const calls = [];
    const notices = [];
    let redraws = 0;
    const panel = createBlockPanel({
      view: () => view,
      path: () => "/tekster/By.md",
      invoke: async (name, args) => {
        calls.push([name, args]);
        const answer = answers[name];
        return typeof answer === "function" ? answer(args) : answer;
      },
      banners: { show: () => 1, notice: (text) => notices.push(text), close() {} },
      redraw: () => redraws++,
      document: window.document,
    });
    try {
      await fn({ view, panel, calls, notices, redraws: () => redraws });
    } finally {
      view.destroy();
    }
  }, {
    prepare(window) {
      window.Range.prototype.getClientRects = () => [];
      window.Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0 });
    },
  });
}

test("a sealed answer is stored with the seal of its list; without a seal it is stored all the same", async () => {
  const data = { what: "hele teksten", claims: CLAIMS };
  await withPanel("Tekst.\n", { seal_text: SEAL }, async ({ view, panel, calls }) => {
    await panel.sealed("/tekster/By.md", "faktatjek", data, CLAIMS);
    assert.deepEqual(calls, [["seal_text", { text: JSON.stringify(CLAIMS) }]]);
    const [block] = findClaudeBlocks(view.state.doc.toString());
    assert.deepEqual(block.data, { ...data, seal: SEAL });
    assert.deepEqual(Object.keys(block.data), ["what", "claims", "seal"]);
  });
  const failing = () => {
    throw new Error("ingen nøgle");
  };
  await withPanel("Tekst.\n", { seal_text: failing }, async ({ view, panel }) => {
    await panel.sealed("/tekster/By.md", "faktatjek", data, CLAIMS);
    assert.deepEqual(findClaudeBlocks(view.state.doc.toString())[0].data, data);
  });
  // An answer for a text that is no longer open is not put into this one,
  // nor into a text whose name differs only in letter case (another file).
  for (const other of ["/tekster/Andet.md", "/tekster/by.md", "/Tekster/By.md", "/tekster/BY.MD"]) {
    await withPanel("Tekst.\n", { seal_text: SEAL }, async ({ view, panel }) => {
      await panel.sealed(other, "faktatjek", data, CLAIMS);
      assert.equal(view.state.doc.toString(), "Tekst.\n", other);
    });
  }
});

test("a seal is checked once per list and seal; waiting, the block shows without the note", async () => {
  const text = `Tekst.\n\n${claudeBlock("c1", "faktatjek", "2026-01-01", { what: "hele teksten", claims: CLAIMS, seal: SEAL })}`;
  const checks = { [SEAL]: true, ["cd".repeat(32)]: false };
  await withPanel(text, { seal_check: (args) => checks[args.seal] }, async ({ panel, calls, redraws }) => {
    assert.equal(panel.trusted(CLAIMS, undefined), false);
    assert.equal(panel.trusted(CLAIMS, SEAL), "venter");
    const [waiting] = panel.saved();
    assert.equal(waiting.querySelector(".cl-foreign"), null);
    assert.equal(waiting.querySelector(".cl-claim").dataset.status, "ikke efterprøvet");
    await settle();
    assert.equal(panel.trusted(CLAIMS, SEAL), true);
    assert.equal(redraws(), 1);
    assert.equal(panel.saved()[0].querySelector(".cl-claim").dataset.status, "forkert");
    assert.equal(panel.trusted(CLAIMS, "cd".repeat(32)), "venter");
    await settle();
    assert.equal(panel.trusted(CLAIMS, "cd".repeat(32)), false);
    assert.deepEqual(calls, [
      ["seal_check", { text: JSON.stringify(CLAIMS), seal: SEAL }],
      ["seal_check", { text: JSON.stringify(CLAIMS), seal: "cd".repeat(32) }],
    ]);
  });
  await withPanel(text, { seal_check: () => Promise.reject(new Error("nej")) }, async ({ panel }) => {
    panel.trusted(CLAIMS, SEAL);
    await settle();
    assert.equal(panel.trusted(CLAIMS, SEAL), false);
    assert.match(panel.saved()[0].querySelector(".cl-foreign").textContent, /^Fra filen, ikke tjekket her\. /);
  });
});

test("a footnote and a jump go to the claim's quote in the writer's text only, never into a block", async () => {
  const data = { what: "hele teksten", claims: CLAIMS, seal: SEAL };
  const block = claudeBlock("c1", "faktatjek", "2026-01-01", data);
  const parked = "<!-- kx:parkeret id=p1 dato=2026-01-02\nByen er stor\n-->\n";
  const cases = [
    ["the sentence stands: after its quote", "Byen er stor. Mere.\n", 15, 12, [0, 12]],
    ["the sentence changed: at the cursor", "Byen er lille. Mere.\n", 5, 5, null],
    ["only in a note of the writer: at the cursor", "Mere <!-- Byen er stor --> her.\n", 0, 0, null],
    ["only in a clipping: at the cursor", `Byen er lille.\n\n${parked}`, 4, 4, null],
  ];
  for (const [name, body, cursor, at, selected] of cases) {
    const text = `${body}\n${block}`;
    await withPanel(text, {}, async ({ view, panel }) => {
      view.dispatch({ selection: { anchor: cursor } });
      panel.jumpTo("Byen er stor");
      const sel = view.state.selection.main;
      assert.deepEqual(selected ? [sel.from, sel.to] : [sel.from, sel.to], selected ?? [cursor, cursor], `${name}: the jump`);
      view.dispatch({ selection: { anchor: cursor } });
      panel.insertNote(FOUND, "Byen er stor");
      const now = view.state.doc.toString();
      assert.equal(now.indexOf("[^1]"), at, `${name}: the reference`);
      const blocks = findClaudeBlocks(now);
      assert.equal(blocks.length, 1, name);
      assert.deepEqual(blocks[0].data, data, `${name}: the block is whole`);
      if (body.includes("kx:parkeret")) assert.ok(now.includes(parked), `${name}: the clipping is whole`);
      assert.match(now, /^\[\^1\]: \[Side\]/m, `${name}: the definition is a line of the text`);
    });
  }
});

test("a source's footnote never goes into code or a definition: out to the paragraph before, or nowhere", async () => {
  const cases = [
    ["caret in a fenced block", "Før koden.\n\n```\nkode linje\n```\n", "kode".length + 17, "Før koden.[^1]\n\n```\nkode linje\n```\n"],
    ["caret at the end of the last definition", "Tekst[^1].\n\n[^1]: kilde tekst her.", 33, "Tekst[^1].[^2]\n\n[^1]: kilde tekst her."],
    ["caret in indented code", "Før.\n\n    kode\n\nEfter.", 10, "Før.[^1]\n\n    kode\n\nEfter."],
    ["a fence left open at the end", "Før.\n\n```\nkode", 3, "Før[^1].\n\n```\nkode\n```\n\n[^1]: "],
  ];
  for (const [name, doc, caret, start] of cases) {
    await withPanel(doc, {}, async ({ view, panel, notices }) => {
      view.dispatch({ selection: { anchor: caret } });
      panel.insertNote(FOUND);
      const now = view.state.doc.toString();
      assert.ok(now.startsWith(start), `${name}: ${JSON.stringify(now)}`);
      assert.equal(notices.length, 1, name);
    });
  }
  await withPanel("```\nkode\n```\n", {}, async ({ view, panel, notices }) => {
    view.dispatch({ selection: { anchor: 6 } });
    panel.insertNote(FOUND);
    assert.equal(view.state.doc.toString(), "```\nkode\n```\n", "only code: nothing written");
    assert.match(notices[0], /^Der er intet sted i teksten/);
  });
});

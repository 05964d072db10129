// The language tab: the text sent to the check, the spelling walk-through
// against a fake backend, the Danish sections and the F7 keys.
import assert from "node:assert/strict";
import { test } from "node:test";
import { withDom } from "../editor/dom.mjs";
import { createLanguageTab, densityLine, prepareSpellText } from "../../spelling/languageTab.js";

test("letter and Roman list marks are blanked before the check", () => {
  const cases = [
    ["B. Fisk", "   Fisk"],
    ["iv. fire", "    fire"],
    ["a) æble", "   æble"],
    ["i. først", "   først"],
    ["  c. indrykket", "     indrykket"],
    ["Bog. Fisk", "Bog. Fisk"],
    ["xv.fisk", "xv.fisk"],
  ];
  for (const [text, want] of cases) {
    const got = prepareSpellText(text);
    assert.equal(got.length, text.length);
    assert.equal(got.trim(), want.trim(), text);
  }
  // Masking keeps every offset.
  const md = "Et **ord** og `kode`\nB. Fisk";
  assert.equal(prepareSpellText(md).length, md.length);
});

test("density line only from five sentences", () => {
  assert.equal(densityLine({ sentences: 4, passive: 1, nominal: 1 }), null);
  assert.equal(densityLine({ sentences: 8, passive: 1, nominal: 3 }), "Passiv i 13 % af sætningerne, navneordsstil i 38 %.");
});

async function setup(window, text, backend, settings = {}) {
  const { EditorView } = await import("@codemirror/view");
  const { EditorState } = await import("@codemirror/state");
  const view = new EditorView({ state: EditorState.create({ doc: text }), parent: window.document.getElementById("editor") });
  const calls = [];
  const notices = [];
  let current = { ...settings };
  const tab = createLanguageTab({
    view: () => view,
    invoke: async (name, args) => {
      calls.push([name, args]);
      return backend(name, args, view);
    },
    settings: { current: () => current, patch: async (c) => void (current = { ...current, ...c }) },
    notify: (m) => notices.push(m),
    notifyError: (m) => notices.push(`!${m}`),
    lang: () => "da",
    document: window.document,
  });
  const body = window.document.createElement("div");
  window.document.body.append(body);
  tab.render(body);
  return { view, tab, body, calls, notices, settings: () => current };
}

// A small speller: every word in `wrong` is a mistake, with `sugg` as its suggestions.
function speller(wrong, { fail = {} } = {}) {
  return (name, args) => {
    if (fail[name]) throw { message: fail[name] };
    if (name === "spell_check") {
      const out = [];
      const re = /\p{L}+/gu;
      let prev = null;
      for (let m; (m = re.exec(args.text)); ) {
        const w = m[0];
        if (prev && prev.word === w && args.text.slice(prev.to, m.index) === " ") {
          out.push({ from: m.index, to: m.index + w.length, word: w, suggestions: [""] });
        } else if (wrong[w]) out.push({ from: m.index, to: m.index + w.length, word: w, suggestions: wrong[w].slice() });
        prev = { word: w, to: m.index + w.length };
      }
      return out;
    }
    if (name === "spell_suggest") return ["hus", "huse", "mus", "lus", "kus", "bus"];
    if (name === "spell_add") return null;
    return null;
  };
}

const text = (body) => body.textContent;

test("walk-through: nothing found, a fix, the last fix", async () => {
  await withDom(async (window) => {
    const a = await setup(window, "Et fint hus.", speller({}));
    await a.tab.check();
    assert.match(text(a.body), /Ingen stavefejl fundet\./);
    assert.match(text(a.body), /Tjek igen/);

    const b = await setup(window, "Et hhus og en bill.", speller({ hhus: ["hus"], bill: ["bil", "bile", "bille"] }));
    assert.match(text(b.body), /Ret stavefejl/);
    await b.tab.check();
    assert.match(text(b.body), /hhus/);
    assert.match(text(b.body), /2 tilbage/);
    assert.equal(b.view.state.sliceDoc(b.view.state.selection.main.from, b.view.state.selection.main.to), "hhus");
    const choose = async (label) => {
      const btn = [...b.body.querySelectorAll(".kx-lt-suggestion")].find((x) => x.textContent === label);
      assert.ok(btn, label);
      btn.click();
      await new Promise((r) => setTimeout(r, 5));
    };
    await choose("hus");
    assert.equal(b.view.state.doc.toString(), "Et hus og en bill.");
    assert.match(text(b.body), /1 tilbage/);
    await choose("bil");
    assert.equal(b.view.state.doc.toString(), "Et hus og en bil.");
    assert.match(text(b.body), /Ingen flere stavefejl\./);
  });
});

test("one suggestion grows to at most five, once per word", async () => {
  await withDom(async (window) => {
    const a = await setup(window, "Et hhus.", speller({ hhus: ["hus"] }));
    await a.tab.check();
    await a.tab.state.pending;
    const shown = [...a.body.querySelectorAll(".kx-lt-suggestion")].map((x) => x.textContent);
    assert.deepEqual(shown, ["hus", "huse", "mus", "lus", "kus"]);
    await a.tab.check();
    await a.tab.state.pending;
    assert.equal(a.calls.filter(([n]) => n === "spell_suggest").length, 1);
  });
});

test("an edited range rechecks instead of replacing; 'det det' loses the second word and its blank", async () => {
  await withDom(async (window) => {
    const a = await setup(window, "Et hhus her.", speller({ hhus: ["hus"] }));
    await a.tab.check();
    const mistake = a.tab.state.spellErrors[0];
    a.view.dispatch({ changes: { from: 0, to: 2, insert: "Ét stort" } });
    const before = a.calls.filter(([n]) => n === "spell_check").length;
    await a.tab.apply(mistake, "hus");
    assert.equal(a.view.state.doc.toString(), "Ét stort hhus her.");
    assert.equal(a.calls.filter(([n]) => n === "spell_check").length, before + 1);
    assert.equal(a.tab.state.spellErrors[0].from, 9);

    const b = await setup(window, "Og det det er godt.", speller({}));
    await b.tab.check();
    const btn = b.body.querySelector(".kx-lt-suggestion");
    assert.equal(btn.textContent, "Slet gentagelsen");
    btn.click();
    await new Promise((r) => setTimeout(r, 5));
    assert.equal(b.view.state.doc.toString(), "Og det er godt.");
  });
});

test("skip and add to dictionary; a failed add keeps the mistake; a failed check shows its message", async () => {
  await withDom(async (window) => {
    const a = await setup(window, "Fisk hhus hhus og bill.", speller({ hhus: ["hus", "a", "b"], bill: ["bil", "a", "b"] }));
    await a.tab.check();
    assert.match(text(a.body), /3 tilbage/);
    a.body.querySelector(".kx-lt-skip").click();
    assert.match(text(a.body), /bill/);
    assert.match(text(a.body), /1 tilbage/);
    await a.tab.check();
    assert.match(text(a.body), /1 tilbage/, "a skipped word stays skipped");
    a.body.querySelector(".kx-lt-add").click();
    await new Promise((r) => setTimeout(r, 5));
    assert.deepEqual(a.calls.at(-1), ["spell_add", { word: "bill" }]);
    assert.match(text(a.body), /Ingen flere stavefejl\./);

    const failing = await setup(window, "Et hhus.", (n, args, v) => {
      if (n === "spell_add") throw { message: "Ordet kunne ikke føjes til ordbogen." };
      return speller({ hhus: ["hus", "a", "b"] })(n, args, v);
    });
    await failing.tab.check();
    failing.body.querySelector(".kx-lt-add").click();
    await new Promise((r) => setTimeout(r, 5));
    assert.deepEqual(failing.notices, ["!Ordet kunne ikke føjes til ordbogen."]);
    assert.equal(failing.tab.state.spellErrors.length, 1);
    assert.match(text(failing.body), /hhus/);

    const c = await setup(window, "Et hhus.", speller({}, { fail: { spell_check: "Stavekontrollen kunne ikke læse teksten." } }));
    await c.tab.check();
    assert.equal(c.tab.state.spellErrors, null);
    assert.match(text(c.body), /Stavekontrollen kunne ikke læse teksten\./);
  });
});

test("mistaken words and suggestions go in as text", async () => {
  await withDom(async (window) => {
    const a = await setup(window, "Et <b>x</b> ord.", () => [{ from: 3, to: 11, word: "<img src=x onerror=alert(1)>", suggestions: ["<b>fed</b>"] }]);
    await a.tab.check();
    assert.equal(a.body.querySelector("img"), null);
    assert.equal(a.body.querySelector("b"), null);
    assert.match(text(a.body), /<b>fed<\/b>/);
  });
});

test("Danish sections, style summary and the F7 keys", async () => {
  await withDom(async (window) => {
    const flags = [
      { from: 0, to: 2, kind: "floskel" },
      { from: 8, to: 12, kind: "floskel" },
      { from: 3, to: 7, kind: "grammatik:x" },
    ];
    const a = await setup(window, "Et fint hus her.", speller({}), { styleCheck: true, hiddenStyle: ["hus"] });
    const { body } = a;
    const b = createLanguageTab({
      view: () => a.view,
      invoke: async () => [],
      settings: { current: () => a.settings(), patch: async (c) => Object.assign(a.settings(), c) },
      lang: () => "da",
      style: { currentFlags: () => flags, currentLix: () => ({ lix: 31.6, label: "let" }), currentDensity: () => ({ sentences: 5, passive: 1, nominal: 0 }) },
      document: window.document,
    });
    b.render(body);
    const rows = [...body.querySelectorAll(".kx-lt-style-row")];
    assert.deepEqual(
      rows.map((r) => r.querySelector(".kx-lt-count").textContent),
      ["1", "2", "0", "0", "slået fra"],
    );
    assert.equal(rows[4].querySelector(".kx-lt-next"), null);
    assert.match(rows[0].querySelector("button").title, /^Skjul grammatik: /);
    assert.equal(rows[4].querySelector("button").title, "Vis lyder som ai igen");
    assert.match(text(body), /LIX 32: let\./);
    assert.match(text(body), /Passiv i 20 % af sætningerne, navneordsstil i 0 %\./);
    // "Næste" from the caret at 5 goes to the finding at 8.
    a.view.dispatch({ selection: { anchor: 5 } });
    rows[1].querySelector(".kx-lt-next").click();
    assert.deepEqual([a.view.state.selection.main.from, a.view.state.selection.main.to], [8, 12]);

    // Keys.
    b.key({ altKey: false, shiftKey: false });
    await new Promise((r) => setTimeout(r, 1));
    assert.equal(a.settings().styleCheck, false);
    b.key({ shiftKey: true });
    await new Promise((r) => setTimeout(r, 1));
    assert.equal(a.settings().wordClasses, true);

    // English text: no Danish sections.
    a.settings().textLanguage = "en";
    b.render(body);
    assert.equal(body.querySelector(".kx-lt-styleCheck"), null);
    assert.equal(body.querySelector("select").value, "en");

    const notices = [];
    const en = createLanguageTab({
      view: () => a.view,
      invoke: async () => [],
      settings: { current: () => ({}), patch: async () => assert.fail("no change") },
      lang: () => "en",
      notify: (m) => notices.push(m),
      document: window.document,
    });
    en.key({ altKey: true });
    assert.deepEqual(notices, ["Style check and word classes are only available in Danish."]);
  });
});

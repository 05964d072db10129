// Word classes: classification on a small word map, the cache, counting, the
// colouring of a live editor, the settings applier and the summary.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorState } from "@codemirror/state";
import {
  CACHE_LIMIT,
  applyWordClassSettings,
  cachedWords,
  classify,
  countWordClasses,
  decimalComma,
  loadWordClasses,
  mountWordClassSummary,
  setHiddenWordClasses,
  setWordClasses,
  setWordMap,
  wordClassExtension,
  wordClassOf,
  wordClassesIn,
  wordClassesLoaded,
  wordMapOf,
} from "../../spelling/wordclasses.js";
import { readFileSync } from "node:fs";
import { createEditorState, setLanguageTool } from "../../editor/setup.js";
import { withDom } from "../editor/dom.mjs";

const WORDS = {
  n: ["hus", "bold", "bane", "banen", "mand", "løb"],
  v: ["løb", "løber", "går", "skriver"],
  a: ["stor", "store", "stort", "grøn", "rød"],
  d: ["hurtigt", "meget", "da"],
  c: ["og", "men", "da"],
};
const MAP = wordMapOf([WORDS]);

test("the lists are read n, v, a, d, c across the files and the last wins", () => {
  const map = wordMapOf([{ n: ["løb", "hus"], d: ["da"] }, { v: ["løb"], c: ["da"], n: ["bil"], x: ["nej"] }, null]);
  assert.equal(map.get("løb"), "v");
  assert.equal(map.get("da"), "c");
  assert.equal(map.get("hus"), "n");
  assert.equal(map.get("bil"), "n");
  assert.equal(map.has("nej"), false);
});

test("classification: look-up, noun endings, compounds and typical endings", () => {
  // [word (lower-case), class]
  const cases = [
    ["hus", "n"],
    ["løber", "v"],
    ["da", "c"],
    // A noun through an ending whose removal leaves a listed noun of three letters or more.
    ["husene", "n"],
    ["husets", "n"],
    ["mandens", "n"],
    // Not through an ending when the stem is not listed, and too short for the rest.
    ["bilen", null],
    // An ending may not leave fewer than three letters.
    ["ogen", null],
    // The stem must be a noun.
    ["rødes", null],
    // Compounds: the longest listed tail that is a noun or adjective.
    ["fodboldbanen", "n"],
    ["mørkegrøn", "a"],
    ["sommerhusene", "n"],
    // A tail that is a verb does not count; the ending decides then.
    ["hurtigløber", null],
    // Typical endings.
    ["venlighed", "n"],
    ["kærligheden", "n"],
    ["organisation", "n"],
    ["realisme", "n"],
    ["morsomme", "a"],
    ["fantastisk", "a"],
    ["kvindeagtige", "a"],
    ["vidunderlig", "a"],
    // Short words without a hit get nothing.
    ["xyzzy", null],
  ];
  for (const [word, want] of cases) assert.equal(classify(word, MAP), want, word);
});

test("the cache is keyed by the word as written, and starts over past its limit", () => {
  setWordMap(MAP);
  try {
    assert.equal(wordClassOf("Husene"), "n");
    assert.equal(wordClassOf("HUS"), "n");
    assert.equal(cachedWords(), 2);
    setWordMap(MAP);
    for (let i = 0; i <= CACHE_LIMIT; i++) wordClassOf(`ord${i}`);
    assert.equal(cachedWords(), CACHE_LIMIT + 1);
    // Holding more than the limit, the next new word empties it first.
    wordClassOf("bold");
    assert.equal(cachedWords(), 1);
    assert.equal(wordClassOf("bold"), "n");
    assert.equal(cachedWords(), 1);
  } finally {
    setWordMap(null);
  }
});

test("counting: every word of the text; nothing before the data", async () => {
  setWordMap(null);
  assert.equal(wordClassOf("hus"), null);
  setWordMap(MAP);
  try {
    const counts = await countWordClasses("Huset er stort, og manden løber hurtigt. Fodboldbanen! Ukendt-ord 42");
    assert.deepEqual(counts, { n: 3, v: 1, a: 1, d: 1, c: 1 });
  } finally {
    setWordMap(null);
  }
});

test("the data loads once for all callers, and a failed load can be tried again", async () => {
  setWordMap(null);
  let calls = 0;
  const failing = async () => {
    calls++;
    throw new Error("gone");
  };
  await assert.rejects(loadWordClasses(failing), /gone/);
  assert.equal(wordClassesLoaded(), false);
  const loader = async () => {
    calls++;
    return [{ n: ["hus"] }, { v: ["går"] }];
  };
  const [a, b] = await Promise.all([loadWordClasses(loader), loadWordClasses(loader)]);
  assert.equal(a, b);
  assert.equal(calls, 2);
  assert.equal(wordClassOf("går"), "v");
  setWordMap(null);
});

test("the shipped data loads through the default loader", async () => {
  setWordMap(null);
  try {
    const map = await loadWordClasses();
    assert.equal(map.get("hus"), "n");
    assert.equal(map.get("og"), "c");
    assert.equal(wordClassOf("husene"), "n");
    assert.equal(wordClassOf("stort"), "a");
  } finally {
    setWordMap(null);
  }
});

test("ordinary prose: inflected words find their class, and a noun stays a noun in context", async () => {
  setWordMap(null);
  try {
    await loadWordClasses();
    const rows = [
      // [word, class]
      ["eksterne", "a"],
      ["sekundære", "a"],
      ["nøglen", "n"],
      ["nøglerne", "n"],
      ["minimere", "v"],
      ["rammen", "n"],
      ["sommeren", "n"],
      ["skovene", "n"],
      ["plantede", "v"],
      ["tændingsnøglerne", "n"],
    ];
    for (const [word, cls] of rows) assert.equal(wordClassOf(word), cls, word);

    const inText = (text, word) => wordClassesIn(text).find((w) => w.lower === word)?.cls;
    const contexts = [
      ["Inden for denne ramme skulle vi nå det.", "n"],
      ["Vi bruger en fast ramme for dagen.", "n"],
      ["Den nye ramme holdt.", "n"],
      ["Stenen kunne ramme ruden.", "v"],
      ["Det var svært at ramme plet.", "v"],
      ["Hun ville ramme ham.", "v"],
    ];
    for (const [text, cls] of contexts) assert.equal(inText(text, "ramme"), cls, text);
    assert.equal(inText("Det rammer os alle.", "rammer"), "v");

    // Function words and numbers take no class from a homograph.
    for (const word of ["for", "ved", "det", "i", "en", "to", "fire", "mellem"]) assert.equal(wordClassOf(word), null, word);

    // Of 4,000 words of prose, the words of five letters or more (names left
    // out) nearly all find their class; a quarter of them found none before.
    const prose = readFileSync(new URL("../../../tests/data/prosa_da.md", import.meta.url), "utf8");
    const long = wordClassesIn(prose).filter((w) => [...w.lower].length >= 5 && prose[w.from] === w.lower[0]);
    const none = long.filter((w) => !w.cls);
    assert.ok(none.length / long.length < 0.12, `${none.length} of ${long.length}: ${none.map((w) => w.lower).join(" ")}`);
  } finally {
    setWordMap(null);
  }
});

async function withEditor(text, fn, extensions = [wordClassExtension]) {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const view = new EditorView({
      state: EditorState.create({ doc: text, extensions }),
      parent: window.document.getElementById("editor"),
    });
    try {
      await fn(view, window);
    } finally {
      view.destroy();
    }
  });
}

function marked(view) {
  return [...view.contentDOM.querySelectorAll("[class*=kx-wc-]")].map((el) => `${el.textContent}:${el.className}`);
}

test("colouring: off by default, on with the defaults only adjectives and adverbs, hidden classes follow", async () => {
  setWordMap(MAP);
  try {
    await withEditor("Det store hus går meget hurtigt og roligt.", async (view) => {
      assert.deepEqual(marked(view), []);
      assert.equal(await setWordClasses(view, true), true);
      assert.deepEqual(marked(view), ["store:kx-wc-a", "meget:kx-wc-d", "hurtigt:kx-wc-d"]);
      setHiddenWordClasses(view, ["v", "c"]);
      assert.deepEqual(marked(view), ["store:kx-wc-a", "hus:kx-wc-n", "meget:kx-wc-d", "hurtigt:kx-wc-d"]);
      setHiddenWordClasses(view, []);
      assert.ok(marked(view).includes("går:kx-wc-v") && marked(view).includes("og:kx-wc-c"));
      // Edits are coloured at once.
      view.dispatch({ changes: { from: 0, insert: "Grøn bold. " } });
      assert.deepEqual(marked(view).slice(0, 2), ["Grøn:kx-wc-a", "bold:kx-wc-n"]);
      await setWordClasses(view, false);
      assert.deepEqual(marked(view), []);
    });
  } finally {
    setWordMap(null);
  }
});

test("turning on loads the data first, then colours", async () => {
  setWordMap(null);
  let release;
  const gate = new Promise((r) => (release = r));
  const pending = loadWordClasses(async () => {
    await gate;
    return [WORDS];
  });
  try {
    await withEditor("Et stort hus.", async (view) => {
      const on = setWordClasses(view, true);
      assert.deepEqual(marked(view), []);
      release();
      await pending;
      assert.equal(await on, true);
      assert.deepEqual(marked(view), ["stort:kx-wc-a"]);
    });
  } finally {
    setWordMap(null);
  }
});

test("the settings applier colours only with a Danish interface and takes wordClassesOff", async () => {
  setWordMap(MAP);
  try {
    await withEditor("Et stort hus og en bold.", async (view) => {
      await applyWordClassSettings(view, { wordClasses: true, wordClassesOff: ["n", "v", "c"] }, "en");
      assert.deepEqual(marked(view), []);
      await applyWordClassSettings(view, { wordClasses: true }, "da");
      assert.deepEqual(marked(view), ["stort:kx-wc-a"]);
      await applyWordClassSettings(view, { wordClasses: true, wordClassesOff: ["v", "c"] }, "da");
      assert.deepEqual(marked(view), ["stort:kx-wc-a", "hus:kx-wc-n", "bold:kx-wc-n"]);
      await applyWordClassSettings(view, { wordClasses: false, wordClassesOff: [] }, "da");
      assert.deepEqual(marked(view), []);
    });
  } finally {
    setWordMap(null);
  }
});

test("the text editor's extension list carries the colouring once it is set", async () => {
  setWordMap(MAP);
  setLanguageTool("wordClasses", wordClassExtension);
  try {
    await withEditor(
      "",
      async (view) => {
        view.setState(createEditorState("Et stort hus.", null, null, null));
        await setWordClasses(view, true);
        assert.deepEqual(marked(view), ["stort:kx-wc-a"]);
        // A text shown in place of the first keeps the switch.
        view.setState(createEditorState("Grøn og rød.", null, null, null));
        assert.deepEqual(marked(view), ["Grøn:kx-wc-a", "rød:kx-wc-a"]);
      },
      [],
    );
  } finally {
    setLanguageTool("wordClasses", null);
    setWordMap(null);
  }
});

test("one decimal with a decimal comma", () => {
  assert.equal(decimalComma(2.5), "2,5");
  assert.equal(decimalComma(3), "3,0");
  assert.equal(decimalComma(1 / 3), "0,3");
});

test("summary: bar, toggles with shares, ratio, and toggling a class", async () => {
  setWordMap(MAP);
  try {
    await withDom(async (window) => {
      const document = window.document;
      let off = ["n", "v", "c"];
      const stored = [];
      let text = "Huset og manden går. Den store bold løber.";
      const summary = mountWordClassSummary(document.body, {
        doc: () => text,
        hidden: () => off,
        setHidden: (list) => {
          stored.push(list);
          off = list;
        },
      });
      await summary.update();
      const el = summary.el;
      const parts = [...el.querySelectorAll(".kx-wc-bar > span")];
      assert.deepEqual(
        parts.map((p) => [p.className, p.style.flexGrow, p.style.minWidth]),
        [
          ["kx-wc-part kx-wc-part-n", "3", "2px"],
          ["kx-wc-part kx-wc-part-v", "2", "2px"],
          ["kx-wc-part kx-wc-part-a", "1", "2px"],
          ["kx-wc-part kx-wc-part-c", "1", "2px"],
        ],
      );
      const toggles = [...el.querySelectorAll(".kx-wc-toggle")];
      assert.deepEqual(
        toggles.map((b) => [b.textContent, b.getAttribute("aria-pressed"), b.title]),
        [
          ["Navneord43 %", "false", "ting, personer og begreber"],
          ["Udsagnsord29 %", "false", "det, der sker"],
          ["Tillægsord14 %", "true", "beskriver navneord"],
          ["Biord0 %", "true", "beskriver udsagnsord og sætninger"],
          ["Bindeord14 %", "false", "binder sætninger sammen"],
        ],
      );
      const ratio = el.querySelector(".kx-wc-ratio");
      assert.equal(ratio.textContent, "1,5 navneord pr. udsagnsord");
      assert.equal(ratio.title, "Jo flere navneord i forhold til udsagnsord, jo tungere læses teksten. Udsagnsordene driver den frem.");

      // "Navneord" switched on, then "Tillægsord" off.
      el.querySelector('.kx-wc-toggle[data-cls="n"]').click();
      await new Promise((r) => setTimeout(r, 0));
      el.querySelector('.kx-wc-toggle[data-cls="a"]').click();
      await new Promise((r) => setTimeout(r, 0));
      assert.deepEqual(stored, [["v", "c"], ["v", "c", "a"]]);
      assert.equal(el.querySelector('.kx-wc-toggle[data-cls="n"]').getAttribute("aria-pressed"), "true");
      assert.equal(el.querySelector('.kx-wc-toggle[data-cls="a"]').getAttribute("aria-pressed"), "false");

      // Nouns and no verbs: no ratio line. An empty text: no bar, empty shares.
      text = "Huset og bolden.";
      await summary.update();
      assert.equal(el.querySelector(".kx-wc-ratio"), null);
      assert.equal(el.querySelectorAll(".kx-wc-bar > span").length, 2);
      text = "";
      await summary.update();
      assert.equal(el.querySelectorAll(".kx-wc-bar > span").length, 0);
      assert.deepEqual([...el.querySelectorAll(".kx-wc-share")].map((s) => s.textContent), ["", "", "", "", ""]);
    });
  } finally {
    setWordMap(null);
  }
});

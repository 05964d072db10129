// Markdown shown in place and editing around hidden marks, on editor states
// (no layout): which marks hide in each mode, and what the keys and the
// replacement filter do to the text.
import { test } from "node:test";
import { protectedRanges } from "../../editor/parkRange.js";
import assert from "node:assert/strict";
import { EditorSelection, EditorState, StateEffect } from "@codemirror/state";
import { ensureSyntaxTree, forceParsing } from "@codemirror/language";
import { createEditorState } from "../../editor/setup.js";
import {
  MarkCaches,
  buildMarks,
  bulletGlyphOf,
  deleteBackward,
  deleteForward,
  deleteWordBackward,
  deleteWordForward,
  markModeOf,
  moveLeft,
  moveRight,
  extendRight,
  paragraphDecorations,
  setMarkMode,
} from "../../editor/run.js";
import { shownFootnoteNumbers } from "../../editor/inline.js";
import { withDom } from "./dom.mjs";

const fakeView = { dom: { classList: { toggle() {} } }, dispatch() {} };
function mode(m) {
  setMarkMode(fakeView, m);
}

// "|" marks the caret; "[" and "]" a selection (anchor, head).
function stateOf(marked) {
  const caret = marked.indexOf("|");
  let text = marked;
  let selection;
  if (caret >= 0) {
    text = marked.replace("|", "");
    selection = EditorSelection.cursor(caret);
  } else {
    const a = marked.indexOf("[");
    text = marked.replace("[", "");
    const b = text.indexOf("]");
    text = text.replace("]", "");
    selection = EditorSelection.range(a, b);
  }
  const s = createEditorState(text, null, 0, () => {});
  // The first parse has a time budget; on a loaded machine it can stop short,
  // so finish it before the tests read the tree.
  ensureSyntaxTree(s, s.doc.length, 10000);
  return s.update({ selection }).state;
}

// Runs a command; the text with "|" at the caret, or null when the command declined.
function run(cmd, marked) {
  let state = stateOf(marked);
  let event = null;
  const handled = cmd({
    state,
    dispatch(tr) {
      event = ["delete.backward", "delete.forward", "select"].find((e) => tr.isUserEvent(e)) ?? null;
      state = tr.state;
    },
  });
  if (!handled) return null;
  const r = state.selection.main;
  const doc = state.doc.toString();
  const shown = r.empty ? doc.slice(0, r.head) + "|" + doc.slice(r.head) : doc.slice(0, r.from) + "[" + doc.slice(r.from, r.to) + "]" + doc.slice(r.to);
  return { text: shown, event };
}

test("settings give the mark mode and the bullet glyph", () => {
  assert.equal(markModeOf({ markMode: "raa" }), "raa");
  assert.equal(markModeOf({ hideMarks: true }), "skjul");
  assert.equal(markModeOf({ hideMarks: false }), "markoer");
  assert.equal(markModeOf({ markMode: "nonsense", hideMarks: true }), "skjul");
  assert.equal(markModeOf(null), "markoer");
  assert.deepEqual(["streg", "prik", "pil", "stjerne", "ring", "x", undefined].map(bulletGlyphOf), ["–", "•", "→", "*", "○", "–", "–"]);
});

test("Backspace and Delete with hidden marks", async (t) => {
  mode("skjul");
  const cases = [
    ["the last letter of an italic word takes its marks", deleteBackward, "a *b|* c", "a | c"],
    ["the same with the caret after the hidden closing mark", deleteBackward, "a *b*| c", "a | c"],
    ["a letter beyond a hidden closing mark", deleteBackward, "**ab**|", "**a|**"],
    ["Delete before the hidden opening mark deletes the first visible letter", deleteForward, "x |**ab**", "x **|b**"],
    ["Delete of the only letter of a bold word", deleteForward, "x |**a** y", "x | y"],
    ["at the start of a heading's text the heading becomes body text", deleteBackward, "Intro\n## |Titel", "Intro\n|Titel"],
    ["at the start of a bullet item's text it becomes a plain line", deleteBackward, "- |punkt", "|punkt"],
    ["a hidden mark at the start of the text: nothing happens", deleteBackward, "**|ab**", "**|ab**"],
    ["a hidden link address goes with its last letter", deleteBackward, "se [a|](http://x.dk) her", "se | her"],
  ];
  for (const [name, cmd, before, after] of cases) {
    await t.test(name, () => {
      const got = run(cmd, before);
      assert.ok(got, "the key was handled");
      assert.equal(got.text, after);
    });
  }
  await t.test("plain letters are left to CodeMirror", () => {
    assert.equal(run(deleteBackward, "ab|c"), null);
    assert.equal(run(deleteBackward, "**abc|**"), null);
  });
  await t.test("the user events name the direction", () => {
    assert.equal(run(deleteBackward, "a *b|* c").event, "delete.backward");
    assert.equal(run(deleteForward, "x |**a** y").event, "delete.forward");
  });
});

test("Backspace after and Delete before a footnote reference take the whole reference", async (t) => {
  for (const m of ["markoer", "skjul"]) {
    mode(m);
    await t.test(m, () => {
      assert.equal(run(deleteBackward, "fyret[^2]| i\n\n[^2]: \n")?.text, "fyret| i\n\n[^2]: \n");
      assert.equal(run(deleteForward, "fyret|[^2] i")?.text, "fyret| i");
      assert.equal(run(deleteBackward, "a[^1][^2]| b")?.text, "a[^1]| b");
      assert.equal(run(deleteBackward, "fyret[^2]| i").event, "delete.backward");
    });
  }
  mode("markoer");
  await t.test("a definition's label, code and plain brackets are left as they are", () => {
    assert.equal(run(deleteBackward, "x\n[^2]|: note"), null);
    assert.equal(run(deleteBackward, "se `a[^2]|` her"), null);
    assert.equal(run(deleteBackward, "[a]| b"), null);
  });
  mode("raa");
  await t.test("raw Markdown deletes by the character", () => assert.equal(run(deleteBackward, "fyret[^2]| i"), null));
});

test("Ctrl+Backspace and Ctrl+Delete with hidden marks", async (t) => {
  mode("skjul");
  const cases = [
    ["after a bold word and a space: space, word and marks go", deleteWordBackward, "a **fed** |", "a |"],
    ["in the middle of a bold word only the part before the caret goes", deleteWordBackward, "**fe|dt**", "**|dt**"],
    ["at the start of a bold stretch the space goes outside the marks", deleteWordForward, "a |**to ord**", "a | **ord**"],
    ["at the end of a bold stretch the space goes after the marks", deleteWordBackward, "**to ord**|", "**to** |"],
    ["a plain word", deleteWordBackward, "et ord|", "et |"],
    ["at the start of a line the line break goes", deleteWordBackward, "a\n|b", "a|b"],
  ];
  for (const [name, cmd, before, after] of cases) {
    await t.test(name, () => assert.equal(run(cmd, before)?.text, after));
  }
});

test("arrow keys over hidden marks", async (t) => {
  mode("skjul");
  const cases = [
    ["ArrowRight after a bold word goes over the space", moveRight, "**fed|** ord", "**fed** |ord"],
    ["ArrowRight before a bold word goes over its first letter", moveRight, "a |**fed**", "a **f|ed**"],
    ["ArrowLeft from a heading's first letter goes to the line above", moveLeft, "Intro\n# |Titel", "Intro|\n# Titel"],
    ["Shift+ArrowRight extends over one visible letter", extendRight, "**f|ed**", "**f[e]d**"],
  ];
  for (const [name, cmd, before, after] of cases) {
    await t.test(name, () => {
      const got = run(cmd, before);
      assert.equal(got?.text, after);
      assert.equal(got.event, "select");
    });
  }
  await t.test("at the end of the text the key is left to CodeMirror", () => assert.equal(run(moveRight, "**a**|"), null));
  await t.test("more than one range falls back", () => {
    let state = stateOf("|**ab**");
    state = state.update({ effects: StateEffect.appendConfig.of(EditorState.allowMultipleSelections.of(true)) }).state;
    state = state.update({ selection: EditorSelection.create([EditorSelection.cursor(3), EditorSelection.cursor(4)]) }).state;
    assert.equal(state.selection.ranges.length, 2);
    assert.equal(moveRight({ state, dispatch() {} }), false);
    assert.equal(deleteBackward({ state, dispatch() {} }), false);
  });
});

test("outside \"skjul\" the keys behave as in plain CodeMirror", () => {
  for (const m of ["markoer", "alle", "raa"]) {
    mode(m);
    assert.equal(run(moveRight, "**fed|** ord"), null, m);
    assert.equal(run(deleteBackward, "a *b|* c"), null, m);
    assert.equal(run(deleteWordBackward, "a **fed** |"), null, m);
  }
});

test("the caret never rests inside hidden line marks", () => {
  mode("skjul");
  const put = (text, pos, userEvent) => {
    const s = createEditorState(text, null, 0, () => {});
    return s.update({ selection: EditorSelection.cursor(pos), userEvent }).state.selection.main.head;
  };
  assert.equal(put("# Titel", 0, "select.pointer"), 2);
  assert.equal(put("> - [ ] opgave", 1, "select"), 8);
  assert.equal(put("```\n# kode\n```", 4, "select"), 4, "inside code there is no prefix");
  const code = createEditorState("```\n## kode\n```", null, 5, () => {});
  const edited = code.update({ changes: { from: 4, to: 5 }, selection: EditorSelection.cursor(4), userEvent: "delete.backward" }).state;
  assert.equal(edited.selection.main.head, 4, "nor after an edit inside code");
  const typed = createEditorState("ab\n", null, 3, () => {}).update({ changes: { from: 3, insert: "# " }, selection: EditorSelection.cursor(5), userEvent: "input.type" }).state;
  assert.equal(typed.selection.main.head, 5, "typing a heading mark keeps the caret after it");
  // Left from the prefix end goes to the line above.
  const s = createEditorState("ab\n## cd", null, 6, () => {});
  assert.equal(s.update({ selection: EditorSelection.cursor(5), userEvent: "select" }).state.selection.main.head, 2);
  assert.equal(s.update({ selection: EditorSelection.cursor(3), userEvent: "select" }).state.selection.main.head, 6, "Home stays on the line");
  mode("markoer");
  assert.equal(put("# Titel", 0, "select.pointer"), 0);
});

test("replacing a selection that cuts through emphasis keeps the marks", async (t) => {
  const type = (marked, insert, userEvent, m) => {
    mode(m);
    const s = stateOf(marked);
    const r = s.selection.main;
    const after = s.update({ changes: { from: r.from, to: r.to, insert }, selection: EditorSelection.cursor(r.from + insert.length), userEvent }).state;
    const doc = after.doc.toString();
    const h = after.selection.main.head;
    return doc.slice(0, h) + "|" + doc.slice(h);
  };
  const cases = [
    ["from plain text into a bold word (any mode)", "a[bc **fed]tekst** z", "X", "input.replace", "markoer", "aX**|tekst** z"],
    ["typing over the opening marks and first word", "Se [**to] ord** her", "X", "input.type", "skjul", "Se X| **ord** her"],
    ["deleting the closing marks with a space before", "**fed [tekst**] z", "", "delete.selection", "skjul", "**fed** | z"],
    ["typing in \"markoer\" is left alone", "a[bc **fed]tekst** z", "X", "input.type", "markoer", "aX|tekst** z"],
    ["nothing in \"raa\"", "a[bc **fed]tekst** z", "X", "input.replace", "raa", "aX|tekst** z"],
    ["a selection holding both marks is replaced whole", "a [**b**] c", "X", "input.type", "skjul", "a X| c"],
  ];
  for (const [name, marked, insert, ev, m, want] of cases) {
    await t.test(name, () => assert.equal(type(marked, insert, ev, m), want));
  }
});

// Marks hidden by buildMarks for a state, as the hidden texts.
function hiddenTexts(marked, m, caches = false) {
  const s = stateOf(marked);
  const c = caches ? new MarkCaches(s.doc) : null;
  const { hidden } = buildMarks(s, [{ from: 0, to: s.doc.length }], { mode: m, caches: c });
  return hidden.map((h) => s.sliceDoc(h.from, h.to) + (h.widget ? "#w" : ""));
}

function classes(marked, m, caches = false) {
  const s = stateOf(marked);
  const c = caches ? new MarkCaches(s.doc) : null;
  const { decorations } = buildMarks(s, [{ from: 0, to: s.doc.length }], { mode: m, caches: c });
  return decorations.map((d) => d.value.spec.class).filter(Boolean);
}

test("which marks show in each mode", async (t) => {
  await t.test("\"markoer\" shows a bold word's marks while the caret touches it", () => {
    assert.deepEqual(hiddenTexts("a **fe|d** b", "markoer"), []);
    assert.deepEqual(hiddenTexts("a **fed**| b", "markoer"), []);
    assert.deepEqual(hiddenTexts("a **fed** |b", "markoer"), ["**", "**"]);
  });
  await t.test("\"markoer\" shows a heading mark in the margin only on the caret's line", () => {
    assert.ok(classes("## Tit|el\n\nx", "markoer").includes("kx-hmark"));
    assert.deepEqual(hiddenTexts("## Titel\n\nx|", "markoer"), ["## "]);
  });
  await t.test("\"alle\" hides nothing but still styles", () => {
    assert.deepEqual(hiddenTexts("# T\n\n> - a\n\n**b** [l](u) - [ ] c|", "alle"), []);
    assert.ok(classes("# T|", "alle").includes("kx-h1"));
  });
  await t.test("\"raa\" has no decorations at all", () => assert.deepEqual(classes("# T\n\n**b**|", "raa"), []));
  await t.test("\"skjul\" links: text only, unless the address is empty or holds the caret", () => {
    assert.deepEqual(hiddenTexts("|se [her](http://x.dk) nu", "skjul"), ["[", "](http://x.dk)"]);
    assert.deepEqual(hiddenTexts("|se [her]() nu", "skjul"), []);
    assert.deepEqual(hiddenTexts("se [her](http://x|.dk) nu", "skjul"), []);
  });
  await t.test("a page break alone on a line, not inside a longer one", () => {
    assert.deepEqual(hiddenTexts("|a\n\n+++\n\nb", "skjul"), ["+++#w"]);
    assert.deepEqual(hiddenTexts("a\n\n+++|\n\nb", "markoer"), []);
    assert.deepEqual(hiddenTexts("|a +++ b", "skjul"), []);
  });
  await t.test("a quote's attribution line loses its dash", () => {
    assert.deepEqual(hiddenTexts("|x\n\n> Citat\n> – Forfatter", "skjul"), ["> ", "> ", "– "]);
    assert.ok(classes("|x\n\n> Citat\n> – Forfatter", "skjul").includes("kx-quote-cite"));
    assert.deepEqual(hiddenTexts("|x\n\n> Citat\n> - Forfatter", "skjul"), ["> ", "> ", "- "], "a hyphen is no bullet there");
  });
  await t.test("bullets become the glyph, task items a check box", () => {
    assert.deepEqual(hiddenTexts("|x\n\n- a\n- [ ] b\n- [x] c", "skjul"), ["-#w", "- ", "[ ]#w", "- ", "[x]#w"]);
    assert.deepEqual(hiddenTexts("x\n\n1. a|", "skjul"), []);
  });
  await t.test("a continued list line loses the indentation under the mark", () => {
    assert.deepEqual(hiddenTexts("|- a\n  b", "skjul"), ["-#w", "  "]);
  });
  await t.test("emphasis, code, escapes, underline, dims and footnotes", () => {
    assert.deepEqual(
      hiddenTexts("|x *a* `k` \\* <u>u</u> {--d--} n[^1]\n\n[^1]: note", "skjul", true),
      ["*", "*", "`", "`", "\\", "<u>", "</u>", "{--", "--}", "[^1]#w"],
    );
    assert.deepEqual(hiddenTexts("|`[^1] *a*`", "skjul", true), ["`", "`"], "nothing inside code");
  });
  await t.test("citations: unknown ones are flagged in every mode, known ones formatted", () => {
    const block = '\n\n<!-- kx:kilder\n[\n{"id":"doe2020","author":[{"family":"Doe"}],"issued":{"date-parts":[[2020]]}}\n]\n-->\n';
    assert.ok(classes("|Se [@ukendt].", "alle", true).includes("kx-cite-unknown"));
    assert.ok(classes(`|Se [@ukendt].${block}`, "skjul", true).includes("kx-cite-unknown"));
    assert.deepEqual(hiddenTexts(`|Se [@doe2020, s. 4].${block}`, "skjul", true), ["[@doe2020, s. 4]#w"]);
    assert.ok(classes(`Se [@doe2020|].${block}`, "markoer", true).includes("kx-cite-raw"));
  });
});

test("paragraph style \"indryk\"", () => {
  const lineClasses = (marked) => {
    const s = stateOf(marked);
    const out = [];
    for (const it = paragraphDecorations(s).iter(); it.value; it.next()) out.push(`${s.doc.lineAt(it.from).number}:${it.value.spec.class}`);
    return out;
  };
  assert.deepEqual(lineClasses("|a\n\nb\n\n\n\nc"), ["2:kx-gap", "3:kx-indent", "5:kx-gap", "6:kx-gap"]);
  assert.deepEqual(lineClasses("a\n|\nb"), ["3:kx-indent"], "the caret's blank line stays");
  assert.deepEqual(lineClasses("|# T\n\na"), []);
});

// A view in a DOM without layout: enough for the plug-in and the page-wide settings.
async function withView(fn) {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    await fn(EditorView, window);
  });
}

test("mark mode and bullet glyph are the page's and survive a new state", async () => {
  const { setBulletGlyph, setParagraphs } = await import("../../editor/run.js");
  await withView(async (EditorView, window) => {
    mode("markoer");
    const view = new EditorView({ state: createEditorState("- a **b**\n\nx", null, 11, null), parent: window.document.getElementById("editor") });
    const line = () => view.contentDOM.querySelector(".cm-line").textContent;
    assert.equal(line(), "– a b");
    setBulletGlyph(view, "•");
    assert.equal(line(), "• a b");
    setMarkMode(view, "raa");
    assert.ok(view.dom.classList.contains("kx-raw"));
    assert.equal(line(), "- a **b**");
    setMarkMode(view, "alle");
    assert.ok(!view.dom.classList.contains("kx-raw"));
    assert.equal(line(), "- a **b**");
    setMarkMode(view, "skjul");
    view.setState(createEditorState("- c **d**\n\nx", null, 0, null));
    assert.equal(line(), "• c d", "a new state keeps mode and glyph");
    setParagraphs(view, true);
    view.dispatch({ changes: { from: view.state.doc.length, insert: "\n\ny" } });
    // The parse of the new paragraph may be left to the background on a busy machine.
    forceParsing(view, view.state.doc.length, 60_000);
    assert.ok(view.contentDOM.querySelector(".kx-indent"), "paragraph style on");
    view.destroy();
    setBulletGlyph({ dispatch() {} }, "–");
    mode("markoer");
  });
});

test("an editor made before its text takes the page's settings, and its text comes with them", async () => {
  const { setBulletGlyph, setParagraphs } = await import("../../editor/run.js");
  const { waitingEditorState, setAuthorshipShown, setModes } = await import("../../editor/setup.js");
  const { applyWordClassSettings } = await import("../../spelling/wordclasses.js");
  const { applyStyleSettings } = await import("../../spelling/styleCheck.js");
  const { applyPreciseSettings } = await import("../../spelling/praecis.js");
  await withView(async (EditorView, window) => {
    mode("markoer");
    const view = new EditorView({ state: waitingEditorState(), parent: window.document.getElementById("editor") });
    let dispatched = 0;
    const dispatch = view.dispatch;
    view.dispatch = (...specs) => {
      dispatched++;
      dispatch(...specs);
    };
    // What the page sets before its start text is there: an editor without
    // its parts takes all of it.
    const settings = { wordClasses: true, styleCheck: true, preciseWords: true, focusMode: true };
    setAuthorshipShown(view, false);
    setMarkMode(view, "skjul");
    setBulletGlyph(view, "•");
    setParagraphs(view, false);
    setModes(view, { focus: true, typewriter: true });
    applyWordClassSettings(view, settings, "da");
    applyStyleSettings(view, settings, "da");
    applyPreciseSettings(view, settings, "da");
    view.setState(createEditorState("- c **d**\n\nx", null, 0, null));
    const line = () => view.contentDOM.querySelector(".cm-line").textContent;
    assert.equal(line(), "• c d", "the text shows with the mode and glyph set before it came");
    // The paragraph style reconfigures the editor only when it changes.
    dispatched = 0;
    setParagraphs(view, false);
    assert.equal(dispatched, 0, "unchanged: nothing dispatched");
    setParagraphs(view, true);
    setParagraphs(view, true);
    assert.equal(dispatched, 1, "on, then on again: one reconfiguration");
    view.dispatch({ changes: { from: view.state.doc.length, insert: "\n\ny" } });
    // The parse of the new paragraph may be left to the background on a busy machine.
    forceParsing(view, view.state.doc.length, 60_000);
    assert.ok(view.contentDOM.querySelector(".kx-indent"), "paragraph style on");
    setParagraphs(view, false);
    assert.equal(view.contentDOM.querySelector(".kx-indent"), null, "and off again");
    view.destroy();
    setBulletGlyph({ dispatch() {} }, "–");
    mode("markoer");
  });
});

test("at every caret position of a text with every construct, keys and replacements stay sound", () => {
  const text =
    "# H *i*\n\n> - [ ] a **b** [l](u)\n> – c\n\n- x\n  y `k` \\* <u>u</u>\n\n+++\n\n***\n\n[a\nb](http://x) ~~s~~ {--d--} n[^1] [@k]\n\n" +
    "```\n# c\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n[^1]: n\n😀**é**";
  const keys = [deleteBackward, deleteForward, deleteWordBackward, deleteWordForward, moveLeft, moveRight, extendRight];
  for (const m of ["skjul", "markoer", "alle"]) {
    mode(m);
    for (let p = 0; p <= text.length; p++) {
      const s = createEditorState(text, null, p, () => {});
      const { hidden } = buildMarks(s, [{ from: 0, to: text.length }], { mode: m, caches: new MarkCaches(s.doc) });
      for (let i = 1; i < hidden.length; i++) assert.ok(hidden[i].from >= hidden[i - 1].to, "hidden marks do not overlap");
      for (const key of keys) {
        key({
          state: s,
          dispatch(tr) {
            const head = tr.state.selection.main.head;
            assert.ok(head >= 0 && head <= tr.state.doc.length);
          },
        });
      }
      const q = Math.min(text.length, p + 5);
      const changed = s.update({ changes: { from: p, to: q, insert: "Z" }, userEvent: "input.type" }).state.doc.toString();
      // Typing lands unless it falls inside a protected metadata block.
      const prot = protectedRanges(s);
      let inside = false;
      for (let i = 0; i < prot.length; i += 2) if (p >= prot[i] && p <= prot[i + 1] && p > 0) inside = true;
      assert.ok(changed.includes("Z") || inside, `typing at ${p} in ${m}`);
    }
  }
  mode("markoer");
});

test("the dim, footnote and source caches follow the text", () => {
  let s = createEditorState("Før\n\nen {--dæmpet--} del[^b] og[^a] og[^c]\n\n[^a]: A.\n[^b]: B.\n[^c]: \n", null, 0, () => {});
  const c = new MarkCaches(s.doc);
  const step = (spec) => {
    const tr = s.update(spec);
    c.update(tr.changes, s.doc, tr.state.doc);
    s = tr.state;
  };
  assert.deepEqual([...c.numbers], [["b", 1], ["a", 2]], "a note without text gets no number");
  step({ changes: { from: 0, insert: "Helt " } });
  const body = c.dims[0].body;
  assert.equal(s.sliceDoc(body.from, body.to), "dæmpet", "mapped through an edit elsewhere");
  step({ changes: { from: s.doc.toString().indexOf("--}"), to: s.doc.toString().indexOf("--}") + 3 } });
  assert.deepEqual(c.dims, [], "a broken pair is found again");
  step({ changes: { from: 0, insert: "[^a] " } });
  assert.deepEqual([...c.numbers], [["a", 1], ["b", 2]]);
  assert.equal(c.cite(), null, "no sources block");
  step({ changes: { from: s.doc.length, insert: '\n<!-- kx:kilder\n[\n{"id":"x1"}\n]\n-->\n' } });
  assert.deepEqual(c.sources.refs.map((r) => r.id), ["x1"]);
  assert.equal(c.cite().cite({ items: [{ id: "x1", prefix: "", locator: "", suppressAuthor: false }] }), "(x1, u.å.)");
});

test("footnote numbers carried through edits equal a fresh count of the text", () => {
  // A long text ending in references and notes: typing beside a reference
  // keeps the numbers without counting again; every edit below must leave
  // them as a count of the whole text gives them.
  const body = "Et afsnit med ord.\n\n".repeat(2000);
  const start = `${body}Et sted.[^b] Og et andet.[^a]\nKode \`x\` her.\n\n[^a]: Note a.\n[^b]: Note b.\n<!-- kx:maal type=hoejst antal=9 enhed=ord -->\n`;
  let s = createEditorState(start, null, 0, () => {});
  const c = new MarkCaches(s.doc);
  const at = (needle, after = 0) => s.doc.toString().indexOf(needle) + after;
  const edits = [
    ["typing right after a reference", () => ({ from: at("[^b]", 4), insert: "x" })],
    ["typing in a note's own line", () => ({ from: at("Note a", 6), insert: " mere" })],
    ["a new first reference before the others", () => ({ from: at("Et sted"), insert: "Først.[^c] " })],
    ["a reference typed into the body far above", () => ({ from: 0, insert: "Allerførst[^a] " })],
    ["a reference's label edited", () => ({ from: at("[^c]", 2), to: at("[^c]", 3), insert: "b" })],
    ["a reference made code on its line", () => ({ from: at("Allerførst[^a]", 10), insert: "`" })],
    ["the code closed again after it", () => ({ from: at("`[^a]", 5), insert: "`" })],
    ["a reference deleted", () => ({ from: at("Og et andet.[^a]", 12), to: at("Og et andet.[^a]", 16) })],
    ["a comment opened on a reference line", () => ({ from: at("Et sted"), insert: "<!-- " })],
    ["a paste of lines holding references", () => ({ from: at("Kode"), insert: "Ny[^d]\n\nog[^e] mere\n\n" })],
    ["a note's text removed", () => ({ from: at("[^b]: ", 6), to: at("[^b]: ", 13) })],
    ["a note's text written again", () => ({ from: at("[^b]: ", 6), insert: "Igen." })],
    ["everything before the notes removed", () => ({ from: 0, to: at("[^a]:") })],
  ];
  for (const [name, change] of edits) {
    const tr = s.update({ changes: change(), userEvent: "input" });
    c.update(tr.changes, s.doc, tr.state.doc);
    s = tr.state;
    assert.deepEqual([...c.numbers], [...shownFootnoteNumbers(s.doc.toString())], name);
  }
});

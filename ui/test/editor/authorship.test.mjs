import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorState } from "@codemirror/state";
import { history, isolateHistory, redo, undo } from "@codemirror/commands";
import {
  AI_AUTHOR,
  authorsForSave,
  authorshipField,
  authorshipRecord,
  normalizeRecord,
  replaceAuthorshipAfter,
  setAuthorshipRecord,
} from "../../editor/authorship.js";

const ME = { kind: "human", name: "Ann", identifier: null };
const REF = { kind: "reference", name: "Bo", identifier: "b-1" };

function start(doc, authors = []) {
  let state = EditorState.create({ doc, extensions: [history(), authorshipRecord] });
  return state.update({ effects: setAuthorshipRecord.of({ authors, me: ME, pasted: [], external: [] }) }).state;
}

// One step of an edit sequence; every step is its own undo event.
function apply(state, step) {
  if (step === "undo" || step === "redo") {
    let next = null;
    (step === "undo" ? undo : redo)({ state, dispatch: (tr) => (next = tr.state) });
    assert.ok(next, `${step} had nothing to do`);
    return next;
  }
  const [from, to, insert, userEvent] = step;
  return state.update({
    changes: { from, to, insert },
    userEvent,
    annotations: isolateHistory.of("full"),
  }).state;
}

// Compact view of the record: author key → [[start, end], …].
function summary(state) {
  const r = state.field(authorshipField);
  const out = {};
  for (const e of r.authors) out[`${e.author.kind}:${e.author.name}`] = e.spans.map((s) => [s.start, s.end]);
  if (r.pasted.length) out.pasted = r.pasted.map((s) => [s.start, s.end]);
  if (r.external.length) out.external = r.external.map((s) => [s.start, s.end]);
  return out;
}

const ai = (start, end) => ({ author: AI_AUTHOR, spans: [{ start, end }] });
const me = (start, end) => ({ author: ME, spans: [{ start, end }] });

const cases = [
  {
    name: "typing right after a span of the writer extends it",
    doc: "Hej.", authors: [me(0, 4)],
    steps: [[4, 4, "abc", "input.type"]],
    doc_after: "Hej.abc", want: { "human:Ann": [[0, 7]] },
  },
  {
    name: "typing inside model text splits it and gives the typing to the writer",
    doc: "abcdef", authors: [ai(0, 6)],
    steps: [[3, 3, "XY", "input.type"]],
    want: { "ai:Claude": [[0, 3], [5, 8]], "human:Ann": [[3, 5]] },
  },
  {
    name: "text typed at the start or end of a span of another author stays apart",
    doc: "abc", authors: [ai(0, 3)],
    steps: [[0, 0, "<", "input.type"], [4, 4, ">", "input.type"]],
    want: { "ai:Claude": [[1, 4]], "human:Ann": [[0, 1], [4, 5]] },
  },
  {
    name: "replacing a selection by typing drops the replaced spans",
    doc: "abcdef", authors: [ai(1, 5)],
    steps: [[2, 4, "Z", "input.type"]],
    want: { "ai:Claude": [[1, 2], [3, 4]], "human:Ann": [[2, 3]] },
  },
  {
    name: "a paste is marked pasted and belongs to nobody",
    doc: "ab", authors: [me(0, 2)],
    steps: [[1, 1, "PPP", "input.paste"]],
    want: { "human:Ann": [[0, 1], [4, 5]], pasted: [[1, 4]] },
  },
  {
    name: "external text goes to the language model and is kept as external",
    doc: "ab", authors: [],
    steps: [[2, 2, "xyz", "input.external"]],
    want: { "ai:Claude": [[2, 5]], external: [[2, 5]] },
  },
  {
    name: "model text through input.ai",
    doc: "", authors: [],
    steps: [[0, 0, "svar", "input.ai"]],
    want: { "ai:Claude": [[0, 4]] },
  },
  {
    name: "a slash-command template counts as pasted",
    doc: "x", authors: [me(0, 1)],
    steps: [[1, 1, "## Titel", "input.command"]],
    want: { "human:Ann": [[0, 1]], pasted: [[1, 9]] },
  },
  {
    name: "sub-events of typing are typing; drops and moves belong to nobody",
    doc: "", authors: [],
    steps: [[0, 0, "é", "input.type.compose"], [1, 1, "dd", "input.drop"], [3, 3, "m", "move.section"], [4, 4, "f", "input.format"]],
    want: { "human:Ann": [[0, 1], [4, 5]] },
  },
  {
    name: "deleting model text and undoing gives it back to the model",
    doc: "mine\n\nmodel para\n", authors: [me(0, 4), ai(6, 16)],
    steps: [[4, 16, "", "delete.selection"], "undo"],
    doc_after: "mine\n\nmodel para\n", want: { "human:Ann": [[0, 4]], "ai:Claude": [[6, 16]] },
  },
  {
    name: "undo, redo and undo again of a deletion",
    doc: "abcdef", authors: [ai(0, 3), me(3, 6)],
    steps: [[2, 4, "", "delete.backward"], "undo", "redo", "undo"],
    doc_after: "abcdef", want: { "ai:Claude": [[0, 3]], "human:Ann": [[3, 6]] },
  },
  {
    name: "redo of typing gives the text back to the writer",
    doc: "ab", authors: [],
    steps: [[1, 1, "123", "input.type"], "undo", "redo"],
    doc_after: "a123b", want: { "human:Ann": [[1, 4]] },
  },
  {
    name: "undo of typing inside model text leaves the model's spans joined",
    doc: "abcd", authors: [ai(0, 4)],
    steps: [[2, 2, "xx", "input.type"], "undo"],
    doc_after: "abcd", want: { "ai:Claude": [[0, 4]] },
  },
  {
    name: "a pasted mark does not come back on redo",
    doc: "", authors: [],
    steps: [[0, 0, "paste", "input.paste"], "undo", "redo"],
    doc_after: "paste", want: {},
  },
  {
    name: "deleting the gap between two spans of one author joins them",
    doc: "aa-bb", authors: [{ author: ME, spans: [{ start: 0, end: 2 }, { start: 3, end: 5 }] }],
    steps: [[2, 3, "", "delete.forward"]],
    want: { "human:Ann": [[0, 4]] },
  },
  {
    name: "positions are UTF-16 code units",
    doc: "ø", authors: [ai(0, 1)],
    steps: [[0, 0, "😀", "input.type"]],
    want: { "human:Ann": [[0, 2]], "ai:Claude": [[2, 3]] },
  },
  {
    name: "someone else's text keeps its author through edits and undo",
    doc: "citat her", authors: [{ author: REF, spans: [{ start: 0, end: 9 }] }],
    steps: [[0, 6, "", "delete.cut"], [0, 0, "x", "input.type"], "undo", "undo"],
    doc_after: "citat her", want: { "reference:Bo": [[0, 9]] },
  },
];

test("authorship through edit sequences", async (t) => {
  for (const c of cases) {
    await t.test(c.name, () => {
      let state = start(c.doc, c.authors);
      for (const step of c.steps) state = apply(state, step);
      if (c.doc_after !== undefined) assert.equal(state.doc.toString(), c.doc_after);
      assert.deepEqual(summary(state), c.want);
    });
  }
});

test("spans stay sorted, apart and inside the text after a mixed sequence", () => {
  let state = start("The quick brown fox", [ai(4, 9), me(10, 15)]);
  const steps = [
    [0, 0, "> ", "input.type"], [8, 14, "", "delete.selection"], [5, 5, "slow ", "input.paste"],
    [0, 2, "", "delete.backward"], "undo", [3, 3, "!", "input.external"], "undo", "undo", "redo",
  ];
  for (const step of steps) {
    state = apply(state, step);
    const r = state.field(authorshipField);
    for (const list of [...r.authors.map((e) => e.spans), r.pasted, r.external]) {
      for (let i = 0; i < list.length; i++) {
        assert.ok(list[i].start < list[i].end && list[i].end <= state.doc.length, JSON.stringify(list));
        if (i > 0) assert.ok(list[i].start > list[i - 1].end, JSON.stringify(list));
      }
    }
  }
});

test("a replace-after move is undone to the old record", () => {
  let state = start("AB", [ai(0, 1), me(1, 2)]);
  const moved = {
    authors: [{ author: ME, spans: [{ start: 0, end: 1 }] }, { author: AI_AUTHOR, spans: [{ start: 1, end: 2 }] }],
    me: ME, pasted: [], external: [],
  };
  state = state.update({
    changes: [{ from: 0, to: 1 }, { from: 2, insert: "A" }],
    effects: replaceAuthorshipAfter.of(moved),
    userEvent: "move.section",
  }).state;
  assert.equal(state.doc.toString(), "BA");
  assert.deepEqual(summary(state), { "human:Ann": [[0, 1]], "ai:Claude": [[1, 2]] });
  state = apply(state, "undo");
  assert.equal(state.doc.toString(), "AB");
  assert.deepEqual(summary(state), { "ai:Claude": [[0, 1]], "human:Ann": [[1, 2]] });
  state = apply(state, "redo");
  assert.deepEqual(summary(state), { "human:Ann": [[0, 1]], "ai:Claude": [[1, 2]] });
});

test("setting a record is no document change and is not undoable", () => {
  let state = EditorState.create({ doc: "abc", extensions: [history(), authorshipRecord] });
  const tr = state.update({ effects: setAuthorshipRecord.of({ authors: [ai(0, 9)], me: ME }) });
  assert.equal(tr.docChanged, false);
  state = tr.state;
  assert.deepEqual(summary(state), { "ai:Claude": [[0, 3]] }, "spans are clamped to the text");
  assert.equal(undo({ state, dispatch: () => {} }), false);
});

test("the saved form has the shared authorship shape and no pasted text", () => {
  let state = start("ab", [{ author: REF, spans: [{ start: 0, end: 1 }] }]);
  state = apply(state, [2, 2, "c", "input.type"]);
  state = apply(state, [3, 3, "pp", "input.paste"]);
  assert.deepEqual(authorsForSave(state.field(authorshipField)), [
    { author: { kind: "reference", name: "Bo", identifier: "b-1" }, spans: [{ start: 0, end: 1 }] },
    { author: { kind: "human", name: "Ann" }, spans: [{ start: 2, end: 3 }] },
  ]);
});

test("normalizeRecord joins entries of one author and drops bad spans", () => {
  const r = normalizeRecord({
    authors: [
      { author: { kind: "ai", name: "Claude" }, spans: [{ start: 5, end: 8 }, { start: 2, end: 2 }] },
      { author: { kind: "ai", name: "Claude", identifier: null }, spans: [{ start: 0, end: 5 }, { start: "x", end: 9 }] },
      { author: { kind: "human", name: "Ann" }, spans: [] },
    ],
  }, 7);
  assert.deepEqual(r.authors, [{ author: AI_AUTHOR, spans: [{ start: 0, end: 7 }] }]);
  assert.deepEqual(r.me, { kind: "human", name: "", identifier: null });
});

import { test, mock, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { EditorState } from "@codemirror/state";
import { DraftKeeper } from "../../document/draft.js";

// A backend's copy as the program keeps it: changes apply only to the copy
// they name (generation, length before and after); a whole text starts a new
// generation. `refuse` makes the next update fail once.
function fakeBackend(initial, gen = 1) {
  const backend = {
    text: initial,
    gen,
    calls: [],
    refuse: false,
    held: null,
    async invoke(name, args) {
      backend.calls.push({ name, args: structuredClone(args) });
      if (backend.held) await backend.held;
      if (name === "draft_set") {
        backend.text = args.text;
        backend.gen += 1;
        return backend.gen;
      }
      if (name !== "draft_changes") throw new Error(`unexpected ${name}`);
      if (backend.refuse) {
        backend.refuse = false;
        return false;
      }
      if (args.gen !== backend.gen || args.length !== backend.text.length) return false;
      let out = backend.text;
      for (const [from, to, insert] of [...args.changes].reverse()) out = out.slice(0, from) + insert + out.slice(to);
      if (out.length !== args.after) return false;
      backend.text = out;
      return true;
    },
  };
  return backend;
}

// An editor stand-in that hands the keeper what the editor's update listener
// gets: the state before, the state after, the changes.
function editor(text, keeper) {
  const ed = {
    state: EditorState.create({ doc: text }),
    dispatch(spec) {
      const tr = ed.state.update(spec);
      const startState = ed.state;
      ed.state = tr.state;
      if (tr.docChanged) keeper.track({ startState, state: tr.state, changes: tr.changes });
    },
    type(s) {
      const at = ed.state.selection.main.head;
      ed.dispatch({ changes: { from: at, insert: s }, selection: { anchor: at + s.length } });
    },
    // A state put in place without a transaction, as a reload from disk does.
    replaceState(doc) {
      const startState = ed.state;
      ed.state = EditorState.create({ doc });
      const tr = ed.state.update({ changes: { from: 0, insert: "" } });
      keeper.track({ startState, state: ed.state, changes: tr.changes });
    },
  };
  return ed;
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
};

async function tick(ms) {
  mock.timers.tick(ms);
  await settle();
}

function setup(text, delay = 100) {
  const backend = fakeBackend(text);
  const keeper = new DraftKeeper(backend, () => "/t/a.md", delay);
  const ed = editor(text, keeper);
  keeper.begin(ed.state.doc, backend.gen, text.length);
  return { backend, keeper, ed };
}

beforeEach(() => mock.timers.enable({ apis: ["setTimeout", "Date"] }));
afterEach(() => mock.timers.reset());

test("typing reaches the backend's copy as changes: the first at once, the next gathered over the delay, never the whole text", async () => {
  const long = "Første linje.\n".repeat(20000);
  const { backend, keeper, ed } = setup(long);
  await tick(100);
  ed.type("H");
  await settle();
  assert.deepEqual(backend.calls.map((c) => c.name), ["draft_changes"], "a key after a pause goes at once");
  ed.type("ej");
  ed.dispatch({ changes: { from: 0, to: 7, insert: "Sidste" } });
  await tick(99);
  assert.equal(backend.calls.length, 1, "nothing more before the delay");
  await tick(1);
  assert.deepEqual(backend.calls.map((c) => c.name), ["draft_changes", "draft_changes"]);
  assert.equal(backend.text, ed.state.doc.toString());
  assert.ok(JSON.stringify(backend.calls).length < 400, "only the changes travel");
  // Each copy says which of the editor's texts it is, so the backend can tell
  // it from an older or newer save.
  const [first, second] = backend.calls.map((c) => c.args.seq);
  assert.ok(Number.isSafeInteger(first) && second > first, `${first}, ${second}`);
  assert.equal(keeper.seqOf(ed.state.doc), second);
  assert.equal(keeper.seqOf(EditorState.create({ doc: "andet" }).doc), null);
});

test("steady typing is sent while it goes on, not only once it stops", async () => {
  const { backend, ed } = setup("Tekst.\n");
  for (let i = 0; i < 10; i++) {
    ed.type("x");
    await tick(30);
  }
  assert.ok(backend.calls.length >= 2, `sent during the typing: ${backend.calls.length}`);
  await tick(100);
  assert.equal(backend.text, ed.state.doc.toString());
});

test("the copy ends equal to the editor in every way the two can part", async () => {
  const cases = [
    {
      name: "the backend refuses an update (its copy was replaced): the whole text follows",
      act: async ({ backend, ed }) => {
        backend.refuse = true;
        ed.type("abc");
        await tick(100);
      },
      sets: 1,
    },
    {
      name: "the editor got a new state without a transaction: the whole text follows",
      act: async ({ ed }) => {
        ed.replaceState("En helt anden tekst.\n");
        ed.type("!");
        await tick(100);
      },
      sets: 1,
    },
    {
      name: "typing while a send is on its way is sent after it, onto the new copy",
      act: async ({ backend, ed }) => {
        let release;
        backend.held = new Promise((r) => (release = r));
        ed.type("før");
        await tick(100);
        ed.type(" under");
        ed.dispatch({ changes: { from: 0, to: 3, insert: "" } });
        backend.held = null;
        release();
        await settle();
        await tick(100);
      },
      sets: 0,
    },
    {
      name: "characters outside the basic plane count as the editor counts them",
      act: async ({ ed }) => {
        ed.type("😀 og ø");
        await tick(100);
        ed.dispatch({ changes: { from: 7, to: 9, insert: "🎉" } });
        await tick(100);
      },
      sets: 0,
    },
  ];
  for (const c of cases) {
    const parts = setup("Tekst her.\n");
    await c.act(parts);
    await tick(200);
    assert.equal(parts.backend.text, parts.ed.state.doc.toString(), c.name);
    assert.equal(parts.backend.calls.filter((x) => x.name === "draft_set").length, c.sets, c.name);
  }
});

test("an opened text the editor does not hold exactly as read is sent whole at once", async () => {
  const backend = fakeBackend("a\r\nb");
  const keeper = new DraftKeeper(backend, () => "/t/a.md", 100);
  const ed = editor("a\r\nb", keeper);
  keeper.begin(ed.state.doc, backend.gen, "a\r\nb".length);
  await tick(100);
  assert.equal(backend.text, "a\nb");
});

test("a stopped keeper sends nothing more", async () => {
  const { backend, keeper, ed } = setup("Tekst.\n");
  await tick(100);
  ed.type("x");
  await settle();
  ed.type("y");
  keeper.stop();
  await tick(500);
  ed.type("z");
  await tick(500);
  assert.equal(backend.calls.length, 1, "only the key before the stop");
});

import { test, mock, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { EditorState, Transaction } from "@codemirror/state";
import { setAuthorshipShown } from "../../editor/authorship.js";
import { loadUiLanguage } from "../../shared/i18n.js";
import { EditorView } from "@codemirror/view";
import { DocumentSession, UnsavedTextError, SAVE_AT_LATEST_MS, SAVE_DELAY_MS, answerSessionEnd } from "../../document/document.js";
import { textDigest } from "../../document/draft.js";

// An editor stand-in: a real editor state, transactions applied in place,
// and the change callback called for every change of the text as the
// editor's update listener would.
function fakeView() {
  const view = {
    state: EditorState.create({ doc: "" }),
    setState(state) {
      view.state = state;
    },
    dispatch(...specs) {
      const tr = specs[0] instanceof Transaction ? specs[0] : view.state.update(...specs);
      view.state = tr.state;
      if (tr.docChanged && view.onDocChanged) view.onDocChanged();
    },
  };
  return view;
}

// A backend stand-in: answers by command name, records every call with the
// (mocked) time it was made.
function fakeBackend(handlers = {}) {
  const calls = [];
  let now = 0;
  const backend = {
    calls,
    handlers,
    advance(ms) {
      now += ms;
    },
    named: (name) => calls.filter((c) => c.name === name),
    async invoke(name, args) {
      calls.push({ name, args: structuredClone(args), at: now });
      const h = handlers[name];
      if (!h) return null;
      return h(args);
    },
  };
  return backend;
}

function fakeIo(backend) {
  const banners = new Map();
  const notices = [];
  const events = [];
  let next = 1;
  return {
    banners,
    notices,
    events,
    io: {
      invoke: (n, a) => backend.invoke(n, a),
      showBanner(message, actions, options) {
        const id = next++;
        banners.set(id, { message, actions, options });
        return id;
      },
      hideBanner(id) {
        banners.delete(id);
      },
      notify(message) {
        notices.push(message);
      },
      emit(name, detail) {
        events.push({ name, detail });
      },
    },
  };
}

const settle = () => new Promise((r) => setImmediate(r));

async function tick(backend, ms) {
  // Moves time one millisecond at a time where timers may fire, so the
  // recorded call times are exact.
  for (let i = 0; i < ms; i++) {
    backend.advance(1);
    mock.timers.tick(1);
    await settle();
  }
  await settle();
  await settle();
}

function opened(text, extra = {}) {
  return {
    path: "/home/u/Tekster/brev.md",
    name: "brev.md",
    text,
    authors: [],
    me: { kind: "human", name: "Ann" },
    staleBlocks: [],
    mixedEol: false,
    repaired: 0,
    cursor: text.length,
    hasBlock: false,
    external: [],
    ...extra,
  };
}

function start(text, handlers = {}, extra = {}) {
  const backend = fakeBackend(handlers);
  const ui = fakeIo(backend);
  const view = fakeView();
  let session;
  view.onDocChanged = () => session?.changed();
  session = DocumentSession.load(view, opened(text, extra), () => {}, ui.io);
  const type = (s) => {
    const at = view.state.selection.main.head;
    view.dispatch({ changes: { from: at, insert: s }, selection: { anchor: at + s.length }, userEvent: "input.type" });
  };
  return { backend, ui, view, session, type };
}

function bannerWith(ui, label) {
  for (const b of ui.banners.values()) {
    const action = (b.actions || []).find((a) => a.label === label);
    if (action) return { banner: b, action };
  }
  return null;
}

beforeEach(() => mock.timers.enable({ apis: ["setTimeout"] }));
afterEach(() => mock.timers.reset());

test("the first save comes 1,500 ms after the last change, with the text and cursor", async () => {
  const t = start("Hej");
  t.type(" med");
  await tick(t.backend, 1000);
  t.type(" dig");
  await tick(t.backend, SAVE_DELAY_MS - 1);
  assert.equal(t.backend.named("save_document").length, 0, "typing delays the save");
  await tick(t.backend, 1);
  const saves = t.backend.named("save_document");
  assert.equal(saves.length, 1);
  assert.equal(saves[0].at, 1000 + SAVE_DELAY_MS);
  assert.deepEqual(saves[0].args.req, {
    path: "/home/u/Tekster/brev.md",
    text: "Hej med dig",
    authors: [],
    cursor: 11,
    allowEolNormalize: false,
    overwriteExternal: false,
    forceUtf8: false,
  });
  assert.equal(t.session.unsaved, false);
  assert.equal(t.session.base, "Hej med dig");
  assert.deepEqual(
    t.ui.events.map((e) => e.name),
    ["kx-versions", "kx-saved"],
  );
});

test("typing that never pauses for the save delay is saved 10 s after its first change, once, and the count starts again after", async () => {
  const t = start("Hej");
  // A key every second: never the 1,500 ms pause.
  for (let s = 1; s <= 25; s++) {
    t.type(String(s % 10));
    await tick(t.backend, 1000);
  }
  const saves = t.backend.named("save_document");
  assert.deepEqual(
    saves.map((c) => c.at),
    [SAVE_AT_LATEST_MS, 2 * SAVE_AT_LATEST_MS],
    "one save 10 s after the first unsaved key, the next 10 s after the first key typed after that save began",
  );
  assert.equal(saves[0].args.req.text, "Hej1234567890");
  // Then the pause saves the rest, and the pending latest save finds nothing to do.
  await tick(t.backend, SAVE_AT_LATEST_MS);
  assert.equal(t.backend.named("save_document").length, 3);
  assert.equal(t.backend.named("save_document")[2].args.req.text, "Hej1234567890123456789012345");
});

test("after the page's process died, the typing the backend kept comes back as an edit and is saved; a kept copy leaves the file's text", async () => {
  const cases = [
    { extra: { draft: "Hej med dig og mig", draftGen: 7 }, shown: "Hej med dig og mig", recovered: "draft", saved: "Hej med dig og mig", caret: 18 },
    // The caret saved last was at the end; the typing brought back was in the middle.
    { extra: { draft: "Hej XX med dig", draftGen: 7 }, shown: "Hej XX med dig", recovered: "draft", saved: "Hej XX med dig", caret: 7 },
    { extra: { draft: "Hej med dig", draftGen: 7 }, shown: "Hej med dig", recovered: null, saved: null, caret: 11 },
    { extra: { draftKept: true, draftGen: 7 }, shown: "Hej med dig", recovered: "kept", saved: null, caret: 11 },
    { extra: { draftGen: 7 }, shown: "Hej med dig", recovered: null, saved: null, caret: 11 },
  ];
  for (const c of cases) {
    const t = start("Hej med dig", {}, c.extra);
    const what = JSON.stringify(c.extra);
    assert.equal(t.view.state.doc.toString(), c.shown, what);
    assert.equal(t.session.recovered, c.recovered, what);
    assert.equal(t.view.state.selection.main.head, c.caret, `the caret: ${what}`);
    await tick(t.backend, SAVE_DELAY_MS);
    const saves = t.backend.named("save_document");
    assert.deepEqual(saves.map((x) => x.args.req.text), c.saved == null ? [] : [c.saved], what);
    mock.timers.reset();
    mock.timers.enable({ apis: ["setTimeout"] });
  }
});

test("authors are sent only for a file that carried an authorship block", async () => {
  for (const [hasBlock, sent] of [
    [false, 0],
    [true, 1],
  ]) {
    const t = start("", {}, { hasBlock });
    t.type("abc");
    await tick(t.backend, SAVE_DELAY_MS);
    assert.equal(t.backend.named("save_document")[0].args.req.authors.length, sent, `hasBlock ${hasBlock}`);
  }
});

test("transient failures retry after 2, 5 and 15 seconds, then every 15; a success resets", async () => {
  let failures = 4;
  const t = start("x", {
    save_document: () => {
      if (failures-- > 0) throw { kind: "io", message: "Disken er fuld." };
      return null;
    },
  });
  t.type("y");
  await tick(t.backend, SAVE_DELAY_MS + 2000 + 5000 + 15000 + 15000 + 10);
  const times = t.backend.named("save_document").map((c) => c.at);
  assert.deepEqual(times, [1500, 3500, 8500, 23500, 38500]);
  // Every failed save left a copy of the text in the backup folder, once per text.
  assert.deepEqual(
    t.backend.named("backup_text").map((c) => c.args.text),
    ["xy"],
  );
  assert.equal(t.session.unsaved, false);
  assert.equal(t.session.retries, 0);
  assert.equal(bannerWith(t.ui, "Prøv igen"), null, "the failure banner goes with the success");

  failures = 1;
  t.type("z");
  await tick(t.backend, SAVE_DELAY_MS + 2000);
  const after = t.backend.named("save_document").map((c) => c.at).slice(5);
  assert.deepEqual(after, [38510 + 1500, 38510 + 3500]);
});

test("a locked file retries too, and the banner offers a copy", async () => {
  const t = start("a", {
    save_document: () => {
      throw { kind: "locked", message: "Filen er låst af et andet program." };
    },
  });
  t.type("b");
  await tick(t.backend, SAVE_DELAY_MS);
  const b = bannerWith(t.ui, "Gem en kopi");
  assert.ok(b);
  assert.equal(b.banner.message, "Filen er låst af et andet program.");
  assert.equal(t.session.blocked, false);
  await tick(t.backend, 2000);
  assert.equal(t.backend.named("save_document").length, 2);
});

test("'moved' retargets the session and saves at once under the new path", async () => {
  let first = true;
  const t = start("tekst", {
    save_document: () => {
      if (first) {
        first = false;
        throw { kind: "moved", message: "/home/u/Tekster/nyt navn.md" };
      }
      return null;
    },
  });
  t.type("!");
  await tick(t.backend, SAVE_DELAY_MS);
  const saves = t.backend.named("save_document");
  assert.deepEqual(
    saves.map((c) => [c.args.req.path, c.at]),
    [
      ["/home/u/Tekster/brev.md", 1500],
      ["/home/u/Tekster/nyt navn.md", 1500],
    ],
  );
  assert.equal(t.session.path, "/home/u/Tekster/nyt navn.md");
  assert.equal(t.session.dto.name, "nyt navn.md");
  assert.deepEqual(t.ui.events.find((e) => e.name === "kx-moved").detail, {
    from: "/home/u/Tekster/brev.md",
    to: "/home/u/Tekster/nyt navn.md",
  });
  assert.deepEqual(t.ui.notices, ["Filen er omdøbt udefra. Der gemmes nu i nyt navn.md."]);
  assert.equal(t.backend.named("backup_text").length, 0, "a move is no lost save");
});

test("'gone' stops saving; later edits are only copied; 'Save it here again' overwrites", async () => {
  let gone = true;
  const t = start("a", {
    save_document: () => {
      if (gone) throw { kind: "gone", message: "Filen findes ikke." };
      return null;
    },
  });
  t.type("b");
  await tick(t.backend, SAVE_DELAY_MS);
  assert.equal(t.session.blocked, true);
  assert.deepEqual(t.backend.named("backup_text").map((c) => c.args.text), ["ab"]);
  assert.deepEqual(t.ui.notices, ["En kopi af teksten er gemt i programmets backup-mappe."]);

  t.type("c");
  await tick(t.backend, SAVE_DELAY_MS + 30000);
  assert.equal(t.backend.named("save_document").length, 1, "no save attempt while gone");
  assert.deepEqual(t.backend.named("backup_text").map((c) => c.args.text), ["ab", "abc"]);

  gone = false;
  await bannerWith(t.ui, "Gem den her igen").action.run();
  const last = t.backend.named("save_document").at(-1);
  assert.equal(last.args.req.overwriteExternal, true);
  assert.equal(last.args.req.text, "abc");
  assert.equal(t.session.blocked, false);
  assert.equal(t.session.unsaved, false);
});

test("mixed newlines and unencodable characters wait for the user's choice, without a copy", async () => {
  for (const [kind, label, option] of [
    ["mixed-eol", "Ensret og gem", "allowEolNormalize"],
    ["unencodable", "Gem som UTF-8", "forceUtf8"],
  ]) {
    let refuse = true;
    const t = start("a", {
      save_document: () => {
        if (refuse) throw { kind, message: "nej" };
        return null;
      },
    });
    t.type("b");
    await tick(t.backend, SAVE_DELAY_MS + 20000);
    assert.equal(t.backend.named("save_document").length, 1, kind);
    assert.equal(t.backend.named("backup_text").length, 0, kind);
    refuse = false;
    await bannerWith(t.ui, label).action.run();
    assert.equal(t.backend.named("save_document")[1].args.req[option], true, kind);
    if (kind === "mixed-eol") {
      t.type("c");
      await tick(t.backend, SAVE_DELAY_MS);
      assert.equal(t.backend.named("save_document")[2].args.req.allowEolNormalize, true, "accepted once, kept");
    }
  }
});

// The merge stand-in answers what the backend's three-way merge would for
// these cases.
function mergeWith(answer) {
  return (args) => answer(args);
}

test("an outside change without unsaved edits is applied and the session stays clean", async () => {
  const theirs = "Første linje\nAnden linje\n";
  const t = start("Første linje\n", {
    open_document: () => opened(theirs, { authors: [{ author: { kind: "human", name: "Bo" }, spans: [{ start: 0, end: 5 }] }] }),
    merge_texts: mergeWith(() => ({ conflict: false, changes: [{ from: 13, to: 13, insert: "Anden linje\n" }] })),
  });
  await t.session.externalChange();
  assert.equal(t.session.text(), theirs);
  assert.equal(t.session.unsaved, false);
  assert.equal(t.session.base, theirs);
  await tick(t.backend, SAVE_DELAY_MS);
  assert.equal(t.backend.named("save_document").length, 0);
  assert.ok(bannerWith(t.ui, "Fortryd rettelsen"), "the notice offers undo");
});

test("an outside change is merged into unsaved typing, shown, and saved after the delay", async () => {
  const base = "Linje et\n";
  const theirs = "Linje et\nTilføjet udefra\n";
  const t = start(base, {
    open_document: () => opened(theirs),
    merge_texts: mergeWith(({ mine }) => {
      assert.equal(mine, "Linje et\nmin tekst");
      return { conflict: false, changes: [{ from: 9, to: 9, insert: "Tilføjet udefra\n" }] };
    }),
  });
  t.type("min tekst");
  await tick(t.backend, 500);
  await t.session.externalChange();
  assert.equal(t.session.text(), "Linje et\nTilføjet udefra\nmin tekst");
  assert.equal(t.session.base, theirs);
  const notice = bannerWith(t.ui, "Fortryd rettelsen");
  assert.equal(notice.banner.message, "Teksten er rettet udefra. Det nye er markeret med en stiplet streg.");
  await tick(t.backend, SAVE_DELAY_MS);
  const saves = t.backend.named("save_document");
  assert.equal(saves.length, 1);
  assert.equal(saves[0].args.req.text, "Linje et\nTilføjet udefra\nmin tekst");
  assert.ok(bannerWith(t.ui, "Fortryd rettelsen"), "a save does not take the notice away");
  t.type(".");
  assert.equal(bannerWith(t.ui, "Fortryd rettelsen"), null, "the next change does");
});

test("the outside-change notice speaks of the dashed line only where the marks are drawn", async () => {
  const t = start("Linje et\n", {
    open_document: () => opened("Linje et\nTilføjet udefra\n"),
    merge_texts: mergeWith(() => ({ conflict: false, changes: [{ from: 9, to: 9, insert: "Tilføjet udefra\n" }] })),
  });
  // Text windows switch the authorship display off.
  setAuthorshipShown(t.view, false);
  t.type("x");
  await tick(t.backend, 500);
  await t.session.externalChange();
  assert.equal(bannerWith(t.ui, "Fortryd rettelsen").banner.message, "Teksten er rettet udefra.");
});

test("a conflict keeps both versions: the user's text in the history and the editor, the file's on disk", async () => {
  const t = start("Hun gik hjem.\n", {
    open_document: () => opened("Hun løb hjem.\n"),
    merge_texts: () => ({ conflict: true, changes: [] }),
    synk_keep_outside: () => "brev (konflikt fra Pc 2026-12-17 10.00).md",
  });
  // The user's edit overlaps the outside one.
  t.view.dispatch({ changes: { from: 4, to: 7, insert: "cyklede" }, userEvent: "input.type" });
  const mine = "Hun cyklede hjem.\n";
  await t.session.externalChange();
  assert.equal(t.session.text(), mine, "the editor is not touched");
  assert.deepEqual(t.backend.named("history_keep").map((c) => [c.args.path, c.args.text]), [
    ["/home/u/Tekster/brev.md", mine],
  ]);
  assert.equal(t.session.blocked, true);
  const keep = bannerWith(t.ui, "Behold min");
  assert.equal(
    keep.banner.message,
    "Filen er rettet udefra samme sted, som du skriver. Begge udgaver ligger i Versioner.",
  );
  assert.ok(bannerWith(t.ui, "Brug den nye"));
  await tick(t.backend, SAVE_DELAY_MS);
  assert.equal(t.backend.named("save_document").length, 0, "nothing is saved until the user chooses");

  await keep.action.run();
  const save = t.backend.named("save_document")[0].args.req;
  assert.equal(save.text, mine);
  assert.equal(save.overwriteExternal, true);
  assert.equal(t.session.base, mine);
  assert.equal(t.session.blocked, false);
  // The outside version went to its copy before the save replaced it.
  const order = t.backend.calls.map((c) => c.name).filter((n) => n === "synk_keep_outside" || n === "save_document");
  assert.deepEqual(order, ["synk_keep_outside", "save_document"]);
  assert.deepEqual(t.backend.named("synk_keep_outside")[0].args, { path: "/home/u/Tekster/brev.md" });
  assert.deepEqual(t.ui.notices, ["Den anden udgave ligger nu i »brev (konflikt fra Pc 2026-12-17 10.00).md«."]);
});

test("'Keep mine' still saves when the copy for the other device cannot be made, and says why", async () => {
  const t = start("a b\n", {
    open_document: () => opened("a c\n"),
    merge_texts: () => ({ conflict: true, changes: [] }),
    synk_keep_outside: () => {
      throw "Ingen plads på disken";
    },
  });
  t.view.dispatch({ changes: { from: 2, to: 3, insert: "d" }, userEvent: "input.type" });
  await t.session.externalChange();
  await bannerWith(t.ui, "Behold min").action.run();
  assert.deepEqual(t.ui.notices, ["Ingen plads på disken"]);
  assert.equal(t.backend.named("save_document")[0].args.req.overwriteExternal, true);
});

test("a conflict whose version cannot be stored leaves a copy in the backup folder", async () => {
  const t = start("a b\n", {
    open_document: () => opened("a c\n"),
    merge_texts: () => ({ conflict: true, changes: [] }),
    history_keep: () => {
      throw "Historikken er låst efter en fejl";
    },
  });
  t.view.dispatch({ changes: { from: 2, to: 3, insert: "d" }, userEvent: "input.type" });
  await t.session.externalChange();
  assert.deepEqual(t.backend.named("backup_text").map((c) => c.args.text), ["a d\n"]);
  const keep = bannerWith(t.ui, "Behold min");
  assert.equal(keep.banner.message.includes("Versioner"), false, "no claim about the versions");
  assert.match(keep.banner.message, /backup-mappen/);
});

test("'Use the new one' copies the user's text and loads the file's", async () => {
  const t = start("x\n", {
    open_document: () => opened("y\n"),
    merge_texts: () => ({ conflict: true, changes: [] }),
  });
  t.view.dispatch({ changes: { from: 0, to: 1, insert: "z" }, userEvent: "input.type" });
  await t.session.externalChange();
  await bannerWith(t.ui, "Brug den nye").action.run();
  assert.equal(t.session.text(), "y\n");
  assert.deepEqual(t.backend.named("backup_text").map((c) => c.args.text), ["z\n"]);
  assert.equal(t.session.unsaved, false);
  assert.equal(t.session.blocked, false);
});

test("leaving a text that cannot be saved leaves a copy and asks; anyway lets it go", async () => {
  const t = start("a", {
    save_document: () => {
      throw { kind: "io", message: "Disken er fuld." };
    },
  });
  t.type("b");
  await assert.rejects(t.session.close(false), UnsavedTextError);
  assert.equal(t.session.closed, false);
  assert.ok(t.backend.named("backup_text").some((c) => c.args.text === "ab"));
  assert.equal(t.backend.named("release_document").length, 0);

  await t.session.close(true);
  assert.equal(t.session.closed, true);
  assert.deepEqual(t.backend.named("release_document").map((c) => c.args), [{ path: "/home/u/Tekster/brev.md" }]);
});

test("flush saves at once and a handoff refuses when the save failed", async () => {
  let ok = true;
  const t = start("a", {
    save_document: () => {
      if (!ok) throw { kind: "io", message: "nej" };
      return null;
    },
  });
  t.type("b");
  await t.session.flush();
  assert.equal(t.backend.named("save_document").length, 1);
  assert.equal(t.backend.calls.find((c) => c.name === "save_document").at, 0);
  ok = false;
  t.type("c");
  await assert.rejects(t.session.saveForHandoff(), /kunne ikke gemmes/);
});

test("the file vanishing makes a save ask the backend, unless paused", async () => {
  const t = start("a");
  t.session.fileGone();
  await settle();
  assert.equal(t.backend.named("save_document").length, 1);
  await t.session.pause(true);
  t.session.fileGone();
  t.type("b");
  await tick(t.backend, SAVE_DELAY_MS);
  assert.equal(t.backend.named("save_document").length, 1);
});

test("a long text is read out a slice at a time and saved whole; typing meanwhile keeps it dirty", async () => {
  // A pair of surrogates across the edge of a slice, and letters of every width.
  const slice = 1 << 18;
  const long = "a".repeat(slice - 1) + "😀" + "æøå ".repeat(200000) + "slut";
  const t = start(long);
  t.type("!");
  await tick(t.backend, SAVE_DELAY_MS);
  // The editor's text is read in slices, with the page free in between.
  t.type("?");
  for (let i = 0; i < 20; i++) await settle();
  await tick(t.backend, 1);
  // Its slices go to the bridge as they are, never joined into one string.
  const sent = (save) => save.args.req.text.slices.join("");
  const saves = t.backend.named("save_document");
  assert.ok(sent(saves[0]) === `${long}!`, "the first save holds the text as it was when it began");
  assert.equal(t.session.unsaved, true, "what was typed meanwhile waits for the next save");
  await tick(t.backend, SAVE_DELAY_MS);
  const last = t.backend.named("save_document").at(-1);
  assert.ok(sent(last) === `${long}!?`);
  assert.equal(t.session.unsaved, false);
  assert.ok(t.session.base === `${long}!?`, "a merge starts from the saved text");
});

test("the end of the session: a window with nothing to save answers at once; one with a text after its keys and its save, saying whether all of it was kept and whether only in a copy", async () => {
  const cases = [
    { what: "no text", shown: [null], want: ["flush_done true"] },
    { what: "a text", shown: ["tekst"], want: ["flush_progress", "keys 4", "flush_progress", "save", "flush_done true"] },
    { what: "the text left while the keys came", shown: ["tekst", null], want: ["flush_progress", "keys 4", "flush_progress", "flush_done true"] },
    { what: "keys that never came", shown: ["tekst"], caughtUp: false, want: ["flush_progress", "keys 4", "flush_progress", "save", "flush_done false"] },
    { what: "only copied, not saved in the file", shown: ["tekst"], kept: "copy", want: ["flush_progress", "keys 4", "flush_progress", "save", "flush_done true copy"] },
    { what: "neither saved nor copied", shown: ["tekst"], kept: null, want: ["flush_progress", "keys 4", "flush_progress", "save", "flush_done false"] },
  ];
  for (const c of cases) {
    const steps = [];
    const session = {
      flushForSessionEnd: async () => {
        steps.push("save");
        return c.kept === undefined ? "file" : c.kept;
      },
    };
    let current = c.shown[0] ? session : null;
    await answerSessionEnd(() => current, 4, {
      keysCaughtUp: async (n) => {
        steps.push(`keys ${n}`);
        if (c.shown.length > 1) current = c.shown[1] ? session : null;
        return c.caughtUp ?? true;
      },
      invoke: async (name, args) => steps.push(name === "flush_done" ? `${name} ${args.complete}${args.copy ? " copy" : ""}` : name),
    });
    assert.deepEqual(steps, c.want, c.what);
  }
});

test("an emergency copy newer than the file is named, offered beside the text, and never taken in", async () => {
  const copy = { path: "/d/backup/ikke-gemt-1a2b3c4d-1700000000000-brev.md", name: "ikke-gemt-1a2b3c4d-1700000000000-brev.md", folder: "/d/backup", modifiedMs: 1 };
  const t = start("Filens tekst", {}, { newerCopy: copy });
  const offer = bannerWith(t.ui, "Åbn kopien ved siden af");
  assert.ok(offer, "the offer");
  assert.equal(
    offer.banner.message,
    "En nødkopi af teksten er nyere end filen: ikke-gemt-1a2b3c4d-1700000000000-brev.md i mappen /d/backup. Her vises filen; kopien er ikke taget med.",
  );
  assert.equal(offer.banner.options.perText, true);
  assert.equal(t.view.state.doc.toString(), "Filens tekst", "the text is the file's");
  await offer.action.run();
  assert.deepEqual(t.backend.named("new_window").map((c) => c.args), [{ path: copy.path }]);
  assert.equal(bannerWith(t.ui, "Åbn kopien ved siden af"), null, "the offer closes");
  assert.equal(t.backend.named("save_document").length, 0, "nothing saved on its own");

  // Without a copy no offer; "Ikke nu" closes it.
  assert.equal(bannerWith(start("Tekst").ui, "Åbn kopien ved siden af"), null);
  const later = start("Tekst", {}, { newerCopy: copy });
  bannerWith(later.ui, "Ikke nu").action.run();
  assert.equal(later.ui.banners.size, 0);

  await loadUiLanguage(async () => "en");
  try {
    const english = bannerWith(start("Text", {}, { newerCopy: copy }).ui, "Open the copy beside it");
    assert.equal(
      english.banner.message,
      "An emergency copy of this text is newer than the file: ikke-gemt-1a2b3c4d-1700000000000-brev.md in /d/backup. The file is shown here; the copy has not been taken in.",
    );
    assert.deepEqual(english.banner.actions.map((a) => a.label), ["Open the copy beside it", "Not now"]);
  } finally {
    await loadUiLanguage(async () => "da");
  }
});

// The editor's update listeners run on every dispatch, as the real view runs
// them (the backend's copy follows the editor through them).
function runUpdateListeners(view) {
  const dispatch = view.dispatch;
  view.dispatch = (spec) => {
    const before = view.state;
    dispatch(spec);
    const update = { docChanged: true, startState: before, state: view.state, changes: before.update(spec).changes };
    for (const listener of before.facet(EditorView.updateListener)) listener(update);
  };
}

// The backend's copy of the text, kept by the page's changes; a save may
// name it instead of sending the text. `stale`: the next named save is
// refused as not fitting the copy.
function copyKeepingBackend(initial, { stale = false } = {}) {
  const copy = { text: initial, gen: 7, stale };
  return {
    copy,
    handlers: {
      draft_changes(args) {
        if (args.gen !== copy.gen || args.length !== copy.text.length) return false;
        for (const [from, to, insert] of [...args.changes].reverse()) copy.text = copy.text.slice(0, from) + insert + copy.text.slice(to);
        return true;
      },
      draft_set(args) {
        copy.text = args.text;
        copy.gen += 1;
        return copy.gen;
      },
      draft_hold(args) {
        copy.held = args.gen === copy.gen && args.length === copy.text.length ? copy.text : null;
        return copy.held != null;
      },
      async save_document({ req }) {
        if (!req.draft) return null;
        if (copy.gate) await copy.gate;
        const held = copy.held;
        copy.held = null;
        if (copy.stale || held == null || req.draft.digest !== (await textDigest(held))) {
          copy.stale = false;
          throw { kind: "draft-stale", message: "" };
        }
        copy.saved = held;
        return null;
      },
    },
  };
}

test("a save names the backend's copy of the text, kept aside for it, instead of sending it; a copy that does not fit makes the page send the text itself", async () => {
  for (const stale of [false, true]) {
    const backend = copyKeepingBackend("Hej", { stale });
    const t = start("Hej", backend.handlers, { draftGen: 7 });
    runUpdateListeners(t.view);
    t.type(" med dig");
    await tick(t.backend, SAVE_DELAY_MS + 10);
    const saves = t.backend.named("save_document").map((c) => c.args.req);
    const what = stale ? "a stale copy" : "the copy fits";
    assert.equal(saves[0].text, undefined, what);
    assert.deepEqual(saves[0].draft, { gen: 7, length: 11, digest: await textDigest("Hej med dig") }, what);
    assert.deepEqual(saves.slice(1).map((r) => r.text), stale ? ["Hej med dig"] : [], what);
    assert.equal(t.session.unsaved, false, what);
    assert.equal(backend.copy.text, "Hej med dig", what);
    assert.equal(backend.copy.saved, stale ? undefined : "Hej med dig", what);
    mock.timers.reset();
    mock.timers.enable({ apis: ["setTimeout"] });
  }
});

test("typing while a save is on its way reaches the backend's copy at once; the save writes the copy as it was kept aside", async () => {
  const backend = copyKeepingBackend("Hej");
  const t = start("Hej", backend.handlers, { draftGen: 7 });
  runUpdateListeners(t.view);
  let open;
  backend.copy.gate = new Promise((r) => (open = r));
  t.type(" med");
  await tick(t.backend, SAVE_DELAY_MS + 200);
  assert.equal(t.backend.named("save_document").length, 1, "the save is on its way");
  t.type(" dig");
  await tick(t.backend, 200);
  assert.equal(backend.copy.text, "Hej med dig", "the copy has the typing during the save");
  open();
  await tick(t.backend, 10);
  assert.equal(backend.copy.saved, "Hej med");
  assert.equal(t.session.unsaved, true, "what came during the save is still to be saved");
});

test("the page's digest is the backend's (src/document/draft.cpp)", async () => {
  assert.equal(await textDigest("ab\ncd\n\nøæ😀"), "b3557d4c55888a18");
});

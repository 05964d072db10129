import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorState, Transaction } from "@codemirror/state";
import { createTextWindow, headingTarget, resolveLink, samePath } from "../../document/window.js";
import { DocumentSession } from "../../document/document.js";

test("links resolve against the folder of the shown text", () => {
  const cur = "/home/u/Bog/Kapitler/Kapitel 1.md";
  const cases = [
    ["../Kapitel 2.md", cur, { kind: "path", path: "/home/u/Bog/Kapitel 2.md" }],
    ["Kapitel%203.md", cur, { kind: "path", path: "/home/u/Bog/Kapitler/Kapitel 3.md" }],
    ["./noter/./a.md", cur, { kind: "path", path: "/home/u/Bog/Kapitler/noter/a.md" }],
    ["..\\Andet\\b.md", cur, { kind: "path", path: "/home/u/Bog/Kapitler/..\\Andet\\b.md" }],
    ["Back\\slash.md", cur, { kind: "path", path: "/home/u/Bog/Kapitler/Back\\slash.md" }],
    ["Back%5Cslash.md", cur, { kind: "path", path: "/home/u/Bog/Kapitler/Back\\slash.md" }],
    ["b.md", "/home/u/Mine\\Tekster/a\\b.md", { kind: "path", path: "/home/u/Mine\\Tekster/b.md" }],
    ["//server/x.md", cur, { kind: "path", path: "/server/x.md" }],
    ["\\\\server\\x.md", cur, { kind: "path", path: "/home/u/Bog/Kapitler/\\\\server\\x.md" }],
    ["C:\\Bog\\x.md", cur, { kind: "path", path: "/home/u/Bog/Kapitler/C:\\Bog\\x.md" }],
    ["/tmp/x.md", cur, { kind: "path", path: "/tmp/x.md" }],
    ["a.md", null, { kind: "path", path: "a.md" }],
    ["https://example.org/a?b", cur, { kind: "web", url: "https://example.org/a?b" }],
    ["HTTP://example.org", cur, { kind: "web", url: "HTTP://example.org" }],
    ["mailto:ann@example.org", cur, { kind: "ignore" }],
    ["interview.wav#t=93", cur, { kind: "audio", name: "interview.wav", seconds: 93 }],
    ["100%.md", cur, { kind: "path", path: "/home/u/Bog/Kapitler/100%.md" }],
    ["Kapitel.md#slut", cur, { kind: "path", path: "/home/u/Bog/Kapitler/Kapitel.md", heading: "slut" }],
    ["Mit%20kapitel.md#Den%20sidste%20del", cur, { kind: "path", path: "/home/u/Bog/Kapitler/Mit kapitel.md", heading: "Den sidste del" }],
    ["Nr%231.md", cur, { kind: "path", path: "/home/u/Bog/Kapitler/Nr#1.md" }],
    ["Kapitel.md#", cur, { kind: "path", path: "/home/u/Bog/Kapitler/Kapitel.md" }],
    ["#slut", cur, { kind: "path", path: cur, heading: "slut" }],
    ["#slut", null, { kind: "ignore" }],
  ];
  for (const [link, current, want] of cases) assert.deepEqual(resolveLink(link, current), want, link);
});

test("a link's heading is found by its title or its anchor", () => {
  const text = "# Kapitel\n\nTekst.\n\n## Den sidste del!\n\n```\n# slut\n```\n\n## Slut\n";
  // [name, where the heading's line starts]
  const cases = [
    ["Slut", text.indexOf("## Slut")],
    ["slut", text.indexOf("## Slut")],
    ["den-sidste-del", text.indexOf("## Den")],
    ["Den sidste del!", text.indexOf("## Den")],
    ["mangler", -1],
    ["", -1],
  ];
  for (const [name, at] of cases) assert.equal(headingTarget(text, name), at, name);
});

test("paths compare exactly: letter case makes two files", () => {
  assert.equal(samePath("/a/Brev.md", "/a/Brev.md"), true);
  assert.equal(samePath("/a/Brev.md", "/a/brev.md"), false);
  assert.equal(samePath(null, "/a"), false);
});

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

function opened(path, text) {
  return { path, name: path.split("/").pop(), text, authors: [], me: null, staleBlocks: [], mixedEol: false, repaired: 0, cursor: 0, hasBlock: false, external: [] };
}

// A window over fake parts: files on a map, commands answered from it.
function setup({ files = {}, handlers = {}, label = "main", storage = null, keysCaughtUp } = {}) {
  const calls = [];
  const listeners = new Map();
  const banners = new Map();
  let nextBanner = 1;
  const disk = new Map(Object.entries(files));
  const answers = {
    initial_document: () => opened("/t/a.md", disk.get("/t/a.md")),
    open_document: ({ path }) => {
      if (!disk.has(path)) throw { kind: "gone", message: "væk" };
      return opened(path, disk.get(path));
    },
    focus_if_open: () => false,
    ...handlers,
  };
  const invoke = async (name, args = {}) => {
    calls.push({ name, args });
    const h = answers[name];
    return h ? h(args) : null;
  };
  const banner = {
    showBanner: (message, actions) => {
      const id = nextBanner++;
      banners.set(id, { message, actions });
      return id;
    },
    hideBanner: (id) => banners.delete(id),
    hideTextBanners: () => {},
    notify: () => {},
  };
  const view = fakeView();
  const win = createTextWindow({
    view,
    invoke,
    listen: (name, fn) => {
      listeners.set(name, fn);
      return () => listeners.delete(name);
    },
    banner,
    label,
    storage,
    keysCaughtUp,
    loadSession: (v, dto, onChange) => {
      v.onDocChanged = onChange;
      return DocumentSession.load(v, dto, onChange, { invoke, ...banner, emit: () => {} });
    },
  });
  const send = (name, payload) => listeners.get(name)({ event: name, payload });
  const named = (n) => calls.filter((c) => c.name === n);
  const action = (label) => {
    for (const b of banners.values()) for (const a of b.actions || []) if (a.label === label) return a;
    return null;
  };
  return { win, view, calls, named, send, banners, action, answers, disk };
}

test("the start text is shown; opening another text closes the first", async () => {
  const t = setup({ files: { "/t/a.md": "A", "/t/b.md": "B" } });
  await t.win.start();
  assert.equal(t.win.current.path, "/t/a.md");
  assert.equal(t.view.state.doc.toString(), "A");

  await t.win.openPath("/t/a.md");
  assert.equal(t.named("open_document").length, 0, "the shown path does nothing");

  await t.win.openPath("/t/b.md");
  assert.equal(t.win.current.path, "/t/b.md");
  assert.equal(t.view.state.doc.toString(), "B");
  assert.deepEqual(t.named("release_document").map((c) => c.args.path), ["/t/a.md"]);
});

test("a text shown in another window is brought forward there instead", async () => {
  const t = setup({ files: { "/t/a.md": "A", "/t/b.md": "B" }, handlers: { focus_if_open: () => true } });
  await t.win.start();
  await t.win.openPath("/t/b.md");
  assert.equal(t.named("open_document").length, 0);
  assert.equal(t.win.current.path, "/t/a.md");
});

test("a failed switch keeps the old text and records it for the window again", async () => {
  const t = setup({
    files: { "/t/a.md": "A", "/t/b.md": "B" },
    handlers: {
      save_document: () => {
        throw { kind: "io", message: "Disken er fuld." };
      },
    },
  });
  await t.win.start();
  t.view.dispatch({ changes: { from: 1, insert: "!" }, userEvent: "input.type" });
  await t.win.openPath("/t/b.md");
  assert.equal(t.win.current.path, "/t/a.md");
  assert.equal(t.view.state.doc.toString(), "A!");
  assert.deepEqual(t.named("release_document").map((c) => c.args.path), ["/t/b.md"]);
  assert.deepEqual(t.named("restore_document_window").map((c) => c.args.path), ["/t/a.md"]);
  assert.ok(t.named("backup_text").some((c) => c.args.text === "A!"), "a copy was left");
  assert.ok(t.action("Bliv her"));

  await t.action("Skift alligevel").run();
  assert.equal(t.win.current.path, "/t/b.md");
});

test("switches run one after another", async () => {
  const order = [];
  let release;
  const t = setup({ files: { "/t/a.md": "A", "/t/b.md": "B", "/t/c.md": "C" } });
  await t.win.start();
  const first = t.win.switchTo(async () => {
    order.push("first starts");
    await new Promise((r) => (release = r));
    order.push("first ends");
    return opened("/t/b.md", "B");
  });
  const second = t.win.switchTo(async () => {
    order.push("second starts");
    return opened("/t/c.md", "C");
  });
  await new Promise((r) => setImmediate(r));
  release();
  await Promise.all([first, second]);
  assert.deepEqual(order, ["first starts", "first ends", "second starts"]);
  assert.equal(t.win.current.path, "/t/c.md");
});

test("file events reach the session only for its exact path", async () => {
  const t = setup({
    files: { "/t/a.md": "A" },
    handlers: { merge_texts: () => ({ conflict: false, changes: [{ from: 1, to: 1, insert: "B" }] }) },
  });
  await t.win.start();
  t.send("file-changed", "/t/A.md");
  await new Promise((r) => setImmediate(r));
  assert.equal(t.named("open_document").length, 0);

  t.disk.set("/t/a.md", "AB");
  t.send("file-changed", "/t/a.md");
  await t.win.current.merging;
  assert.equal(t.view.state.doc.toString(), "AB");

  t.send("document-moved", { from: "/t/a.md", to: "/t/ny.md" });
  assert.equal(t.win.current.path, "/t/ny.md");
});

test("'flush-requested': a window without a text answers at once that it saved nothing; one with a text saves first", async () => {
  // Nothing shown yet, as while the start text is still on its way.
  const none = setup({ handlers: { initial_document: () => null } });
  await none.win.start();
  none.send("flush-requested", { keys: 3 });
  await new Promise((r) => setImmediate(r));
  assert.equal(none.named("flush_done").length, 1);
  assert.equal(none.named("save_document").length, 0);
  assert.equal(none.named("backup_text").length, 0);

  const t = setup({ files: { "/t/a.md": "A" } });
  await t.win.start();
  t.view.dispatch({ changes: { from: 1, insert: "b" }, userEvent: "input.type" });
  t.send("flush-requested", null);
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(t.named("save_document").length, 1);
  assert.deepEqual(t.named("flush_done").map((c) => c.args), [{ complete: true }]);
});

test("'flush-requested' saves only once the page has seen the keys it was handed, and the typing then is in the save", async () => {
  let release = null;
  const waitedFor = [];
  const t = setup({
    files: { "/t/a.md": "A" },
    keysCaughtUp: (n) => {
      waitedFor.push(n);
      return new Promise((resolve) => (release = resolve));
    },
  });
  await t.win.start();
  t.view.dispatch({ changes: { from: 1, insert: "O" }, userEvent: "input.type" });
  t.send("flush-requested", { keys: 9 });
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(waitedFor, [9]);
  assert.equal(t.named("save_document").length, 0, "no save before the keys are in");
  // The keys still on their way reach the editor.
  t.view.dispatch({ changes: { from: 2, insert: "RDET" }, userEvent: "input.type" });
  release(true);
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(t.named("save_document").map((c) => c.args.req.text), ["AORDET"]);
  assert.equal(t.named("flush_done").length, 1);
});

test("'flush-requested' with a save that fails keeps an emergency copy and still answers", async () => {
  const t = setup({
    files: { "/t/a.md": "A" },
    handlers: {
      save_document: () => {
        throw { kind: "changed-on-disk", message: "ændret" };
      },
      open_document: () => new Promise(() => {}),
    },
  });
  await t.win.start();
  t.view.dispatch({ changes: { from: 1, insert: "b" }, userEvent: "input.type" });
  t.send("flush-requested", { keys: 0 });
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(t.named("backup_text").map((c) => c.args.text), ["Ab"]);
  // Kept, but not in its file: the end does not count it as saved.
  assert.deepEqual(t.named("flush_done").map((c) => c.args), [{ complete: true, copy: true }]);
});

test("a quit with a text that cannot be saved cancels the quit and offers 'Quit anyway'", async () => {
  const t = setup({
    files: { "/t/a.md": "A" },
    handlers: {
      save_document: () => {
        throw { kind: "gone", message: "væk" };
      },
    },
  });
  await t.win.start();
  t.view.dispatch({ changes: { from: 1, insert: "b" }, userEvent: "input.type" });
  await t.win.quit(false);
  assert.equal(t.named("quit_app").length, 0);
  assert.equal(t.named("cancel_quit").length, 1);
  assert.ok(t.named("backup_text").some((c) => c.args.text === "Ab"));
  assert.equal(t.win.inputBlocked, false);
  await t.action("Afslut alligevel").run();
  assert.deepEqual(t.named("request_quit").at(-1).args, { anyway: true });

  await t.win.quit(true);
  assert.equal(t.named("quit_app").length, 1);
});

test("closing the main window keeps its text; the first close ever only explains", async () => {
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
  const t = setup({ files: { "/t/a.md": "A" }, storage });
  await t.win.start();
  await t.win.closeWindow(false);
  assert.equal(t.named("close_window").length, 0);
  assert.equal(store.get("kx-luk-forklaret"), "1");
  await t.action("Luk vinduet").run();
  assert.equal(t.named("close_window").length, 1);
  assert.equal(t.named("release_document").length, 0, "the main window only hides");
});

test("closing another window lets its text go", async () => {
  const t = setup({ files: { "/t/a.md": "A" }, label: "tekst-2" });
  await t.win.start();
  await t.win.closeWindow(false);
  assert.deepEqual(t.named("release_document").map((c) => c.args.path), ["/t/a.md"]);
  assert.equal(t.named("close_window").length, 1);
});

test("a link the picker writes leads back to the picked file", async () => {
  const { relativeLinkPath } = await import("../../editor/links.js");
  const from = "/h/bib/roman/kap1.md";
  for (const picked of ["/h/bib/roman/Back\\slash.md", "/h/bib/roman/100%.md", "/h/bib/a\\_b (ny).md", "/h/andet/Roman/x.md", "/h/bib/roman/a%5Cb.md"]) {
    assert.deepEqual(resolveLink(relativeLinkPath(from, picked), from), { kind: "path", path: picked }, picked);
  }
});

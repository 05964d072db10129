// The offer to join broken lines: when it is asked, what its buttons do, and
// the declined texts kept in the store.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Text } from "@codemirror/state";
import { enabled_commands } from "../../commands/store.js";
import {
  JOIN_DECLINED_KEY,
  JOIN_OFFER_DELAY_MS,
  createJoinOffer,
  declineJoin,
  declinedPaths,
  joinCommand,
} from "../../pages/joinOffer.js";

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return {
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
    data,
  };
}

const WRAPPED = "En linje\nder er brudt\nmidt i\nafsnittet\nfordi den\nkom fra en PDF.\n\nNyt afsnit.\n";

// The offer with its timer, count and banner in the test's hands.
function harness({ text = WRAPPED, commands = enabled_commands("da"), storage = memoryStorage(), count } = {}) {
  const timers = [];
  const banners = [];
  const ran = [];
  const counted = [];
  const state = { session: null, text, commands };
  const offer = createJoinOffer({
    current: () => state.session,
    doc: () => Text.of(state.text.split("\n")),
    commands: () => state.commands,
    run: (command) => ran.push(command.name),
    storage,
    banner: { showBanner: (message, actions, options) => banners.push({ message, actions, options }) },
    timers: {
      setTimeout: (fn, ms) => timers.push({ fn, ms }) - 1,
      clearTimeout: (i) => (timers[i] = null),
    },
    count:
      count ??
      ((doc) => {
        const t = doc.toString();
        counted.push(t);
        const n = t.split("\n").length - t.replace(/([^\n])\n(?=[^\n])/g, "$1 ").split("\n").length;
        return { result: Promise.resolve(n), cancel() {} };
      }),
  });
  const show = (path) => {
    state.session = path === null ? null : { path };
    offer.shown(state.session);
    return state.session;
  };
  const fire = async () => {
    const due = timers.filter(Boolean);
    timers.length = 0;
    for (const t of due) {
      assert.equal(t.ms, JOIN_OFFER_DELAY_MS);
      t.fn();
    }
    await new Promise((r) => setTimeout(r, 0));
  };
  const press = (label) => banners.at(-1).actions.find((a) => a.label === label).run();
  return { state, show, fire, press, banners, ran, counted, storage, timers };
}

test("the banner asks for a hard-wrapped text, closable and for this text only", async () => {
  const h = harness();
  h.show("/home/a/Tekster/Brev.md");
  assert.equal(h.banners.length, 0, "not before the delay");
  await h.fire();
  assert.equal(h.banners.length, 1);
  assert.equal(h.banners[0].message, "Teksten har 5 linjeskift midt i afsnittene. Skal de samles, så hvert afsnit er én linje?");
  assert.deepEqual(h.banners[0].actions.map((a) => a.label), ["Saml linjerne", "Nej tak"]);
  assert.deepEqual(h.banners[0].options, { closable: true, perText: true });
  h.press("Saml linjerne");
  assert.deepEqual(h.ran, ["saml-linjer"]);
});

test("no banner: too few breaks, another text shown meanwhile, no join command, a failed count", async () => {
  const cases = [
    ["four breaks", { text: "a\nb\nc\nd\ne" }, (h) => h.show("/t/a.md")],
    ["lines apart", { text: "a\n\nb\n\nc\n\nd\n\ne\n\nf\n" }, (h) => h.show("/t/a.md")],
    ["switched", {}, (h) => (h.show("/t/a.md"), (h.state.session = { path: "/t/b.md" }))],
    ["empty state", {}, (h) => (h.show("/t/a.md"), h.show(null))],
    ["switched off", { commands: enabled_commands("da").filter((c) => c.name !== "saml-linjer") }, (h) => h.show("/t/a.md")],
    ["failed count", { count: () => ({ result: Promise.reject(new Error("x")), cancel() {} }) }, (h) => h.show("/t/a.md")],
  ];
  for (const [name, options, act] of cases) {
    const h = harness(options);
    act(h);
    await h.fire();
    assert.equal(h.banners.length, 0, name);
  }
});

test("the breaks of a text that cannot reach five are not counted at all; a new text ends the old count", async () => {
  const h = harness({ text: "a\nb\nc\nd" });
  h.show("/t/a.md");
  await h.fire();
  assert.deepEqual(h.counted, []);

  const cancelled = [];
  let release = null;
  const slow = harness({
    count: (t) => ({
      result: new Promise((resolve) => (release = () => resolve(9))),
      cancel: () => cancelled.push(t),
    }),
  });
  slow.show("/t/a.md");
  await slow.fire();
  slow.show("/t/b.md");
  assert.equal(cancelled.length, 1, "the first count ended");
  release();
  await slow.fire();
  release();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(slow.banners.length, 1, "the second text is asked about once");
});

test("\"Nej tak\" puts the path first, lower-cased, and the offer stays away for it alone", async () => {
  const storage = memoryStorage({ [JOIN_DECLINED_KEY]: JSON.stringify(["/t/b.md", "/t/c.md"]) });
  const h = harness({ storage });
  h.show("/t/Brev.md");
  await h.fire();
  h.press("Nej tak");
  assert.deepEqual(declinedPaths(storage), ["/t/brev.md", "/t/b.md", "/t/c.md"]);
  assert.deepEqual(h.ran, []);
  h.show("/T/BREV.md");
  await h.fire();
  assert.equal(h.banners.length, 1, "declined: no second banner");
  h.show("/t/Andet.md");
  await h.fire();
  assert.equal(h.banners.length, 2, "another text is still asked about");
});

test("the declined list keeps the newest 200 and survives a broken store", () => {
  const storage = memoryStorage();
  for (let i = 0; i < 205; i++) declineJoin(storage, `/t/${i}.md`);
  const list = declinedPaths(storage);
  assert.equal(list.length, 200);
  assert.equal(list[0], "/t/204.md");
  assert.equal(list[199], "/t/5.md");
  declineJoin(storage, "/t/100.md");
  assert.equal(declinedPaths(storage)[0], "/t/100.md");
  assert.equal(declinedPaths(storage).length, 200);

  for (const stored of ["ikke json", "{}", JSON.stringify([1, "/t/a.md", null])]) {
    assert.deepEqual(declinedPaths(memoryStorage({ [JOIN_DECLINED_KEY]: stored })), stored.includes("/t/a.md") ? ["/t/a.md"] : []);
  }
  const broken = { getItem: () => { throw new Error("no store"); }, setItem: () => { throw new Error("no store"); } };
  assert.deepEqual(declinedPaths(broken), []);
  assert.doesNotThrow(() => declineJoin(broken, "/t/a.md"));
});

test("the join command is the document transform with the body join-lines, in either language", () => {
  assert.equal(joinCommand(enabled_commands("da"))?.name, "saml-linjer");
  assert.equal(joinCommand(enabled_commands("en"))?.name, "join-lines");
  const own = { kind: "transform", scope: "document", body: "join-lines\n", name: "mine" };
  assert.equal(joinCommand([{ ...own, scope: "paragraph" }, { ...own, body: "join-lines\ntidy" }, own]), own);
  assert.equal(joinCommand([]), null);
});

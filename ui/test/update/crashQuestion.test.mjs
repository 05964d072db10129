import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { loadUiLanguage } from "../../shared/i18n.js";
import { askAboutCrash, resetCrashQuestion } from "../../update/crashQuestion.js";

let calls;
let shown; // the banner's entries: {id, message, actions, closed}
let notices;
let order; // banner removals and commands, in the order they happened

const banner = {
  showBanner(message, actions = []) {
    const entry = { id: shown.length + 1, message, actions, closed: false };
    shown.push(entry);
    return entry.id;
  },
  closeBanner(id) {
    order.push(`close ${id}`);
    shown.find((e) => e.id === id).closed = true;
  },
  showNotice: (m) => notices.push(m),
};

function bridge(answers) {
  return async (name, args) => {
    calls.push([name, args]);
    order.push(name);
    const a = answers[name];
    if (a instanceof Error) throw a.message;
    return a ?? null;
  };
}

const press = async (entry, label) => {
  await entry.actions.find((a) => a.label === label).run();
};

beforeEach(async () => {
  await loadUiLanguage(async () => "da");
  resetCrashQuestion();
  calls = [];
  shown = [];
  notices = [];
  order = [];
});

test("only the main window asks, and only once per page load", async () => {
  const invoke = bridge({ crash_pending: true });
  assert.equal(await askAboutCrash({ label: "tekst-2", invoke, banner }), null);
  assert.equal(calls.length, 0, "a second window does not even ask the backend");
  const id = await askAboutCrash({ label: "main", invoke, banner });
  assert.equal(id, 1);
  assert.equal(await askAboutCrash({ label: "main", invoke, banner }), null);
  assert.deepEqual(calls.map((c) => c[0]), ["crash_pending"]);
  assert.equal(shown.length, 1);
  assert.match(shown[0].message, /^Penvik gik ned sidste gang\. Må fejlloggen sendes til Morvela\?/);
  assert.deepEqual(shown[0].actions.map((a) => a.label), ["Send", "Nej tak"]);
});

test("no pending crash, or a failed question, shows nothing", async () => {
  for (const pending of [false, null, new Error("x")]) {
    resetCrashQuestion();
    assert.equal(await askAboutCrash({ label: "main", invoke: bridge({ crash_pending: pending }), banner }), null);
  }
  assert.equal(shown.length, 0);
});

test("each answer removes the question before it is sent", async () => {
  const cases = [
    { label: "Send", send: true, notices: ["Tak. Fejlloggen er sendt."] },
    { label: "Nej tak", send: false, notices: [] },
  ];
  for (const c of cases) {
    resetCrashQuestion();
    shown = [];
    notices = [];
    order = [];
    calls = [];
    await askAboutCrash({ label: "main", invoke: bridge({ crash_pending: true }), banner });
    await press(shown[0], c.label);
    assert.deepEqual(order, ["crash_pending", "close 1", "answer_crash"], c.label);
    assert.deepEqual(calls[1], ["answer_crash", { send: c.send }]);
    assert.deepEqual(notices, c.notices, c.label);
    assert.equal(shown.length, 1, "nothing else in the banner");
  }
});

test("a failed send shows its message in the banner, in English too", async () => {
  await loadUiLanguage(async () => "en");
  const invoke = bridge({ crash_pending: true, answer_crash: new Error("The message could not be sent (error 503).") });
  await askAboutCrash({ label: "main", invoke, banner });
  assert.match(shown[0].message, /^Penvik crashed last time\./);
  assert.deepEqual(shown[0].actions.map((a) => a.label), ["Send", "No thanks"]);
  await press(shown[0], "Send");
  assert.equal(shown[1].message, "The message could not be sent (error 503).");
  assert.deepEqual(shown[1].actions, [], "the banner gives it its OK");
  assert.deepEqual(notices, []);
});

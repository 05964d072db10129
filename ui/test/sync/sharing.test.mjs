// The window's sharing flag and the conflict banners, against a fake bridge.
import { test, afterEach } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { loadUiLanguage } from "../../shared/i18n.js";
import { bannerEntries, closeBanner, configureBanner, resetBanner, showBanner } from "../../shared/banner.js";
import { createSharingFlag, listenSynkConflicts, listenSynkTwice } from "../../sync/sharing.js";

const settle = async () => {
  for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0));
};

const OWNER = { connected: true, owner: true, started: true };
const GUEST = { connected: true, owner: false, started: true };
const OFF = { connected: false, owner: false, started: false };

// A bridge whose "synk_status" answers only when the test says so.
function fakeBridge() {
  const order = [];
  const listeners = {};
  let answer;
  const asked = new Promise((resolve) => (answer = resolve));
  let reply;
  const bridge = {
    order,
    listen: (name, fn) => {
      order.push(`listen ${name}`);
      listeners[name] = fn;
    },
    invoke: (name) => {
      order.push(`invoke ${name}`);
      answer();
      return new Promise((resolve, reject) => (reply = { resolve, reject }));
    },
    emit: (status) => listeners["synk-status"]({ event: "synk-status", payload: status }),
    asked,
    answer: (status) => reply.resolve(status),
    fail: (message) => reply.reject(message),
  };
  return bridge;
}

test("the flag: listened to before it is asked; an event before the answer wins", async () => {
  for (const [event, answer, want] of [
    [OWNER, OFF, true],
    [GUEST, OWNER, false],
  ]) {
    const bridge = fakeBridge();
    const flag = createSharingFlag(bridge);
    await bridge.asked;
    assert.deepEqual(bridge.order, ["listen synk-status", "invoke synk_status"]);
    bridge.emit(event);
    bridge.answer(answer);
    await settle();
    assert.equal(flag.sharingAvailable(), want);
  }
});

test("the flag: the answer counts without an event; a failed one leaves it false", async () => {
  const answered = fakeBridge();
  const flag = createSharingFlag(answered);
  await answered.asked;
  assert.equal(flag.sharingAvailable(), false);
  answered.answer(OWNER);
  await settle();
  assert.equal(flag.sharingAvailable(), true);

  const failing = fakeBridge();
  const other = createSharingFlag(failing);
  await failing.asked;
  failing.fail("Denne funktion er ikke tilgængelig endnu.");
  await settle();
  assert.equal(other.sharingAvailable(), false);
  // Later events still move it.
  failing.emit(OWNER);
  assert.equal(other.sharingAvailable(), true);
  for (const odd of [null, {}, { connected: "true", owner: 1 }]) {
    failing.emit(odd);
    assert.equal(other.sharingAvailable(), false, JSON.stringify(odd));
  }
});

test("the flag: a new subscriber is told at once, then only of changes, until it stops", async () => {
  const bridge = fakeBridge();
  const flag = createSharingFlag(bridge);
  const first = [];
  const second = [];
  flag.onSharingAvailable((v) => first.push(v));
  assert.deepEqual(first, [false]);
  bridge.emit(OWNER);
  bridge.emit({ ...OWNER, running: true });
  const stop = flag.onSharingAvailable((v) => second.push(v));
  assert.deepEqual(second, [true]);
  // One subscriber that throws does not keep the others from hearing.
  flag.onSharingAvailable(() => {
    throw new Error("broken subscriber");
  });
  const logged = console.error;
  console.error = () => {};
  try {
    bridge.emit(GUEST);
  } finally {
    console.error = logged;
  }
  stop();
  bridge.emit(OWNER);
  assert.deepEqual(first, [false, true, false, true]);
  assert.deepEqual(second, [true, false]);
});

afterEach(async () => {
  resetBanner();
  await loadUiLanguage(async () => "da");
});

test("three conflict copies give three banners, the last on top", async () => {
  const dom = new JSDOM('<!doctype html><body><div id="banner" hidden></div></body>');
  configureBanner({ host: () => dom.window.document.getElementById("banner"), setTimeout: () => 0 });
  try {
    resetBanner();
    let handler;
    listenSynkConflicts({ listen: (name, fn) => name === "synk-konflikt" && (handler = fn), showBanner });
    const paths = ["Breve/a (konflikt Pc).md", "b (konflikt Pc).md", "Noter/c (konflikt Pc).md"];
    handler({ event: "synk-konflikt", payload: paths });
    const host = dom.window.document.getElementById("banner");
    const shown = () => host.querySelector(".banner-bar span").textContent;
    assert.equal(bannerEntries().length, 3);
    assert.equal(
      shown(),
      "To udgaver af samme tekst. Din udgave ligger nu i »Noter/c (konflikt Pc).md«, og filen har den nyeste fra serveren.",
    );
    // Each has its OK; closing the top one shows the one before.
    host.querySelector(".banner-bar button").click();
    assert.ok(shown().includes("»b (konflikt Pc).md«"));
    closeBanner();
    assert.ok(shown().includes("»Breve/a (konflikt Pc).md«"));

    await loadUiLanguage(async () => "en");
    handler({ event: "synk-konflikt", payload: ["d.md"] });
    assert.equal(shown(), 'Two versions of the same text. Yours is now in "d.md", and the file has the newest from the server.');
    // An empty or odd payload shows nothing more.
    handler({ event: "synk-konflikt", payload: [] });
    handler({ event: "synk-konflikt", payload: null });
    assert.equal(bannerEntries().length, 2);
  } finally {
    configureBanner({
      host: () => (typeof document === "undefined" ? null : document.getElementById("banner")),
      setTimeout: (f, ms) => setTimeout(f, ms),
    });
    dom.window.close();
  }
});

test("a text that stands twice gets a banner saying where, and which is the newer, in both languages", async () => {
  const said = [];
  let handler;
  listenSynkTwice({ listen: (name, fn) => name === "synk-to-steder" && (handler = fn), showBanner: (text) => said.push(text) });
  handler({ payload: [{ renamed: "b.md", newer: "a.md" }, { renamed: "arkiv/c.md", newer: "noter/c.md" }, { renamed: 1 }, null] });
  assert.deepEqual(said, [
    "»a.md« blev omdøbt til »b.md« på én enhed og rettet på en anden, så teksten står nu to steder. »a.md« er den nyeste udgave.",
    "»noter/c.md« blev flyttet til »arkiv/c.md« på én enhed og rettet på en anden, så teksten står nu to steder. »noter/c.md« er den nyeste udgave.",
  ]);
  await loadUiLanguage(async () => "en");
  handler({ payload: [{ renamed: "b.md", newer: "a.md" }] });
  assert.equal(said.at(-1), "»a.md« was renamed to »b.md« on one device and edited on another, so the text now stands in both places. »a.md« is the newer version.");
  handler({ payload: null });
  assert.equal(said.length, 3);
});

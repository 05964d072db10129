import { test } from "node:test";
import assert from "node:assert/strict";
import { countKeys, keysCaughtUp, keysSeen, resetKeysForTesting } from "../../shared/keycount.js";

test("the page waits for the key presses it was handed, and no longer than its limit", async () => {
  const listeners = [];
  const target = { addEventListener: (type, fn) => listeners.push(fn) };
  countKeys(target);
  countKeys(target); // counting twice would double every press
  resetKeysForTesting();
  // A page's own synthetic key events are no key presses.
  const press = (isTrusted = true) => listeners.forEach((fn) => fn({ type: "keydown", isTrusted }));
  press(false);

  const waiting = keysCaughtUp(3, 5000);
  let done = false;
  waiting.then(() => (done = true));
  press();
  press();
  await new Promise((r) => setTimeout(r, 30));
  assert.equal(done, false, "two of three keys seen");
  press();
  assert.equal(await waiting, true);
  assert.equal(keysSeen(), 3);

  assert.equal(await keysCaughtUp(undefined), true, "nothing asked, nothing waited for");
  // A slow page: keys keep coming, each well inside the limit, for longer
  // than the limit in all; the wait goes on for them and reports them.
  resetKeysForTesting();
  let clock = 0;
  const heard = [];
  const slow = keysCaughtUp(6, 120, () => clock, (n) => heard.push(n));
  for (let i = 0; i < 6; i++) {
    clock += 100;
    press();
    await new Promise((r) => setTimeout(r, 30));
  }
  assert.equal(await slow, true, "every key of a slow page was waited for");
  assert.equal(heard.at(-1), 6);
  assert.deepEqual(heard, [...heard].sort((a, b) => a - b));
  // A page held up (its look for keys came late) longer than the limit
  // between two keys: that was no silence, and the wait goes on.
  resetKeysForTesting();
  const held = keysCaughtUp(2, 120, () => clock);
  press();
  await new Promise((r) => setTimeout(r, 30));
  clock += 500;
  await new Promise((r) => setTimeout(r, 30));
  press();
  assert.equal(await held, true, "the keys after a held-up page were waited for");
  resetKeysForTesting(3);
  const started = Date.now();
  assert.equal(await keysCaughtUp(5, 50), false, "a key that never comes");
  assert.ok(Date.now() - started < 2000);
});

test("before the page is ready it takes no typing, pasting or dropping; afterwards everything goes through", async () => {
  const { holdInput } = await import("../../shared/keycount.js");
  const target = new EventTarget();
  const reached = [];
  const release = holdInput(target);
  for (const type of ["keydown", "beforeinput", "paste", "drop"]) target.addEventListener(type, () => reached.push(type));
  const send = (type) => {
    const e = new Event(type, { cancelable: true });
    target.dispatchEvent(e);
    return e.defaultPrevented;
  };
  assert.deepEqual(["keydown", "beforeinput", "paste", "drop"].map(send), [true, true, true, true]);
  assert.deepEqual(reached, [], "nothing reached the editor");
  release();
  assert.deepEqual(["keydown", "beforeinput"].map(send), [false, false]);
  assert.deepEqual(reached, ["keydown", "beforeinput"]);
});

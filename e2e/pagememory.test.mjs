// The page's garbage is released while the writer pauses, once the web
// process has grown a step: WebKit keeps old garbage for half an hour or
// more, and with it the native memory of removed nodes. The web process
// extension reports each release to the window.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { editorAtEnd, invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Native memory the script heap does not see: paragraphs made from markup,
// laid out off screen.
const grow = (paragraphs) => `
  const host = document.createElement('div');
  host.style.cssText = 'position:absolute;left:-100000px;top:0';
  host.innerHTML = '<p class="x">Et ord og et ord mere.</p>'.repeat(${paragraphs});
  document.body.append(host);
  (window.__grown ??= []).push(host);`;

test('a page that grew a step is collected once the writer pauses, not while typing', async () => {
  const program = await startWithText('Hukommelse.md', 'Et kort afsnit.\n');
  const { driver } = program;
  const collections = () => invokeFromPage(driver, 'test_page_collections', { label: 'main' });
  try {
    const content = await editorAtEnd(driver);
    // The extension's first reading of the memory, five seconds after the
    // web process started, is where growth is counted from.
    await sleep(6000);
    const before = (await collections()).count;
    await driver.executeScript(grow(10000));
    // Keys every 200 ms for 12 s: more than two polls, never a pause.
    const typed = Date.now();
    while (Date.now() - typed < 12000) {
      await content.sendKeys('a');
      await sleep(200);
    }
    assert.equal((await collections()).count, before, 'no collection while the writer types');
    const after = await waitFor(async () => {
      const c = await collections();
      return c.count > before ? c : null;
    }, 'a collection in the pause', 15000);
    assert.ok(after.before_mb >= 16 && after.took_ms > 0, JSON.stringify(after));
    // Idle and no longer growing: no more collections.
    await sleep(12000);
    assert.equal((await collections()).count, after.count);
  } finally {
    await program.stop();
  }
});

test('the free heap goes back in the pauses, never while typing, and rests once nothing is left', async () => {
  const program = await startWithText('Frigivet.md', 'Et kort afsnit.\n');
  const { driver } = program;
  const trims = () => invokeFromPage(driver, 'test_page_trims', { label: 'main' });
  try {
    const content = await editorAtEnd(driver);
    // Shortly after the page has loaded, or at the first poll five seconds in.
    const first = await waitFor(async () => {
      const t = await trims();
      return t.count > 0 ? t : null;
    }, 'the heap handed back once the page settled', 20000);
    assert.ok(first.after_mb <= first.before_mb && first.took_ms >= 0, JSON.stringify(first));
    // Resting: three releases in a row found nothing.
    let rested = null;
    const restLimit = Date.now() + 60000;
    while (!rested && Date.now() < restLimit) {
      const a = (await trims()).count;
      await sleep(11000);
      if ((await trims()).count === a) rested = a;
    }
    assert.ok(rested !== null, 'the releases never rested');
    // Keys every 200 ms for 8 s: the typing wakes it, but never a release mid-typing.
    const typed = Date.now();
    while (Date.now() - typed < 8000) {
      await content.sendKeys('a');
      await sleep(200);
    }
    assert.equal((await trims()).count, rested, 'no release while the writer types');
    await waitFor(async () => ((await trims()).count > rested ? true : null), 'a release in the pause', 15000);
  } finally {
    await program.stop();
  }
});

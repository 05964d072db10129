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

// The right panel in the real program: the real pointer resting on the
// window's very last pixel on the right opens it, and every tab of its rail
// shows its icon.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

test('the pointer at the right edge opens the right panel; each tab of its rail has an icon', async () => {
  const program = await startWithText('Kanten.md', '# Kanten\n\nEt afsnit.\n');
  const { driver } = program;
  try {
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    assert.ok(xid, 'the main window has an X window');
    xdotool('windowfocus', '--sync', String(xid));
    const page = await driver.executeScript(
      'return { x: window.screenX + (window.outerWidth - window.innerWidth), y: window.screenY + (window.outerHeight - window.innerHeight), w: window.innerWidth, h: window.innerHeight }',
    );
    const isOpen = () => driver.executeScript('return document.body.classList.contains("right-open") || document.body.classList.contains("right-pinned")');
    assert.equal(await isOpen(), false, 'the right panel starts closed');

    // From the middle of the text to the last pixel, where it rests.
    const y = page.y + Math.round(page.h / 2);
    xdotool('mousemove', '--sync', String(page.x + Math.round(page.w / 2)), String(y));
    xdotool('mousemove', '--sync', String(page.x + page.w - 1), String(y));
    await waitFor(isOpen, 'the right panel open at the last pixel').catch(async (err) => {
      const under = await driver.executeScript(
        'const e = document.elementFromPoint(window.innerWidth - 1, window.innerHeight / 2); return e ? e.tagName + "#" + e.id + "." + e.className : null',
      );
      throw new Error(`${err.message}; under the pointer: ${under}`);
    });

    const tabs = await waitFor(async () => {
      const list = await driver.executeScript(
        'return [...document.querySelectorAll("#right .rp-tab")].map((b) => [b.dataset.tab, !!b.querySelector("svg")])',
      );
      return list.some(([id]) => id === 'claude') ? list : null;
    }, 'the rail with the AI help tab');
    assert.deepEqual(tabs.filter(([, icon]) => !icon).map(([id]) => id), [], `every tab has an icon: ${JSON.stringify(tabs)}`);
  } finally {
    await program.stop();
  }
});

// The print view covers the window: with real X keys in the real program,
// the window's keys do nothing behind it (no dialog, no new window, no panel,
// no mode), and act again once it is closed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { editorAtEnd, invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

const TEXT = '# Havet\n\nFørste afsnit om havet.\n\nAndet afsnit om stranden.\n\nTredje afsnit.\n';

// What the window's keys could change, as the page shows it.
const snapshot = (driver) =>
  driver.executeScript(`
    const b = document.body.classList;
    return JSON.stringify({
      quickOpen: !!document.querySelector('.quick'),
      find: !!document.querySelector('.kx-find'),
      focusMode: !!document.querySelector('.kx-unfocus'),
      shortcuts: !!document.querySelector('.keys'),
      commands: !!document.querySelector('.kx-cmd-menu'),
      body: ['left-open', 'left-pinned', 'right-open', 'right-pinned', 'settings-open'].filter((c) => b.contains(c)),
    });`);
const printOpen = (driver) => driver.executeScript('return document.body.classList.contains("print-open")');

test('while the print view is open the window\'s keys are held; Ctrl+P, Escape and the keys after it work', async () => {
  const program = await startWithText('Havet.md', TEXT);
  const { driver, home } = program;
  try {
    await editorAtEnd(driver);
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    assert.ok(xid, 'the main window has an X window');
    xdotool('windowfocus', '--sync', String(xid));
    // The pointer rests mid-window, away from the panels' edges.
    xdotool('mousemove', '--window', String(xid), '400', '300');
    const before = await snapshot(driver);

    const held = ['ctrl+o', 'ctrl+n', 'ctrl+f', 'ctrl+h', 'ctrl+shift+f', 'ctrl+d', 'ctrl+t', 'ctrl+w', 'ctrl+e', 'ctrl+j', 'ctrl+shift+p', 'ctrl+comma', 'F1'];
    for (const key of held) {
      xdotool('key', 'ctrl+p');
      await waitFor(() => printOpen(driver), `the print view open before ${key}`);
      xdotool('key', key);
      // Escape reaches the print view after the key: once it has closed,
      // the key has been handled, or not.
      xdotool('key', 'Escape');
      await waitFor(async () => !(await printOpen(driver)), `the print view closed after ${key}`);
      assert.equal(await snapshot(driver), before, `${key} did nothing behind the print view`);
      assert.deepEqual(await invokeFromPage(driver, 'test_windows'), ['main'], `${key}: no new window`);
    }

    // The same keys act with the print view closed (the checks above can see them).
    xdotool('key', 'ctrl+d');
    await waitFor(async () => JSON.parse(await snapshot(driver)).focusMode, 'Ctrl+D: focus mode');
    xdotool('key', 'ctrl+d');
    await waitFor(async () => !JSON.parse(await snapshot(driver)).focusMode, 'Ctrl+D again: focus mode off');
    xdotool('key', 'ctrl+f');
    await waitFor(async () => JSON.parse(await snapshot(driver)).find, 'Ctrl+F: the find panel');
    const settings = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'settings.json');
    const stored = existsSync(settings) ? JSON.parse(readFileSync(settings, 'utf8')) : {};
    assert.notEqual(stored.typewriter, true, 'Ctrl+T behind the print view stored no typewriter mode');
  } finally {
    await program.stop();
  }
});

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { invokeFromPage, openTestPage, startProgram, waitFor } from './helpers.mjs';

let program;
before(async () => {
  program = await startProgram();
});
after(async () => {
  await program?.stop();
});

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

// The chooser's window, found by its title in either language.
function chooserWindow() {
  try {
    return xdotool('search', '--onlyvisible', '--name', 'Vælg en mappe til biblioteket|Choose a folder for the library')
      .split('\n')
      .filter(Boolean)
      .pop();
  } catch {
    return null; // xdotool answers 1 when nothing matches
  }
}

test('"add_library" shows the system folder chooser and adds the folder chosen there', async () => {
  const { driver, home } = program;
  // Typed with xdotool: a letter outside the keymap is typed through a
  // remapped key, which can arrive as another letter on a busy machine, and
  // the chooser then waits on a folder that does not exist.
  const folder = path.join(home.dir, 'Boger', 'Roman');
  mkdirSync(folder, { recursive: true });
  await openTestPage(driver, 'bridge.html');
  const before = (await invokeFromPage(driver, 'list_libraries')).map((l) => l.path);
  // The call answers only once the chooser is answered.
  await driver.executeScript(
    `window.added = undefined;
     window.webkit.messageHandlers.penvik
       .postMessage(JSON.stringify({ cmd: 'add_library', args: {} }))
       .then((r) => { window.added = typeof r === 'string' ? JSON.parse(r) : r; },
             (e) => { window.added = { failed: String(e) }; });`,
  );
  const win = await waitFor(chooserWindow, 'the folder chooser');
  xdotool('windowfocus', '--sync', win);
  // From the recent files to a folder view, where a folder typed into the
  // location field can be chosen. The chooser takes its keys in order.
  xdotool('key', 'alt+Home');
  xdotool('key', 'ctrl+l');
  xdotool('type', '--delay', '20', folder);
  xdotool('key', 'Return');
  const answer = await waitFor(async () => {
    const a = await driver.executeScript('return window.added');
    if (a === undefined && chooserWindow()) {
      // Still open: the chooser's own button takes the folder.
      xdotool('key', 'Return');
    }
    return a;
  }, 'the answer of add_library');
  assert.deepEqual(answer.ok, [...before, folder]);
  const listed = await invokeFromPage(driver, 'list_libraries');
  assert.deepEqual(listed.map((l) => l.path), [...before, folder]);
});

test('a cancelled chooser adds nothing', async () => {
  const { driver } = program;
  const before = (await invokeFromPage(driver, 'list_libraries')).map((l) => l.path);
  await driver.executeScript(
    `window.added = undefined;
     window.webkit.messageHandlers.penvik
       .postMessage(JSON.stringify({ cmd: 'add_library', args: {} }))
       .then((r) => { window.added = typeof r === 'string' ? JSON.parse(r) : r; });`,
  );
  const win = await waitFor(chooserWindow, 'the folder chooser');
  xdotool('windowfocus', '--sync', win);
  xdotool('key', 'Escape');
  const answer = await waitFor(() => driver.executeScript('return window.added'), 'the answer');
  assert.deepEqual(answer.ok, before);
});

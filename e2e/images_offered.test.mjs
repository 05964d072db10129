// Images offered by another program, as a writer brings them: a copied file
// pasted with a real Ctrl+V, image bytes on the clipboard, a file dropped
// from another window. The web view gives the page no files for these, so an
// image over 50 MB is refused by the program where the offer arrives.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { editorAtEnd, lineReader, startWithText, waitFor } from './helpers.mjs';

const HOLDER = fileURLToPath(new URL('../bench/images.py', import.meta.url));
const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });

// Another program holding `file` ("png": its bytes as image/png, "uris": the
// file copied, "drag": a window to drag it from).
async function offer(mode, file) {
  const child = spawn('/usr/bin/python3', [HOLDER, mode, file], { stdio: ['ignore', 'pipe', 'inherit'] });
  const said = lineReader(child.stdout);
  await waitFor(() => said.includes('ready'), `images.py ${mode}`);
  // The program learns what the clipboard offers when it changes owner.
  await new Promise((r) => setTimeout(r, 1000));
  return child;
}

// What the program said to the page about offered images, in order, and
// whether the page showed the refusal for each.
const LOG = `
  window.__offered = [];
  window.__pastes = 0;
  document.addEventListener('paste', () => window.__pastes++, true);
  const receive = window.__kxReceive;
  window.__kxReceive = (m) => {
    const handled = receive(m);
    if (m?.event === 'image-too-large') {
      const b = document.getElementById('banner');
      window.__offered.push([m.payload?.via, !b.hidden && b.textContent.includes('Billedet er over 50 MB.')]);
      b.querySelectorAll('button').forEach((x) => x.click());
    }
    return handled;
  };`;
const offered = (driver) => driver.executeScript('return window.__offered');

// Ctrl+V as X key presses into the program's window: WebDriver's keys reach
// the page without passing through GTK, where a writer's keys come in.
function pressPaste() {
  const window = xdo('search', '--onlyvisible', '--name', '.').trim().split('\n')
    .find((id) => !xdo('getwindowname', id).includes('images.py'));
  xdo('windowfocus', '--sync', window);
  xdo('key', 'ctrl+v');
}

function sized(dir, name, bytes) {
  const file = path.join(dir, name);
  writeFileSync(file, '');
  truncateSync(file, bytes);
  return file;
}

test('an image over 50 MB pasted or dropped from another program is refused, and nothing else is', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'offered-'));
  const big = sized(dir, 'for stort billede æøå.png', 60 * 1024 * 1024);
  const bigText = sized(dir, 'stor rapport.pdf', 60 * 1024 * 1024);
  const small = sized(dir, 'lille.png', 2048);
  const program = await startWithText('Min rejse.md', 'Rejsen begyndte i Bergen.\n');
  const { driver } = program;
  try {
    await editorAtEnd(driver);
    await driver.executeScript(LOG);
    // In order; only the offers of an image over the limit are refused. A
    // refusal of a quiet offer would come before the next one's.
    const pastes = [
      ['uris', bigText, null],
      ['uris', big, 'paste'],
      ['uris', small, null],
      ['png', small, null],
      ['png', big, 'paste'],
    ];
    const want = [];
    for (const [i, [mode, file, via]] of pastes.entries()) {
      const child = await offer(mode, file);
      try {
        pressPaste();
        // The page's paste reads the clipboard: the holder stays until it has.
        await waitFor(async () => (await driver.executeScript('return window.__pastes')) === i + 1, `the paste of ${mode} ${file}`);
        if (via) {
          want.push([via, true]);
          await waitFor(async () => (await offered(driver)).length === want.length, `the refusal of ${mode} ${file}`);
        }
      } finally {
        child.kill();
      }
    }
    assert.deepEqual(await offered(driver), want);

    // Dropped from another window: refused, and the drop does not reach the text.
    const child = await offer('drag', big);
    try {
      const [x, y] = (await driver.executeScript(
        'const r = document.querySelector(".cm-content").getBoundingClientRect(); return [screenX + r.left + r.width / 2, screenY + r.top + 10]',
      )).map(Math.round);
      xdo('mousemove', '--sync', 60, 60);
      xdo('mousedown', 1);
      for (const [px, py] of [[80, 80], [120, 120], [x - 10, y], [x, y]]) {
        xdo('mousemove', '--sync', px, py);
        await new Promise((r) => setTimeout(r, 150));
      }
      xdo('mouseup', 1);
      want.push(['drop', true]);
      await waitFor(async () => (await offered(driver)).length === want.length, 'the refusal of the drop');
    } finally {
      child.kill();
    }
    assert.deepEqual(await offered(driver), want);
    const doc = await driver.executeScript("return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString()");
    assert.equal(doc, 'Rejsen begyndte i Bergen.\n');
    assert.equal(readFileSync(program.file, 'utf8'), 'Rejsen begyndte i Bergen.\n');
    assert.equal(existsSync(path.join(path.dirname(program.file), 'medier')), false);
  } finally {
    await program.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

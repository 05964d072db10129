// Links and moves as the writer meets them in the real program, under a
// window manager: a link to a text another window shows brings that window
// to the front; a link refused out of the libraries a second time gets an
// answer of its own; a move by another program into another folder is named
// with that folder.
import assert from 'node:assert/strict';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { ctrlClickLink, editorAtEnd, invokeFromPage, shootScreen, startWithText, waitFor } from './helpers.mjs';

const TEXT = 'Se [Anden](Anden.md) her.\n\nOg [Ude](../Ude/ude.md) der.\n';

const sh = (cmd, args) => spawnSync(cmd, args, { encoding: 'utf8' }).stdout;
const activeWindow = () => Number(/0x[0-9a-f]+/.exec(sh('xprop', ['-root', '_NET_ACTIVE_WINDOW']))?.[0] ?? 0);
const xidOf = (driver, label) => invokeFromPage(driver, 'test_x11_window', { label });
// The message the banner shows now and what it adds to it; null while none shows.
const banner = (driver) =>
  driver.executeScript(`const b = document.getElementById("banner");
    return b.hidden ? null : { text: b.querySelector(".banner-bar span")?.textContent ?? "", again: b.querySelector(".banner-again")?.textContent ?? null };`);

// The window with this label in front, as a click on it would put it there.
async function inFront(driver, label) {
  const xid = await xidOf(driver, label);
  await invokeFromPage(driver, 'test_activate_window', { label });
  await waitFor(() => activeWindow() === xid, `the window ${label} in front`);
  return xid;
}

let wm;
let program;
before(async () => {
  wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await waitFor(() => /window id/.test(sh('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])), 'openbox');
  program = await startWithText('Hoved.md', TEXT);
});
after(async () => {
  await program?.stop();
  wm?.kill('SIGTERM');
});

test('a link to a text another window shows brings that window to the front', async () => {
  const { driver, file } = program;
  const other = path.join(path.dirname(file), 'Anden.md');
  writeFileSync(other, 'Den anden tekst.\n');
  await invokeFromPage(driver, 'new_window', { path: other });
  const second = await waitFor(() => xidOf(driver, 'tekst-1'), 'the second window');
  // Mapped (the window manager may give a new window the focus as it maps
  // it), and only then the main window in front.
  await waitFor(() => /Map State: IsViewable/.test(sh('xwininfo', ['-id', String(second)])), 'the second window on the screen');
  const main = await inFront(driver, 'main');
  await ctrlClickLink(driver, 'Anden');
  await waitFor(() => activeWindow() === second, 'the window with the linked text in front').catch((err) => {
    throw new Error(`${err.message}; active: ${activeWindow()}, main ${main}, the other ${second}`);
  });
  shootScreen('linkwindows-front.png');
  assert.equal(await driver.executeScript('return document.querySelector(".cm-content").cmTile.root.view.state.doc.toString()'), TEXT, 'the main window keeps its text');
});

test('a link refused out of the libraries a second time says that it was refused again', async () => {
  const { driver, home } = program;
  mkdirSync(path.join(home.dir, 'Ude'), { recursive: true });
  writeFileSync(path.join(home.dir, 'Ude', 'ude.md'), 'Uden for.\n');
  const refused = 'Filen ligger uden for dine biblioteker. Åbn den med Ctrl+Shift+O.';
  // The other window no longer covers the link.
  await inFront(driver, 'main');
  await ctrlClickLink(driver, 'Ude');
  await waitFor(async () => (await banner(driver))?.text === refused, 'the refusal');
  assert.equal((await banner(driver)).again, null);
  await ctrlClickLink(driver, 'Ude');
  await waitFor(async () => (await banner(driver))?.again === ' (2. gang)', 'the second refusal told as one').catch(async (err) => {
    throw new Error(`${err.message}; the banner: ${JSON.stringify(await banner(driver))}`);
  });
  assert.equal((await banner(driver)).text, refused);
  shootScreen('linkwindows-refused-twice.png');
  await driver.executeScript('document.querySelector("#banner .banner-bar button")?.click()');
  await waitFor(async () => (await banner(driver)) === null, 'the banner closed, with no older one under it');
});

test('a move by another program into another folder names that folder', async () => {
  const { driver, file } = program;
  // No banner of an earlier case stands before the notice.
  await driver.executeScript('const b = document.getElementById("banner"); for (let i = 0; i < 20 && !b.hidden; i++) b.querySelector("button").click();');
  const folder = path.join(path.dirname(file), 'Arkiv');
  mkdirSync(folder);
  renameSync(file, path.join(folder, 'Hoved.md'));
  const content = await editorAtEnd(driver);
  await content.sendKeys('!');
  const moved = `Filen er flyttet udefra til mappen ${folder}. Der gemmes nu i Hoved.md dér.`;
  await waitFor(async () => (await banner(driver))?.text === moved, 'the move named with its folder').catch(async (err) => {
    throw new Error(`${err.message}; the banner: ${JSON.stringify(await banner(driver))}`);
  });
});

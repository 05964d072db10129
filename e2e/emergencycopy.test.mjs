// An ending that could not save leaves the typing in an emergency copy; the
// next time the text is opened the window says so, names the copy and opens
// it beside the text on request. The text shown is the file's: nothing is
// merged or replaced on its own.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { canMountSmallDisk, driverFor, fillDisk, invokeFromPage, mountSmallDisk, programsIn, testHome, unmountSmallDisk, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

const bannerText = (driver) =>
  driver.executeScript("const b = document.getElementById('banner'); return b && !b.hidden ? b.textContent : '';");
const editorText = (driver) =>
  driver.executeScript('const c = document.querySelector(".cm-content"); return c ? c.cmTile.root.view.state.doc.toString() : null;');

test('a copy left by an ending that could not save is named when the text opens, and opens beside it', async (t) => {
  if (!canMountSmallDisk()) {
    t.skip('mounting a tmpfs is refused here; this case needs a small file system of its own');
    return;
  }
  const home = testHome();
  home.env.KX_SPROG = 'da';
  // The library and the data folder fill up; the runtime folder has room.
  const full = path.join(home.dir, 'fuld');
  mkdirSync(full);
  mountSmallDisk(full);
  const folder = path.join(full, 'Tekster');
  mkdirSync(folder);
  const text = path.join(folder, 'Roman.md');
  writeFileSync(text, 'Første linje.\n');
  home.env.XDG_DATA_HOME = path.join(full, 'data');
  const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
  const runtime = path.join(home.dir, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  home.env.XDG_RUNTIME_DIR = runtime;
  const copies = path.join(runtime, 'penvik-backup');
  const copiesOf = () => (existsSync(copies) ? readdirSync(copies).filter((n) => n.startsWith('ikke-gemt-') && n.endsWith('-Roman.md')) : []);
  const words = 'Det sidste kapitel slutter her.';
  const wd = await driverFor(home);
  try {
    let driver = await wd.start([text]);
    await waitFor(async () => (await editorText(driver)) === 'Første linje.\n', 'the text in the editor');
    await waitFor(async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === true, 'the window shown');
    assert.equal(/nødkopi/.test(await bannerText(driver)), false, 'no copy to tell of yet');
    fillDisk(full);
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    xdotool('windowfocus', '--sync', String(xid));
    xdotool('key', 'ctrl+End');
    xdotool('type', '--delay', '30', words);
    xdotool('key', 'ctrl+q');
    await waitFor(async () => /ikke gemt/.test(await bannerText(driver)), 'the message that the text is not saved');
    // Quit anyway, as the banner offers: the typing is only in the copy.
    await invokeFromPage(driver, 'request_quit', { anyway: true }).catch(() => null);
    await waitFor(() => programsIn(home).length === 0, 'the program to end');
    await driver.quit().catch(() => {});
    assert.equal(readFileSync(text, 'utf8'), 'Første linje.\n');
    const [name] = copiesOf();
    assert.ok(name, 'an emergency copy');
    assert.equal(readFileSync(path.join(copies, name), 'utf8'), `Første linje.\n${words}`);

    // The next start, with room again: the window names the copy.
    rmSync(path.join(full, 'fyld'));
    driver = await wd.start([text]);
    await waitFor(async () => (await editorText(driver)) === 'Første linje.\n', 'the text again');
    const told = await waitFor(async () => {
      const b = await bannerText(driver);
      return /nødkopi/.test(b) ? b : null;
    }, 'the window to tell of the copy').catch(async (err) => {
      throw new Error(`${err.message}: ${JSON.stringify(await bannerText(driver))}`);
    });
    assert.ok(told.includes(`En nødkopi af teksten er nyere end filen: ${name} i mappen ${copies}.`), told);
    assert.equal(await editorText(driver), 'Første linje.\n', 'the file is shown, nothing taken in');

    // Opened beside the text, in a window of its own.
    const before = await invokeFromPage(driver, 'test_windows');
    await driver.executeScript(
      'const b = [...document.querySelectorAll("#banner button")].find((x) => x.textContent === "Åbn kopien ved siden af"); b.click();',
    );
    const beside = await waitFor(async () => (await invokeFromPage(driver, 'test_windows')).find((l) => !before.includes(l) && !l.startsWith('note-')), 'a window beside it');
    await waitFor(
      () => invokeFromPage(driver, 'test_eval', { label: beside, script: `const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes(${JSON.stringify(words)});` }),
      'the copy in the window beside it',
    );
    assert.equal(await editorText(driver), 'Første linje.\n');
    assert.equal(readFileSync(text, 'utf8'), 'Første linje.\n', 'the file untouched');
    await driver.quit().catch(() => {});
  } finally {
    await wd.stop();
    unmountSmallDisk(full);
    home.cleanup();
  }
});

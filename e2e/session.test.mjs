// Coming back: a quit program started again without an argument shows the
// last text with its cursor where it was, and the session file says why.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { driverFor, programsIn, testHome, waitFor } from './helpers.mjs';

const editorText = (driver) =>
  driver.executeScript(
    'const v = document.querySelector(".cm-content"); return v ? [...v.querySelectorAll(".cm-line")].map((l) => l.textContent).join("\\n") : null;',
  );

// The editor's cursor, read from the view that owns the content element.
const editorCursor = (driver) =>
  driver.executeScript(
    'const c = document.querySelector(".cm-content"); const v = c && c.cmTile && c.cmTile.root && c.cmTile.root.view; return v ? v.state.selection.main.head : null;',
  );

test('quit and started again without an argument: the last text is back with its cursor', async (t) => {
  const home = testHome();
  delete home.env.KX_TEST;
  Object.assign(home.env, { LANG: 'da_DK.UTF-8', LANGUAGE: 'da' });
  const folder = path.join(home.dir, 'Tekster');
  mkdirSync(folder, { recursive: true });
  const file = path.join(folder, 'Roman.md');
  writeFileSync(file, 'Første linje\nAnden linje\nTredje linje\n');
  const sessionFile = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'session.json');
  const wd = await driverFor(home);
  try {
    // First run, with the text on the command line: type at the end of the first line.
    let driver = await wd.start([file]);
    await waitFor(async () => (await editorText(driver))?.includes('Tredje linje'), 'the text in the editor');
    await waitFor(
      async () => (await driver.executeScript('return document.visibilityState')) === 'visible',
      'the window to be shown',
    );
    const content = await driver.findElement(By.css('.cm-content'));
    await waitFor(async () => {
      await content.click();
      return true;
    }, 'the editor to take a click');
    await content.sendKeys(Key.chord(Key.CONTROL, Key.HOME));
    await content.sendKeys(Key.END);
    await content.sendKeys(' og mere');
    const want = 'Første linje og mere\nAnden linje\nTredje linje\n';
    await waitFor(() => readFileSync(file, 'utf8') === want, 'the typing saved').catch(async (err) => {
      throw new Error(`${err.message}; the file holds ${JSON.stringify(readFileSync(file, 'utf8'))}; the editor ${JSON.stringify(await editorText(driver))}; banner ${await driver.executeScript('return document.getElementById("banner").textContent')}`);
    });
    const cursor = 'Første linje og mere'.length;
    await waitFor(() => {
      const s = JSON.parse(readFileSync(sessionFile, 'utf8'));
      return s.last === file && s.cursors[file] === cursor;
    }, 'the session file with the text and its cursor');
    assert.deepEqual(Object.keys(JSON.parse(readFileSync(sessionFile, 'utf8'))), ['last', 'recent', 'cursors']);
    // The desktop's recent files name the text. A build folder writes no
    // launcher entry (the installed copy does: install.test.mjs).
    const recentFiles = path.join(home.env.XDG_DATA_HOME, 'recently-used.xbel');
    await waitFor(
      () => existsSync(recentFiles) && readFileSync(recentFiles, 'utf8').includes(pathToFileURL(file).href),
      'the text among the recent files',
    );
    const launcher = path.join(home.env.XDG_DATA_HOME, 'applications', 'dk.morvela.penvik.desktop');
    assert.equal(existsSync(launcher), false, 'a launcher entry from the build folder');

    // Quit as the user does; every window saves and the process ends. The
    // program may be gone before the driver has its answer to this script.
    await driver
      .executeScript('window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({cmd: "request_quit", args: {}}));')
      .catch(() => {});
    await waitFor(() => programsIn(home).length === 0, 'the program to end');
    await driver.quit().catch(() => {});

    // Second run, no argument: the same text, the cursor where it was.
    driver = await wd.start([]);
    await waitFor(async () => (await editorText(driver))?.startsWith('Første linje og mere'), 'the last text again');
    assert.equal(await editorText(driver), want.replace(/\n$/, '\n'));
    await waitFor(async () => (await editorCursor(driver)) === cursor, 'the cursor back where it was').catch(
      async (err) => {
        throw new Error(`${err.message}; it is at ${await editorCursor(driver)}`);
      },
    );
    // Typing goes in at the cursor, not at the start of the text.
    await driver.actions().sendKeys('!').perform();
    await waitFor(
      () => readFileSync(file, 'utf8') === 'Første linje og mere!\nAnden linje\nTredje linje\n',
      'the key typed at the remembered cursor',
    );
    // No new untitled text was made for the start.
    assert.equal(existsSync(path.join(home.dir, 'Documents', 'Penvik', 'Uden titel.md')), false);
    const recent = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({cmd: "recent_documents", args: {}}))
         .then((r) => done(typeof r === 'string' ? JSON.parse(r) : r), () => done(null));`,
    );
    assert.equal(recent.ok[0].path, file);
    assert.equal(recent.ok[0].name, 'Roman');
    t.diagnostic(`recent: ${JSON.stringify(recent.ok.map((d) => d.path))}`);
    await driver.quit().catch(() => {});
  } finally {
    await wd.stop();
    for (const pid of programsIn(home)) {
      try {
        process.kill(Number(pid));
      } catch {
        // gone
      }
    }
    home.cleanup();
  }
});

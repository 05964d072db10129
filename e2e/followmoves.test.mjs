// Texts the program itself moves or renames stay the writer's texts: a text
// dragged onto a folder in the library panel, or renamed with the panel's
// "Omdøb", is found at its new place by the session, the recent texts and
// the launcher's jump list (its entry and the desktop's recent files) after
// a restart, and a rename made here is never announced as one made outside
// the program. It runs as an installed copy: only that writes the entry.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { driverFor, dropOnRow, installedCopy, invokeFromPage, programsIn, showLibrary, testHome, waitFor } from './helpers.mjs';

const editorText = (driver) =>
  driver.executeScript('const c = document.querySelector(".cm-content"); return c ? c.cmTile.root.view.state.doc.toString() : null;');

const rowOf = `(name) => [...document.querySelectorAll("#lv-bibliotek .lib-list .lib-row")].find((r) => r.querySelector(".lib-name")?.textContent === name) ?? null`;

// A row in the panel's list, once the list shows it.
const row = (driver, name, limit) => waitFor(() => driver.executeScript(`return (${rowOf})(arguments[0])`, name), `the row ${name}`, limit);

// What the panel shows, for a failure's message.
const panelState = (driver) =>
  driver.executeScript(
    'return JSON.stringify({ title: document.querySelector("#lv-bibliotek .lib-title")?.textContent, rows: [...document.querySelectorAll("#lv-bibliotek .lib-list .lib-row")].map((r) => r.textContent), banner: document.getElementById("banner")?.textContent })',
  );

// Dragged onto a folder row, once both rows are listed.
async function drop(driver, name, folder) {
  await row(driver, name);
  await row(driver, folder);
  await dropOnRow(driver, name, folder);
}

// "Omdøb" from the row's menu, the new name typed with the driver's keys;
// tried again when the list was drawn anew under the driver meanwhile.
async function rename(driver, name, next, target) {
  await waitFor(async () => {
    if (existsSync(target)) return true;
    try {
      await row(driver, name, 5000);
      await driver.executeScript(
        `const r = (${rowOf})(arguments[0]);
         const box = r.getBoundingClientRect();
         r.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: box.left + 20, clientY: box.top + 5 }));`,
        name,
      );
      const item = await waitFor(
        () => driver.executeScript('return [...document.querySelectorAll(".menu[role=menu] button")].find((b) => b.textContent.endsWith("Omdøb")) ?? null'),
        'the menu item Omdøb',
        5000,
      );
      await driver.executeScript('arguments[0].click()', item);
      await waitFor(() => driver.executeScript('return document.activeElement?.classList.contains("lib-rename")'), 'the rename field', 5000);
      // The name is selected: typing replaces it.
      await driver.actions().sendKeys(next, Key.ENTER).perform();
    } catch {
      // the list was drawn again: the next round tries once more
    }
    return waitFor(() => existsSync(target), `${target} to exist`, 5000).catch(() => false);
  }, `${name} renamed to ${next}`, 60_000).catch(async (err) => {
    throw new Error(`${err.message}: ${await panelState(driver)}`);
  });
}

// Into a folder of the list, by a click on its row.
async function enter(driver, folder) {
  await waitFor(async () => {
    await driver.executeScript(`(${rowOf})(arguments[0])?.click()`, folder);
    return (await driver.executeScript('return document.querySelector("#lv-bibliotek .lib-title")?.textContent')) === folder;
  }, `the folder ${folder}`).catch(async (err) => {
    throw new Error(`${err.message}: ${await panelState(driver)}`);
  });
}

// Every banner and notice the page shows from now on, for the test to read.
const watchBanners = (driver) =>
  driver.executeScript(
    `window.__kxShown = [];
     const b = document.getElementById("banner");
     new MutationObserver(() => window.__kxShown.push(b.textContent)).observe(b, { childList: true, subtree: true, characterData: true });`,
  );
const shownBanners = (driver) => driver.executeScript('return window.__kxShown ?? []');

test('a text moved and renamed in the library panel is found where it went after a restart, and no rename is called an outside one', async () => {
  const home = testHome();
  delete home.env.KX_TEST;
  Object.assign(home.env, { LANG: 'da_DK.UTF-8', LANGUAGE: 'da', KX_SPROG: 'da' });
  const lib = path.join(home.dir, 'Tekster');
  mkdirSync(path.join(lib, 'Arkiv'), { recursive: true });
  mkdirSync(path.join(lib, 'Noter'), { recursive: true });
  const essay = path.join(lib, 'Umbrella Essay.md');
  writeFileSync(essay, 'Om paraplyer.\n');
  const letter = path.join(lib, 'Noter', 'Brev.md');
  writeFileSync(letter, 'Kære Ann\n');
  const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [lib], sortBy: 'name' }));
  const sessionFile = path.join(data, 'session.json');
  const session = () => JSON.parse(readFileSync(sessionFile, 'utf8'));
  const recentFiles = path.join(home.env.XDG_DATA_HOME, 'recently-used.xbel');
  const uri = (p) => pathToFileURL(p).href;
  const launcherEntry = path.join(home.env.XDG_DATA_HOME, 'applications', 'dk.morvela.penvik.desktop');
  // The texts the launcher entry offers, as its actions' last arguments.
  const launcherTexts = () =>
    existsSync(launcherEntry)
      ? [...readFileSync(launcherEntry, 'utf8').matchAll(/^Exec=.* "?(\/[^"]*\.md)"?$/gm)].map((m) => m[1].replace(/\\(.)/g, '$1'))
      : [];
  const log = () => readFileSync(path.join(data, 'log', 'penvik.log'), 'utf8');
  const wd = await driverFor(home, installedCopy(path.join(home.dir, 'opt', 'penvik')));
  const quit = async (driver) => {
    await driver
      .executeScript('window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({cmd: "request_quit", args: {}}));')
      .catch(() => {});
    await waitFor(() => programsIn(home).length === 0, 'the program to end');
    await driver.quit().catch(() => {});
  };
  try {
    // The letter is a recent text too; then the essay, open in the window.
    let driver = await wd.start([letter]);
    await waitFor(async () => (await editorText(driver)) === 'Kære Ann\n', 'the letter');
    await waitFor(() => session().last === letter, 'the letter in the session');
    await quit(driver);
    driver = await wd.start([essay]);
    await waitFor(async () => (await editorText(driver)) === 'Om paraplyer.\n', 'the essay');
    await waitFor(() => session().last === essay, 'the essay in the session');
    await showLibrary(driver);
    await watchBanners(driver);

    // Dragged onto a folder: the open text follows, and so does the session.
    const moved = path.join(lib, 'Arkiv', 'Umbrella Essay.md');
    await drop(driver, 'Umbrella Essay.md', 'Arkiv');
    await waitFor(() => existsSync(moved), 'the essay moved');
    await waitFor(() => log().includes('aaben fil flyttet i biblioteket, fulgt'), 'the move followed');
    await waitFor(() => session().last === moved, 'the session names the moved text').catch((err) => {
      throw new Error(`${err.message}: ${readFileSync(sessionFile, 'utf8')}`);
    });

    // The folder holding the letter, renamed with the panel's own "Omdøb".
    const renamedLetter = path.join(lib, 'breve', 'Brev.md');
    await rename(driver, 'Noter', 'breve', renamedLetter);
    await waitFor(() => existsSync(renamedLetter), 'the folder renamed');
    await waitFor(() => session().recent.includes(renamedLetter), 'the letter followed in the recent texts');

    // The open text renamed in the panel, in its new folder: the window goes on saving there, quietly.
    await enter(driver, 'Arkiv');
    const renamed = path.join(lib, 'Arkiv', 'paraplyer.md');
    await rename(driver, 'Umbrella Essay.md', 'paraplyer', renamed);
    await waitFor(() => existsSync(renamed), 'the essay renamed');
    await waitFor(() => session().last === renamed, 'the session names the renamed text');
    const content = await driver.findElement(By.css('.cm-content'));
    await content.click();
    await content.sendKeys(Key.chord(Key.CONTROL, Key.END));
    await content.sendKeys('og regn.');
    await waitFor(() => readFileSync(renamed, 'utf8') === 'Om paraplyer.\nog regn.', 'the typing saved into the renamed file').catch(async (err) => {
      throw new Error(`${err.message}: the file holds ${JSON.stringify(readFileSync(renamed, 'utf8'))}, the editor ${JSON.stringify(await editorText(driver))}; ${await panelState(driver)}`);
    });
    assert.equal(existsSync(essay) || existsSync(moved), false, 'no file at an old place');
    const shown = await shownBanners(driver);
    assert.ok(!shown.some((t) => /omdøbt udefra|renamed outside/.test(t)), `no outside rename announced: ${JSON.stringify(shown)}`);

    const s = session();
    assert.deepEqual(s.recent, [renamed, renamedLetter], 'the recent texts at their new places, no dead paths');
    assert.equal(s.cursors[essay], undefined);
    await waitFor(() => {
      const xbel = existsSync(recentFiles) ? readFileSync(recentFiles, 'utf8') : '';
      return xbel.includes(uri(renamed)) && xbel.includes(uri(renamedLetter)) && !xbel.includes(uri(essay)) && !xbel.includes(uri(letter)) && !xbel.includes(uri(moved));
    }, 'the desktop recent files at the new places').catch((err) => {
      throw new Error(`${err.message}: ${existsSync(recentFiles) ? readFileSync(recentFiles, 'utf8') : 'no file'}`);
    });
    await waitFor(() => JSON.stringify(launcherTexts()) === JSON.stringify([renamed, renamedLetter]), 'the launcher entry at the new places').catch((err) => {
      throw new Error(`${err.message}: ${existsSync(launcherEntry) ? readFileSync(launcherEntry, 'utf8') : 'no entry'}`);
    });
    await quit(driver);

    // Started again without an argument: the renamed text, not a new empty one.
    driver = await wd.start([]);
    await waitFor(async () => (await editorText(driver)) === 'Om paraplyer.\nog regn.', 'the renamed text back after the restart').catch(async (err) => {
      throw new Error(`${err.message}: the editor holds ${JSON.stringify(await editorText(driver))}`);
    });
    assert.equal(existsSync(path.join(lib, 'Uden titel.md')), false, 'no new untitled text');
    assert.equal(existsSync(path.join(home.dir, 'Documents', 'Penvik', 'Uden titel.md')), false, 'no new untitled text in Documents');
    const recent = await invokeFromPage(driver, 'recent_documents');
    assert.deepEqual(recent.map((d) => d.path), [renamed, renamedLetter]);
    await quit(driver);
  } finally {
    await wd.stop();
    home.cleanup();
  }
});

// Finding texts from a text window, end to end: quick-open with Ctrl+O,
// the search in all texts with Ctrl+Shift+F opening a hit at its place,
// quick-open picking a text to link to, and a pinned left panel that is
// pinned again after a restart.
// Screenshots of the dialog and of the hit list go to e2e/out.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { driverFor, pageShot, programsIn, root, testHome, waitFor } from './helpers.mjs';

const editorText = (driver) =>
  driver.executeScript('const c = document.querySelector(".cm-content"); return c ? c.textContent : "";');

const editorCursor = (driver) =>
  driver.executeScript(
    'const c = document.querySelector(".cm-content"); const v = c && c.cmTile && c.cmTile.root && c.cmTile.root.view; return v ? v.state.selection.main.head : null;',
  );

const focusIn = (driver, selector) =>
  driver.executeScript(`const a = document.activeElement; return !!a && !!a.closest(${JSON.stringify(selector)});`);

async function shot(driver, name) {
  const dir = path.join(root, 'e2e', 'out');
  mkdirSync(dir, { recursive: true });
  await pageShot(driver, path.join(dir, name));
}

const BREV = 'Kære Ann\n\nHavnefogeden kom forbi i går.\n';

test('Ctrl+O finds a text by its name; Ctrl+Shift+F finds a word in all texts and opens it at the hit; a pinned left panel stays pinned', async () => {
  const home = testHome();
  Object.assign(home.env, { KX_SPROG: 'da' });
  const folder = path.join(home.dir, 'Tekster');
  mkdirSync(path.join(folder, 'Kapitler'), { recursive: true });
  const start = path.join(folder, 'Start.md');
  writeFileSync(start, 'Start her\n');
  writeFileSync(path.join(folder, 'Kapitel 3.md'), '# Kapitel tre\n\nDet tredje kapitel.\n');
  writeFileSync(path.join(folder, 'Kapitler', 'Noter 3.md'), 'Noter til kapitel tre\n');
  writeFileSync(path.join(folder, 'Brev.md'), BREV);
  const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
  const wd = await driverFor(home);
  try {
    let driver = await wd.start([start]);
    await waitFor(async () => (await editorText(driver)).includes('Start her'), 'the start text');
    const content = await driver.findElement(By.css('.cm-content'));
    await waitFor(async () => {
      await content.click();
      return true;
    }, 'the editor to take a click');

    // Quick-open: the dialog, 'kap3' ranks the chapter first, Enter opens it.
    await content.sendKeys(Key.chord(Key.CONTROL, 'o'));
    await waitFor(() => focusIn(driver, '#overlay .quick'), 'the quick-open field focused');
    await waitFor(
      () => driver.executeScript('return document.querySelectorAll("#overlay [role=option]").length === 4'),
      'the texts listed',
    );
    const field = await driver.switchTo().activeElement();
    await field.sendKeys('kap3');
    await waitFor(
      async () =>
        JSON.stringify(await driver.executeScript('return [...document.querySelectorAll("#overlay [role=option] .q-name")].map((n) => n.textContent)')) ===
        JSON.stringify(['Kapitel 3.md', 'Noter 3.md']),
      'the chapter above the notes',
    );
    assert.equal(await driver.executeScript('return document.querySelector("#overlay [aria-selected=true] .q-name").textContent'), 'Kapitel 3.md');
    await shot(driver, 'quickopen.png');
    await field.sendKeys(Key.ENTER);
    await waitFor(async () => (await editorText(driver)).includes('Det tredje kapitel.'), 'the chapter opened');
    assert.equal(await driver.executeScript('return document.getElementById("overlay").hidden'), true);

    // All texts: Ctrl+Shift+F puts "/" in the field; the hit list; Enter opens the hit.
    await waitFor(() => focusIn(driver, '.cm-content'), 'the focus back in the editor');
    await driver.switchTo().activeElement().then((el) => el.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'f')));
    await waitFor(() => focusIn(driver, '.kx-find'), 'the find field focused');
    assert.equal(await driver.executeScript('return document.querySelector(".kx-find-input").value'), '/');
    assert.equal(
      await driver.executeScript('return document.querySelector(".kx-find-results .kx-find-note").textContent'),
      'Søg i alle tekster: skriv mindst to tegn efter /.',
    );
    const find = await driver.switchTo().activeElement();
    await find.sendKeys('havnefogeden');
    await waitFor(
      () => driver.executeScript('return document.querySelectorAll(".kx-find-results [role=option]").length === 1'),
      'the hit listed',
    );
    assert.equal(await driver.executeScript('return document.querySelector(".kx-find-hit-name").textContent'), 'Brev.md');
    assert.equal(await driver.executeScript('return document.querySelector(".kx-find-hit-line b").textContent'), 'Havnefogeden');
    assert.equal(await driver.executeScript('return document.querySelector(".kx-find-count").textContent'), '1');
    await shot(driver, 'findall.png');
    await find.sendKeys(Key.ENTER);
    await waitFor(async () => (await editorText(driver)).includes('Havnefogeden kom forbi'), 'the letter opened');
    await waitFor(async () => (await editorCursor(driver)) === BREV.indexOf('Havnefogeden'), 'the cursor at the hit');
    await waitFor(() => focusIn(driver, '.cm-content'), 'the editor focused');

    // "[[" asks quick-open, under its own name, for a text to link to.
    await driver.switchTo().activeElement().then((el) => el.sendKeys('[['));
    await waitFor(
      () => driver.executeScript('const d = document.querySelector("#overlay [role=dialog]"); return !!d && d.getAttribute("aria-label") === "Henvis til en tekst"'),
      'the link dialog',
    );
    await waitFor(() => focusIn(driver, '#overlay .quick'), 'the link dialog focused');
    await driver.switchTo().activeElement().then((el) => el.sendKeys('kap3', Key.ENTER));
    await waitFor(async () => (await editorText(driver)).includes('[Kapitel 3](Kapitel%203.md)'), 'the link in the text');
    await waitFor(() => focusIn(driver, '.cm-content'), 'the editor focused after linking');

    // Escape leaves the panel for the editor.
    await driver.switchTo().activeElement().then((el) => el.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'f')));
    await waitFor(() => focusIn(driver, '.kx-find'), 'the find field again');
    await driver.switchTo().activeElement().then((el) => el.sendKeys(Key.ESCAPE));
    await waitFor(() => driver.executeScript('return !document.querySelector(".kx-find")'), 'the panel closed');
    await waitFor(() => focusIn(driver, '.cm-content'), 'the editor focused after Escape');

    // Ctrl+W pins the left panel; after a restart it is pinned again.
    await driver.switchTo().activeElement().then((el) => el.sendKeys(Key.chord(Key.CONTROL, 'w')));
    await waitFor(() => driver.executeScript('return document.body.classList.contains("left-pinned")'), 'the left panel pinned');
    assert.equal(await driver.executeScript('return localStorage.getItem("kx-pin-left")'), '1');
    await driver
      .executeScript('window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({cmd: "request_quit", args: {}}));')
      .catch(() => {});
    await waitFor(() => programsIn(home).length === 0, 'the program to end');
    await driver.quit().catch(() => {});

    driver = await wd.start([start]);
    await waitFor(async () => (await editorText(driver)).includes('Start her'), 'the start text again');
    await waitFor(() => driver.executeScript('return document.body.classList.contains("left-pinned")'), 'the pin after the restart');
    assert.equal(await driver.executeScript('return document.getElementById("left").inert'), false, 'docked: shown without hovering');
    await driver.quit().catch(() => {});
  } finally {
    await wd.stop();
    for (const pid of programsIn(home)) {
      try {
        process.kill(Number(pid));
      } catch {
        // gone already
      }
    }
    home.cleanup();
  }
});

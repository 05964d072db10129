// Formatting in the real window: a word selected with the mouse brings up the
// toolbar; Ctrl+B, Ctrl+I and the toolbar's menu change the file as the
// welcome text promises.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Key, Origin } from 'selenium-webdriver';
import { root, startProgram, waitFor, wordCentre } from './helpers.mjs';

test('a word selected with the mouse shows the toolbar; Ctrl+B, Ctrl+I and the heading menu reach the file', async (t) => {
  let file;
  const program = await startProgram({
    env: { KX_SPROG: 'da' },
    args(home) {
      const folder = path.join(home.dir, 'Tekster');
      mkdirSync(folder, { recursive: true });
      file = path.join(folder, 'Ord.md');
      writeFileSync(file, '# Prøve\n\nEt vigtigt ord her.\n');
      return [file];
    },
  });
  const { driver } = program;
  try {
    await waitFor(async () => (await wordCentre(driver, 'vigtigt')) !== null, 'the text in the editor');
    const at = await wordCentre(driver, 'vigtigt');
    await driver.actions({ async: true }).move({ x: at.x, y: at.y, origin: Origin.VIEWPORT }).doubleClick().perform();

    const bar = await waitFor(
      () => driver.executeScript(
        `const b = document.querySelector('.sel-bar');
         if (!b) return null;
         const r = b.getBoundingClientRect();
         return { label: b.getAttribute('aria-label'), buttons: b.querySelectorAll('button').length, top: r.top, bottom: r.bottom, width: r.width };`,
      ),
      'the selection toolbar',
    );
    assert.equal(bar.label, 'Formatering');
    assert.equal(bar.buttons, 9);
    assert.ok(bar.bottom <= at.y, `the toolbar stands above the selection: ${JSON.stringify(bar)} word at ${at.y}`);

    mkdirSync(path.join(root, 'e2e', 'out'), { recursive: true });
    writeFileSync(path.join(root, 'e2e', 'out', 'selection-toolbar.png'), await driver.takeScreenshot(), 'base64');

    const content = await driver.switchTo().activeElement();
    await content.sendKeys(Key.chord(Key.CONTROL, 'b'));
    const typed = Date.now();
    await waitFor(() => readFileSync(file, 'utf8') === '# Prøve\n\nEt **vigtigt** ord her.\n', 'the bold word saved');
    t.diagnostic(`saved ${Date.now() - typed} ms after Ctrl+B`);
    assert.equal(await driver.executeScript("return document.querySelector('.sel-bar')"), null, 'the change took the toolbar away');

    // A click in "ord" and Ctrl+I: italics, not the whole paragraph selected.
    const ord = await wordCentre(driver, 'ord ');
    await driver.actions({ async: true }).move({ x: ord.x - 4, y: ord.y, origin: Origin.VIEWPORT }).click().perform();
    await (await driver.switchTo().activeElement()).sendKeys(Key.chord(Key.CONTROL, 'i'));
    await (await driver.switchTo().activeElement()).sendKeys('!');
    await waitFor(() => readFileSync(file, 'utf8') === '# Prøve\n\nEt **vigtigt** *!* her.\n', 'the italic word, then typing over it, saved');

    // The toolbar's heading menu: a choice from it reaches the file, and the
    // editor has the focus again for typing.
    const her = await wordCentre(driver, 'her');
    await driver.actions({ async: true }).move({ x: her.x, y: her.y, origin: Origin.VIEWPORT }).doubleClick().perform();
    const menuButton = await waitFor(
      () => driver.executeScript(
        `const b = document.querySelector('.sel-bar [aria-label="Overskrift og manchet"]');
         if (!b) return null;
         const r = b.getBoundingClientRect();
         // Not before the bar has been placed inside the window.
         if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return null;
         return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
      ),
      'the toolbar over "her"',
    );
    await driver.actions({ async: true }).move({ x: menuButton.x, y: menuButton.y, origin: Origin.VIEWPORT }).click().perform();
    const item = await waitFor(
      () => driver.executeScript(
        `const item = [...document.querySelectorAll('.menu [role=menuitem]')].find((b) => b.textContent === 'Overskrift 2 (Ctrl+2)');
         if (!item) return null;
         const r = item.getBoundingClientRect();
         return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
      ),
      'the heading menu',
    );
    await driver.actions({ async: true }).move({ x: item.x, y: item.y, origin: Origin.VIEWPORT }).click().perform();
    await (await driver.switchTo().activeElement()).sendKeys('?');
    await waitFor(() => readFileSync(file, 'utf8') === '# Prøve\n\n## Et **vigtigt** *!* her.?\n', 'the heading from the menu, then typing, saved');
  } finally {
    await program.stop();
  }
});

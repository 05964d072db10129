// The settings sheet in the real program: Ctrl+, opens it on its first tab,
// the arrows wrap through the tabs, Tab stays inside, Escape closes it and
// gives the focus back to the text, and a changed setting lands in
// settings.json. With PENVIK_SHOTS set to a folder, every tab is pictured in
// the light and the dark theme.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { pageAtRest, startWithText, waitFor } from './helpers.mjs';

const activeId = (driver) => driver.executeScript('return document.activeElement ? document.activeElement.id : null');
// The focused element is looked up anew for each key: the sheet is drawn
// again when the program's answers about this copy arrive, and an element
// found before that redraw is gone (the focus stays on its new twin).
const press = async (driver, ...keys) => {
  const outcome = await waitFor(async () => {
    try {
      await (await driver.switchTo().activeElement()).sendKeys(...keys);
      return { sent: true };
    } catch (err) {
      if (err.name === 'StaleElementReferenceError') return false;
      return { err };
    }
  }, 'the focused element to take the key');
  if (outcome.err) throw outcome.err;
};
const isOpen = (driver) => driver.executeScript('return document.body.classList.contains("settings-open")');

function settingsFile(home) {
  return path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'settings.json');
}

test('Ctrl+, opens the sheet; arrows, Tab and Escape; a choice is saved', async () => {
  const program = await startWithText('brev.md', '# Brev\n\nKære Ida.\n', { theme: 'lys' });
  const { driver, home } = program;
  try {
    const content = await driver.findElement(By.css('.cm-content'));
    await content.click();
    await content.sendKeys(Key.chord(Key.CONTROL, ','));
    await waitFor(() => driver.executeScript('return !!document.querySelector(".settings.open")'), 'the sheet to open');
    await waitFor(async () => (await activeId(driver)) === 'st-tab-generelt', 'the first tab to have the focus');

    const seen = [];
    for (const k of [Key.ARROW_RIGHT, Key.ARROW_RIGHT, Key.ARROW_RIGHT, Key.ARROW_RIGHT, Key.ARROW_RIGHT, Key.ARROW_RIGHT, Key.ARROW_LEFT, Key.ARROW_LEFT]) {
      await press(driver, k);
      seen.push((await activeId(driver)).replace('st-tab-', ''));
    }
    assert.deepEqual(seen, ['tekst', 'ai', 'tags', 'kommandoer', 'synk', 'generelt', 'synk', 'kommandoer']);
    const shown = await driver.executeScript(
      'return [...document.querySelectorAll(".settings [role=tabpanel]")].filter((p) => !p.hidden).map((p) => p.id)',
    );
    assert.deepEqual(shown, ['st-panel-kommandoer']);

    // Tab, forwards and backwards, never leaves the sheet.
    for (let i = 0; i < 14; i++) {
      await press(driver, i < 7 ? Key.TAB : Key.chord(Key.SHIFT, Key.TAB));
      const inside = await driver.executeScript('return !!document.activeElement.closest(".settings")');
      assert.ok(inside, `focus inside the sheet after ${i + 1} presses`);
    }

    // Escape closes without reaching the editor, and the text has the focus again.
    await press(driver, Key.ESCAPE);
    await waitFor(async () => !(await isOpen(driver)), 'the sheet to close');
    await waitFor(
      () => driver.executeScript('return !!document.activeElement.closest(".cm-editor")'),
      'the focus back in the text',
    );
    await waitFor(() => driver.executeScript('return document.querySelector(".settings").hidden'), 'the sheet hidden');
    // While the sheet was closed Ctrl+, still opens it; the gear does too.
    await driver.findElement(By.css('.cm-content')).sendKeys(Key.chord(Key.CONTROL, ','));
    await waitFor(() => isOpen(driver), 'the sheet to open again');
    await press(driver, Key.ESCAPE);
    await waitFor(async () => !(await isOpen(driver)), 'the sheet to close again');
    await driver.executeScript('document.querySelector(".settings-btn").click()');
    await waitFor(() => isOpen(driver), 'the gear to open the sheet');

    // A choice on the Text tab is in settings.json and on the page.
    await driver.executeScript('document.getElementById("st-tab-tekst").click()');
    // A small screen scrolls the sheet's box; the controls are clicked from the page.
    await driver.executeScript('document.querySelector(\'[aria-label="Udseende"] [data-value="moerk"]\').click()');
    await waitFor(() => JSON.parse(readFileSync(settingsFile(home), 'utf8')).theme === 'moerk', 'the theme in settings.json');
    await waitFor(() => driver.executeScript('return document.body.classList.contains("dark")'), 'the dark theme shown');
    await driver.executeScript('document.querySelector(\'[data-key="focusMode"] input\').click()');
    await waitFor(() => JSON.parse(readFileSync(settingsFile(home), 'utf8')).focusMode === true, 'focusMode saved');
    await driver.executeScript('document.getElementById("st-tab-generelt").click()');
    // The sheet is rebuilt once the last save has answered; type into the field that stays.
    await waitFor(async () => {
      const name = await driver.findElement(By.css('#st-panel-generelt input.st-input'));
      await name.clear();
      await name.sendKeys('Ida Holm', Key.TAB);
      return true;
    }, 'the name typed');
    await waitFor(() => JSON.parse(readFileSync(settingsFile(home), 'utf8')).authorName === 'Ida Holm', 'the name saved');

    // The AI tab shows what the backend found.
    await driver.executeScript('document.getElementById("st-tab-ai").click()');
    await waitFor(
      () => driver.executeScript('return document.querySelectorAll(".settings [data-provider]").length === 4'),
      'the four providers',
    );
  } finally {
    await program.stop();
  }
});

test('pictures of every tab in the light and the dark theme', { skip: !process.env.PENVIK_SHOTS }, async () => {
  const dir = process.env.PENVIK_SHOTS;
  mkdirSync(dir, { recursive: true });
  for (const theme of ['lys', 'moerk']) {
    const program = await startWithText('brev.md', '# Brev\n\nKære Ida.\n', {
      theme,
      authorName: 'Ida Holm',
      statuses: [
        { id: 'ide', name: 'Idé' },
        { id: 'igang', name: 'Kladde' },
        { id: 'gennemsyn', name: 'Til gennemsyn' },
        { id: 'faerdig', name: 'Færdig' },
      ],
    });
    const { driver } = program;
    try {
      await driver.findElement(By.css('.cm-content')).sendKeys(Key.chord(Key.CONTROL, ','));
      await waitFor(() => driver.executeScript('return !!document.querySelector(".settings.open")'), 'the sheet');
      for (const tab of ['generelt', 'tekst', 'ai', 'tags', 'synk']) {
        await driver.executeScript(`const t = document.getElementById("st-tab-${tab}"); t.focus(); t.click();`);
        if (tab === 'ai') {
          await waitFor(() => driver.executeScript('return !!document.querySelector(".settings [data-provider]")'), 'providers');
        }
        await pageAtRest(driver, `the ${tab} tab drawn`);
        const shot = spawnSync('import', ['-window', 'root', path.join(dir, `settings-${theme}-${tab}.png`)]);
        assert.equal(shot.status, 0, String(shot.stderr));
        if (tab === 'tekst') {
          await driver.executeScript('const p = document.getElementById("st-panel-tekst"); p.scrollTop = p.scrollHeight;');
          await pageAtRest(driver, 'the tekst tab scrolled');
          spawnSync('import', ['-window', 'root', path.join(dir, `settings-${theme}-tekst-end.png`)]);
        }
      }
    } finally {
      await program.stop();
    }
  }
});

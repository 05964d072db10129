// Settings that cannot act in the running copy, and one word for one thing,
// in the real program in both interface languages. The program under test
// runs from its build folder, a development build: "Start med computeren"
// and the automatic updates show off and disabled with their reason, even
// when stored on, and a click changes nothing. The key overview (F1) names
// things as the toolbar and the rest of the program do, in each language.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { shootPage, startWithText, waitFor } from './helpers.mjs';

const TEXT = '# Noter\n\nEt afsnit om havet.\n';

async function openSettings(driver, tab) {
  await driver.executeScript(`window.dispatchEvent(new CustomEvent("kx-open-settings", { detail: "${tab}" }))`);
  await waitFor(() => driver.executeScript('const s = document.querySelector(".settings"); return !!s && !s.hidden'), 'the settings');
}

async function closeSettings(driver) {
  await driver.executeScript('document.querySelector(".settings")?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
  await waitFor(() => driver.executeScript('return document.querySelector(".settings")?.hidden !== false'), 'the settings to close');
}

// The two switches as shown: on, disabled and their hint.
const SWITCHES = `
  return Object.fromEntries(['startWithWindows', 'checkUpdates'].map((key) => {
    const row = document.querySelector('.settings .st-switch[data-key="' + key + '"]');
    const input = row?.querySelector('input[role="switch"]');
    return [key, row ? { on: input.checked, disabled: input.disabled, hint: row.querySelector('.st-hint')?.textContent ?? '' } : null];
  }));`;

async function keyOverview(driver) {
  await driver.findElement({ css: '.cm-content' }).sendKeys(Key.F1);
  await waitFor(() => driver.executeScript('return !!document.querySelector(".keys-sheet")'), 'the key overview');
  const text = await driver.executeScript('return document.querySelector(".keys-sheet").textContent');
  await driver.findElement({ css: '.keys-sheet' }).sendKeys(Key.ESCAPE);
  await waitFor(() => driver.executeScript('return !document.querySelector(".keys-sheet")'), 'the key overview to close');
  return text;
}

for (const lang of ['da', 'en']) {
  test(`${lang}: switches that cannot act show off with the reason; the same words everywhere`, async (t) => {
    const program = await startWithText('Noter.md', TEXT, { language: lang, startWithWindows: true, checkUpdates: true }, { KX_SPROG: lang });
    t.after(() => program.stop());
    const { driver, home } = program;
    const settingsFile = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'settings.json');

    await openSettings(driver, 'generelt');
    const shown = await waitFor(async () => {
      const s = await driver.executeScript(SWITCHES);
      return s.startWithWindows?.disabled && s.checkUpdates?.disabled ? s : null;
    }, 'the switches that cannot act');
    await shootPage(driver, `settings-idle-${lang}.png`);
    assert.equal(shown.startWithWindows.on, false);
    assert.equal(shown.checkUpdates.on, false);
    assert.match(shown.startWithWindows.hint, lang === 'da' ? /kun i den installerede udgave/ : /only in the installed edition/);
    assert.match(shown.checkUpdates.hint, lang === 'da' ? /udviklingsudgave tjekker ikke/ : /development build does not check/);
    // A click on the switch or its label changes nothing, and no autostart entry is written.
    await driver.executeScript('document.querySelector(\'.settings .st-switch[data-key="startWithWindows"] label\').click(); document.querySelector(\'.settings .st-switch[data-key="startWithWindows"] input\').click()');
    assert.equal((await driver.executeScript(SWITCHES)).startWithWindows.on, false);
    const stored = JSON.parse(readFileSync(settingsFile, 'utf8'));
    assert.equal(stored.startWithWindows, true, 'the stored choice stays');
    assert.equal(existsSync(path.join(home.env.XDG_CONFIG_HOME, 'autostart', 'dk.morvela.penvik.desktop')), false);

    // The quote styles name a quote in the interface's language.
    await driver.executeScript('document.getElementById("st-tab-tekst").click()');
    const quotes = await waitFor(
      () => driver.executeScript(`const g = document.querySelector('.settings [aria-label="${lang === 'da' ? 'Anførselstegn' : 'Quotation marks'}"]'); return g ? [...g.querySelectorAll('button')].map((b) => b.textContent) : null`),
      'the quote styles',
    );
    assert.deepEqual(quotes, lang === 'da' ? ['»citat«', '”citat”', '„citat“'] : ['»quote«', '”quote”', '„quote“']);
    await closeSettings(driver);

    // F1 and the toolbar say the same; the left panel is a panel.
    const keys = await keyOverview(driver);
    if (lang === 'da') {
      assert.match(keys, /Disposition i venstre panel/);
      assert.doesNotMatch(keys, /spalte/);
      assert.match(keys, /Kommentar til mig selv/);
    } else {
      assert.match(keys, /Comment to myself/);
      assert.doesNotMatch(keys, /yourself/);
    }
  });
}

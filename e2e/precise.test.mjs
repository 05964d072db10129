// Precise words in the real window: with the setting on, broad words get a
// dashed mark (solid after an intensifier) with the question as tooltip,
// quoted words and headings stay unmarked, and the context menu's group
// replaces a word with its inflected suggestion, which is saved. With an
// English interface and Danish as the text language the marks still come.
// Screenshot of the marks.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { menuFindingAt, shootPage, startProgram, startWithText, waitFor, wordCentre } from './helpers.mjs';

const TEXT = [
  '# En interessant overskrift',
  '',
  'Det var et vigtigt skridt for os. Vi skal kigge på en interessant sag.',
  '',
  'Hun var meget glad, da den nye løsning kom.',
  '',
  '»Det er en interessant tid,« sagde hun. Det er interessant, siger han.',
  '',
].join('\n');

const marks = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('.cm-content .kx-praecis')].map((el) => [el.className, el.textContent, el.getAttribute('title'), getComputedStyle(el).backgroundImage]);`,
  );

test('precise words: dashed marks, nothing in quotes or headings, a menu word replaces with its inflected form', async () => {
  const program = await startWithText('Praecis.md', TEXT, { preciseWords: true, preciseLevel: 1, theme: 'lys' });
  const { driver, file } = program;
  try {
    const shown = await waitFor(async () => {
      const m = await marks(driver);
      return m.length >= 5 ? m : null;
    }, 'precise-word marks');
    assert.deepEqual(
      shown.map(([, text]) => text),
      ['vigtigt', 'kigge på', 'interessant', 'meget glad', 'løsning'],
      JSON.stringify(shown),
    );
    assert.equal(shown[0][0], 'kx-praecis');
    assert.equal(shown[0][2], 'Hvorfor er det vigtigt? Sig, hvad der afhænger af det.');
    assert.match(shown[0][3], /linear-gradient/);
    assert.equal(shown[3][0], 'kx-praecis kx-praecis-staerk');
    await shootPage(driver, 'precise-marks.png');

    const group = await menuFindingAt(driver, 'vigtigt');
    const labels = group.map((e) => e.label);
    assert.equal(labels[0], 'Hvorfor er det vigtigt? Sig, hvad der afhænger af det.');
    assert.equal(labels[1], 'Ret til »nødvendigt«');
    assert.equal(labels.at(-1), 'Fint hos mig');
    await driver.executeScript('window.__kxMenu.run(arguments[0])', group[1].id);
    await waitFor(() => readFileSync(file, 'utf8').includes('Det var et nødvendigt skridt for os.'), 'the inflected word saved');
    await waitFor(async () => !(await marks(driver)).some(([, text]) => text === 'vigtigt' || text === 'nødvendigt'), 'the mark gone');
  } finally {
    await program.stop();
  }
});

test('an English interface with Danish text language still marks', async () => {
  const program = await startProgram({
    env: { KX_SPROG: 'en' },
    args: (home) => {
      const folder = path.join(home.dir, 'Texts');
      mkdirSync(folder, { recursive: true });
      const file = path.join(folder, 'Precise.md');
      writeFileSync(file, TEXT);
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      const settings = { language: 'en', textLanguage: 'da', libraries: [folder], preciseWords: true };
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify(settings));
      return [file];
    },
  });
  try {
    await waitFor(async () => (await marks(program.driver)).some(([, text]) => text === 'interessant'), 'a mark with an English interface');
  } finally {
    await program.stop();
  }
});

test('Alt+F7 turns precise words on and shows the card of the word at the cursor; a chip replaces it', async () => {
  const program = await startWithText('Kort.md', TEXT, { preciseWords: false, preciseLevel: 1, theme: 'lys' });
  const { driver, file } = program;
  try {
    const at = await waitFor(() => wordCentre(driver, 'vigtigt'), 'vigtigt on screen');
    await driver.actions().move({ x: Math.round(at.x), y: Math.round(at.y) }).click().perform();
    await driver.actions().keyDown(Key.ALT).sendKeys(Key.F7).keyUp(Key.ALT).perform();
    await waitFor(async () => (await marks(driver)).length >= 5, 'marks after Alt+F7');
    const card = await waitFor(
      () =>
        driver.executeScript(
          `const c = document.querySelector('.kx-praecis-card');
           return c && c.offsetParent !== null ? [c.querySelector('.kx-praecis-word').textContent, [...c.querySelectorAll('.kx-praecis-ord')].map((b) => b.textContent)] : null;`,
        ),
      'the card in the language tab',
    );
    assert.equal(card[0], 'vigtig');
    assert.ok(card[1].includes('nødvendigt'), JSON.stringify(card));
    await shootPage(driver, 'precise-card.png');
    await driver.executeScript(
      `[...document.querySelectorAll('.kx-praecis-card .kx-praecis-ord')].find((b) => b.textContent === 'nødvendigt').click();`,
    );
    await waitFor(() => readFileSync(file, 'utf8').includes('Det var et nødvendigt skridt for os.'), 'the chip word saved');
    const settings = path.join(program.home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'settings.json');
    assert.equal(JSON.parse(readFileSync(settings, 'utf8')).preciseWords, true);
  } finally {
    await program.stop();
  }
});

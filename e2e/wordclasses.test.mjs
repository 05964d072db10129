// Word classes in colour in the real program: with the setting on and a
// Danish interface a Danish text shows adjectives and adverbs coloured, and
// nouns once they are switched on; an English interface colours nothing.
// Screenshots in the light and the dark theme go to e2e/out.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { holdsFor, invokeFromPage, pageShot, root, startProgram, startWithText, waitFor } from './helpers.mjs';

const TEXT = `# Huset ved havet

Det gamle hus stod meget stille ved den grønne skov, og vinden kom langsomt ind fra havet.

Børnene løb hurtigt ned til stranden, men solen var allerede næsten væk bag de store skyer.

Nøglen til de eksterne databaser lå inden for denne ramme.
`;

async function shoot(driver, name) {
  const dir = path.join(root, 'e2e', 'out');
  mkdirSync(dir, { recursive: true });
  await pageShot(driver, path.join(dir, name));
}

// The coloured words: {class name: [words]}.
const COLOURED = `
  const out = {};
  for (const el of document.querySelectorAll('.cm-content [class*="kx-wc-"]')) {
    const cls = [...el.classList].find((c) => c.startsWith('kx-wc-'));
    (out[cls] ??= []).push(el.textContent);
  }
  return out;`;

const colourOf = (driver, cls) =>
  driver.executeScript('const el = document.querySelector(".cm-content ." + arguments[0]); return el ? getComputedStyle(el).color : null;', cls);

async function saveSettings(driver, changes) {
  const settings = await invokeFromPage(driver, 'get_settings');
  assert.ok(settings, 'the settings');
  assert.equal(await invokeFromPage(driver, 'save_settings', { settings: { ...settings, ...changes } }), null);
}

test('a Danish interface colours adjectives and adverbs, and nouns once they are switched on', async () => {
  const program = await startWithText('Havet.md', TEXT, { wordClasses: true, theme: 'lys' });
  try {
    const { driver } = program;
    const first = await waitFor(async () => {
      const seen = await driver.executeScript(COLOURED);
      return seen['kx-wc-a'] && seen['kx-wc-d'] ? seen : null;
    }, 'coloured adjectives and adverbs');
    assert.deepEqual(Object.keys(first).sort(), ['kx-wc-a', 'kx-wc-d']);
    assert.ok(first['kx-wc-a'].includes('grønne'), JSON.stringify(first));
    assert.ok(first['kx-wc-d'].includes('hurtigt'), JSON.stringify(first));
    assert.equal(await colourOf(driver, 'kx-wc-a'), 'rgb(128, 89, 14)');

    // "Navneord" switched on: the nouns follow.
    await saveSettings(driver, { wordClassesOff: ['v', 'c'] });
    const withNouns = await waitFor(async () => {
      const seen = await driver.executeScript(COLOURED);
      return seen['kx-wc-n'] ? seen : null;
    }, 'coloured nouns');
    assert.deepEqual(Object.keys(withNouns).sort(), ['kx-wc-a', 'kx-wc-d', 'kx-wc-n']);
    for (const noun of ['hus', 'havet', 'vinden', 'solen', 'Nøglen', 'databaser', 'ramme']) {
      assert.ok(withNouns['kx-wc-n'].includes(noun), `${noun}: ${JSON.stringify(withNouns)}`);
    }
    assert.ok(withNouns['kx-wc-a'].includes('eksterne'), JSON.stringify(withNouns));
    assert.equal(await colourOf(driver, 'kx-wc-n'), 'rgb(168, 74, 35)');
    await shoot(driver, 'wordclasses-light.png');

    await saveSettings(driver, { theme: 'moerk' });
    await waitFor(() => driver.executeScript('return document.body.classList.contains("dark")'), 'the dark theme');
    await waitFor(async () => (await colourOf(driver, 'kx-wc-a')) === 'rgb(211, 165, 74)', 'the dark adjective colour');
    assert.equal(await colourOf(driver, 'kx-wc-n'), 'rgb(224, 138, 99)');
    await shoot(driver, 'wordclasses-dark.png');

    // Switched off: no colours.
    await saveSettings(driver, { wordClasses: false });
    await waitFor(async () => Object.keys(await driver.executeScript(COLOURED)).length === 0, 'no colours');
  } finally {
    await program.stop();
  }
});

test('an English interface colours nothing', async () => {
  const program = await startProgram({
    env: { KX_SPROG: 'en' },
    args: (home) => {
      const folder = path.join(home.dir, 'Texts');
      mkdirSync(folder, { recursive: true });
      const file = path.join(folder, 'Havet.md');
      writeFileSync(file, TEXT);
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(
        path.join(data, 'settings.json'),
        JSON.stringify({ language: 'en', libraries: [folder], wordClasses: true, wordClassesOff: [] }),
      );
      return [file];
    },
  });
  try {
    const { driver } = program;
    await waitFor(
      () => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("grønne")'),
      'the text in the editor',
    );
    // Time enough for the settings to be applied and the data to load.
    await holdsFor(async () => JSON.stringify(await driver.executeScript(COLOURED)) === '{}', 'no word coloured', 1500);
  } finally {
    await program.stop();
  }
});

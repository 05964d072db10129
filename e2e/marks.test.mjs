// Markdown shown in place in the real program: the marks of a bold word in
// "markoer" show while the caret touches the word; in "skjul" one ArrowRight
// after a bold word goes over the space; and a screenshot of a text in each
// mark mode, switched through the settings.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { invokeFromPage, pageShot, root, startWithText, waitFor } from './helpers.mjs';

const SAMPLE = [
  'Et **fedt** ord og *kursiv* her.',
  '',
  '## Overskrift',
  '',
  'Se [linket](https://example.org) og `kode` med en fodnote[^1].',
  '',
  '- punkt et',
  '- [ ] en opgave',
  '- [x] en klaret opgave',
  '',
  '> Et citat, der står for sig selv.',
  '> – Forfatter',
  '',
  '+++',
  '',
  'Sidste afsnit med <u>understregning</u> og ~~streg~~.',
  '',
  '[^1]: Noten.',
  '',
].join('\n');

// The program with a text and a mark mode in its settings.
function launch(text, markMode) {
  return startWithText('Prøve.md', text, { markMode });
}

// What the n-th line of the editor shows.
const lineText = (driver, n) =>
  driver.executeScript('const l = document.querySelectorAll(".cm-content .cm-line")[arguments[0]]; return l ? l.textContent : null;', n);

async function focusAt(driver, where) {
  const content = await driver.findElement(By.css('.cm-content'));
  await waitFor(async () => {
    await content.click();
    return true;
  }, 'the editor to take a click');
  await content.sendKeys(Key.chord(Key.CONTROL, where));
  return content;
}

async function shoot(driver, name) {
  const dir = path.join(root, 'e2e', 'out');
  mkdirSync(dir, { recursive: true });
  await pageShot(driver, path.join(dir, name));
}

test('"markoer" shows a bold word\'s marks while the caret touches it', async () => {
  const program = await launch('Et **fedt** ord.\n\nMere tekst.\n', 'markoer');
  try {
    const { driver } = program;
    const content = await focusAt(driver, Key.END);
    await waitFor(async () => (await lineText(driver, 0)) === 'Et fedt ord.', 'the marks hidden away from the caret');
    await content.sendKeys(Key.chord(Key.CONTROL, Key.HOME), Key.ARROW_RIGHT, Key.ARROW_RIGHT, Key.ARROW_RIGHT);
    await waitFor(async () => (await lineText(driver, 0)) === 'Et **fedt** ord.', 'the marks shown at the word');
    await content.sendKeys(Key.END);
    // Past the word by more than one character: hidden again.
    await waitFor(async () => (await lineText(driver, 0)) === 'Et fedt ord.', 'the marks hidden once the caret left');
  } finally {
    await program.stop();
  }
});

test('"skjul": one ArrowRight after a bold word goes over the space', async () => {
  const program = await launch('Et **fedt** ord.\n', 'skjul');
  try {
    const { driver, file } = program;
    const content = await focusAt(driver, Key.HOME);
    assert.equal(await lineText(driver, 0), 'Et fedt ord.');
    // Seven steps reach the end of "fedt"; one more goes past the space.
    for (let i = 0; i < 7; i++) await content.sendKeys(Key.ARROW_RIGHT);
    await content.sendKeys(Key.ARROW_RIGHT, 'X');
    await waitFor(() => readFileSync(file, 'utf8') === 'Et **fedt** Xord.\n', 'the typing saved').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });
    assert.equal(await lineText(driver, 0), 'Et fedt Xord.');
    // Backspace twice: the X, then the space; the word keeps its marks.
    await content.sendKeys(Key.BACK_SPACE, Key.BACK_SPACE);
    await waitFor(() => readFileSync(file, 'utf8') === 'Et **fedt**ord.\n', 'the deletion saved');
    // One more takes the last visible letter before the hidden marks.
    await content.sendKeys(Key.BACK_SPACE);
    await waitFor(() => readFileSync(file, 'utf8') === 'Et **fed**ord.\n', 'the letter before the marks deleted');
  } finally {
    await program.stop();
  }
});

test('a text in each mark mode', async () => {
  const program = await launch(SAMPLE, 'skjul');
  try {
    const { driver } = program;
    await focusAt(driver, Key.END);
    const shown = {};
    for (const mode of ['raa', 'alle', 'skjul', 'markoer']) {
      const settings = await invokeFromPage(driver, 'get_settings');
      assert.ok(settings, 'the settings');
      assert.equal(await invokeFromPage(driver, 'save_settings', { settings: { ...settings, markMode: mode } }), null);
      const raw = mode === 'raa';
      await waitFor(
        () => driver.executeScript('return document.querySelector(".cm-editor").classList.contains("kx-raw") === arguments[0]', raw),
        `the editor in "${mode}"`,
      );
      await waitFor(async () => ((await lineText(driver, 0)) === 'Et fedt ord og kursiv her.') === (mode === 'skjul' || mode === 'markoer'), `the first line in "${mode}"`);
      // Two frames: the editor has drawn the mode in every line.
      await driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
      shown[mode] = await driver.executeScript(
        'return [...document.querySelectorAll(".cm-content .cm-line")].map((l) => l.textContent);',
      );
      await shoot(driver, `marks-${mode}.png`);
    }
    // Raw and "alle" show every mark; "skjul" shows the text as it reads.
    assert.equal(shown.raa[0], 'Et **fedt** ord og *kursiv* her.');
    assert.deepEqual(shown.alle, shown.raa);
    assert.equal(shown.skjul[2], 'Overskrift');
    assert.equal(shown.skjul[4], 'Se linket og kode med en fodnote1.');
    assert.equal(shown.skjul[6], '– punkt et');
    assert.equal(shown.skjul[10], 'Et citat, der står for sig selv.');
    assert.equal(shown.skjul[11], 'Forfatter');
    assert.equal(shown.skjul[13], 'Sideskift');
    assert.equal(shown.skjul[15], 'Sidste afsnit med understregning og streg.');
    const boxes = await driver.executeScript('return [...document.querySelectorAll(".kx-task")].map((b) => b.checked)');
    assert.deepEqual(boxes, [false, true]);
    // A click on the open box ticks it in the text.
    await driver.findElement(By.css('.kx-task')).click();
    await waitFor(() => readFileSync(program.file, 'utf8').includes('- [x] en opgave'), 'the ticked box saved');
  } finally {
    await program.stop();
  }
});

// A new text takes its name from its first line; chapter lines show their
// chapters' titles and counts, read from the files beside the text.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

test('an untitled text is named after its first line once the writer goes on', async () => {
  const program = await startWithText('Uden titel.md', 'Skitse');
  const { driver } = program;
  try {
    const content = await driver.findElement(By.css('.cm-content'));
    await content.click();
    await content.sendKeys(Key.END);
    for (let i = 0; i < 'Skitse'.length; i++) await content.sendKeys(Key.BACK_SPACE);
    await content.sendKeys('# Mødet med *borgmesteren*', Key.ENTER, 'Han kom for sent.');
    const named = path.join(path.dirname(program.file), 'Mødet med borgmesteren.md');
    await waitFor(() => existsSync(named), 'the text under its new name');
    assert.equal(existsSync(program.file), false);
    await waitFor(
      async () => (await invokeFromPage(driver, 'test_window_title', { label: 'main' })) === 'Mødet med borgmesteren',
      'the window titled after the new name',
    );
    await waitFor(() => readFileSync(named, 'utf8').includes('Han kom for sent.'), 'later typing saved under the new name');
  } finally {
    await program.stop();
  }
});

test('chapter lines become cards with their titles and word counts', async () => {
  const program = await startWithText('Bog.md', '# Bog\n\n/Kapitel 1.md\n/Mangler.md\n\nSlut\n');
  const { driver } = program;
  try {
    writeFileSync(path.join(path.dirname(program.file), 'Kapitel 1.md'), '# Ankomsten\n\nDe kom med toget til byen.\n');
    // The chapters are read again when the window gets the focus.
    await driver.executeScript('window.dispatchEvent(new Event("focus"))');
    await waitFor(
      () => driver.executeScript('const t = document.querySelector(".kx-chapter-total"); return t ? t.textContent : null'),
      'the chapter total',
    );
    const cards = await driver.executeScript(
      'return [...document.querySelectorAll(".kx-chapter")].map((c) => c.textContent)',
    );
    assert.deepEqual(cards, ['Ankomsten7 ord', 'Manglerfindes ikke']);
    assert.equal(
      await driver.executeScript('return document.querySelector(".kx-chapter-total").textContent'),
      'I alt 7 ord i 2 kapitler, 1 findes ikke',
    );
    if (process.env.KX_SHOT) {
      const { execFileSync } = await import('node:child_process');
      execFileSync('import', ['-window', 'root', process.env.KX_SHOT]);
    }
  } finally {
    await program.stop();
  }
});

// Ctrl+Home from inside a table cell in the real program goes to the top of
// the text, as it does from anywhere else.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { startWithText, waitFor } from './helpers.mjs';

test('Ctrl+Home in a table cell puts the caret at the top of the text', async () => {
  const text = 'Øverste linje.\n\n| Vare | Antal |\n|---|---|\n| Mel | 2 |\n\nSlut.\n';
  const program = await startWithText('Tabel.md', text);
  const { driver, file } = program;
  try {
    await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-tablebox td")'), 'the table shown as a grid');
    const cell = await driver.findElement(By.css('.kx-tablebox td[data-row="1"][data-col="1"]'));
    await waitFor(async () => {
      await cell.click();
      return driver.executeScript('return document.activeElement?.dataset?.col === "1"');
    }, 'the cell to take the focus');
    await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.HOME).keyUp(Key.CONTROL).perform();
    await waitFor(
      () => driver.executeScript('return document.activeElement?.classList.contains("cm-content") && document.querySelector(".cm-content").cmTile.root.view.state.selection.main.head === 0'),
      'the caret at the top of the text',
    );
    await driver.actions().sendKeys('X').perform();
    await waitFor(() => readFileSync(file, 'utf8') === `X${text}`, 'the typing at the top saved').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });
    assert.equal(await driver.executeScript('return document.querySelector(".cm-scroller").scrollTop'), 0, 'scrolled to the top');
  } finally {
    await program.stop();
  }
});

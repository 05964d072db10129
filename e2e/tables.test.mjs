// Tables edited in place in the real program: Tab through the grid and
// type, and the file holds a table that a GFM renderer reads as a table.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { pageShot, root, startWithText, waitFor } from './helpers.mjs';

// The program with one text given on the command line.
async function launch(file) {
  const program = await startWithText(file.name, file.text);
  return { driver: program.driver, target: program.file, stop: () => program.stop() };
}

const haveCmark = spawnSync('cmark-gfm', ['--version']).status === 0;

test('Tab through a table and type: the file holds a GFM table', { skip: !haveCmark && 'cmark-gfm is missing' }, async () => {
  const text = 'Indkøb\n\n| Vare | Antal |\n|---|--:|\n| Mel | 2 |\n\nSlut\n';
  const program = await launch({ name: 'Indkøb.md', text });
  const { driver, target } = program;
  try {
    await waitFor(
      () => driver.executeScript('return document.visibilityState === "visible" && !!document.querySelector(".kx-tablebox td")'),
      'the table shown as a grid',
    );
    // The body cell "2", then Tab past the last cell adds a row.
    const cell = await driver.findElement(By.css('.kx-tablebox td[data-row="1"][data-col="1"]'));
    await waitFor(async () => {
      await cell.click();
      return driver.executeScript('return document.activeElement?.dataset?.col === "1"');
    }, 'the cell to take the focus');
    await driver.actions().sendKeys(Key.END, '0').perform();
    await driver.actions().sendKeys(Key.TAB).perform();
    await waitFor(
      () => driver.executeScript('return document.activeElement?.dataset?.row === "2" && document.activeElement.dataset.col === "0"'),
      'a new row with its first cell focused',
    );
    await driver.actions().sendKeys('Sukker | fint', Key.TAB, '1').perform();
    await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    await waitFor(
      () => driver.executeScript('return document.activeElement?.dataset?.row === "2" && document.activeElement.dataset.col === "0"'),
      'Shift+Tab back in the row',
    );

    const want = 'Indkøb\n\n| Vare | Antal |\n|---|--:|\n| Mel | 20 |\n| Sukker \\| fint | 1 |\n\nSlut\n';
    await waitFor(() => readFileSync(target, 'utf8') === want, 'the table saved').catch((err) => {
      throw new Error(`${err.message}; the file reads ${JSON.stringify(readFileSync(target, 'utf8'))}`);
    });

    const html = spawnSync('cmark-gfm', ['-e', 'table'], { input: readFileSync(target, 'utf8'), encoding: 'utf8' }).stdout;
    assert.match(html, /<table>/);
    assert.match(html, /<td>Sukker \| fint<\/td>/);
    assert.match(html, /<td align="right">20<\/td>/);

    mkdirSync(path.join(root, 'e2e', 'out'), { recursive: true });
    await pageShot(driver, path.join(root, 'e2e', 'out', 'table.png'));
  } finally {
    await program.stop();
  }
});

test('ArrowDown in the last row leaves the table without adding a row, ArrowUp comes back, Shift+Enter stores a line break', async () => {
  const text = '| a | b |\n|---|---|\n| 1 | 2 |\n';
  const program = await launch({ name: 'Pile.md', text });
  const { driver, target } = program;
  const docOf = () => driver.executeScript("return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString()");
  try {
    await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-tablebox td")'), 'the grid');
    const cell = await driver.findElement(By.css('.kx-tablebox td[data-row="1"][data-col="0"]'));
    await waitFor(async () => {
      await cell.click();
      return driver.executeScript('return document.activeElement?.dataset?.row === "1"');
    }, 'the cell to take the focus');
    await driver.actions().sendKeys(Key.ARROW_DOWN).perform();
    await waitFor(() => driver.executeScript('return document.activeElement?.classList.contains("cm-content")'), 'the caret under the table');
    assert.equal(await driver.executeScript('return document.querySelectorAll(".kx-tablebox tbody tr").length'), 1, 'no row added');
    assert.equal(await docOf(), text, 'the text as it was');
    await driver.actions().sendKeys(Key.ARROW_UP).perform();
    await waitFor(() => driver.executeScript('return document.activeElement?.dataset?.row === "1"'), 'the last row again');
    // Typing afterwards is saved; the table is as it was, plus the typing.
    await driver.actions().sendKeys(Key.END, 'x').keyDown(Key.SHIFT).sendKeys(Key.ENTER).keyUp(Key.SHIFT).sendKeys('y').perform();
    await waitFor(() => readFileSync(target, 'utf8') === '| a | b |\n|---|---|\n| 1x<br>y | 2 |\n', 'the typing saved').catch((err) => {
      throw new Error(`${err.message}; the file reads ${JSON.stringify(readFileSync(target, 'utf8'))}`);
    });
  } finally {
    await program.stop();
  }
});

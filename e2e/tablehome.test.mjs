// Ctrl+Home and Ctrl+End in a table cell, pressed as real X keys: the caret
// goes to the start or the end of the cell, with Shift the selection grows
// there from where it began, and the caret never leaves the cell.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

const TEXT = 'Øverste linje.\n\n| Vare | Antal |\n|---|---|\n| Mel og salt | 2 |\n\nSlut.\n';
const docOf = (driver) => driver.executeScript("return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString()");
const focusOf = (driver) => driver.executeScript('const a = document.activeElement; return a?.dataset?.row !== undefined ? a.dataset.row + "," + a.dataset.col : String(a?.className)');

test('Ctrl+Home and Ctrl+End in a table cell go to the start and end of the cell, Shift extending', async () => {
  const program = await startWithText('Tabel.md', TEXT);
  const { driver } = program;
  try {
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    assert.ok(xid, 'the main window has an X window');
    xdotool('windowfocus', '--sync', String(xid));
    // From the caret after "Mel": the keys, what is typed, the cell's text after.
    const cases = [
      [['ctrl+Home'], 'A', 'AMel og salt'],
      [['ctrl+End'], 'B', 'Mel og saltB'],
      [['shift+ctrl+Home'], 'C', 'C og salt'],
      [['shift+ctrl+End'], 'D', 'MelD'],
      [['ctrl+End', 'shift+ctrl+Home'], 'E', 'E'],
    ];
    for (const [keys, typed, cellText] of cases) {
      const what = keys.join(' then ');
      await driver.executeScript(
        `const view = document.querySelector('.cm-content').cmTile.root.view;
         view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, selection: { anchor: 0 } });`,
        TEXT,
      );
      await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-tablebox td")'), 'the table shown as a grid');
      const cell = await driver.findElement(By.css('.kx-tablebox td[data-row="1"][data-col="0"]'));
      await waitFor(async () => {
        await cell.click();
        return (await focusOf(driver)) === '1,0';
      }, 'the cell to take the focus');
      xdotool('key', '--delay', '60', 'Home', 'Right', 'Right', 'Right', ...keys);
      xdotool('type', '--delay', '60', typed);
      const want = TEXT.replace('| Mel og salt |', `| ${cellText} |`);
      await waitFor(async () => (await docOf(driver)) === want, what).catch(async (err) => {
        throw new Error(`${err.message}: the text reads ${JSON.stringify(await docOf(driver))}`);
      });
      assert.equal(await focusOf(driver), '1,0', `${what}: the caret stays in the cell`);
    }
  } finally {
    await program.stop();
  }
});

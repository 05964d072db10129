// Tables under the writer's real keys (X key events through xdotool): the
// arrow keys go into a table from the lines beside it, typing beside a table
// keeps it a table, and the command palette never acts on a selection far
// from the cell.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const keys = (...names) => xdotool('key', '--delay', '60', ...names);
const type = (text) => xdotool('type', '--delay', '60', '--', text);

const TABLE = '| Vare | Antal |\n|---|---|\n| Mel og salt | 2 |\n| Gær | 1 |';
const TEXT = `Før tabellen.\n\n${TABLE}\n\nEfter tabellen.\n`;

const VIEW = "const view = document.querySelector('.cm-content').cmTile.root.view;";
const docOf = (driver) => driver.executeScript(`${VIEW} return view.state.doc.toString();`);

// The text set as the program would load it, the caret at `caret`, the editor focused.
function setText(driver, text, caret, head = caret) {
  return driver.executeScript(
    `${VIEW} view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, selection: { anchor: arguments[1], head: arguments[2] } });
     view.focus();`,
    text,
    caret,
    head,
  );
}

// The focused cell as "row,col", "editor" or what else has the focus.
const focusOf = (driver) =>
  driver.executeScript(`const a = document.activeElement;
    if (a?.dataset?.row !== undefined) return a.dataset.row + ',' + a.dataset.col;
    return a?.classList.contains('cm-content') ? 'editor' : String(a?.tagName);`);

const grids = (driver) => driver.executeScript('return document.querySelectorAll(".kx-tablebox").length');

async function textIs(driver, want, what) {
  await waitFor(async () => (await docOf(driver)) === want, what).catch(async (err) => {
    throw new Error(`${err.message}; the text reads ${JSON.stringify(await docOf(driver))}`);
  });
}

async function clickCell(driver, row, col) {
  const cell = await driver.findElement(By.css(`.kx-tablebox [data-row="${row}"][data-col="${col}"]`));
  await waitFor(async () => {
    await cell.click();
    return (await focusOf(driver)) === `${row},${col}`;
  }, `cell ${row},${col} to take the focus`);
}

async function start() {
  const program = await startWithText('Tabel.md', TEXT);
  const { driver } = program;
  const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
  assert.ok(xid, 'the main window has an X window');
  xdotool('windowfocus', '--sync', String(xid));
  await waitFor(async () => (await grids(driver)) === 1, 'the table shown as a grid');
  return program;
}

const below = TEXT.indexOf('\n\nEfter') + 1; // the blank line under the table
const AT_END = `Før tabellen.\n\n${TABLE}\n`;

let program;
before(async () => {
  program = await start();
});
after(() => program?.stop());

test('the arrow keys go into a table from the lines beside it, and typing beside it keeps it a table', async () => {
  const { driver } = program;
  // what, text, caret, keys, the cell that gets the focus (null: none), typed, the text after
  const cases = [
    ['Down from the text above', TEXT, 4, ['Down', 'Down'], '0,0', 'X', TEXT.replace('| Vare', '| XVare')],
    ['Up from the text below', TEXT, TEXT.indexOf('tabellen.\n', below) + 3, ['Up', 'Up'], '2,0', 'X', TEXT.replace('| Gær', '| XGær')],
    ['Up from the blank line that ends the text', AT_END, AT_END.length, ['Up'], '2,0', 'X', AT_END.replace('| Gær', '| XGær')],
    ['Down from a text line right above', `Før.\n${TABLE}\n`, 2, ['Down'], '0,0', 'X', `Før.\n${TABLE.replace('| Vare', '| XVare')}\n`],
    ['typing on the blank line under the table', TEXT, below, [], null, 'Ny linje', TEXT.replace('\n\nEfter', '\n\nNy linje\nEfter')],
    ['typing on the blank line that ends the text', AT_END, AT_END.length, [], null, 'Slut.', `${AT_END}\nSlut.`],
    ['Backspace at the start of the text under the table', TEXT, below + 1, ['BackSpace'], null, 'Z', TEXT.replace('Efter', 'ZEfter')],
    ['Backspace on the blank line under the table', TEXT, below, ['BackSpace'], null, 'Z', TEXT.replace('\n\nEfter', '\n\nZ\nEfter')],
  ];
  for (const [what, text, caret, pressed, cell, typed, want] of cases) {
    await setText(driver, text, caret);
    await waitFor(async () => (await grids(driver)) === 1 && (await focusOf(driver)) === 'editor', `${what}: the grid and the editor ready`);
    if (pressed.length) keys(...pressed);
    if (cell) await waitFor(async () => (await focusOf(driver)) === cell, `${what}: cell ${cell} focused`);
    if (typed) type(typed);
    await textIs(driver, want, what);
    assert.equal(await grids(driver), 1, `${what}: the table is still a grid`);
    if (!cell) assert.equal(await focusOf(driver), 'editor', `${what}: the caret stays in the text`);
  }
});

test('Ctrl+Shift+P in a cell never acts on the text far from it: it says it cannot act there', async () => {
  const { driver } = program;
  // The editor's own selection on the first paragraph, the caret in a cell.
  await setText(driver, TEXT, 0, 'Før tabellen.'.length);
  await driver.executeScript(`window.__kxBannerLog = [];
    const el = document.getElementById('banner');
    new MutationObserver(() => {
      const t = el.querySelector('.banner-bar span')?.textContent;
      if (t && window.__kxBannerLog.at(-1) !== t) window.__kxBannerLog.push(t);
    }).observe(el, { childList: true, subtree: true });`);
  await clickCell(driver, 1, 0);
  keys('End', 'ctrl+shift+p');
  await waitFor(
    async () => (await driver.executeScript('return window.__kxBannerLog')).includes('Kommandoer kan ikke bruges i en tabelcelle. Stil markøren uden for tabellen først.'),
    'the notice that commands do not work in a cell',
  );
  assert.equal(await driver.executeScript('return !!document.querySelector(".kx-cmd-menu")'), false, 'no command menu');
  assert.equal(await focusOf(driver), '1,0', 'the caret stays in the cell');
  type('/citat');
  keys('Tab');
  await textIs(driver, TEXT.replace('| Mel og salt |', '| Mel og salt/citat |'), 'the typing in the cell, the first paragraph untouched');
});

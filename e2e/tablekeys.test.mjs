// Tables under the writer's real keys (X key events through xdotool): the
// arrow keys go into a table from the lines beside it and out of it again
// without changing the text, typing beside a table keeps it a table and
// lands where the caret is, a new table takes the keys typed after it, and
// the command palette never acts on a selection far from the cell.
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
    `${VIEW} view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, selection: { anchor: arguments[1], head: arguments[2] }, scrollIntoView: true });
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
const ENDS = `Før tabellen.\n\n${TABLE}`; // no line break after the last row
const BEGINS = `${TABLE}\n\nEfter tabellen.\n`;
const ALIGNED = TEXT.replace('|---|---|', '|:--|--:|');
const UNDER = `Før tabellen.\n\n${TABLE}\nLinje under.\n`; // a line of text right under the rows
const OVER = `Før tabellen.\n${TABLE}\n\nEfter tabellen.\n`; // a line of text right over the header
// A second table far down the text, where the first one is no longer drawn.
const FILLER = Array.from({ length: 400 }, (_, i) => `Linje ${i + 1}.`).join('\n');
const LONG = `${TEXT}\n${FILLER}\n\n${TABLE.replace('Vare', 'Ting')}\n\nSlut.\n`;

let program;
before(async () => {
  program = await start();
});
after(() => program?.stop());

// One case's steps in turn: "cell:R,C" waits until that cell has the focus,
// "editor" until the editor has it, "type:…" types, anything else is a key.
async function runSteps(driver, what, steps) {
  for (const step of steps) {
    if (step.startsWith('cell:')) await waitFor(async () => (await focusOf(driver)) === step.slice(5), `${what}: cell ${step.slice(5)} focused`);
    else if (step === 'editor') await waitFor(async () => (await focusOf(driver)) === 'editor', `${what}: the caret in the text`);
    else if (step.startsWith('type:')) type(step.slice(5));
    else keys(step);
  }
}

test('the arrow keys go into a table and out of it without changing the text, and typing beside it lands where the caret is', async () => {
  const { driver } = program;
  const down8 = ['ctrl+Home', ...Array(8).fill('Down')];
  // what, text, caret, steps, the text after, grids shown
  const cases = [
    ['Down from the text above', TEXT, 4, ['Down', 'Down', 'cell:0,0', 'type:X'], TEXT.replace('| Vare', '| XVare')],
    ['Up from the text below', TEXT, TEXT.indexOf('tabellen.\n', below) + 3, ['Up', 'Up', 'cell:2,0', 'type:X'], TEXT.replace('| Gær', '| XGær')],
    ['Up from the blank line that ends the text', AT_END, AT_END.length, ['Up', 'cell:2,0', 'type:X'], AT_END.replace('| Gær', '| XGær')],
    ['Down from a text line right above', `Før.\n${TABLE}\n`, 2, ['Down', 'cell:0,0', 'type:X'], `Før.\n${TABLE.replace('| Vare', '| XVare')}\n`],
    ['Down into a table far down the text', LONG, LONG.indexOf('| Ting') - 1, ['Down', 'cell:0,0', 'type:X'], LONG.replace('| Ting', '| XTing')],
    ['Left from the blank line under the table', TEXT, below, ['Left', 'cell:2,1', 'type:X'], TEXT.replace('| 1 |', '| 1X |')],
    ['typing on the blank line under the table', TEXT, below, ['type:Ny linje', 'editor'], TEXT.replace('\n\nEfter', '\n\nNy linje\nEfter')],
    ['typing on the blank line that ends the text', AT_END, AT_END.length, ['type:Slut.', 'editor'], `${AT_END}\nSlut.`],
    ['Backspace at the start of the text under the table', TEXT, below + 1, ['BackSpace', 'type:Z', 'editor'], TEXT.replace('Efter', 'ZEfter')],
    ['Backspace on the blank line under the table', TEXT, below, ['BackSpace', 'type:Z', 'editor'], TEXT.replace('\n\nEfter', '\n\nZ\nEfter')],
    ['Backspace at the start of a line right under the rows', UNDER, UNDER.indexOf('Linje'), ['BackSpace', 'type:Q', 'editor'], UNDER.replace('Linje', 'QLinje'), 0],
    ['Delete at the end of a line right over the table', OVER, 'Før tabellen.'.length, ['Delete', 'type:Q', 'editor'], OVER.replace('Før tabellen.', 'Før tabellen.Q')],
    ['Ctrl+End in a text that ends with a table, then typing', ENDS, 0, ['ctrl+End', 'type:WW', 'editor'], `${ENDS}\n\nWW`],
    ['Ctrl+End in a text that is a table only, then typing', TABLE, TABLE.length, ['ctrl+Home', 'ctrl+End', 'type:WW', 'editor'], `${TABLE}\n\nWW`],
    ['Ctrl+Home in a text that begins with a table, then typing', BEGINS, BEGINS.length, ['ctrl+Home', 'type:WW', 'editor'], `WW\n\n${BEGINS}`],
    // A dead key composes (the Danish layout's ´ and ¨); the layout's own
    // letters need no case here, xdotool gives each a key of its own.
    ['Ctrl+End, then a dead key', ENDS, 0, ['ctrl+End', 'dead_acute', 'e', 'type:s', 'editor'], `${ENDS}\n\nés`],
    ['Ctrl+Home in a text that begins with a table, then Tab', BEGINS, BEGINS.length, ['ctrl+Home', 'Tab', 'type:Ord', 'editor'], `\tOrd\n\n${BEGINS}`],
    ['Ctrl+End, then Backspace', ENDS, 0, ['ctrl+End', 'BackSpace', 'cell:2,1', 'type:X'], ENDS.replace('| 1 |', '| 1X |')],
    ['Down through the table and past it', ALIGNED, 0, [...down8, 'editor', 'type:X'], `${ALIGNED}X`],
    ['Down out of a table that ends the text, then typing', ENDS, 0, [...down8, 'editor', 'type:X'], `${ENDS}\n\nX`],
    ['Up from the header row', TEXT, 4, ['Down', 'Down', 'cell:0,0', 'Up', 'editor', 'type:X'], TEXT.replace('Før tabellen.', 'Før tabellen.X')],
    ['Shift+Tab in the first cell', TEXT, 4, ['Down', 'Down', 'cell:0,0', 'shift+Tab', 'editor', 'type:X'], TEXT.replace('Før tabellen.', 'Før tabellen.X')],
    ['Left at the start of the first cell', TEXT, 4, ['Down', 'Down', 'cell:0,0', 'Left', 'editor', 'type:X'], TEXT.replace('Før tabellen.', 'Før tabellen.X')],
    ['Escape in a cell, then a letter', TEXT, 4, ['Down', 'Down', 'cell:0,0', 'Escape', 'editor', 'type:X'], TEXT.replace('Efter', 'XEfter')],
    ['Right at the end of the last cell', TEXT, below + 3, ['Up', 'Up', 'cell:2,0', 'End', 'Right', 'cell:2,1', 'End', 'Right', 'editor', 'type:X'], TEXT.replace('Efter', 'XEfter')],
  ];
  for (const [what, text, caret, steps, want, shown = 1] of cases) {
    await setText(driver, text, caret);
    await waitFor(async () => (await grids(driver)) === shown && (await focusOf(driver)) === 'editor', `${what}: the grid and the editor ready`);
    await runSteps(driver, what, steps);
    await textIs(driver, want, what);
    assert.equal(await grids(driver), shown, `${what}: the table is still shown as it was`);
  }
});

test('a click on the space around the grid puts the keys typed next where the caret is', async () => {
  const { driver } = program;
  // Points around the grid, in viewport pixels, from the grid's box and its table.
  const around = (where) =>
    driver.executeScript(
      `const wrap = document.querySelector('.kx-tablewrap').getBoundingClientRect();
       const table = document.querySelector('.kx-tablebox table').getBoundingClientRect();
       const row = document.querySelector('.kx-tablebox [data-row="1"]').getBoundingClientRect();
       const x = (table.left + table.right) / 2;
       return { under: { x, y: wrap.bottom - 4 }, over: { x, y: wrap.top + 3 }, left: { x: wrap.left + 2, y: (row.top + row.bottom) / 2 } }[arguments[0]];`,
      where,
    );
  const origin = () =>
    driver.executeScript('return { x: window.screenX + (window.outerWidth - window.innerWidth), y: window.screenY + (window.outerHeight - window.innerHeight) }');
  // what, where, steps after the click, the text after
  const cases = [
    ['under the grid', 'under', ['editor', 'type:Q'], TEXT.replace('Efter', 'QEfter')],
    ['over the grid', 'over', ['editor', 'type:Q'], TEXT.replace('Før tabellen.', 'Før tabellen.Q')],
    ['beside a row', 'left', ['cell:1,0', 'type:Q'], TEXT.replace('| Mel', '| QMel')],
  ];
  for (const [what, where, steps, want] of cases) {
    await setText(driver, TEXT, 0);
    await waitFor(async () => (await grids(driver)) === 1 && (await focusOf(driver)) === 'editor', `${what}: the grid and the editor ready`);
    const at = await around(where);
    const o = await origin();
    xdotool('mousemove', '--sync', String(Math.round(o.x + at.x)), String(Math.round(o.y + at.y)));
    xdotool('click', '1');
    await runSteps(driver, what, steps);
    await textIs(driver, want, what);
  }
});

test('a new table takes the keys typed right after it, from the slash command and from the menu', async () => {
  const { driver } = program;
  const START = 'Indkøb:\n\n';
  const want = `${START}| Mel | 2 |  |\n|---|---|---|\n|  |  |  |`;
  // "/tabel" and Enter, typed as a writer types them.
  await setText(driver, START, START.length);
  await waitFor(async () => (await focusOf(driver)) === 'editor', 'the editor ready');
  type('/tabel');
  await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-cmd-menu")'), 'the command menu');
  keys('Return');
  await runSteps(driver, '/tabel', ['cell:0,0', 'type:Mel', 'Tab', 'type:2']);
  await textIs(driver, want, 'the header typed into the table made by /tabel');
  // "Tabel" under "Tilføj" in the menu of a right click.
  await setText(driver, START, START.length);
  await waitFor(async () => (await focusOf(driver)) === 'editor', 'the editor ready');
  const at = await driver.executeScript(`${VIEW} const r = view.coordsAtPos(view.state.doc.length); return { x: Math.round(r.left + 4), y: Math.round((r.top + r.bottom) / 2) };`);
  const origin = await driver.executeScript('return [window.screenX, window.screenY]');
  const before = JSON.stringify(await invokeFromPage(driver, 'test_context_menu', { label: 'main' }));
  xdotool('mousemove', String(origin[0] + at.x), String(origin[1] + at.y), 'click', '3');
  await waitFor(async () => JSON.stringify(await invokeFromPage(driver, 'test_context_menu', { label: 'main' })) !== before, 'the context menu');
  await invokeFromPage(driver, 'test_context_menu_choose', { label: 'main', item: 'Tabel' });
  keys('Escape'); // the menu stays open under the test's choice
  await runSteps(driver, 'the menu', ['cell:0,0', 'type:Mel', 'Tab', 'type:2']);
  await textIs(driver, want, 'the header typed into the table made from the menu');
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

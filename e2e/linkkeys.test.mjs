// Keys typed right after Ctrl+K go where the command put the caret, also at
// a fast typist's pace: the address ends up between the brackets in order.
// A real Ctrl+click finds a link under a table and a picture where it is
// drawn.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { ctrlClickLink, invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const TEXT = 'Hun så fyret i klitten.\n';

test('the address typed after Ctrl+K lands between the brackets, key by key in order', async () => {
  const program = await startWithText('Fyr.md', TEXT);
  const { driver, file } = program;
  try {
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    assert.ok(xid, 'the main window has an X window');
    xdotool('windowfocus', '--sync', String(xid));
    for (const delay of ['20', '200']) {
      const at = TEXT.indexOf('fyret');
      await driver.executeScript(
        `const view = document.querySelector('.cm-content').cmTile.root.view;
         view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, selection: { anchor: arguments[1], head: arguments[2] } });
         view.focus();`,
        TEXT,
        at,
        at + 5,
      );
      xdotool('key', 'ctrl+k');
      xdotool('type', '--delay', delay, 'https://a.dk');
      const want = 'Hun så [fyret](https://a.dk) i klitten.\n';
      await waitFor(() => readFileSync(file, 'utf8') === want, `the link at ${delay} ms per key`).catch((err) => {
        throw new Error(`${err.message}; the file reads ${JSON.stringify(readFileSync(file, 'utf8'))}`);
      });
    }
  } finally {
    await program.stop();
  }
});

// 160 x 100 pixels.
const PNG64 = readFileSync(new URL('./images.test.mjs', import.meta.url), 'utf8').match(/const PNG64 = '([^']+)'/)[1];

test('a Ctrl+click on a link under a table and a picture follows the link', async () => {
  const table = '| Vare | Antal |\n|---|---|\n| Mel | 2 |\n| Gær | 1 |';
  const text = `# Indkøb\n\n${table}\n\n![Klitten](klit.png)\n\nSe [Målet](Maal.md) her.\n\nEn linje under linket.\n`;
  const program = await startWithText('Indkøb.md', '# Indkøb\n');
  const { driver, file } = program;
  try {
    writeFileSync(path.join(path.dirname(file), 'klit.png'), Buffer.from(PNG64, 'base64'));
    writeFileSync(path.join(path.dirname(file), 'Maal.md'), 'Målet.\n');
    // The text with its picture, once the picture's file lies beside it.
    await driver.executeScript(`const view = document.querySelector('.cm-content').cmTile.root.view;
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] } });`, text);
    await waitFor(
      () => driver.executeScript('const i = document.querySelector(".kx-img img"); return !!i && i.complete && i.naturalWidth === 160 && !!document.querySelector(".kx-tablebox")'),
      'the table and the picture drawn',
    );
    await ctrlClickLink(driver, 'Målet');
    await waitFor(
      () => driver.executeScript("return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString() === 'Målet.\\n'"),
      'the linked text open',
    );
  } finally {
    await program.stop();
  }
});

// Keys typed right after Ctrl+K go where the command put the caret, also at
// a fast typist's pace: the address ends up between the brackets in order.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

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

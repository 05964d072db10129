// A format key pressed with nothing selected, with real X keys at a writer's
// pace and faster: the habit "Ctrl+B, a word, Ctrl+B, more text" keeps the
// word, and a key pressed in, at the start of or at the end of a marked word
// never leaves a selection for the next key to type over.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

async function focusMain(driver) {
  const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
  assert.ok(xid, 'the main window has an X window');
  xdotool('windowfocus', '--sync', String(xid));
}

// The editor's text set as the program would load it, the caret at `caret`.
function setText(driver, text, caret) {
  return driver.executeScript(
    `const view = document.querySelector('.cm-content').cmTile.root.view;
     view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, selection: { anchor: arguments[1] } });
     view.focus();`,
    text,
    caret,
  );
}

async function saved(file, want, what) {
  await waitFor(() => readFileSync(file, 'utf8') === want, what).catch((err) => {
    throw new Error(`${err.message}; the file reads ${JSON.stringify(readFileSync(file, 'utf8'))}`);
  });
}

const MARKS = [
  ['ctrl+b', '**', '**'],
  ['ctrl+i', '*', '*'],
  ['ctrl+u', '<u>', '</u>'],
  ['ctrl+shift+x', '~~', '~~'],
  ['alt+shift+5', '~~', '~~'],
  ['ctrl+shift+d', '{--', '--}'],
];

test('a format key with nothing selected never hands the word to the next key', async () => {
  const program = await startWithText('Format.md', 'Start\n');
  const { driver, file } = program;
  try {
    await focusMain(driver);
    for (const delay of ['20', '200']) {
      for (const [key, open, close] of MARKS) {
        const type = (text) => xdotool('type', '--delay', delay, '--', text);
        const press = () => xdotool('key', '--delay', delay, key);
        const what = (where) => `${key} ${where} at ${delay} ms per key`;

        // The habit: the mark opened, the word typed, the mark closed, on with the text.
        await setText(driver, '', 0);
        type('Hun var ');
        press();
        type('helt');
        press();
        type(' alene.');
        await saved(file, `Hun var ${open}helt${close} alene.`, what('around a typed word'));

        // The caret in, at the start of and at the end of a marked word.
        const marked = `Hun var ${open}helt${close} alene.`;
        const inner = 'Hun var '.length + open.length;
        const cases = [
          ['in the middle', inner + 2, `Hun var heXlt alene.`],
          ['at the start', inner, `Hun var Xhelt alene.`],
          ['at the end', inner + 4, `Hun var ${open}helt${close}X alene.`],
        ];
        for (const [where, caret, want] of cases) {
          await setText(driver, marked, caret);
          press();
          type('X');
          await saved(file, want, what(where));
        }
      }
    }
  } finally {
    await program.stop();
  }
});

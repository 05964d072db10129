// A footnote reference whose note was never written: one undo takes back the
// whole insertion, Backspace and Delete take the reference as one piece, and
// the editor and the print view show it alike.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const TEXT = 'Hun så fyret i klitten.\n';

let program;
before(async () => {
  program = await startWithText('Fyr.md', TEXT);
  const xid = await invokeFromPage(program.driver, 'test_x11_window', { label: 'main' });
  assert.ok(xid, 'the main window has an X window');
  xdotool('windowfocus', '--sync', String(xid));
});
after(async () => {
  await program?.stop();
});

// A fresh editor history with `text` and the caret at `caret`.
async function reset(text, caret) {
  await program.driver.executeScript(
    `const view = document.querySelector('.cm-content').cmTile.root.view;
     view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, selection: { anchor: arguments[1] }, addToHistory: false });
     view.focus();`,
    text,
    caret,
  );
  await fileReads(text, 'the text set');
}

const fileText = () => readFileSync(program.file, 'utf8');
const fileReads = (want, what) =>
  waitFor(() => fileText() === want, what).catch((err) => {
    throw new Error(`${err.message}; the file reads ${JSON.stringify(fileText())}`);
  });
const docText = () => program.driver.executeScript("return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString()");
const docReads = (want, what) =>
  waitFor(async () => (await docText()) === want, what).catch(async (err) => {
    throw new Error(`${err.message}; the editor holds ${JSON.stringify(await docText())}`);
  });

test('Ctrl+Alt+F, Escape, Ctrl+Z takes back the reference and its definition together', async () => {
  for (const [what, typed, together] of [
    ['right after the key', '', false],
    ['after typing first', ' Se', false],
    ['typing, the key, Escape and Ctrl+Z at 20 ms each', ' Se', true],
  ]) {
    const at = TEXT.indexOf(' i klitten');
    await reset(TEXT, at);
    const before = TEXT.slice(0, at) + typed + TEXT.slice(at);
    if (together) {
      xdotool('type', '--delay', '20', typed);
      xdotool('key', '--delay', '20', 'ctrl+alt+f', 'Escape', 'ctrl+z');
    } else {
      if (typed) xdotool('type', '--delay', '20', typed);
      await docReads(before, `typed first (${what})`);
      xdotool('key', '--delay', '20', 'ctrl+alt+f');
      await docReads(`${TEXT.slice(0, at)}${typed}[^1]${TEXT.slice(at)}\n[^1]: `, `the footnote inserted (${what})`);
      xdotool('key', '--delay', '20', 'Escape', 'ctrl+z');
    }
    await docReads(before, `one undo takes the whole footnote (${what})`);
    // And the undo stays: nothing comes back once the page settles.
    await fileReads(before, `the file without the footnote (${what})`);
  }
});

test('Backspace after and Delete before a reference without its note take the whole reference', async () => {
  const text = 'Hun så fyret[^2] i klitten.\n\n[^2]: \n';
  const ref = text.indexOf('[^2]');
  for (const [key, caret] of [
    ['BackSpace', ref + 4],
    ['Delete', ref],
  ]) {
    await reset(text, caret);
    xdotool('key', '--delay', '20', key);
    await docReads('Hun så fyret i klitten.\n\n[^2]: \n', `${key} beside the reference`);
  }
});

test('the editor and the print view show a reference without its note alike', async () => {
  const { driver } = program;
  for (const [text, want] of [
    ['Først[^a] og så[^b].\n\n[^b]: Noten.\n[^a]: \n', 'Først[^a] og så1.'],
    ['Først[^a] og så[^b].\n\n[^b]: Noten.\n', 'Først[^a] og så1.'],
    ['Først[^2] og så.\n\n[^2]: ', 'Først[^2] og så.'],
  ]) {
    await reset(text, text.length);
    // Away from the caret the marks give way to the display.
    const shown = await waitFor(
      () => driver.executeScript(
        `const line = document.querySelector('.cm-line');
         return line && line.textContent.startsWith('Først') ? line.textContent : null;`,
      ),
      'the first line drawn',
    );
    xdotool('key', 'ctrl+p');
    const printed = await waitFor(
      () => driver.executeScript(
        `const p = document.querySelector('.pv-article p');
         return document.body.classList.contains('print-preview') && !document.querySelector('.pv-laying') && p ? p.textContent : null;`,
      ),
      'the print view',
    );
    xdotool('key', 'Escape');
    await waitFor(() => driver.executeScript('return !document.body.classList.contains("print-preview")'), 'the print view closed');
    assert.deepEqual({ shown, printed }, { shown: want, printed: want }, JSON.stringify(text));
  }
});

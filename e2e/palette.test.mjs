// Ctrl+Shift+P with real X keys in the real program: the commands on the
// selection open, and a command chosen there works on the selection.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { editorAtEnd, invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

async function focusMain(driver) {
  const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
  assert.ok(xid, 'the main window has an X window');
  xdotool('windowfocus', '--sync', String(xid));
}

// The command menu as shown: its section headings and option labels.
const menu = (driver) =>
  driver.executeScript(`
    const m = document.querySelector('.kx-cmd-menu');
    if (!m) return null;
    return {
      sections: [...m.querySelectorAll('completion-section')].map((s) => s.textContent),
      options: [...m.querySelectorAll('li .cm-completionLabel')].map((o) => o.textContent),
    };`);

test('Ctrl+Shift+P opens the commands on the selection; the chosen one works on the selection only', async () => {
  const program = await startWithText('Palet.md', 'Første linje her\n\nAnden linje.\n');
  const { driver, file } = program;
  try {
    await editorAtEnd(driver);
    await focusMain(driver);
    xdotool('key', 'ctrl+Home');
    xdotool('key', 'shift+End');
    await waitFor(() => driver.executeScript('return window.getSelection().toString() === "Første linje her"'), 'the first line selected');

    xdotool('key', 'ctrl+shift+p');
    const shown = await waitFor(async () => {
      const m = await menu(driver);
      return m && m.options.length > 0 ? m : null;
    }, 'the command menu');
    // On a selection the transforms come first.
    assert.equal(shown.sections[0], 'Omform', JSON.stringify(shown));
    assert.ok(shown.options.includes('/citat'), JSON.stringify(shown));
    assert.equal(await driver.executeScript('return window.getSelection().toString()'), 'Første linje her', 'the selection stays');

    // Typed letters narrow the menu and never reach the text.
    xdotool('type', '--delay', '60', 'citat');
    await waitFor(async () => (await menu(driver))?.options[0] === '/citat', 'the menu narrowed to /citat');
    xdotool('key', 'Return');
    await waitFor(() => /^(\S)Første linje her(\S)\n\nAnden linje\.\n$/u.test(readFileSync(file, 'utf8')), 'the quoted line saved').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });
    assert.equal(await driver.executeScript('return !!document.querySelector(".kx-cmd-menu")'), false, 'the menu is closed');
  } finally {
    await program.stop();
  }
});

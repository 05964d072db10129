// Select all, then Ctrl+Alt+F or Ctrl+K with real keys: over text with a
// heading, a list, a footnote and a hidden tag, neither key has one place
// to act; each says so and leaves the file as it was.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const TEXT = '# Fyret\n\n- Et punkt om fyret\n- To\n\nHun så fyret i klitten.[^1]\n\n[^1]: Noten.\n\n<!-- kx:status vaerdi=igang -->\n';

test('select all and Ctrl+Alt+F or Ctrl+K: a short notice, the text untouched', async () => {
  const program = await startWithText('Fyr.md', TEXT);
  const { driver, file } = program;
  try {
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    assert.ok(xid, 'the main window has an X window');
    xdotool('windowfocus', '--sync', String(xid));
    const cases = [
      ['ctrl+alt+f', 'Sæt markøren, hvor fodnoten skal stå.'],
      ['ctrl+k', 'Et link laves på tekst i én linje. Markér en kortere tekst.'],
    ];
    for (const [key, notice] of cases) {
      xdotool('key', 'ctrl+a');
      xdotool('key', key);
      await waitFor(
        () => driver.executeScript('return [...document.querySelectorAll(".kx-notify")].some((n) => n.textContent.includes(arguments[0]))', notice),
        `the notice after ${key}`,
      );
      const doc = await driver.executeScript("return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString()");
      assert.equal(doc, TEXT, `${key} left the text as it was`);
      assert.equal(readFileSync(file, 'utf8'), TEXT, `${key} left the file as it was`);
    }
  } finally {
    await program.stop();
  }
});

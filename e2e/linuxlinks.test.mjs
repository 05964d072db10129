// Links as a Linux writer has them, followed with a real Ctrl+click in the
// real program: a backslash is a character of a file name, and a link on the
// last line, after the goal tag, works like any other.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const GOAL = '<!-- kx:maal type=hoejst antal=500 enhed=ord -->\n';

const editorText = (driver) => driver.executeScript('return document.querySelector(".cm-content").cmTile.root.view.state.doc.toString()');

// A real Ctrl+click on the middle of `word` in the editor.
async function ctrlClick(driver, word) {
  const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
  xdotool('windowfocus', '--sync', String(xid));
  // The label is drawn in pieces; its first piece is on the link.
  const at = await waitFor(
    () =>
      driver.executeScript(`const line = [...document.querySelectorAll('.cm-line')].find((l) => l.textContent.includes(arguments[0]));
        const piece = line?.querySelector('.kx-link');
        if (!piece) return null;
        const r = piece.getBoundingClientRect();
        return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, word),
    `the link ${word} on screen`,
  );
  const origin = await driver.executeScript('return { x: window.screenX + (window.outerWidth - window.innerWidth), y: window.screenY + (window.outerHeight - window.innerHeight) }');
  xdotool('mousemove', '--sync', String(origin.x + at.x), String(origin.y + at.y));
  xdotool('keydown', 'ctrl', 'click', '1', 'keyup', 'ctrl');
}

test('Ctrl+click follows a link to a name with a backslash, and one on the last line after the goal tag', async () => {
  const cases = [
    ['a backslash in the name', `Se [Baglæns](Back\\slash.md) her.\n\n${GOAL}`, 'Baglæns', 'Back\\slash.md'],
    ['the last line, after the goal tag', `Teksten.\n\n${GOAL}[Sidst](Sidste.md)`, 'Sidst', 'Sidste.md'],
  ];
  for (const [what, text, word, target] of cases) {
    const program = await startWithText('Hoved.md', text);
    const { driver, file } = program;
    try {
      writeFileSync(path.join(path.dirname(file), target), `Målet for ${what}.\n`);
      await ctrlClick(driver, word);
      await waitFor(async () => (await editorText(driver)) === `Målet for ${what}.\n`, `${what}: the linked text open`).catch(async (err) => {
        const banner = await driver.executeScript('return document.getElementById("banner")?.textContent ?? ""');
        throw new Error(`${err.message}; the banner: ${JSON.stringify(banner)}`);
      });
    } finally {
      await program.stop();
    }
  }
  assert.ok(true);
});

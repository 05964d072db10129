// Links as a Linux writer has them, followed with a real Ctrl+click in the
// real program: a backslash is a character of a file name, and a link on the
// last line, after the goal tag, works like any other.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { ctrlClickLink, startWithText, waitFor } from './helpers.mjs';

const GOAL = '<!-- kx:maal type=hoejst antal=500 enhed=ord -->\n';

const editorText = (driver) => driver.executeScript('return document.querySelector(".cm-content").cmTile.root.view.state.doc.toString()');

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
      await ctrlClickLink(driver, word);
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

// The print view's "Kommentarer og rettelser i Word" in the real program: the
// box stands exactly when the Word file would carry comments or changes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { startWithText, waitFor } from './helpers.mjs';

const LABEL = 'Kommentarer og rettelser i Word';

test('the Word box for comments and changes stands for comments and changes, not for dimmed text', async () => {
  const cases = [
    ['only an HTML comment', 'Et afsnit. <!-- se her -->\n\nEt andet afsnit.\n', true],
    ['only a suggestion', 'Et {++nyt ++}afsnit.\n', true],
    ['only dimmed text', 'Et {--dæmpet--} afsnit.\n', false],
    ['only program blocks', 'Et afsnit.\n\n<!-- kx:maal type=hoejst antal=500 enhed=ord -->\n', false],
  ];
  for (const [what, text, shown] of cases) {
    const program = await startWithText('Udskrift.md', text);
    const { driver } = program;
    try {
      await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
      const labels = await waitFor(
        () =>
          driver.executeScript(`const side = document.querySelector('.pv-side');
            if (!document.body.classList.contains('print-preview') || !side || !side.textContent.includes('Dæmpet tekst')) return null;
            return [...side.querySelectorAll('label')].map((l) => l.textContent.trim());`),
        `${what}: the print view's options`,
      );
      assert.equal(labels.includes(LABEL), shown, `${what}: ${JSON.stringify(labels)}`);
    } finally {
      await program.stop();
    }
  }
});

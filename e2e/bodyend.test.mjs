// Where the text itself ends, in the real window: the outline lists the
// headings that follow a hidden block inside the text, and stops before a
// closing footnote definition with an indented second line as before.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { startWithText, waitFor } from './helpers.mjs';

const TEXT = [
  '# Første del',
  '',
  'Et afsnit.',
  '',
  '<!-- kx:claude id=c1 type=faktatjek dato=2026-01-01',
  '{"claims":[]}',
  '-->',
  '',
  '    <!-- kx:parkeret id=p1 dato=2026-01-01 -->',
  '',
  '# Anden del',
  '',
  'Mere tekst.[^1]',
  '',
  '[^1]: En note',
  '    og en anden linje',
  '',
].join('\n');

test('the outline reaches past a hidden block inside the text and stops at the notes', async () => {
  const program = await startWithText('Slutningen.md', TEXT);
  const { driver } = program;
  try {
    const content = await driver.findElement(By.css('.cm-content'));
    await waitFor(async () => {
      await content.click();
      return true;
    }, 'the editor to take a click');
    await content.sendKeys(Key.chord(Key.CONTROL, 'j'));
    const rows = await waitFor(
      () => driver.executeScript('const r = [...document.querySelectorAll("#lv-disposition .outline-row")]; return r.length ? r.map((b) => b.textContent) : null'),
      'the outline',
    );
    assert.deepEqual(rows, ['Første del', 'Anden del']);
  } finally {
    await program.stop();
  }
});

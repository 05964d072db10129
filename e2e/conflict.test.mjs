// A change from outside in the very place the writer types: the window keeps
// the writer's words as a version the history lists, and says so.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { editorAtEnd, invokeFromPage, startWithText, waitFor } from './helpers.mjs';

test('a conflict with an outside change leaves the writer\'s text as a version', async () => {
  const program = await startWithText('Strid.md', 'Linje et\n');
  try {
    const { driver, file } = program;
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.BACK_SPACE);
    await content.sendKeys(' og mine ord');
    // Before the autosave: another program rewrites the same line.
    writeFileSync(file, 'Linje et rettet udefra\n');
    await waitFor(
      () => driver.executeScript('return document.body.textContent.includes("Begge udgaver ligger i Versioner")'),
      'the conflict banner',
    );
    let last = null;
    const kept = await waitFor(async () => {
      const entries = (await invokeFromPage(driver, 'history_list', { path: file })) ?? [];
      last = entries;
      for (const entry of entries) {
        const version = await invokeFromPage(driver, 'history_get', { id: entry.id });
        if (version && version.text.includes('og mine ord')) return version;
      }
      return null;
    }, 'the writer\'s text among the versions').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(last)}`);
    });
    assert.match(kept.text, /^Linje et og mine ord\n?$/);
  } finally {
    await program.stop();
  }
});

// Ctrl+N in a text window opens a new empty text, "Uden titel.md", beside the
// text that was open when that lies in a library, in a window of its own.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { invokeFromPage, startProgram, waitFor } from './helpers.mjs';

test('Ctrl+N opens "Uden titel.md" beside the open text, in a new window', async () => {
  let folder = null;
  const program = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => {
      folder = path.join(home.dir, 'Bog');
      mkdirSync(folder, { recursive: true });
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
      const text = path.join(folder, 'Kapitel.md');
      writeFileSync(text, 'Første kapitel\n');
      return [text];
    },
  });
  const { driver } = program;
  try {
    await waitFor(
      () => driver.executeScript('return [...document.querySelectorAll(".cm-line")].some((l) => l.textContent.includes("Første kapitel"))'),
      'the text in the editor',
    );
    const content = await driver.findElement(By.css('.cm-content'));
    await content.click();
    await content.sendKeys(Key.chord(Key.CONTROL, 'n'));
    const untitled = path.join(folder, 'Uden titel.md');
    await waitFor(() => existsSync(untitled), 'the new text on disk');
    assert.equal(statSync(untitled).size, 0);
    await waitFor(
      async () => (await invokeFromPage(driver, 'test_window_title', { label: 'tekst-1' })) === 'Uden titel',
      'a new window showing the new text',
    );
    // The first window keeps its text.
    assert.ok(
      await driver.executeScript('return [...document.querySelectorAll(".cm-line")].some((l) => l.textContent.includes("Første kapitel"))'),
    );
    assert.equal(readFileSync(path.join(folder, 'Kapitel.md'), 'utf8'), 'Første kapitel\n');
  } finally {
    await program.stop();
  }
});

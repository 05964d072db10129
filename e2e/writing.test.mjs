// Writing modes, the outline, the count and the shortcut help in the real
// window: keys switch the modes and store them, typed quotes follow the
// style, the outline lists the headings, the count shows with its setting.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { startWithText, waitFor } from './helpers.mjs';

const TEXT = '# Første del\n\nEt afsnit her.\n\n## Et afsnit\n\nMere tekst.\n\n# Anden del\n\nSidste afsnit.\n';

test('modes, quotes, outline, count and shortcut help', async () => {
  const program = await startWithText('Moder.md', TEXT, { quotes: 'low', alwaysShowCount: true });
  const { driver, file, home } = program;
  const settingsFile = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'settings.json');
  try {
    const content = await driver.findElement(By.css('.cm-content'));
    await waitFor(async () => {
      await content.click();
      return true;
    }, 'the editor to take a click');

    // The count shows at once with the setting on.
    await waitFor(
      () => driver.executeScript('const c = document.getElementById("count"); return c.classList.contains("always") && c.querySelector(".count-short")?.textContent === "13 ord"'),
      'the word count',
    );

    // Ctrl+D: focus mode dims the other paragraphs and is stored.
    for (const line of await driver.findElements(By.css('.cm-line'))) {
      if ((await line.getText()) === 'Et afsnit her.') await line.click();
    }
    await content.sendKeys(Key.chord(Key.CONTROL, 'd'));
    await waitFor(() => driver.executeScript('return document.querySelectorAll(".cm-line.kx-unfocus").length > 3'), 'dimmed lines');
    await waitFor(() => JSON.parse(readFileSync(settingsFile, 'utf8')).focusMode === true, 'focusMode stored');
    assert.equal(await driver.executeScript('return [...document.querySelectorAll(".cm-line:not(.kx-unfocus)")].map((l) => l.textContent).join("|")'), 'Et afsnit her.');

    // Ctrl+T: typewriter mode pads the text by half the view and keeps the caret's line in the middle.
    await content.sendKeys(Key.chord(Key.CONTROL, 't'));
    await waitFor(() => JSON.parse(readFileSync(settingsFile, 'utf8')).typewriter === true, 'typewriter stored');
    const middle = await waitFor(
      () => driver.executeScript(`
        const s = document.querySelector('.cm-scroller');
        const pad = parseFloat(getComputedStyle(document.querySelector('.cm-content')).paddingTop);
        const caret = document.querySelector('.cm-cursor-primary, .cm-cursor');
        if (!caret || pad < s.clientHeight / 2 - 40) return null;
        const c = caret.getBoundingClientRect();
        const b = s.getBoundingClientRect();
        return Math.abs((c.top + c.bottom) / 2 - (b.top + s.clientHeight / 2));`),
      'the typewriter padding',
    );
    assert.ok(middle < 30, `the caret's line is ${middle}px from the middle`);

    // A typed quote pair becomes „…“.
    await content.sendKeys(Key.chord(Key.CONTROL, Key.END));
    await content.sendKeys('"Hej"');
    await waitFor(() => readFileSync(file, 'utf8').endsWith('„Hej“'), 'the quotes saved');

    // Ctrl+J: the outline lists the headings with the current one marked.
    await content.sendKeys(Key.chord(Key.CONTROL, 'j'));
    const rows = await waitFor(
      () => driver.executeScript('const r = [...document.querySelectorAll("#lv-disposition .outline-row")]; return r.length ? r.map((b) => (b.classList.contains("active") ? "*" : "") + b.textContent) : null'),
      'the outline',
    );
    assert.deepEqual(rows, ['Første del', 'Et afsnit', '*Anden del']);
    assert.equal(await driver.executeScript('return document.activeElement.textContent'), 'Anden del');

    // F1 opens the shortcut help; Escape closes it.
    await driver.executeScript('document.querySelector(".cm-content").focus()');
    await content.sendKeys(Key.F1);
    await waitFor(() => driver.executeScript('return !!document.querySelector(".keys-sheet[aria-label=Genveje]")'), 'the shortcut help');
    await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
    await waitFor(() => driver.executeScript('return !document.querySelector(".keys")'), 'the help closed');
  } finally {
    await program.stop();
  }
});

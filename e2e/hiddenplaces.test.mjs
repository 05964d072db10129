// The AI help panel writes into the writer's text only: in the real program,
// a saved finding whose passage has gone to the clippings counts as gone, and
// "Kommentar" leaves the clipping whole.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { editorAtEnd, startWithText, waitFor } from './helpers.mjs';

const script = (driver, code, ...args) => driver.executeScript(code, ...args);

test('"Kommentar" on a finding whose passage went to the clippings writes nothing and shows the place as gone', async () => {
  const text = 'Her mangler TK endnu.\n\nAndet afsnit.\n';
  const program = await startWithText('Fund.md', text);
  const { driver, file } = program;
  try {
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.ENTER, '/tjek');
    await waitFor(() => script(driver, 'return !!document.querySelector(".kx-cmd-menu")'), 'the command menu');
    await content.sendKeys(Key.ENTER);
    await waitFor(
      () => script(driver, 'return [...document.querySelectorAll(".cr-result .cl-tools button")].find((b) => b.textContent === "Kommentar") ?? null'),
      'the finding with its comment tool',
    );

    // The passage goes to the clippings.
    await script(driver, 'document.querySelector(".cm-content").cmTile.root.view.dispatch({ selection: { anchor: 0, head: 21 } })');
    await content.sendKeys(Key.chord(Key.CONTROL, Key.ALT, 'x'));
    await waitFor(() => /<!-- kx:parkeret [^\n]*\nHer mangler TK endnu\.\n-->/.test(readFileSync(file, 'utf8')), 'the passage in the clippings, saved');
    const parked = readFileSync(file, 'utf8');

    // Parking showed the clippings; back to the AI help tab, and its card as drawn now.
    await waitFor(
      () =>
        script(driver, `document.getElementById('rp-tab-claude')?.click();
          const b = [...document.querySelectorAll('.cr-result .cl-tools button')].find((x) => x.textContent === 'Kommentar');
          b?.click();
          return !!b;`),
      'the comment tool clicked',
    );
    await waitFor(
      () => script(driver, 'return [...document.querySelectorAll(".cr-result .cl-unverified")].some((p) => p.textContent === "Stedet står ikke længere sådan i teksten.")'),
      'the finding shown as gone',
    );
    assert.equal(await script(driver, 'return document.querySelector(".cm-content").cmTile.root.view.state.doc.toString()'), parked, 'nothing written');
    assert.equal(readFileSync(file, 'utf8'), parked);
  } finally {
    await program.stop();
  }
});

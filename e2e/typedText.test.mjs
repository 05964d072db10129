// Typed keys in the real program: the editor puts the characters in itself,
// so the web view keeps no undo steps of its own (each one held the nodes of
// a line the editor had already redrawn, for as long as the page lived);
// the text, the saved file and the editor's undo are as before.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { editorAtEnd, savedText, startWithText, waitFor } from './helpers.mjs';

test('typing leaves no undo steps in the web view; the file and undo are as before', async () => {
  const program = await startWithText('Skrift.md', 'Hun gik langs stranden.\n');
  const { driver, file } = program;
  try {
    const content = await editorAtEnd(driver);
    await content.sendKeys('\nog hun tænkte "på" det');
    const doc = () => driver.executeScript("return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString()");
    await waitFor(async () => (await doc()).endsWith('det'), 'the typed text in the editor');
    // The typed quote went through the editor's quote handler, as before.
    assert.equal(await doc(), 'Hun gik langs stranden.\nog hun tænkte „på“ det');
    assert.equal(await driver.executeScript("return document.queryCommandEnabled('undo')"), false);
    await savedText(file, 'the typed text saved', (t) => t === 'Hun gik langs stranden.\nog hun tænkte „på“ det');
    // Undo is the editor's own: it takes the typing back.
    await content.sendKeys(Key.chord(Key.CONTROL, 'z'));
    await waitFor(async () => !(await doc()).endsWith('det'), 'the typing undone');
  } finally {
    await program.stop();
  }
});

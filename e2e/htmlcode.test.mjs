// JavaScript and CSS in a text's HTML are parsed by their grammars, which the
// page fetches only for a text that has them: a comment in a <style> or a
// <script> is dimmed when the text first shows, as an HTML comment is.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startWithText, waitFor } from './helpers.mjs';

const TEXT = '# Kode\n\nBrødtekst her.\n\n<!-- htmlnote -->\n\n<style>\np { color: red } /* stilnote */\n</style>\n\n<script>\nlet x = 1; // skriptnote\n</script>\n';

// The colour of the text around each word, read when the words first show.
const COLOURS = `
  const words = ["Brødtekst", "htmlnote", "stilnote", "skriptnote"];
  const content = document.querySelector(".cm-content");
  if (!content || !words.every((w) => content.textContent.includes(w))) return null;
  const walker = document.createTreeWalker(content, NodeFilter.SHOW_TEXT);
  const out = {};
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    for (const w of words) if (n.data.includes(w)) out[w] = getComputedStyle(n.parentElement).color;
  }
  return out;`;

test('a comment in a text\'s <style> and <script> is dimmed as the text first shows', async () => {
  const program = await startWithText('Kode.md', TEXT);
  try {
    const colours = await waitFor(() => program.driver.executeScript(COLOURS), 'the text in the editor');
    assert.notEqual(colours.htmlnote, colours['Brødtekst'], `an HTML comment is dimmed: ${JSON.stringify(colours)}`);
    assert.equal(colours.stilnote, colours.htmlnote, 'a CSS comment too');
    assert.equal(colours.skriptnote, colours.htmlnote, 'a JavaScript comment too');
  } finally {
    await program.stop();
  }
});

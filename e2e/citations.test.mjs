// Citations of a text's own sources in the real text page: the editor shows
// them in author–year form, and the print view ends with the reference list,
// both as the golden in ui/test/fixtures/references says.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { root, startWithText, waitFor } from './helpers.mjs';

const fixture = (name) => readFileSync(path.join(root, 'ui', 'test', 'fixtures', 'references', name), 'utf8');
const ESSAY = fixture('essay.md');

// The golden's reference list, each entry as the reader sees it: the
// emphasis marks gone, escaped characters as written.
const GOLDEN = fixture('essay.forfatter-aar.da.md');
const HEADING = GOLDEN.slice(GOLDEN.lastIndexOf('\n## ') + 4).split('\n')[0];
const ENTRIES = GOLDEN.slice(GOLDEN.lastIndexOf('\n## '))
  .split('\n\n')
  .filter((p) => p.startsWith('\u2064'))
  .map((p) => p.slice(1).trim().replace(/(\\?)\*/g, (m, esc) => (esc ? '*' : '')));

let program;
before(async () => {
  program = await startWithText('Skrivning.md', ESSAY);
});
after(async () => {
  await program?.stop();
});

test('the editor shows a citation in author–year form with its letter, and marks an unknown key', async () => {
  const { driver } = program;
  const shown = await waitFor(
    () =>
      driver.executeScript(`
        const cites = [...document.querySelectorAll('.cm-content .kx-cite')].map((e) => e.textContent);
        const unknown = [...document.querySelectorAll('.cm-content .kx-cite-unknown')].map((e) => e.textContent);
        return cites.length >= 2 && unknown.length > 0 ? { cites, unknown } : null;`),
    'the citations in the editor',
  );
  // The footnote definitions are shown elsewhere; the body's two citations come first.
  assert.deepEqual({ cites: shown.cites.slice(0, 2), unknown: shown.unknown }, { cites: ['(Doe, 2020b, s. 12)', '(se Doe, 2020a)'], unknown: ['[@ukendt]'] });
  const hiddenList = await driver.executeScript("return document.querySelector('.cm-content').textContent.includes('kx:kilder')");
  assert.equal(hiddenList, false, 'the source list itself is hidden');
});

test('the print view ends with the reference list', async () => {
  const { driver } = program;
  await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await waitFor(
    () => driver.executeScript('return document.body.classList.contains("print-preview") && document.querySelectorAll(".pv-article .pv-ref").length > 0'),
    'the print view with its reference list',
  );
  const article = await driver.executeScript(`
    const body = [...document.querySelector('.pv-article').children].filter((e) => !e.matches('.footnotes, .pv-pagenotes'));
    const tail = body.slice(-3);
    return {
      tags: tail.map((e) => e.tagName.toLowerCase() + (e.className ? '.' + e.className : '')),
      texts: tail.map((e) => e.textContent),
      emphasis: tail.slice(1).map((e) => [...e.querySelectorAll('em')].map((m) => m.textContent)),
      cited: document.querySelector('.pv-article').textContent.includes('(Doe, 2020b, s.'),
    };`);
  assert.deepEqual(article.tags, ['h2', 'p.pv-ref', 'p.pv-ref']);
  assert.deepEqual(article.texts, [HEADING, ...ENTRIES]);
  assert.deepEqual(article.emphasis, [['Tidsskrift for Tekst', '12'], ['Beta: en bog']]);
  assert.ok(article.cited, 'the citation in the text is resolved');
});

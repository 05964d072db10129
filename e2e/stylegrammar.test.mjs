// The Danish grammar and wording rules in the real window: the worker reads
// the word data at its start, an agreement error is marked in the grammar
// style with its suggestion in the tooltip, and "Ret til" from the page's
// menu description fixes it. Nothing inside a quotation is marked.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { menuFindingAt, shootPage, startWithText, waitFor } from './helpers.mjs';

const TEXT = ['# Grammatik', '', 'Vi så et stor hus ved søen, og vi kom hjem idag.', '', '»Vi så et stor hus idag.«', ''].join('\n');

const marks = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('.cm-content .kx-style')].map((el) => [el.className, el.textContent, el.getAttribute('title')]);`,
  );

test('a grammar finding is marked with its suggestion and fixed from the menu', async () => {
  const program = await startWithText('Grammatik.md', TEXT, { styleCheck: true, theme: 'lys' });
  const { driver, file } = program;
  try {
    const shown = await waitFor(async () => {
      const m = await marks(driver);
      return m.some(([, text]) => text === 'stor') && m.some(([, text]) => text === 'idag') ? m : null;
    }, 'the grammar and wording marks');
    const stor = shown.filter(([, text]) => text === 'stor');
    assert.equal(stor.length, 1, 'the quoted one is not marked');
    assert.match(stor[0][0], /\bkx-style-grammatik\b/);
    assert.equal(stor[0][2], 'Efter »et« og foran et et-ord: »stort«. Forslag: »stort«');
    assert.equal(shown.filter(([, text]) => text === 'idag').length, 1);
    await shootPage(driver, 'stylegrammar.png');

    const finding = await menuFindingAt(driver, 'stor');
    assert.deepEqual(
      finding.map((e) => e.label),
      ['Efter »et« og foran et et-ord: »stort«.', 'Ret til »stort«', 'Ikke nyttigt'],
    );
    await driver.executeScript('window.__kxMenu.run(arguments[0])', finding[1].id);
    await waitFor(() => readFileSync(file, 'utf8').includes('Vi så et stort hus ved søen'), 'the fix saved');
    assert.ok(readFileSync(file, 'utf8').includes('»Vi så et stor hus idag.«'), 'the quotation is untouched');
    await waitFor(async () => !(await marks(driver)).some(([, text]) => text === 'stor' || text === 'stort'), 'the mark gone');
  } finally {
    await program.stop();
  }
});

test('removing a doubled word from the menu takes its blank along', async () => {
  const program = await startWithText('Dobbelt.md', '# Dobbelt\n\nHan og og hun gik hjem.\n', { styleCheck: true, theme: 'lys' });
  const { driver, file } = program;
  try {
    await waitFor(async () => (await marks(driver)).some(([cls, text]) => text === 'og' && /grammatik/.test(cls)), 'the doubled word marked');
    const finding = await driver.executeScript(
      `const el = [...document.querySelectorAll('.cm-content .kx-style')].find((e) => e.textContent === 'og');
       const r = el.getBoundingClientRect();
       const [x, y] = [r.left + r.width / 2, r.top + r.height / 2];
       document.elementFromPoint(x, y).dispatchEvent(new MouseEvent('contextmenu', { clientX: x, clientY: y, bubbles: true, cancelable: true }));
       return JSON.parse(window.__kxMenu.context()).finding;`,
    );
    const remove = finding.find((e) => e.label === 'Fjern');
    assert.ok(remove, JSON.stringify(finding));
    await driver.executeScript('window.__kxMenu.run(arguments[0])', remove.id);
    await waitFor(() => readFileSync(file, 'utf8') === '# Dobbelt\n\nHan og hun gik hjem.\n', 'the fix saved with one blank');
  } finally {
    await program.stop();
  }
});

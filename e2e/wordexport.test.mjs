// "Gem som Word" in the real print view: the save dialog, the Word module
// loaded on demand, "write_export" writing the bytes; and the page designer
// on the preview paper, driven with the keyboard.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import JSZip from 'jszip';
import { Key } from 'selenium-webdriver';
import { startWithText, waitFor } from './helpers.mjs';

const shots = process.env.PV_SHOT ?? null;
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const visibleWindows = () => {
  try {
    return new Set(xdotool('search', '--onlyvisible', '--name', '.*').split('\n').filter(Boolean));
  } catch {
    return new Set();
  }
};
const shoot = (name) => {
  if (shots) execFileSync('import', ['-window', 'root', `${shots}-${name}.png`]);
};

const TEXT = [
  '# Fyrtårnet',
  '',
  'Vogteren tændte lampen[^1] hver aften {>>Hvilken årstid?<<} og skibene {++langt ude++} så den.',
  '',
  '## Om natten',
  '',
  '- lyset drejede',
  '- {~~mågerne~>ternerne~~} skreg',
  '',
  '[^1]: En petroleumslampe.',
  '',
].join('\n');

let program;
before(async () => {
  program = await startWithText('Fyrtaarnet.md', TEXT, { authorName: 'Ane Forfatter' });
});
after(async () => {
  await program?.stop();
});

async function openPrintView(driver) {
  await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await waitFor(() => driver.executeScript('return document.body.classList.contains("print-preview") && document.querySelectorAll(".pv-sheet").length > 0 && !document.querySelector(".pv-laying")'), 'the print view');
}

test('"Gem som Word" writes a .docx with the tracked changes, the comment and the footnote', async () => {
  const { driver, home } = program;
  await openPrintView(driver);
  // The Word module is not loaded before it is needed.
  const before = await driver.executeScript('return performance.getEntriesByType("resource").map((e) => e.name).filter((n) => /\\/word-[^/]*\\.js$/.test(n))');
  assert.deepEqual(before, []);

  const out = path.join(home.dir, 'Ud');
  mkdirSync(out, { recursive: true });
  const target = path.join(out, 'Fyrtårnet.docx');
  const windowsBefore = visibleWindows();
  await driver.executeScript('document.querySelector(\'.pv-actions [data-pv="word"]\').click()');
  const dialog = await waitFor(() => [...visibleWindows()].find((w) => !windowsBefore.has(w)), 'the save dialog');
  xdotool('windowfocus', '--sync', dialog);
  shoot('word-dialog');
  xdotool('key', 'ctrl+a');
  xdotool('type', '--delay', '15', target);
  xdotool('key', 'Return');
  const banner = await waitFor(() => driver.executeScript('const b = document.getElementById("banner"); return !b.hidden && b.textContent'), 'the message', 90000);
  shoot('word-saved');
  assert.match(banner, /Word-filen er gemt: Fyrtårnet\.docx/);
  assert.ok(existsSync(target));

  const zip = await JSZip.loadAsync(readFileSync(target));
  const doc = await zip.file('word/document.xml').async('string');
  assert.match(doc, /<w:pStyle w:val="Title"\/>[\s\S]*Fyrtårnet/);
  assert.match(doc, /<w:pStyle w:val="Heading2"\/>/);
  assert.match(doc, /<w:ins [^>]*w:author="Ane Forfatter"[^>]*><w:r><w:t xml:space="preserve">langt ude</);
  assert.match(doc, /<w:del [^>]*><w:r><w:delText xml:space="preserve">mågerne</);
  assert.match(doc, /<w:footnoteReference w:id="1"\/>/);
  assert.match(doc, /<w:commentReference w:id="1"\/>/);
  assert.match(await zip.file('word/comments.xml').async('string'), /Hvilken årstid\?/);
  assert.match(await zip.file('word/footnotes.xml').async('string'), /En petroleumslampe\./);
  assert.match(await zip.file('word/numbering.xml').async('string'), /<w:lvlText w:val="–"\/>/);
});

test('the page designer: a piece lifted with Enter, moved with the arrows and dropped lands in the layout and the sheets', async () => {
  const { driver } = program;
  if (!(await driver.executeScript('return document.body.classList.contains("print-preview")'))) await openPrintView(driver);
  await driver.executeScript('document.querySelector(\'[data-pv="design"]\').click()');
  await waitFor(() => driver.executeScript('return !!document.querySelector(".pv-designing [data-slot=\\"top-left\\"]")'), 'the designer');
  assert.equal(await driver.executeScript('return document.activeElement.dataset.pv'), 'back');
  shoot('designer');

  // The page number lifted from the side panel goes to the first empty slot (top left), then one step right is taken.
  await driver.executeScript('document.querySelector(\'[data-key="view:pages"]\').click()');
  await waitFor(() => driver.executeScript('return document.activeElement?.dataset.key === "view:pages"'), 'the other pages');
  const chip = await driver.findElement({ css: '[data-key="chip:pageNumber"]' });
  await driver.executeScript('arguments[0].focus()', chip);
  await chip.sendKeys(Key.ENTER);
  const live = () => driver.executeScript('return document.querySelector(".pv-live").textContent');
  await waitFor(async () => /Øverst til venstre\.$/.test(await live()), 'the lift announced');
  await driver.switchTo().activeElement().sendKeys(Key.ARROW_RIGHT);
  await waitFor(async () => (await live()) === 'Øverst i midten.', 'the move announced');
  await driver.switchTo().activeElement().sendKeys(Key.ARROW_RIGHT);
  await waitFor(async () => (await live()) === 'Øverst til højre.', 'the second move announced');
  shoot('designer-lifted');
  await driver.switchTo().activeElement().sendKeys(Key.ENTER);
  await waitFor(async () => (await live()) === 'Sidetal: øverst til højre.', 'the drop announced');
  const stored = await driver.executeScript('return JSON.parse(localStorage.getItem("kx-sidedesign-1")).current.pages["top-right"]');
  assert.deepEqual(stored, [{ kind: 'pageNumber' }]);

  // A bad margin is refused with the bounds.
  const top = await driver.findElement({ css: '[data-key="m:top"]' });
  await top.clear();
  await top.sendKeys('0,5', Key.ENTER);
  await waitFor(async () => (await live()) === 'Skriv et tal mellem 1 og 8 cm.', 'the margin refused');
  assert.equal(await top.getAttribute('aria-invalid'), 'true');

  // Back to the preview: the other pages' heads carry the page number at the right.
  await driver.executeScript('document.querySelector(\'[data-pv="back"]\').click()');
  await waitFor(() => driver.executeScript('return document.querySelectorAll(".pv-sheet").length > 0 && !document.querySelector(".pv-laying") && !document.querySelector(".pv-designing")'), 'the preview');
  const heads = await driver.executeScript('return [...document.querySelectorAll(".pv-sheet-head")].map((h) => [...h.children].map((c) => c.textContent))');
  assert.equal(heads[0][2], '', 'the first page keeps its own heads');
  assert.equal(await driver.executeScript('return document.activeElement.dataset.pv'), 'design');
  shoot('after-design');
});

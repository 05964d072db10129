// Page breaks and the files' facts as a reader meets them, in the real print
// view with both templates: a heading never ends a page, a quote that runs
// on to the next page draws its rule on each page only (never through the
// foot, the head or the room between the sheets), a page whose note went on
// to the next one draws no note rule; the PDF carries the text's title and
// author (pdfinfo), the Word file names the writer as its last modifier.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import JSZip from 'jszip';
import { Key } from 'selenium-webdriver';
import { answerSaveDialog, shootPage, startWithText, visibleWindows, waitFor } from './helpers.mjs';

const WORDS = 'havet lå stille under månen og bølgerne slog mod stenene ved kysten hvor fiskerne boede i små huse af kalket sten'.split(' ');
const words = (n, from) => Array.from({ length: n }, (_, k) => WORDS[(from + k) % WORDS.length]).join(' ');

// Sections of changing length: headings before code blocks (which never
// split, so a heading near a page's foot would stay behind alone), quotes of
// several paragraphs, and references near the foot of a page whose long
// notes cannot go with them.
function text() {
  const out = ['# Havet og kysten', ''];
  const notes = [];
  for (let i = 1; i <= 48; i++) {
    out.push(`Afsnit ${i} ${words(30 + ((i * 29) % 80), i)}.${i % 5 === 0 ? `[^n${i}]` : ''}`, '');
    if (i % 5 === 0) notes.push(`[^n${i}]: Note ${i} ${words(70 + ((i * 13) % 40), i + 3)}.`);
    if (i % 3 === 0) {
      out.push(`## Overskrift ${i}`, '', '```', ...Array.from({ length: 6 + (i % 7) }, (_, k) => `linje ${k} ${words(5, i + k)}`), '```', '');
    }
    if (i % 4 === 0) {
      out.push(...[0, 1, 2].flatMap((k) => [`> Citat ${i}.${k} ${words(40 + ((i + k) * 17) % 50, i + k)}.`, '>']), '');
    }
  }
  return [...out, ...notes, ''].join('\n');
}

// What the preview shows, sheet by sheet.
const SEEN = `
  const sheets = [...document.querySelectorAll('.pv-sheet')].map((s) => ({
    top: s.getBoundingClientRect().top,
    bottom: s.getBoundingClientRect().bottom,
    columnTop: s.querySelector('.pv-sheet-head').getBoundingClientRect().bottom,
    columnBottom: s.querySelector('.pv-sheet-foot').getBoundingClientRect().top,
  }));
  const sheetOf = (y) => sheets.findIndex((s) => y >= s.top - 1 && y <= s.bottom + 1);
  const article = document.querySelector('.pv-flow .pv-article');
  const visibleText = (n) => n.data.trim() && !n.parentElement.closest('[hidden], .pv-pagenotes, .footnotes');
  // Headings whose next line of text stands on a later sheet.
  const stranded = [];
  for (const h of article.querySelectorAll('h1, h2, h3, h4, h5, h6')) {
    if (h.closest('[hidden]')) continue;
    const rects = h.getClientRects();
    if (!rects.length) continue;
    const own = sheetOf(rects[rects.length - 1].bottom - 1);
    const walker = document.createTreeWalker(article, NodeFilter.SHOW_TEXT);
    walker.currentNode = h.lastChild ?? h;
    let next = null;
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (h.contains(n) || !visibleText(n)) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const r = [...range.getClientRects()].find((x) => x.height > 0);
      if (r) { next = sheetOf(r.top + 1); break; }
    }
    if (next !== null && next !== own) stranded.push(h.textContent.trim());
  }
  // Quotes whose box (and so its rule) reaches out of a sheet's column.
  const quotes = [];
  for (const q of article.querySelectorAll('blockquote')) {
    const r = q.getBoundingClientRect();
    if (r.height < 1) continue;
    if (!sheets.some((s) => r.top >= s.columnTop - 1 && r.bottom <= s.columnBottom + 1)) quotes.push(q.textContent.trim().slice(0, 16));
  }
  // Note rules drawn by blocks that hold no notes.
  const emptyRules = [...article.querySelectorAll('.pv-pagenotes')]
    .filter((b) => !b.querySelector('li') && getComputedStyle(b, '::before').content !== 'none')
    .map((b) => sheetOf(b.getBoundingClientRect().bottom - 1));
  const blocks = article.querySelectorAll('.pv-pagenotes li').length;
  return { sheets: sheets.length, stranded, quotes, emptyRules, placed: blocks };`;

const laidOut = (driver) =>
  waitFor(
    () => driver.executeScript('return document.body.classList.contains("print-preview") && /\\d+ (sider?|pages?)$/.test(document.querySelector(".pv-pages-count")?.textContent ?? "") && !document.querySelector(".pv-laying")'),
    'the pages',
    180000,
  );

// Clicks an export action, answers its dialog with `target` and waits for
// the file and the message.
async function exportTo(driver, action, target) {
  rmSync(target, { force: true });
  await driver.executeScript('document.getElementById("banner").hidden = true');
  const windowsBefore = visibleWindows();
  await driver.executeScript(`document.querySelector('.pv-actions [data-pv="${action}"]').click()`);
  await answerSaveDialog(driver, windowsBefore, target);
  await waitFor(() => driver.executeScript('const b = document.getElementById("banner"); return !b.hidden && /gemt|saved/.test(b.textContent)'), 'the message after saving', 300000);
  assert.ok(existsSync(target), target);
}

let program;
before(async () => {
  program = await startWithText('Havet.md', text(), { authorName: 'Ane Forfatter' });
  await program.driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await laidOut(program.driver);
});
after(async () => {
  await program?.stop();
});

test('no heading ends a page, no quote rule crosses a page edge, no note rule stands without notes', async () => {
  const { driver } = program;
  const shots = process.env.PV_SHOTS;
  for (const template of ['manuskript', 'laeseudgave']) {
    await driver.executeScript(`document.querySelector('[data-pv="tpl:${template}"]').click()`);
    await waitFor(() => driver.executeScript(`return !!document.querySelector('.pv-article.tpl-${template}')`), template);
    await laidOut(driver);
    await driver.executeScript('return document.fonts.ready.then(() => true)');
    await laidOut(driver);
    const seen = await driver.executeScript(SEEN);
    if (shots && template === 'manuskript') {
      // The same places before and after: a heading, a quote, a page's foot.
      const places = [
        ['heading', "[...document.querySelectorAll('.pv-flow h2')].find((h) => h.textContent.trim() === 'Overskrift 12')", 'center'],
        ['quote', "[...document.querySelectorAll('.pv-flow blockquote')].find((q) => q.textContent.includes('Citat 8.0'))", 'center'],
        ['pagefoot', "document.querySelectorAll('.pv-sheet')[4]?.querySelector('.pv-sheet-foot')", 'end'],
      ];
      for (const [name, find, block] of places) {
        await driver.executeScript(`${find}?.scrollIntoView({ block: '${block}' })`);
        await shootPage(driver, `${path.basename(shots)}-${name}.png`);
      }
    }
    assert.ok(seen.sheets >= 8, `${template}: a text of several pages (${seen.sheets})`);
    assert.ok(seen.placed > 0, `${template}: notes at the pages' feet`);
    // Headings that end a page, quotes reaching out of a page's column, note
    // rules on pages without notes.
    const { stranded, quotes, emptyRules } = seen;
    assert.deepEqual({ stranded, quotes, emptyRules }, { stranded: [], quotes: [], emptyRules: [] }, template);
  }
});

test('the PDF carries the title and the author; the Word file names the writer as its last modifier', async () => {
  const { driver, home } = program;
  const out = path.join(home.dir, 'Ud');
  mkdirSync(out, { recursive: true });

  const pdf = path.join(out, 'Havet.pdf');
  await exportTo(driver, 'pdf', pdf);
  const info = execFileSync('pdfinfo', [pdf], { encoding: 'utf8' });
  assert.match(info, /^Title:\s+Havet og kysten$/m, info);
  assert.match(info, /^Author:\s+Ane Forfatter$/m, info);

  const docx = path.join(out, 'Havet.docx');
  await exportTo(driver, 'word', docx);
  const zip = await JSZip.loadAsync(readFileSync(docx));
  const core = await zip.file('docProps/core.xml').async('string');
  assert.match(core, /<cp:lastModifiedBy>Ane Forfatter<\/cp:lastModifiedBy>/, core);
  assert.match(core, /<dc:creator>Ane Forfatter<\/dc:creator>/, core);
  assert.match(core, /<dc:title>Havet og kysten<\/dc:title>/, core);
  assert.doesNotMatch(core, /Un-named/);
});

// The print view in the real text page, and "export_pdf" through the real
// save dialog and WebKit's printer: the PDF is read back with poppler.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { pageAtRest, startWithText, waitFor } from './helpers.mjs';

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

const words = 'Havet lå stille under månen og bølgerne slog mod stenene ved kysten hvor fiskerne boede';
const para = (tag, n) => `${tag} ${Array.from({ length: n }, (_, i) => words.split(' ')[i % 15]).join(' ')}.`;
const TEXT = [
  '# Havet om natten',
  '',
  para('Indledning', 70),
  '',
  `MARKØREN har en note[^en] her. ${para('Videre', 60)}`,
  '',
  ...Array.from({ length: 9 }, (_, i) => [para(`Afsnit${i + 1}`, 90), '']).flat(),
  `SIDSTE har sin note[^to] her.`,
  '',
  '[^en]: FODNOTE-EN om havet.',
  '[^to]: FODNOTE-TO om natten.',
  '',
].join('\n');

let program;
before(async () => {
  program = await startWithText('Havet.md', TEXT, { authorName: 'Ane Forfatter' });
});
after(async () => {
  await program?.stop();
});

async function callFromPage(driver, name, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.penvik
       .postMessage(JSON.stringify({ cmd: arguments[0], args: arguments[1] }))
       .then((reply) => {
         const a = typeof reply === 'string' ? JSON.parse(reply) : reply;
         done(a && 'ok' in a ? { ok: a.ok } : { failed: typeof a?.err === 'string' ? a.err : a?.err?.message });
       },
             (e) => done({ failed: String(e && e.message ? e.message : e) }));`,
    name,
    args,
  );
}

test('the print view shows A4 sheets with running heads, and "Gem som PDF" writes them to an A4 PDF', async () => {
  const { driver, home } = program;
  await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await waitFor(() => driver.executeScript('return document.body.classList.contains("print-preview") && document.querySelectorAll(".pv-sheet").length > 0 && !document.querySelector(".pv-laying")'), 'the print view');
  // Two frames: the laid-out sheets are drawn.
  await driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  const view = await driver.executeScript(`
    const sheets = [...document.querySelectorAll('.pv-sheet')];
    return {
      count: document.querySelector('.pv-pages-count').textContent,
      sheets: sheets.length,
      heads: sheets.map((s) => s.querySelector('.pv-sheet-head').textContent.trim()),
      feet: sheets.map((s) => s.querySelector('.pv-sheet-foot').textContent.trim()),
      noteBlocks: document.querySelectorAll('.pv-pagenotes ol').length,
      sectionHidden: document.querySelector('.pv-article > .footnotes').hidden,
      actions: [...document.querySelectorAll('.pv-actions button:not([role="menuitem"])')].map((b) => b.textContent),
    };`);
  assert.ok(view.sheets >= 3, `three pages or more: ${JSON.stringify(view)}`);
  assert.equal(view.count, `${view.sheets} sider`);
  assert.ok(view.heads.every((h) => h.startsWith('Ane Forfatter · ')), view.heads.join(' | '));
  assert.match(view.feet[0], /inkl\. mellemrum/);
  view.feet.slice(1).forEach((f, i) => assert.equal(f, String(i + 2)));
  assert.equal(view.noteBlocks, 2);
  assert.equal(view.sectionHidden, true);
  assert.deepEqual(view.actions, ['Gem som PDF', 'Gem som Word', 'Udskriv', 'Kopiér tekst']);
  shoot('preview');
  if (shots) {
    await driver.executeScript("document.querySelector('.pv-pagenotes').scrollIntoView({ block: 'center' })");
    await pageAtRest(driver, 'the notes scrolled into view');
    shoot('notes');
  }

  // No line of text crosses a sheet's edge.
  const crossing = await driver.executeScript(`
    const paper = document.querySelector('.pv-paper');
    const zoom = parseFloat(paper.style.getPropertyValue('--pv-zoom')) || 1;
    const sheets = [...document.querySelectorAll('.pv-sheet')].map((s) => s.getBoundingClientRect());
    const cs = getComputedStyle(paper);
    const bad = [];
    const walker = document.createTreeWalker(document.querySelector('.pv-article'), NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.data.trim() || n.parentElement.closest('.footnotes')) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        if (r.height === 0) continue;
        const inside = sheets.some((s) => r.top >= s.top - 1 && r.bottom <= s.bottom + 1);
        if (!inside) bad.push(n.data.slice(0, 20));
      }
    }
    return bad;`);
  assert.deepEqual(crossing, []);

  const out = path.join(home.dir, 'Ud');
  mkdirSync(out, { recursive: true });
  const target = path.join(out, 'Havet om natten.pdf');
  const windowsBefore = visibleWindows();
  await driver.executeScript('document.querySelector(\'.pv-actions [data-pv="pdf"]\').click()');
  const dialog = await waitFor(() => [...visibleWindows()].find((w) => !windowsBefore.has(w)), 'the save dialog');
  xdotool('windowfocus', '--sync', dialog);
  shoot('dialog');
  xdotool('key', 'ctrl+a');
  xdotool('type', '--delay', '15', target);
  xdotool('key', 'Return');
  const banner = await waitFor(() => driver.executeScript('const b = document.getElementById("banner"); return !b.hidden && b.textContent'), 'the message', 90000);
  shoot('saved');
  assert.match(banner, /PDF'en er gemt: Havet om natten\.pdf/);
  assert.ok(existsSync(target));

  if (shots) execFileSync('cp', [target, `${shots}.pdf`]);
  const info = execFileSync('pdfinfo', [target], { encoding: 'utf8' });
  assert.match(info, /Page size:\s+595(\.\d+)? x 84[12](\.\d+)? pts \(A4\)/);
  const pages = Number(/Pages:\s+(\d+)/.exec(info)[1]);
  assert.equal(pages, view.sheets);
  const pageText = (n) => execFileSync('pdftotext', ['-layout', '-f', String(n), '-l', String(n), target, '-'], { encoding: 'utf8' });
  const texts = Array.from({ length: pages }, (_, i) => pageText(i + 1));
  texts.forEach((t, i) => {
    assert.match(t, /Ane Forfatter ·/, `running head on page ${i + 1}`);
    if (i > 0) assert.match(t, new RegExp(`^\\s*${i + 1}\\s*$`, 'm'), `page number on page ${i + 1}`);
  });
  assert.match(texts[0], /Havet om natten/);
  assert.match(texts[0], /inkl\. mellemrum/);
  assert.match(texts.join('\n'), /Afsnit5 Havet/);
  // Each note stands on the page of its reference.
  const pageOf = (word) => texts.findIndex((t) => t.includes(word));
  assert.notEqual(pageOf('MARKØREN'), -1);
  assert.equal(pageOf('FODNOTE-EN'), pageOf('MARKØREN'));
  assert.equal(pageOf('FODNOTE-TO'), pageOf('SIDSTE'));
  assert.ok(pageOf('SIDSTE') > pageOf('MARKØREN'));

  // The pick was used up.
  const again = await callFromPage(driver, 'export_pdf', { margins: { top: 3.5, right: 2.5, bottom: 4.5, left: 2.5 } });
  assert.deepEqual(again, { failed: 'Vælg først, hvor filen skal gemmes.' });
});

test('Escape closes the print view and gives the editor back', async () => {
  const { driver } = program;
  await driver.executeScript('document.getElementById("print-root").focus()');
  await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
  await waitFor(() => driver.executeScript('return !document.body.classList.contains("print-preview")'), 'the view to close');
  assert.equal(await driver.executeScript('return document.querySelectorAll(".pv-sheet").length'), 0);
});

test('in a narrow window the paper is scaled to fit beside the panel, and its pages stay laid out', async () => {
  const { driver } = program;
  await driver.manage().window().setRect({ width: 1000, height: 800 });
  await waitFor(() => driver.executeScript('return window.innerWidth <= 1000'), 'the narrow window');
  await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await waitFor(
    () => driver.executeScript('return /\\d+ sider?$/.test(document.querySelector(".pv-pages-count")?.textContent ?? "") && !document.querySelector(".pv-laying")'),
    'the pages',
  );
  // Twenty frames on: a scale that changed the layout would start it again.
  const seen = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    let laying = false;
    let n = 0;
    const frame = () => {
      laying ||= !!document.querySelector(".pv-laying, .pv-progress");
      if (++n < 20) return requestAnimationFrame(frame);
      const root = document.getElementById("print-root");
      const paper = document.querySelector(".pv-paper").getBoundingClientRect();
      const side = document.querySelector(".pv-side").getBoundingClientRect();
      const last = [...document.querySelectorAll(".pv-sheet")].at(-1).getBoundingClientRect();
      done({
        laying,
        zoom: parseFloat(document.querySelector(".pv-paper").style.getPropertyValue("--pv-zoom")),
        width: paper.width,
        gap: side.left - paper.right,
        right: side.right,
        below: root.scrollHeight - (last.bottom - root.getBoundingClientRect().top + root.scrollTop),
      });
    };
    requestAnimationFrame(frame);`);
  assert.equal(seen.laying, false, 'no layout after the pages stood');
  assert.ok(seen.zoom < 1, `scaled: ${seen.zoom}`);
  assert.ok(Math.abs(seen.width - seen.zoom * 793.7) < 2, `the paper is ${seen.width} px wide at ${seen.zoom}`);
  assert.ok(seen.gap > 0 && seen.right <= 1000, `the panel beside the paper: ${JSON.stringify(seen)}`);
  // The scroll ends just past the last sheet, not where the paper would at full size.
  assert.ok(seen.below >= 0 && seen.below < 120, `room below the last sheet: ${seen.below}`);
  await driver.executeScript('document.getElementById("print-root").focus()');
  await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
  await waitFor(() => driver.executeScript('return !document.body.classList.contains("print-preview")'), 'the view to close');
});

// The pages of the print view as the writer sees them: after a change of
// template, every line of the text stands inside a sheet's column, below its
// running head and above its foot; so do the notes at a page's foot.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { startWithText, waitFor } from './helpers.mjs';

// About 5,000 words: paragraphs of changing length, a few headings and notes.
function longText() {
  const words = 'havet lå stille under månen og bølgerne slog mod stenene ved kysten hvor fiskerne boede i små huse af kalket sten'.split(' ');
  const out = ['# Ved kysten', ''];
  const notes = [];
  let count = 0;
  for (let i = 1; count < 5100; i++) {
    if (i % 12 === 0) out.push(`## Del ${i / 12}`, '');
    const n = 25 + ((i * 37) % 90);
    let para = `P${i} ${Array.from({ length: n }, (_, k) => words[(i + k) % words.length]).join(' ')}.`;
    if (i % 17 === 0) {
      para += `[^n${i}]`;
      notes.push(`[^n${i}]: En note til afsnit ${i} om havet.`);
    }
    out.push(para, '');
    count += n + 1;
  }
  return [...out, ...notes, ''].join('\n');
}

// Lines of the article that stand outside every sheet's column, by their
// first words; the note section at the end, once placed, is hidden.
const OUTSIDE = `
  const sheets = [...document.querySelectorAll('.pv-sheet')].map((s) => ({
    top: s.querySelector('.pv-sheet-head').getBoundingClientRect().bottom,
    bottom: s.querySelector('.pv-sheet-foot').getBoundingClientRect().top,
  }));
  const bad = [];
  const walker = document.createTreeWalker(document.querySelector('.pv-article'), NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.data.trim() || n.parentElement.closest('[hidden]')) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) {
      if (r.height === 0 || r.width === 0) continue;
      if (!sheets.some((s) => r.top >= s.top - 1 && r.bottom <= s.bottom + 1)) bad.push(n.data.trim().slice(0, 24));
    }
  }
  return { sheets: sheets.length, bad };`;

const laidOut = (driver) =>
  waitFor(
    () => driver.executeScript('return /\\d+ sider?$/.test(document.querySelector(".pv-pages-count")?.textContent ?? "") && !document.querySelector(".pv-laying")'),
    'the pages',
    180000,
  );

test('after a change of template every line stands inside a column, below the running head', async (t) => {
  const program = await startWithText('Kysten.md', longText(), { authorName: 'Ane Forfatter' });
  t.after(() => program.stop());
  const { driver } = program;
  await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await laidOut(driver);
  const first = await driver.executeScript(OUTSIDE);
  assert.deepEqual(first.bad, [], 'the manuscript');
  assert.ok(first.sheets >= 10, `a long text: ${first.sheets} sheets`);

  for (const template of ['laeseudgave', 'manuskript', 'laeseudgave']) {
    await driver.executeScript(`document.querySelector('[data-pv="tpl:${template}"]').click()`);
    await waitFor(() => driver.executeScript('return !!document.querySelector(".pv-article.tpl-' + template + '")'), template);
    await laidOut(driver);
    // Settled: a late face may lay the pages out once more.
    await driver.executeScript('return document.fonts.ready.then(() => true)');
    await laidOut(driver);
    const seen = await driver.executeScript(OUTSIDE);
    assert.deepEqual(seen.bad, [], `${template}: lines outside the columns of ${seen.sheets} sheets`);
  }
});

// While the pages are laid out the paper is hidden, and the view keeps the
// paper's last height until they stand: its scroll does not grow as the
// text goes in, and a change of template leaves the writer where they were
// in the text.
test('while a long text is laid out the view keeps its height and the writer keeps their place', async (t) => {
  const text = `${longText()}\n${longText().replace(/^# .*\n/, '').replace(/\[\^n(\d+)\]/g, '[^r$1]')}`;
  const program = await startWithText('Langt.md', text, { authorName: 'Ane Forfatter' });
  t.after(() => program.stop());
  const { driver } = program;
  // Every frame with the pages being laid out: the view's scroll height and
  // where it stands.
  await driver.executeScript(`
    window.__laying = [];
    const frame = () => {
      const root = document.getElementById("print-root");
      if (document.querySelector(".pv-laying")) window.__laying.push({ height: root.scrollHeight, top: root.scrollTop });
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);`);
  await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await laidOut(driver);
  const first = await driver.executeScript('const s = window.__laying; window.__laying = []; return s');
  assert.ok(first.length >= 2, `the layout took frames: ${first.length}`);
  // The paper's last height while the text goes in, then the laid-out one.
  const heights = [...new Set(first.map((f) => f.height))];
  assert.ok(heights.length <= 2, `the view did not grow as the text went in: ${heights}`);

  // A quarter down, then the other template.
  const top = await driver.executeScript(`
    const root = document.getElementById("print-root");
    root.scrollTop = Math.round((root.scrollHeight - root.clientHeight) / 4);
    return root.scrollTop;`);
  assert.ok(top > 2000, `scrolled: ${top}`);
  await driver.executeScript('document.querySelector(\'[data-pv="tpl:laeseudgave"]\').click()');
  await waitFor(() => driver.executeScript('return !!document.querySelector(".pv-article.tpl-laeseudgave")'), 'the reading edition');
  await laidOut(driver);
  const again = await driver.executeScript('return { seen: window.__laying, top: document.getElementById("print-root").scrollTop }');
  assert.ok(again.seen.length >= 1, 'the layout took frames');
  assert.deepEqual([...new Set(again.seen.map((f) => f.top))], [top], 'the place kept while the pages were laid out');
  assert.equal(again.top, top, 'the place kept once they stood');
});

// Many notes on many pages, the paragraphs of changing length, so that the
// line before some note block ends close to where the block must begin.
function notesText() {
  const words = 'vinden rev i tagene over byen mens lygterne blafrede og regnen slog mod ruderne'.split(' ');
  const out = ['# Noter', ''];
  const notes = [];
  for (let i = 1; i <= 150; i++) {
    const n = 18 + ((i * 29) % 70);
    let para = `Q${i} ${Array.from({ length: n }, (_, k) => words[(i + k) % words.length]).join(' ')}.`;
    if (i % 2 === 0) {
      para += `[^m${i}]`;
      notes.push(`[^m${i}]: Note ${i} ${words.slice(0, 2 + (i % 11)).join(' ')}.`);
    }
    out.push(para, '');
  }
  return [...out, ...notes, ''].join('\n');
}

test('every note block at a page foot ends inside its column, in both templates', async (t) => {
  const program = await startWithText('Noter.md', notesText(), { authorName: 'Ane Forfatter' });
  t.after(() => program.stop());
  const { driver } = program;
  await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await laidOut(driver);
  for (const template of ['manuskript', 'laeseudgave']) {
    await driver.executeScript(`document.querySelector('[data-pv="tpl:${template}"]').click()`);
    await waitFor(() => driver.executeScript('return !!document.querySelector(".pv-article.tpl-' + template + '")'), template);
    await laidOut(driver);
    await driver.executeScript('return document.fonts.ready.then(() => true)');
    await laidOut(driver);
    const seen = await driver.executeScript(`
      const foots = [...document.querySelectorAll('.pv-sheet-foot')].map((f) => f.getBoundingClientRect().top);
      const blocks = [...document.querySelectorAll('.pv-pagenotes ol')];
      const low = [];
      for (const ol of blocks) {
        const bottom = ol.getBoundingClientRect().bottom;
        const foot = foots.find((f) => f >= ol.getBoundingClientRect().top);
        if (foot === undefined || bottom > foot + 0.5) low.push({ note: ol.textContent.trim().slice(0, 12), over: foot === undefined ? null : bottom - foot });
      }
      return { blocks: blocks.length, low };`);
    assert.ok(seen.blocks >= 20, `${template}: ${seen.blocks} note blocks`);
    assert.deepEqual(seen.low, [], `${template}: note blocks below the column's foot`);
  }
});

// A long text: Escape while its pages are laid out closes the view at once
// and stops the layout, and the view opens again with every sheet drawn,
// each with its own number. The page holds the layout under way for the
// test: on a fast machine it takes a few slices only, over before the
// test's next look.
test('Escape while the pages are laid out closes the view and stops the layout; opened again, every sheet is drawn', async (t) => {
  const text = `${longText()}\n${longText().replace(/^# .*\n/, '').replace(/\[\^n(\d+)\]/g, '[^r$1]')}`;
  const program = await startWithText('Langt.md', text, { authorName: 'Ane Forfatter' });
  t.after(() => program.stop());
  const { driver } = program;
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-hold-layout"))');
  await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await waitFor(() => driver.executeScript('return !!document.querySelector(".pv-paper.pv-laying") && !!document.querySelector(".pv-pages-count.pv-progress")'), 'the layout under way', 60000);
  await driver.executeScript('document.getElementById("print-root").focus()');
  await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
  await waitFor(() => driver.executeScript('return !document.body.classList.contains("print-preview")'), 'the view to close', 30000);
  // Let go, the layout finds itself unwanted and ends unfinished; nothing of
  // it comes back into the closed view, and the editor keeps the focus.
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-release-layout"))');
  await waitFor(() => driver.executeScript('return !document.querySelector(".pv-laying")'), 'the layout to end');
  const left = await driver.executeScript(`
    return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r({
      paper: document.querySelector(".pv-paper").childElementCount,
      // Still the count of a layout under way, never the pages'.
      count: /^Sætter sider op/.test(document.querySelector(".pv-pages-count").textContent),
      focused: !!document.activeElement?.closest(".cm-editor"),
    }))))`);
  assert.deepEqual(left, { paper: 0, count: true, focused: true });

  await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await laidOut(driver);
  const drawn = await driver.executeScript(`
    const count = Number(/(\\d+) sider/.exec(document.querySelector(".pv-pages-count").textContent)[1]);
    const sheets = [...document.querySelectorAll(".pv-sheet")];
    return {
      count,
      sheets: sheets.length,
      // The first page's foot holds the counts, the others their numbers.
      order: sheets.every((s, i) => s.style.getPropertyValue("--i") === String(i) && (i === 0 || s.querySelector(".pv-sheet-foot").textContent.trim() === String(i + 1))),
    };`);
  assert.ok(drawn.count >= 20, `a long text: ${drawn.count} pages`);
  assert.deepEqual(drawn, { count: drawn.count, sheets: drawn.count, order: true });
});

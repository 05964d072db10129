// The PDF as a writer reads it: "Gem som PDF" through the real save dialog and
// WebKit's printer, the file read back with poppler (pdftotext, pdfinfo,
// pdffonts). The text layer holds every letter in every writing font, a note
// before a page break leaves no empty page, and every sheet of the preview is
// exactly one page of the PDF however long the text.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { invokeFromPage, programsIn, startWithText, waitFor, webProcessesIn } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const visibleWindows = () => {
  try {
    return new Set(xdotool('search', '--onlyvisible', '--name', '.*').split('\n').filter(Boolean));
  } catch {
    return new Set();
  }
};
const pdftotext = (file, page, layout = true) =>
  execFileSync('pdftotext', [...(layout ? ['-layout'] : []), ...(page ? ['-f', String(page), '-l', String(page)] : []), file, '-'], {
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
  });
const pageCount = (file) => Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [file], { encoding: 'utf8' }))[1]);
const squeeze = (s) => s.replace(/\s+/g, ' ').trim();

// Every letter, digit and Danish letter, and the words the old text layer lost.
const ALPHABET = 'abcdefghijklmnopqrstuvwxyz æøå ABCDEFGHIJKLMNOPQRSTUVWXYZ ÆØÅ 0123456789';
const WORDS = 'lille 10 100 1000 Lampe 2020 Rejsen til fisken flyder affald';

async function openPrintView(driver) {
  const open = await driver.executeScript('return document.body.classList.contains("print-preview")');
  if (!open) await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await waitFor(
    () => driver.executeScript('return document.body.classList.contains("print-preview") && document.querySelectorAll(".pv-sheet").length > 0 && !document.querySelector(".pv-laying")'),
    'the print view',
    180000,
  );
}

async function closePrintView(driver) {
  await driver.executeScript('document.querySelector(".pv-close")?.click()');
  await waitFor(() => driver.executeScript('return !document.body.classList.contains("print-preview")'), 'the print view to close');
}

// "Gem som PDF", the real dialog answered with `target`; waits for the message.
// Types `target` into the save dialog that opened after `windowsBefore` and presses Return.
async function answerSaveDialog(driver, windowsBefore, target) {
  const dialog = await waitFor(() => [...visibleWindows()].find((w) => !windowsBefore.has(w)), 'the save dialog', 60000);
  xdotool('windowfocus', '--sync', dialog);
  xdotool('key', 'ctrl+a');
  xdotool('type', '--delay', '10', target);
  xdotool('key', 'Return');
}

async function savePdf(driver, target) {
  rmSync(target, { force: true });
  await driver.executeScript('document.getElementById("banner").hidden = true');
  const windowsBefore = visibleWindows();
  await driver.executeScript('document.querySelector(\'.pv-actions [data-pv="pdf"]\').click()');
  await answerSaveDialog(driver, windowsBefore, target);
  const banner = await waitFor(
    () => driver.executeScript('const b = document.getElementById("banner"); return !b.hidden && b.textContent'),
    'the message after saving',
    300000,
  );
  assert.match(banner, /PDF'en er gemt/);
  assert.ok(existsSync(target));
}

async function previewPages(driver) {
  return driver.executeScript(`
    const n = document.querySelectorAll('.pv-sheet').length;
    return { sheets: n, count: document.querySelector('.pv-pages-count').textContent };`);
}

// The program with one text; stopped when the test ends.
async function withText(t, name, text) {
  const program = await startWithText(name, text, { authorName: 'Ane Forfatter', font: 'Recursive Halvmono' });
  t.after(() => program.stop());
  const out = path.join(program.home.dir, 'Ud');
  mkdirSync(out, { recursive: true });
  return { driver: program.driver, out, folder: path.dirname(program.file) };
}

test('the PDF text layer holds every letter, digit and Danish letter in every writing font', async (t) => {
  const { driver, out } = await withText(t, 'Skrifter.md', `# Skrifter\n\n${ALPHABET}\n\n${WORDS}\n`);
  const cases = [
    { font: 'Recursive Halvmono', template: 'manuskript', family: 'Recursive Halvmono' },
    { font: 'IBM Plex Mono', template: 'manuskript', family: 'IBM Plex Mono' },
    { font: 'Literata', template: 'manuskript', family: 'Literata' },
    { font: 'Schibsted Grotesk', template: 'manuskript', family: 'Schibsted Grotesk' },
    { font: 'Recursive Halvmono', template: 'laeseudgave', family: 'Newsreader' },
  ];
  const lost = [];
  for (const c of cases) {
    const settings = await invokeFromPage(driver, 'get_settings');
    await invokeFromPage(driver, 'save_settings', { settings: { ...settings, font: c.font } });
    await waitFor(
      () => driver.executeScript('return getComputedStyle(document.documentElement).getPropertyValue("--skrift").includes(arguments[0])', c.font),
      `the screen font ${c.font}`,
    );
    await openPrintView(driver);
    await driver.executeScript('document.querySelector(`[data-pv="tpl:${arguments[0]}"]`).click()', c.template);
    await waitFor(() => driver.executeScript('return !!document.querySelector(`.pv-article.tpl-${arguments[0]}`)', c.template), 'the template');
    // The article is set in the face itself, not in a fallback (cairo embeds
    // variable faces without their names, so pdffonts cannot tell).
    const face = await driver.executeScript(
      `const p = document.querySelector('.pv-article p');
       const family = getComputedStyle(p).fontFamily;
       return { family, loaded: [...document.fonts].some((f) => f.family.replace(/"/g, '') === arguments[0] && f.status === 'loaded') };`,
      c.family,
    );
    assert.ok(face.family.replace(/"/g, '').startsWith(c.family) && face.loaded, `${c.font} (${c.template}): ${JSON.stringify(face)}`);
    const target = path.join(out, `${c.font} ${c.template}.pdf`);
    await savePdf(driver, target);
    const text = squeeze(pdftotext(target, null, false));
    for (const line of [ALPHABET, WORDS]) {
      if (!text.includes(line)) lost.push(`${c.font} (${c.template}): "${line}" came out as "${text}"`);
    }
  }
  assert.deepEqual(lost, []);
});

test('a note before a "+++" break leaves no empty page, in the preview or the PDF', async (t) => {
  const text = [
    '# Brud',
    '',
    'Første side har en note[^1] og ender her.',
    '',
    '+++',
    '',
    'ANDEN-SIDE begynder efter bruddet.',
    '',
    '[^1]: NOTEN står nederst på første side.',
    '',
  ].join('\n');
  const { driver, out } = await withText(t, 'Brud.md', text);
  await openPrintView(driver);
  const view = await previewPages(driver);
  const target = path.join(out, 'Brud.pdf');
  await savePdf(driver, target);
  const pages = pageCount(target);
  const texts = Array.from({ length: pages }, (_, i) => pdftotext(target, i + 1));
  assert.deepEqual({ sheets: view.sheets, count: view.count, pages }, { sheets: 2, count: '2 sider', pages: 2 }, texts.join('\n----\n'));
  assert.match(texts[0], /NOTEN står nederst/);
  assert.match(texts[1], /ANDEN-SIDE begynder/);
});

test('every sheet of a long text is one page of the PDF: the same count, the same first and last line, its own head and number', async (t) => {
  // One line a paragraph, each with its number, so that a page's first and
  // last line name themselves in the preview and in the PDF.
  const words = 'havet lå stille under månen og bølgerne slog mod stenene ved kysten'.split(' ');
  const lines = Array.from({ length: 4600 }, (_, i) => `L${String(i + 1).padStart(5, '0')} ${words.slice(0, 3 + (i % 8)).join(' ')}.`);
  const text = `# Den lange tekst\n\n${lines.join('\n\n')}\n`;
  const { driver, out } = await withText(t, 'Lang.md', text);
  await openPrintView(driver);
  const preview = await driver.executeScript(`
    const sheets = [...document.querySelectorAll('.pv-sheet')];
    const zoom = parseFloat(document.querySelector('.pv-paper').style.getPropertyValue('--pv-zoom')) || 1;
    const rects = sheets.map((s) => s.getBoundingClientRect());
    const first = sheets.map(() => null);
    const last = sheets.map(() => null);
    for (const p of document.querySelectorAll('.pv-article p')) {
      const m = /^L(\\d{5})/.exec(p.textContent);
      if (!m) continue;
      // The text itself: a paragraph moved down by its top padding begins
      // on the sheet before.
      const range = document.createRange();
      range.selectNodeContents(p);
      const r = range.getBoundingClientRect();
      const i = rects.findIndex((s) => r.top >= s.top - 1 && r.bottom <= s.bottom + 1);
      if (i < 0) return { crossing: m[1] };
      if (first[i] === null) first[i] = m[1];
      last[i] = m[1];
    }
    return { sheets: sheets.length, first, last, zoom };`);
  assert.equal(preview.crossing, undefined, `a line crosses a sheet's edge: L${preview.crossing}`);
  assert.ok(preview.sheets >= 180, `a long text: ${preview.sheets} sheets`);

  const target = path.join(out, 'Lang.pdf');
  await savePdf(driver, target);
  const pages = pageCount(target);
  assert.equal(pages, preview.sheets, 'the PDF has as many pages as the preview shows');
  const wrong = [];
  for (let i = 0; i < pages; i++) {
    const body = pdftotext(target, i + 1).split('\n').map((l) => l.trim()).filter(Boolean);
    const ids = body.map((l) => /^L(\d{5})/.exec(l)?.[1]).filter(Boolean);
    const got = { head: body[0], first: ids[0] ?? null, last: ids.at(-1) ?? null, foot: body.at(-1) };
    const want = { first: preview.first[i], last: preview.last[i] };
    const headOk = /^Ane Forfatter ·/.test(got.head);
    const footOk = i === 0 ? /inkl\. mellemrum/.test(got.foot) : got.foot === String(i + 1);
    if (!headOk || !footOk || got.first !== want.first || got.last !== want.last) wrong.push({ page: i + 1, got, want });
  }
  assert.deepEqual(wrong.slice(0, 5), [], `${wrong.length} pages wrong`);
});

// The share of a PDF page's pixels that are red, from pdftoppm's picture.
function redShare(file, page, dir) {
  const stem = path.join(dir, `side-${page}`);
  execFileSync('pdftoppm', ['-r', '24', '-f', String(page), '-l', String(page), '-singlefile', file, stem]);
  const ppm = readFileSync(`${stem}.ppm`);
  // P6, width, height, maximum, then the pixels.
  let at = 0;
  const fields = [];
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(ppm[at]))) at++;
    let word = '';
    while (!/\s/.test(String.fromCharCode(ppm[at]))) word += String.fromCharCode(ppm[at++]);
    fields.push(word);
  }
  at++;
  let red = 0;
  const n = Number(fields[1]) * Number(fields[2]);
  for (let i = 0; i < n; i++) {
    const [r, g, b] = [ppm[at + 3 * i], ppm[at + 3 * i + 1], ppm[at + 3 * i + 2]];
    if (r > 200 && g < 60 && b < 60) red++;
  }
  return red / n;
}

test('an image beside the text and a chapter line print: in the print view and in the PDF', async (t) => {
  const text = ['# Med billede', '', 'Før billedet.', '', '![Et rødt billede](billede.png)', '', '/Kapitel 1.md', '', 'Efter kapitlet.', ''].join('\n');
  const { driver, out, folder } = await withText(t, 'Billede.md', text);
  execFileSync('convert', ['-size', '400x240', 'xc:#e00000', path.join(folder, 'billede.png')]);
  writeFileSync(path.join(folder, 'Kapitel 1.md'), '# Ankomsten\n\nKAPITEL-TEKSTEN kom med toget.\n');
  await driver.executeScript('window.dispatchEvent(new Event("focus"))');
  await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-chapter-total")'), 'the chapter read');

  await openPrintView(driver);
  const shown = await waitFor(
    () =>
      driver.executeScript(`
        const img = document.querySelector('.pv-article figure.pv-fig img');
        return img && img.complete && img.naturalWidth > 0
          ? { width: img.naturalWidth, caption: document.querySelector('.pv-article .pv-cap')?.textContent, missing: document.querySelectorAll('.pv-article .img-missing').length, text: document.querySelector('.pv-article').textContent }
          : null;`),
    'the image in the print view',
  ).catch(async (err) => {
    const article = await driver.executeScript('return document.querySelector(".pv-article")?.innerHTML');
    throw new Error(`${err.message}: ${article}`);
  });
  assert.equal(shown.width, 400);
  assert.equal(shown.caption, 'Et rødt billede');
  assert.equal(shown.missing, 0);
  assert.match(shown.text, /KAPITEL-TEKSTEN kom med toget/);
  assert.doesNotMatch(shown.text, /Kapitel 1\.md/);

  const target = path.join(out, 'Billede.pdf');
  await savePdf(driver, target);
  const all = squeeze(pdftotext(target, null, false));
  assert.match(all, /Et rødt billede/);
  assert.doesNotMatch(all, /\[Billede/);
  assert.match(all, /KAPITEL-TEKSTEN kom med toget/);
  assert.ok(redShare(target, 1, out) > 0.02, 'the red picture is on the first page');
});

test('the PDF prints from a copy in web processes of its own, a long one in parts at once: the page answers meanwhile, a killed part is a message and loses nothing', async (t) => {
  const lines = Array.from({ length: 5000 }, (_, i) => `Linje ${i + 1}: havet lå stille under månen, og bølgerne slog mod stenene ved kysten.`);
  const text = `# Kopien\n\n${lines.join('\n\n')}\n`;
  const program = await startWithText('Kopi.md', text, { authorName: 'Ane Forfatter' });
  t.after(() => program.stop());
  const { driver, home } = program;
  const out = path.join(home.dir, 'Ud');
  mkdirSync(out, { recursive: true });
  const target = path.join(out, 'Kopi.pdf');
  await openPrintView(driver);
  await waitFor(() => driver.executeScript('return /\\d+ sider/.test(document.querySelector(".pv-pages-count").textContent)'), 'the pages laid out', 180000);
  const { sheets } = await previewPages(driver);
  // A long copy prints in parts, each a run of sheets in a process of its
  // own: up to four, one core left for the page, at least 40 sheets a part.
  const parts = Math.max(1, Math.min(4, os.cpus().length - 1, Math.floor(sheets / 40)));
  if (os.cpus().length > 2) assert.ok(parts >= 2, `${sheets} sheets print in parts`);

  // The copy starts printing while the dialog asks where it goes; the page
  // draws its frames and answers meanwhile, and its processes are not the copy's.
  const before = new Set(webProcessesIn(home));
  const windowsBefore = visibleWindows();
  await driver.executeScript('document.getElementById("banner").hidden = true; document.querySelector(\'.pv-actions [data-pv="pdf"]\').click()');
  // Its web process is killed once it is well under way (WebKit itself ends
  // the program when one dies before it has even reported in).
  const ticks = (pid) => {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, 'latin1').split(') ')[1].split(' ');
      return Number(fields[11]) + Number(fields[12]);
    } catch {
      return 0;
    }
  };
  // Only once it has used over half a second of processor time (under load
  // it may report in to WebKit late), and with parts long enough that none
  // is finished by then: a part that has printed all its sheets may end.
  const copies = await waitFor(() => {
    const fresh = webProcessesIn(home).filter((p) => !before.has(p));
    return fresh.length >= parts && fresh.some((p) => ticks(p) >= 60) ? fresh : null;
  }, "the copy's web processes under way", 60000);
  assert.equal(await driver.executeScript('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(document.querySelectorAll(".pv-sheet").length))))'), sheets);
  // One part's process dies: the whole PDF fails.
  process.kill(Number(copies.find((p) => ticks(p) >= 60)), 'SIGKILL');
  await answerSaveDialog(driver, windowsBefore, target);
  const banner = await waitFor(() => driver.executeScript('const b = document.getElementById("banner"); return !b.hidden && b.textContent'), 'the message', 120000);
  assert.match(banner, /PDF'en kunne ikke laves: udskriften stoppede, før den var færdig/);
  assert.deepEqual(readdirSync(out), []);
  // The text window lives on with its print view and its text.
  assert.deepEqual(await previewPages(driver), { sheets, count: `${sheets} sider` });
  assert.ok(await driver.executeScript('return document.querySelector(".cm-content") !== null'));

  // Again: this time the PDF is made, page for sheet, its parts joined in order.
  await savePdf(driver, target);
  assert.equal(pageCount(target), sheets);
  assert.match(pdftotext(target, sheets), /Linje 5000: havet lå stille/);
  const numbers = [...pdftotext(target, null, false).matchAll(/Linje (\d+):/g)].map((m) => Number(m[1]));
  assert.deepEqual(numbers, lines.map((_, i) => i + 1));
});

test('a copy still printing in parts when the program ends leaves no folder behind', async (t) => {
  const runtime = mkdtempSync(path.join(os.tmpdir(), 'penvik-runtime-'));
  const program = await startWithText('Kort.md', '# Kort\n\nEn linje.\n', {}, { XDG_RUNTIME_DIR: runtime });
  t.after(async () => {
    await program.stop().catch(() => {});
    rmSync(runtime, { recursive: true, force: true });
  });
  const copies = () => readdirSync(runtime).filter((n) => n.startsWith('penvik-udskrift-'));
  const before = new Set(webProcessesIn(program.home));
  const html = `<!doctype html><html><body>${'<p>Linje: havet lå stille under månen, og bølgerne slog mod stenene ved kysten.</p>'.repeat(30000)}</body></html>`;
  assert.equal(await invokeFromPage(program.driver, 'print_copy', { html, sheets: 400 }), null);
  assert.equal(copies().length, 1);
  await waitFor(() => webProcessesIn(program.home).some((p) => !before.has(p)), "the copy's web processes", 60000);
  const [pid] = programsIn(program.home);
  process.kill(Number(pid), 'SIGTERM');
  await waitFor(() => programsIn(program.home).length === 0, 'the program to end', 60000);
  assert.deepEqual(copies(), []);
});

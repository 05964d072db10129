// The mouse as Linux has it (the primary selection, with real X input) and a
// dark text page that a writer can read, checked by the screen's own pixels.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { focusWindowForKeys, invokeFromPage, startWithText, waitFor, wordCentre } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

const words = 'Havet lå stille under månen og bølgerne slog mod stenene ved kysten hvor fiskerne boede';
const para = (n) => `${Array.from({ length: n }, (_, i) => words.split(' ')[i % 15]).join(' ')}.`;
const TEXT = [
  '# Havet om natten',
  '',
  'En tekst er en Markdown-fil (`.md`, `.markdown` eller `.txt`) i en mappe.',
  '',
  ...Array.from({ length: 12 }, () => [para(60), '']).flat(),
].join('\n');

let program;
let shots;
before(async () => {
  program = await startWithText('Havet.md', TEXT, { theme: 'moerk' });
  writeFileSync(path.join(path.dirname(program.file), 'Noter om havet.md'), '# Noter\n\nHavet er koldt.\n');
  shots = mkdtempSync(path.join(os.tmpdir(), 'penvik-themes-'));
});
after(async () => {
  await program?.stop();
  if (shots) rmSync(shots, { recursive: true, force: true });
});

// Puts `text` on an X selection ("primary" or "clipboard") as another program would.
function offer(selection, text) {
  const child = spawn('xclip', ['-selection', selection, '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(text);
  return child;
}

function readSelection(selection) {
  try {
    return execFileSync('xclip', ['-o', '-selection', selection], { encoding: 'utf8', timeout: 5000 });
  } catch {
    return null;
  }
}

const screenOrigin = (driver) => driver.executeScript('return [window.screenX, window.screenY]');

// Relative luminance and contrast ratio of sRGB colours.
function luminance([r, g, b]) {
  const c = (v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * c(r) + 0.7152 * c(g) + 0.0722 * c(b);
}
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

// The colours of a screen rectangle: its background (the commonest colour)
// and the strongest contrast any of its pixels makes with it.
function colours(name, x, y, w, h) {
  const file = path.join(shots, `${name}.png`);
  execFileSync('import', ['-window', 'root', '-crop', `${Math.round(w)}x${Math.round(h)}+${Math.round(x)}+${Math.round(y)}`, '+repage', file]);
  const info = execFileSync('convert', [file, '-format', '%c', 'histogram:info:-'], { encoding: 'utf8' });
  const counts = [...info.matchAll(/^\s*(\d+):\s*\(\s*([\d.]+),\s*([\d.]+),\s*([\d.]+)/gm)].map((m) => ({
    n: Number(m[1]),
    rgb: [Number(m[2]), Number(m[3]), Number(m[4])],
  }));
  counts.sort((a, b) => b.n - a.n);
  const background = counts[0].rgb;
  const best = Math.max(...counts.filter((c) => c.n >= 3).map((c) => contrast(c.rgb, background)));
  return { background, contrast: best };
}

// The contrast of the dark theme's body text, the measure for everything else.
async function bodyContrast(driver) {
  const origin = await screenOrigin(driver);
  const r = await driver.executeScript(
    'const r = document.querySelectorAll(".cm-line")[4].getBoundingClientRect(); return [r.left, r.top, Math.min(r.width, 300), r.height]',
  );
  return colours('body', origin[0] + r[0], origin[1] + r[1], r[2], r[3]).contrast;
}

test('inline code is drawn in one piece, each span one box', async () => {
  const { driver } = program;
  const spans = await driver.executeScript('return [...document.querySelectorAll(".cm-line .kx-code")].map((e) => e.textContent)');
  assert.deepEqual(spans, ['.md', '.markdown', '.txt']);
});

test('a middle click pastes the primary selection, and a selection in the text becomes the primary selection', async () => {
  const { driver } = program;
  const clip = offer('clipboard', 'UDKLIPSHOLDER');
  const primary = offer('primary', 'FRAANDETPROGRAM ');
  try {
    await focusWindowForKeys(driver);
    const origin = await screenOrigin(driver);
    const at = await waitFor(() => wordCentre(driver, 'mappe'), 'the word on screen');
    // The pointer at the word's start: the paste lands where it is clicked.
    const left = await driver.executeScript(
      `for (const l of document.querySelectorAll('.cm-line')) { const w = document.createTreeWalker(l, NodeFilter.SHOW_TEXT);
         for (let n = w.nextNode(); n; n = w.nextNode()) { const k = n.data.indexOf('mappe'); if (k < 0) continue;
           const r = document.createRange(); r.setStart(n, k); r.setEnd(n, k + 1); return r.getBoundingClientRect().left + 1; } } return null`,
    );
    xdotool('mousemove', String(origin[0] + left), String(origin[1] + at.y), 'click', '2');
    const line = await waitFor(
      () => driver.executeScript('const l = document.querySelectorAll(".cm-line")[2].textContent; return l.includes("FRAANDETPROGRAM") && l'),
      'the primary selection pasted',
    );
    assert.match(line, /i en FRAANDETPROGRAM mappe\./, 'pasted where the middle button was pressed');
    assert.doesNotMatch(line, /UDKLIPSHOLDER/, 'not the clipboard');

    // Selecting a word with the mouse offers it to every program.
    const word = await waitFor(() => wordCentre(driver, 'fiskerne'), 'a word to select');
    xdotool('mousemove', String(origin[0] + word.x), String(origin[1] + word.y), 'click', '--repeat', '2', '--delay', '80', '1');
    await waitFor(() => readSelection('primary') === 'fiskerne', 'the selected word as the primary selection');
    // Offering it leaves the selection in the text as it was.
    assert.equal(await driver.executeScript("return getSelection().toString()"), 'fiskerne');
  } finally {
    clip.kill();
    primary.kill();
  }
});

test('dark theme: the hits of a search in all texts, the context menu and the hover count read as well as the text', async () => {
  const { driver } = program;
  await driver.manage().window().setRect({ width: 800, height: 600 });
  await waitFor(() => driver.executeScript('return window.innerWidth <= 800'), 'the window at 800 pixels');
  const body = await bodyContrast(driver);
  // The measure: about the contrast of the theme's body text (the text's own
  // antialiasing costs a little), never less than 4.5:1.
  const needed = Math.min(4.5, body * 0.5);
  const origin = await screenOrigin(driver);

  const content = await driver.findElement({ css: '.cm-content' });
  await content.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'f'));
  await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-find-input")'), 'the find panel');
  await driver.findElement({ css: '.kx-find-input' }).sendKeys('havet');
  await waitFor(() => driver.executeScript('return document.querySelectorAll(".kx-find-hit-name").length >= 2'), 'the hits in all texts');
  // The second hit: the first is the selected one, on its own background.
  const hit = await driver.executeScript(
    'const e = document.querySelectorAll(".kx-find-hit-name")[1]; const r = e.getBoundingClientRect(); const t = document.createRange(); t.selectNodeContents(e); const w = t.getBoundingClientRect().width; return [r.left, r.top, Math.min(r.width, w + 4), r.height]',
  );
  const name = colours('hit', origin[0] + hit[0], origin[1] + hit[1], hit[2], hit[3]);
  assert.ok(name.contrast >= needed, `the hit's file name: ${name.contrast.toFixed(2)}:1 (body ${body.toFixed(2)}:1)`);
  await driver.findElement({ css: '.kx-find-input' }).sendKeys(Key.ESCAPE);
  await waitFor(() => driver.executeScript('return !document.querySelector(".kx-find-input")'), 'the find panel closed');

  // GTK's context menu in the dark theme: a dark menu, its items readable.
  const page = await driver.executeScript('return [window.screenX, window.screenY]');
  const at = await waitFor(() => wordCentre(driver, 'Havet'), 'a word');
  const shown = async () => JSON.stringify(await invokeFromPage(driver, 'test_context_menu', { label: 'main' }).catch(() => null));
  const before = await shown();
  // The menu opens down and right of the pointer: its first items, once drawn
  // (the text under it is no longer what shows there).
  const under = colours('under', page[0] + at.x + 12, page[1] + at.y + 6, 110, 44);
  xdotool('mousemove', String(page[0] + at.x), String(page[1] + at.y), 'click', '3');
  await waitFor(async () => (await shown()) !== before, 'the context menu');
  const menu = await waitFor(() => {
    const c = colours('menu', page[0] + at.x + 12, page[1] + at.y + 6, 110, 44);
    return c.background.join() !== under.background.join() || c.contrast !== under.contrast ? c : null;
  }, 'the menu drawn');
  xdotool('key', 'Escape');
  assert.ok(luminance(menu.background) < 0.1, `a dark menu (background ${menu.background})`);
  assert.ok(menu.contrast >= needed, `its items: ${menu.contrast.toFixed(2)}:1`);

  // The hover count, on a background of its own over the text.
  const corner = await driver.executeScript('const r = document.getElementById("count").getBoundingClientRect(); return [r.right - 12, r.bottom - 8]');
  xdotool('mousemove', String(page[0] + corner[0]), String(page[1] + corner[1]));
  await waitFor(() => driver.executeScript('return getComputedStyle(document.querySelector("#count .count-long")).opacity === "1"'), 'the hover count');
  const long = await driver.executeScript(
    'const e = document.querySelector("#count .count-long"); const r = e.getBoundingClientRect(); return { rect: [r.left, r.top, r.width, r.height], bg: getComputedStyle(e).backgroundColor }',
  );
  assert.doesNotMatch(long.bg, /rgba\(0, 0, 0, 0\)|transparent/, 'drawn on a background');
  const count = colours('count', page[0] + long.rect[0], page[1] + long.rect[1], long.rect[2], long.rect[3]);
  assert.ok(count.contrast >= needed, `the count: ${count.contrast.toFixed(2)}:1`);
  xdotool('mousemove', String(page[0] + 100), String(page[1] + 100));
});

test('the print view at 800×600: the copy menu whole, the template row uncut, a banner covering nothing', async () => {
  const { driver } = program;
  await driver.manage().window().setRect({ width: 800, height: 600 });
  await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await waitFor(
    () => driver.executeScript('return document.body.classList.contains("print-preview") && document.querySelectorAll(".pv-sheet").length > 0 && !document.querySelector(".pv-laying")'),
    'the print view',
    120000,
  );
  // Every item of "Kopiér tekst ▾" on screen and the one under its own centre.
  await driver.executeScript('document.querySelector(\'[data-pv="copy"]\').click()');
  const items = await waitFor(
    () => driver.executeScript(`
      const menu = document.querySelector('.pv-copy-menu');
      if (!menu || menu.hidden) return null;
      return [...menu.querySelectorAll('[role="menuitem"]')].map((b) => {
        const r = b.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return { text: b.textContent, whole: r.top >= 0 && r.bottom <= innerHeight, hit: hit === b || b.contains(hit) };
      });`),
    'the copy menu',
  );
  assert.deepEqual(items, [
    { text: 'Uden markdown', whole: true, hit: true },
    { text: 'Med markdown', whole: true, hit: true },
  ]);
  await driver.executeScript('document.querySelector(\'[data-pv="copy"]\').click()');

  // The page designer's "Gem som skabelon …": the name, "Gem" and "Annullér" inside the panel.
  await driver.executeScript('[...document.querySelectorAll(".pv-side button")].find((b) => /^Sidehoved/.test(b.textContent)).click()');
  await waitFor(() => driver.executeScript('return !![...document.querySelectorAll("button")].find((b) => /^Gem som skabelon/.test(b.textContent))'), 'the page designer');
  await driver.executeScript('[...document.querySelectorAll("button")].find((b) => /^Gem som skabelon/.test(b.textContent)).click()');
  const row = await waitFor(
    () => driver.executeScript(`
      const row = document.querySelector('.pv-template-actions');
      if (!row || !row.querySelector('input')) return null;
      const side = row.closest('.pv-side').getBoundingClientRect();
      const pad = parseFloat(getComputedStyle(row.closest('.pv-side')).paddingRight);
      return [...row.children].map((e) => {
        const r = e.getBoundingClientRect();
        return { what: e.textContent || e.tagName, inside: r.left >= side.left && r.right <= side.right - pad + 0.5 };
      });`),
    'the template name row',
  );
  assert.deepEqual(row, [
    { what: 'INPUT', inside: true },
    { what: 'Gem', inside: true },
    { what: 'Annullér', inside: true },
  ]);

  // Saved: its banner shows under the bar and the pages and panel move down beneath it.
  await driver.executeScript(`
    const f = document.querySelector('.pv-template-actions input');
    f.value = 'Til havet';
    f.dispatchEvent(new Event('input', { bubbles: true }));
    [...document.querySelectorAll('.pv-template-actions button')].find((b) => b.textContent === 'Gem').click();`);
  await waitFor(() => driver.executeScript('const b = document.getElementById("banner"); return !b.hidden && /Til havet/.test(b.textContent)'), 'the banner');
  const layout = await waitFor(
    () => driver.executeScript(`
      const banner = document.getElementById('banner').getBoundingClientRect();
      const side = document.querySelector('.pv-side').getBoundingClientRect();
      const sheet = document.querySelector('.pv-bar').nextElementSibling.getBoundingClientRect();
      return side.top >= banner.bottom - 0.5 && sheet.top >= banner.bottom - 0.5
        ? { banner: banner.bottom, side: side.top, sheet: sheet.top } : null;`),
    'the panel and the pages clear of the banner',
    5000,
  ).catch(() => driver.executeScript(`
      return { banner: document.getElementById('banner').getBoundingClientRect().bottom,
               side: document.querySelector('.pv-side').getBoundingClientRect().top,
               sheet: document.querySelector('.pv-bar').nextElementSibling.getBoundingClientRect().top };`));
  assert.ok(layout.side >= layout.banner - 0.5 && layout.sheet >= layout.banner - 0.5, `the banner covers nothing: ${JSON.stringify(layout)}`);
  await driver.executeScript('document.querySelector(".pv-close")?.click()');
});

// What a writer meets in the window with the real pointer and keys (X events
// through xdotool), at the window's default size: every control of the find
// bar takes a click at every width, a side panel opened by a key goes again
// by Escape or a click in the text, the "[[" picker leaves the view where it
// was, a comment before a paragraph's first words leaves them text, a file
// dropped from outside inserts nothing, the library's row of the open text
// follows its saves, a banner about a text stays with that text, the
// settings keep their place and their keys, a search hit and its count read
// clearly in the dark themes, and the native menu speaks in sentence case in
// both languages.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { focusWindowForKeys, holdsFor, invokeFromPage, lineReader, pageAtRest, startProgram, waitFor } from './helpers.mjs';

const HOLDER = fileURLToPath(new URL('../bench/images.py', import.meta.url));
const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim();
const key = (...names) => xdo('key', '--delay', '40', ...names);
const type = (text) => xdo('type', '--delay', '40', '--', text);

const VIEW = "const view = document.querySelector('.cm-content').cmTile.root.view;";
const docOf = (driver) => driver.executeScript(`${VIEW} return view.state.doc.toString();`);
const bodyHas = (driver, cls) => driver.executeScript('return document.body.classList.contains(arguments[0])', cls);

const LONG = `# Tidevandets land\n\n${Array.from({ length: 80 }, (_, i) => `Afsnit ${i} om havet, der kom ind over marsken ved nattetid.`).join('\n\n')}\n`;
const DAY = 24 * 3600;

// The program in `lang` with three texts in its library, the open one last
// written three days ago, and a Markdown file outside the library to drag in,
// its window at the default 1280×800.
async function start(lang) {
  let folder = null;
  let outside = null;
  const program = await startProgram({
    env: { KX_SPROG: lang },
    args: (home) => {
      folder = path.join(home.dir, 'Tekster');
      outside = path.join(home.dir, 'Andet');
      mkdirSync(folder, { recursive: true });
      mkdirSync(outside, { recursive: true });
      const now = Date.now() / 1000;
      const put = (name, text, age) => {
        writeFileSync(path.join(folder, name), text);
        utimesSync(path.join(folder, name), now - age, now - age);
      };
      put('Tidevandets land.md', LONG, 3 * DAY);
      put('Fuglene.md', '# Fuglene\n\nTernerne kom tilbage i maj.\n', 2 * 3600);
      put('Nyere.md', '# Nyere\n\nEn kort tekst.\n', 3600);
      writeFileSync(path.join(outside, 'dropme.md'), '# Slip mig\n');
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: lang, libraries: [folder], theme: 'lys' }));
      return [path.join(folder, 'Tidevandets land.md')];
    },
  });
  const { driver } = program;
  try {
    await driver.manage().window().setRect({ width: 1280, height: 800 });
    await waitFor(() => driver.executeScript('return innerWidth === 1280 && innerHeight === 800'), 'the window at 1280×800');
    await waitFor(async () => (await docOf(driver).catch(() => ''))?.includes('Afsnit 79'), 'the text in the editor');
    await waitFor(() => driver.executeScript('return !!document.querySelector("#lv-bibliotek .lib-row")'), 'the library drawn');
    await focusWindowForKeys(driver);
  } catch (err) {
    await program.stop();
    throw err;
  }
  return { ...program, folder, outside, file: path.join(folder, 'Tidevandets land.md') };
}

// The page's origin on the screen: the program draws its own title bar.
async function toScreen(driver, at) {
  const o = await driver.executeScript('return { x: screenX + (outerWidth - innerWidth), y: screenY + (outerHeight - innerHeight) }');
  return { x: Math.round(o.x + at.x), y: Math.round(o.y + at.y) };
}

// The middle of the element `css` (the first one shown) in the page.
function centreOf(driver, css) {
  return waitFor(
    () =>
      driver.executeScript(
        `const el = [...document.querySelectorAll(arguments[0])].find((e) => e.getClientRects().length > 0);
         if (!el) return null;
         const r = el.getBoundingClientRect();
         return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
        css,
      ),
    `${css} on screen`,
  );
}

async function pointTo(driver, at) {
  const s = await toScreen(driver, at);
  xdo('mousemove', '--sync', s.x, s.y);
}

async function clickAt(driver, at, button = 1) {
  await pointTo(driver, at);
  xdo('click', button);
}

// The text set as a writer would have it, the caret at `caret`, the editor focused.
function setText(driver, text, caret = 0) {
  return driver.executeScript(
    `${VIEW} view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, selection: { anchor: arguments[1] }, scrollIntoView: true });
     view.focus();`,
    text,
    caret,
  );
}

// The middle of the first occurrence of `word` in the editor, in the page.
function wordAt(driver, word) {
  return waitFor(
    () =>
      driver.executeScript(
        `for (const line of document.querySelectorAll('.cm-line')) {
           const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
           for (let node = walker.nextNode(); node; node = walker.nextNode()) {
             const at = node.data.indexOf(arguments[0]);
             if (at < 0) continue;
             const range = document.createRange();
             range.setStart(node, at);
             range.setEnd(node, at + arguments[0].length);
             const r = range.getBoundingClientRect();
             if (r.width === 0) continue;
             return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
           }
         }
         return null;`,
        word,
      ),
    `the word ${word} on screen`,
  );
}

// The room the find field gives its placeholder, and what the placeholder needs.
const PLACEHOLDER = `
  const f = document.querySelector('.kx-find-input');
  const s = getComputedStyle(f);
  const c = document.createElement('canvas').getContext('2d');
  c.font = s.fontWeight + ' ' + s.fontSize + ' ' + s.fontFamily;
  return { need: Math.ceil(c.measureText(f.placeholder).width), room: f.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) };`;

let program;
before(async () => {
  program = await start('da');
});
after(() => program?.stop());

test('every control of the find bar takes a real click at every width, and Tab goes from the search to the replacement', async () => {
  const { driver } = program;
  const TEXT = 'Hav og hav og hav.\n\nMere hav her.\n';
  const state = () =>
    driver.executeScript(`${VIEW}
      const a = document.activeElement;
      return { open: !!document.querySelector('.kx-find'), field: a?.classList.contains('kx-find-replace') ? 'replace' : a?.classList.contains('kx-find-input') ? 'find' : a?.tagName,
               head: view.state.selection.main.head, left: (view.state.doc.toString().match(/hav/gi) ?? []).length };`);
  // the control, its label, what its click does
  const controls = [
    ['the search field', '.kx-find-input:not(.kx-find-replace)', (before, now) => now.field === 'find'],
    ['the replacement field', '.kx-find-replace', (before, now) => now.field === 'replace'],
    ['↓', '.kx-find button[aria-label="Næste (Enter)"]', (before, now) => now.head !== before.head],
    ['↑', '.kx-find button[aria-label="Forrige (Shift+Enter)"]', (before, now) => now.head !== before.head],
    ['Erstat', '.kx-find button[aria-label="Erstat (Enter)"]', (before, now) => now.left === before.left - 1],
    ['Alle', '.kx-find button[aria-label="Erstat alle"]', (before, now) => now.left === 0],
    ['✕', '.kx-find button[aria-label="Luk (Esc)"]', (before, now) => !now.open],
  ];
  // The widths the program allows, and a narrow window with the right panel docked.
  const widths = [[1280, false], [640, false], [960, false], [800, true]];
  for (const [width, docked] of widths) {
    await driver.manage().window().setRect({ width, height: 800 });
    await waitFor(() => driver.executeScript('return innerWidth === arguments[0]', width), `the window ${width} wide`);
    if (docked) {
      key('ctrl+e');
      await waitFor(() => driver.executeScript('return document.body.classList.contains("right-pinned") && !document.body.classList.contains("smal")'), 'the right panel docked');
    }
    await setText(driver, TEXT, 0);
    key('ctrl+h');
    await waitFor(async () => (await state()).field === 'find', 'the find bar in replace mode');
    key('ctrl+a', 'BackSpace');
    type('hav');
    await clickAt(driver, await centreOf(driver, '.kx-find-replace'));
    await waitFor(async () => (await state()).field === 'replace', `${width}: the replacement field`);
    key('ctrl+a', 'BackSpace');
    type('sand');
    await waitFor(() => driver.executeScript('return document.querySelector(".kx-find-count").textContent === "4"'), `${width}: the count of hits`);
    for (const [what, css, took] of controls) {
      const at = await centreOf(driver, css);
      await pointTo(driver, at);
      // The pointer resting on a control of the bar at the edge opens no panel over it.
      if (what === 'Alle' || what === '✕') {
        await holdsFor(async () => !(await bodyHas(driver, 'right-open')), `${width}: no panel over the bar while the pointer rests on ${what}`, 800);
      }
      const before = await state();
      xdo('click', 1);
      await waitFor(async () => took(before, await state()), `${width}: a click on ${what} to take`, undefined, state);
    }
    // Opened empty, the field shows its whole placeholder.
    key('ctrl+f');
    await waitFor(async () => (await state()).field === 'find', 'the find bar again');
    key('ctrl+a', 'BackSpace');
    await waitFor(() => driver.executeScript('return document.querySelector(".kx-find-input").value === ""'), 'the field emptied');
    const fits = await driver.executeScript(PLACEHOLDER);
    assert.ok(fits.need <= fits.room, `${width}: the placeholder needs ${fits.need} px of ${fits.room}`);
    key('Escape');
    await waitFor(async () => !(await state()).open, 'the find bar closed');
    if (docked) {
      key('ctrl+e');
      await waitFor(async () => !(await bodyHas(driver, 'right-pinned')), 'the right panel unpinned');
    }
  }
  await driver.manage().window().setRect({ width: 1280, height: 800 });
  await waitFor(() => driver.executeScript('return innerWidth === 1280'), 'the window at 1280 again');

  // Tab goes from the search to the replacement, then on to the buttons, and back.
  await setText(driver, TEXT, 0);
  key('ctrl+h');
  await waitFor(async () => (await state()).field === 'find', 'the find bar in replace mode');
  const focused = () =>
    driver.executeScript('const a = document.activeElement; return a?.classList.contains("kx-find-replace") ? "replace" : a?.classList.contains("kx-find-input") ? "find" : a?.getAttribute("aria-label");');
  for (const [keys, want] of [['Tab', 'replace'], ['Tab', 'Forrige (Shift+Enter)'], ['shift+Tab', 'replace'], ['shift+Tab', 'find']]) {
    key(keys);
    await waitFor(async () => (await focused()) === want, `${keys} to ${want}`, undefined, focused);
  }
  key('Escape');
  await waitFor(async () => !(await state()).open, 'the find bar closed');
});

test('a side panel opened by a key goes by Escape and by a click in the text', async () => {
  const { driver } = program;
  const TEXT = '# Noter\n\nFørste afsnit om havet og marsken.\n\nAndet afsnit om fuglene.\n';
  // what, the key, the panel's open class, how it is closed
  const cases = [
    ['a footnote, its note written and Enter pressed, then Escape', 'ctrl+alt+f', 'right-open', 'note'],
    ['a footnote, then a click in the text', 'ctrl+alt+f', 'right-open', 'click'],
    ['the outline, then Escape', 'ctrl+j', 'left-open', 'escape'],
    ['the outline, then a click in the text', 'ctrl+j', 'left-open', 'click'],
  ];
  for (const [what, keys, open, close] of cases) {
    await setText(driver, TEXT, TEXT.indexOf('havet') + 5);
    // The pointer rests on the text, away from both edges.
    await pointTo(driver, await wordAt(driver, 'marsken'));
    key(keys);
    await waitFor(() => bodyHas(driver, open), `${what}: the panel open`);
    if (close === 'note') {
      await waitFor(() => driver.executeScript('return document.activeElement?.tagName === "TEXTAREA"'), `${what}: the note's field`);
      type('Om tidevandet');
      key('Return');
      await waitFor(async () => (await docOf(driver)).includes('Om tidevandet'), `${what}: the note in the text`);
      key('Escape');
    } else if (close === 'escape') {
      key('Escape');
    } else {
      await clickAt(driver, await wordAt(driver, 'fuglene'));
    }
    await waitFor(async () => !(await bodyHas(driver, open)), `${what}: the panel closed`);
  }
});

test('Escape in the "[[" picker and a pick in it leave the view where it was', async () => {
  const { driver } = program;
  const scroll = () => driver.executeScript(`${VIEW} return view.scrollDOM.scrollTop;`);
  for (const how of ['Escape', 'pick']) {
    const at = LONG.indexOf('Afsnit 50 ') + 'Afsnit 50 om havet'.length;
    await setText(driver, LONG, at);
    await waitFor(async () => (await scroll()) > 1000, 'the view scrolled down to the caret');
    await pageAtRest(driver);
    const before = await scroll();
    type('[[');
    await waitFor(() => driver.executeScript('return !!document.querySelector(".quick[role=dialog]")'), 'the picker');
    if (how === 'Escape') {
      key('Escape');
    } else {
      type('Fuglene');
      await waitFor(() => driver.executeScript('return document.querySelector(".quick [role=option][aria-selected=true] .q-name")?.textContent === "Fuglene.md"'), 'the text in the picker');
      key('Return');
      await waitFor(async () => (await docOf(driver)).includes('[Fuglene](Fuglene.md)'), 'the link in the text');
    }
    await waitFor(() => driver.executeScript('return !document.querySelector(".quick[role=dialog]")'), 'the picker closed');
    await pageAtRest(driver);
    const now = await scroll();
    assert.ok(Math.abs(now - before) < 40, `${how}: the view at ${now}, not where it was (${before})`);
  }
});

test('a comment before a paragraph\'s first words leaves them text', async () => {
  const { driver } = program;
  const TEXT = 'Tidevandet steg over engene og fortsatte ind i byen.\n\nMåger skreg over de våde tage.\n';
  await setText(driver, TEXT, 0);
  key('ctrl+alt+n');
  type('tjek');
  key('ctrl+End');
  await waitFor(async () => (await docOf(driver)).startsWith('<!-- tjek --> Tidevandet') || (await docOf(driver)).startsWith('<!-- tjek -->Tidevandet'), 'the comment before the first words');
  const look = (word) =>
    driver.executeScript(
      `for (const line of document.querySelectorAll('.cm-line')) {
         const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
         for (let node = walker.nextNode(); node; node = walker.nextNode()) {
           if (!node.data.includes(arguments[0])) continue;
           const s = getComputedStyle(node.parentElement);
           return { line: line.className.includes('kx-comment'), color: s.color, font: s.fontFamily, size: s.fontSize };
         }
       }
       return null;`,
      word,
    );
  const words = await waitFor(() => look('fortsatte'), 'the words after the comment');
  const plain = await look('skreg');
  assert.deepEqual(words, plain, 'the words after the comment look as the next paragraph does');
});

test('a Markdown file dropped from another program inserts nothing', async () => {
  const { driver, outside } = program;
  await setText(driver, 'Tidevandet steg over engene.\n\nMåger skreg over de våde tage.\n', 0);
  const before = await docOf(driver);
  const holder = spawn('/usr/bin/python3', [HOLDER, 'drag', path.join(outside, 'dropme.md')], { stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    const said = lineReader(holder.stdout);
    const told = lineReader(holder.stderr);
    await waitFor(() => said.includes('ready'), 'the window to drag from');
    const target = await toScreen(driver, await wordAt(driver, 'skreg'));
    xdo('mousemove', '--sync', 60, 60);
    xdo('mousedown', 1);
    for (const [x, y] of [[80, 80], [120, 120], [target.x - 10, target.y], [target.x, target.y]]) {
      xdo('mousemove', '--sync', x, y);
      await new Promise((r) => setTimeout(r, 150));
    }
    xdo('mouseup', 1);
    await waitFor(() => told.some((l) => l.includes('drag ended')), 'the drag to end');
    await pageAtRest(driver, 'the drop handled');
    assert.equal(await docOf(driver), before, 'the drop put nothing in the text');
  } finally {
    holder.kill();
  }
  await focusWindowForKeys(driver);
});

test('the library\'s row of the open text follows its saves: its time and its place', async () => {
  const { driver, file } = program;
  const rows = () =>
    driver.executeScript(
      'return [...document.querySelectorAll("#lv-bibliotek .lib-list .lib-row")].map((r) => [r.querySelector(".lib-name")?.textContent, r.querySelector(".lib-time")?.textContent ?? null, r.classList.contains("active")])',
    );
  await setText(driver, LONG, LONG.length);
  await waitFor(async () => readFileSync(file, 'utf8') === LONG, 'the text saved as it was');
  type('Ny linje');
  await waitFor(() => readFileSync(file, 'utf8').includes('Ny linje'), 'the typing saved');
  const d = new Date(statSync(file).mtimeMs);
  const clock = `${String(d.getHours()).padStart(2, '0')}.${String(d.getMinutes()).padStart(2, '0')}`;
  await waitFor(async () => {
    const list = await rows();
    return list[0]?.[2] === true && list[0][1] === clock;
  }, `the open text first in the library, written at ${clock}`, undefined, rows);
});

test('a banner about a text shows with that text only; Ctrl+O ranks a text above its Word file', async () => {
  const { driver, folder } = program;
  const banner = () => driver.executeScript('const b = document.getElementById("banner"); return b.hidden ? "" : b.textContent');
  const printView = async () => {
    key('ctrl+p');
    await waitFor(() => driver.executeScript('return document.body.classList.contains("print-open") && document.querySelectorAll(".pv-sheet").length > 0 && !document.querySelector(".pv-laying")'), 'the print view');
  };
  await setText(driver, '# Tidevandets land\n\nHavet kom ind.\n', 0);
  await printView();
  const target = path.join(folder, 'Tidevandets land.docx');
  const windows = () => {
    try {
      return new Set(xdo('search', '--onlyvisible', '--name', '.*').split('\n').filter(Boolean));
    } catch {
      return new Set();
    }
  };
  const before = windows();
  await driver.executeScript('document.querySelector(\'.pv-actions [data-pv="word"]\').click()');
  const dialog = await waitFor(() => [...windows()].find((w) => !before.has(w)), 'the save dialog', 60000);
  xdo('windowfocus', '--sync', dialog);
  key('ctrl+a');
  xdo('type', '--delay', '15', target);
  key('Return');
  await waitFor(async () => (await banner()).includes('Word-filen er gemt: Tidevandets land.docx'), 'the export said', 90000);
  assert.ok(existsSync(target));
  await focusWindowForKeys(driver);
  key('Escape');
  await waitFor(async () => !(await bodyHas(driver, 'print-open')), 'the print view closed');
  assert.match(await banner(), /Word-filen er gemt/, 'said over its own text');

  // The other text, by Ctrl+O.
  const names = () => driver.executeScript('return [...document.querySelectorAll(".quick [role=option] .q-name")].map((n) => n.textContent)');
  const quickOpen = async (query) => {
    key('ctrl+o');
    await waitFor(() => driver.executeScript('return !!document.querySelector(".quick[role=dialog]")'), 'the quick open');
    type(query);
  };
  await quickOpen('fuglene');
  await waitFor(async () => (await names())[0] === 'Fuglene.md', 'the other text first', undefined, names);
  key('Return');
  await waitFor(async () => (await docOf(driver)).includes('Ternerne'), 'the other text shown');
  assert.equal(await banner(), '', 'no banner of the first text over the second');
  await printView();
  assert.equal(await banner(), '', 'none in the second text\'s print view');
  key('Escape');
  await waitFor(async () => !(await bodyHas(driver, 'print-open')), 'the print view closed again');

  // Ctrl+O lists the text above the Word file made from it.
  await quickOpen('tidevandets');
  await waitFor(async () => (await names()).includes('Tidevandets land.docx'), 'the Word file listed', undefined, names);
  assert.deepEqual((await names()).slice(0, 2), ['Tidevandets land.md', 'Tidevandets land.docx']);
  key('Return');
  await waitFor(async () => (await docOf(driver)).includes('Tidevandets land'), 'the first text shown again');
});

test('the settings keep a choice in view and hear Escape after a click on a greyed switch', async () => {
  const { driver } = program;
  // A laptop's height: the Text tab scrolls.
  await driver.manage().window().setRect({ width: 1280, height: 600 });
  await waitFor(() => driver.executeScript('return innerHeight === 600'), 'the window 600 high');
  await driver.executeScript(`${VIEW} view.focus();`);
  key('ctrl+comma');
  await waitFor(() => driver.executeScript('return !!document.querySelector(".settings.open")'), 'the settings');
  await clickAt(driver, await centreOf(driver, '#st-tab-tekst'));
  await waitFor(() => driver.executeScript('return !document.getElementById("st-panel-tekst").hidden'), 'the Text tab');
  // Scrolled down to the appearance, as a writer scrolls to it.
  await driver.executeScript('document.querySelector(\'[aria-label="Udseende"]\').scrollIntoView({ block: "end" })');
  await pageAtRest(driver);
  const scrolled = await driver.executeScript('return document.getElementById("st-panel-tekst").scrollTop');
  assert.ok(scrolled > 0, 'the tab scrolled to the appearance');
  await clickAt(driver, await centreOf(driver, '[aria-label="Udseende"] [data-value="moerk"]'));
  await waitFor(() => bodyHas(driver, 'dark'), 'the dark theme');
  const shown = () =>
    driver.executeScript(`
      const panel = document.getElementById('st-panel-tekst');
      const b = panel.querySelector('[aria-label="Udseende"] [data-value="moerk"]');
      const p = panel.getBoundingClientRect();
      const r = b.getBoundingClientRect();
      return { checked: b.getAttribute('aria-checked'), inView: r.top >= p.top && r.bottom <= p.bottom, scrollTop: panel.scrollTop };`);
  await waitFor(async () => (await shown()).checked === 'true', 'the choice drawn as made');
  const seen = await shown();
  assert.ok(seen.inView && seen.scrollTop >= scrolled - 1, `the choice in view where it was: ${JSON.stringify(seen)}, scrolled ${scrolled}`);

  // A greyed switch of this copy takes no focus; the sheet still hears Escape.
  await clickAt(driver, await centreOf(driver, '#st-tab-generelt'));
  await clickAt(driver, await centreOf(driver, '#st-panel-generelt .st-idle input'));
  key('Escape');
  await waitFor(async () => !(await bodyHas(driver, 'settings-open')), 'Escape to close the settings');
  await driver.manage().window().setRect({ width: 1280, height: 800 });
  await waitFor(() => driver.executeScript('return innerHeight === 800'), 'the window 800 high again');
});

// The contrast of two colours "rgb(…)" as the web's guidelines reckon it.
function contrast(a, b) {
  const lum = ([r, g, b]) => {
    const lin = (c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r / 255) + 0.7152 * lin(g / 255) + 0.0722 * lin(b / 255);
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// The colour of an element's text and the colour behind it, every
// translucent background on the way down laid over the ones under it.
const COLOURS = `
  const parse = (c) => (c.match(/[\\d.]+/g) ?? []).map(Number);
  const el = arguments[0] === 'count' ? document.querySelector('.kx-find-count') : document.querySelector(arguments[0]);
  if (!el) return null;
  const layers = [];
  for (let n = el; n; n = n.parentElement) {
    const [r, g, b, a = 1] = parse(getComputedStyle(n).backgroundColor);
    if (a > 0) layers.push([r, g, b, a]);
    if (a >= 1) break;
  }
  let ground = [255, 255, 255];
  for (const [r, g, b, a] of layers.reverse()) ground = [r * a + ground[0] * (1 - a), g * a + ground[1] * (1 - a), b * a + ground[2] * (1 - a)];
  const [r, g, b, a = 1] = parse(getComputedStyle(el).color);
  return { text: [r * a + ground[0] * (1 - a), g * a + ground[1] * (1 - a), b * a + ground[2] * (1 - a)], ground };`;

test('in the dark themes a search hit and the count of hits read clearly', async () => {
  const { driver } = program;
  const TEXT = '# Havet\n\nHavet steg, og havet faldt.\n\nMere hav.\n';
  for (const theme of ['moerk', 'aften']) {
    // Chosen in the settings, where the writer chooses it.
    await driver.executeScript(`${VIEW} view.focus();`);
    key('ctrl+comma');
    await waitFor(() => driver.executeScript('return !!document.querySelector(".settings.open")'), 'the settings');
    await driver.executeScript('document.getElementById("st-tab-tekst").click()');
    await driver.executeScript('document.querySelector(`[aria-label="Udseende"] [data-value="${arguments[0]}"]`).click()', theme);
    await waitFor(() => driver.executeScript('return document.body.classList.contains("dark") && document.body.classList.contains("aften") === arguments[0]', theme === 'aften'), `the theme ${theme}`);
    key('Escape');
    await waitFor(async () => !(await bodyHas(driver, 'settings-open')), 'the settings closed');
    await setText(driver, TEXT, 0);
    key('ctrl+f');
    await waitFor(() => driver.executeScript('return document.activeElement?.classList.contains("kx-find-input")'), 'the find bar');
    key('ctrl+a', 'BackSpace');
    type('havet');
    key('Return');
    await waitFor(() => driver.executeScript('return !!document.querySelector(".cm-searchMatch-selected") && document.querySelector(".kx-find-count").textContent === "3"'), 'the hits and their count');
    await pageAtRest(driver);
    const body = await driver.executeScript(COLOURS, '.cm-line');
    for (const [what, css] of [['the current hit', '.cm-searchMatch-selected'], ['a hit', '.cm-searchMatch:not(.cm-searchMatch-selected)'], ['the count', 'count']]) {
      const c = await driver.executeScript(COLOURS, css);
      const ratio = contrast(c.text, c.ground);
      assert.ok(ratio >= 4.5, `${theme}: ${what} at ${ratio.toFixed(2)}:1 (${JSON.stringify(c)}; the text at ${contrast(body.text, body.ground).toFixed(2)}:1)`);
    }
    key('Escape');
    await waitFor(() => driver.executeScript('return !document.querySelector(".kx-find")'), 'the find bar closed');
  }
});

// Every label of a native menu, its submenus' too.
const menuLabels = (items) => items.flatMap((i) => (i.sep ? [] : [i.label, ...menuLabels(i.items ?? [])]));
// Sentence case: no word after the first begins with a capital, names and
// abbreviations aside.
const NAMES = new Set(['AI', 'PDF', 'Word', 'Markdown', 'Claude', 'Codex', 'Gemini', 'Mistral', 'DOI', 'URL', 'Penvik']);
const titleCased = (label) => label.split(/\s+/).slice(1).some((w) => /^\p{Lu}\p{Ll}/u.test(w) && !NAMES.has(w.replace(/\W+$/u, '')));

async function menuOn(driver, word) {
  const before = JSON.stringify(await invokeFromPage(driver, 'test_context_menu', { label: 'main' }));
  await clickAt(driver, await wordAt(driver, word), 3);
  const menu = await waitFor(async () => {
    const m = await invokeFromPage(driver, 'test_context_menu', { label: 'main' });
    return m && JSON.stringify(m) !== before ? m : null;
  }, 'the context menu');
  key('Escape');
  return menu;
}

test('the native menu speaks in sentence case in Danish and English, and the English find field shows its whole placeholder', async () => {
  const TEXT = '# Havet\n\nhavet steg over engene\n';
  for (const lang of ['da', 'en']) {
    // The Danish program ends here; the English one starts in its place.
    if (lang === 'en') {
      const danish = program;
      program = null;
      await danish.stop();
      program = await start('en');
    }
    const { driver } = program;
    await focusWindowForKeys(driver);
    await setText(driver, TEXT, 0);
    const labels = menuLabels(await menuOn(driver, 'engene'));
    assert.ok(labels.length > 5, `${lang}: ${labels.join(' | ')}`);
    assert.deepEqual(labels.filter(titleCased), [], `${lang}: ${labels.join(' | ')}`);
    // The Danish find bar is measured at every width above.
    if (lang === 'da') continue;
    // A bar at its full width, and one narrowed by the right panel docked beside the text.
    for (const [width, docked] of [[1280, false], [800, true]]) {
      await driver.manage().window().setRect({ width, height: 800 });
      await waitFor(() => driver.executeScript('return innerWidth === arguments[0]', width), `the window ${width} wide`);
      if (docked) key('ctrl+e');
      await waitFor(() => driver.executeScript('return document.body.classList.contains("right-pinned") === arguments[0] && !document.body.classList.contains("smal")', docked), `the right panel ${docked ? 'docked' : 'away'}`);
      await setText(driver, TEXT, 0);
      key('ctrl+f');
      await waitFor(() => driver.executeScript('return document.activeElement?.classList.contains("kx-find-input")'), 'the find bar');
      key('ctrl+a', 'BackSpace');
      await waitFor(() => driver.executeScript('return document.querySelector(".kx-find-input").value === ""'), 'the field emptied');
      const fits = await driver.executeScript(PLACEHOLDER);
      assert.ok(fits.need <= fits.room, `${lang}, ${width}: the placeholder needs ${fits.need} px of ${fits.room}`);
      key('Escape');
      if (docked) key('ctrl+e');
    }
  }
});

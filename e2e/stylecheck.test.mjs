// The Danish style check in the real window: marks come from the worker
// 400 ms after typing stops, carry their message as a tooltip, and the
// context menu's finding entries fix or dismiss them ("Ikke nyttigt" is
// counted in settings.json). With an English interface nothing is marked.
// Screenshots of the mark styles in the light and the dark theme.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { editorAtEnd, holdsFor, menuFindingAt, shootPage, startProgram, startWithText, waitFor } from './helpers.mjs';

const TEXT = [
  '# Stiltjek',
  '',
  'I den forbindelse gik vi hjem. Vi skal anvende den nye metode i morgen.',
  '',
  'Fordi vi havde ventet på toget i næsten to timer uden at nogen sagde noget om det, gik vi hjem til sidst.',
  '',
  'Han kom — og gik; det kostede 1,402 kroner.',
  '',
  '»I den forbindelse gik de,« sagde hun.',
  '',
].join('\n');

// [classes, text, title] of every mark in the editor.
const marks = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('.cm-content .kx-style')].map((el) => [el.className, el.textContent, el.getAttribute('title')]);`,
  );

const settingsFile = (home) => path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'settings.json');

test('marks of the style check: after typing stops, with tooltips, fixed and dismissed from the menu', async () => {
  const program = await startWithText('Stil.md', TEXT, { styleCheck: true, strictStyle: true, theme: 'lys', alwaysShowCount: true });
  const { driver, file, home } = program;
  try {
    const shown = await waitFor(async () => {
      const m = await marks(driver);
      const classes = new Set(m.map(([c]) => c.split(/\s+/).find((x) => x.startsWith('kx-style-'))));
      return ['kx-style-stryg', 'kx-style-enklere', 'kx-style-saetning', 'kx-style-hus'].every((c) => classes.has(c)) ? m : null;
    }, 'marks of four categories');
    const cliche = shown.find(([, text]) => text === 'I den forbindelse');
    assert.ok(cliche, JSON.stringify(shown));
    assert.equal(cliche[2], 'Kliché/floskel: sig det konkret.');
    const wordy = shown.find(([, text]) => text === 'anvende');
    assert.equal(wordy[2], 'Omstændeligt: prøv “bruge” (tjek konteksten). Forslag: »bruge«');
    assert.ok(!shown.some(([, text]) => text === 'I den forbindelse gik de'), 'nothing inside the quotation');
    assert.equal(shown.filter(([, text]) => text === 'I den forbindelse').length, 1, 'the quoted cliché is not marked');
    // The count display shows the figure of the run.
    await waitFor(
      async () => /LIX \d+ \((meget let|let|middel|svær|meget svær)\)/.test(await driver.executeScript('return document.getElementById("count").textContent')),
      'the LIX in the count display',
    );

    // The five mark styles side by side: one sample of each class inside the
    // editor, so the screenshots show them all at once.
    await driver.executeScript(`
      const box = document.createElement('div');
      box.id = 'mark-samples';
      box.style.cssText = 'position:absolute;right:24px;bottom:24px;padding:8px;line-height:2;background:var(--flade)';
      for (const c of ['grammatik', 'stryg', 'enklere', 'saetning', 'hus']) {
        const line = document.createElement('div');
        const mark = document.createElement('span');
        mark.className = 'kx-style kx-style-' + c;
        mark.textContent = 'Eksempel på ' + c;
        line.append(mark);
        box.append(line);
      }
      document.querySelector('.cm-editor').append(box);`);
    await shootPage(driver, 'stylecheck-light.png');
    await driver.executeScript('document.body.classList.add("dark")');
    await shootPage(driver, 'stylecheck-dark.png');
    const looks = await driver.executeScript(`
      const out = {};
      for (const el of document.querySelectorAll('#mark-samples .kx-style')) {
        const s = getComputedStyle(el);
        out[el.className.split(' ')[1]] = [s.textDecorationLine, s.textDecorationStyle, s.backgroundColor];
      }
      return out;`);
    assert.deepEqual(looks['kx-style-grammatik'].slice(0, 2), ['underline', 'wavy']);
    assert.deepEqual(looks['kx-style-stryg'].slice(0, 1), ['line-through']);
    assert.deepEqual(looks['kx-style-enklere'].slice(0, 2), ['underline', 'dotted']);
    assert.notEqual(looks['kx-style-saetning'][2], 'rgba(0, 0, 0, 0)');
    assert.deepEqual(looks['kx-style-hus'].slice(0, 2), ['underline', 'dotted']);
    await driver.executeScript('document.getElementById("mark-samples").remove(); document.body.classList.remove("dark")');

    // Typing: no new marks while it goes on, the new finding 400 ms after it stops.
    await driver.executeScript(`
      window.__styleTimes = { keys: [], marks: [] };
      document.addEventListener('keydown', () => window.__styleTimes.keys.push(performance.now()), true);
      window.addEventListener('kx-style', () => window.__styleTimes.marks.push(performance.now()));`);
    const content = await editorAtEnd(driver);
    await content.sendKeys('På nuværende tidspunkt er vi glade.');
    await waitFor(async () => (await marks(driver)).some(([, text]) => text === 'På nuværende tidspunkt'), 'the new cliché marked');
    const times = await driver.executeScript('return window.__styleTimes');
    const first = times.keys[0];
    const last = times.keys.at(-1);
    assert.ok(times.keys.length >= 30, `keys: ${times.keys.length}`);
    assert.deepEqual(times.marks.filter((t) => t >= first && t <= last), [], 'no marks while typing');
    const after = times.marks.find((t) => t > last);
    assert.ok(after - last >= 395, `marks ${Math.round(after - last)} ms after the last key`);

    // "Ret til" from the page's menu description replaces the span.
    const fix = await menuFindingAt(driver, 'anvende');
    assert.deepEqual(
      fix.map((e) => e.label),
      ['Omstændeligt: prøv “bruge” (tjek konteksten).', 'Ret til »bruge«', 'Ikke nyttigt'],
    );
    await driver.executeScript('window.__kxMenu.run(arguments[0])', fix[1].id);
    await waitFor(() => readFileSync(file, 'utf8').includes('Vi skal bruge den nye metode'), 'the fix saved');

    // "Ikke nyttigt" hides the finding and counts its kind in the settings.
    const cliches = await menuFindingAt(driver, 'forbindelse');
    assert.equal(cliches.at(-1).label, 'Ikke nyttigt');
    await driver.executeScript('window.__kxMenu.run(arguments[0])', cliches.at(-1).id);
    await waitFor(() => JSON.parse(readFileSync(settingsFile(home), 'utf8')).styleNotUseful?.floskel === 1, 'the count saved');
    await waitFor(async () => !(await marks(driver)).some(([, text]) => text === 'I den forbindelse'), 'the dismissed mark gone');
    assert.ok((await marks(driver)).some(([, text]) => text === 'På nuværende tidspunkt'), 'another cliché stays');
  } finally {
    await program.stop();
  }
});

test('no marks with an English interface', async () => {
  let file = null;
  const program = await startProgram({
    env: { KX_SPROG: 'en' },
    args: (home) => {
      const folder = path.join(home.dir, 'Texts');
      mkdirSync(folder, { recursive: true });
      file = path.join(folder, 'Style.md');
      writeFileSync(file, TEXT);
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'en', libraries: [folder], styleCheck: true, strictStyle: true }));
      return [file];
    },
  });
  const { driver } = program;
  try {
    await waitFor(() => driver.executeScript('return document.querySelector(".cm-content")?.textContent.includes("forbindelse")'), 'the text');
    const content = await editorAtEnd(driver);
    await content.sendKeys('I den forbindelse.');
    // A negative: the check would have answered well within this time.
    await holdsFor(async () => (await marks(driver)).length === 0, 'no style marks', 3000);
    const count = await driver.executeScript('return document.getElementById("count").textContent');
    assert.doesNotMatch(count, /LIX/);
  } finally {
    await program.stop();
  }
});

// Spelling in the real window: live marks once the cursor leaves a word,
// marks in table cells, the language tab's walk-through and its dictionary
// link, F7 for the style check, and the notice with an English interface.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { editorAtEnd, holdsFor, shootPage, startProgram, startWithText, waitFor } from './helpers.mjs';

const TEXT = [
  '# Stavning',
  '',
  'Et fint hus. Her står ordet kattx, og her står kattx. Vi skal \uFB01nde det på „dr.dk“.',
  '',
  '| Dyr | Lyd |',
  '|---|---|',
  '| hunnd | gø |',
  '',
  'Det er den sidste linje',
].join('\n');

const marked = (driver) => driver.executeScript(`return [...document.querySelectorAll('.cm-content .kx-spell')].map((el) => el.textContent);`);
const settingsFile = (home) => path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'settings.json');
const readSettings = (home) => JSON.parse(readFileSync(settingsFile(home), 'utf8'));

test('live marks, table cells, the language tab and F7 with a Danish interface', async () => {
  const program = await startWithText('Stav.md', TEXT, { theme: 'lys', styleCheck: false });
  const { driver, home } = program;
  try {
    await waitFor(async () => (await marked(driver)).filter((w) => w === 'kattx').length === 2, 'both kattx marked');
    const first = await marked(driver);
    for (const fine of ['hus', 'hus.', '\uFB01nde', 'dr.dk', 'dr']) assert.ok(!first.includes(fine), JSON.stringify(first));

    // The word being typed is not marked until the cursor leaves it.
    const content = await editorAtEnd(driver);
    await content.sendKeys(' blommst');
    await holdsFor(async () => !(await marked(driver)).includes('blommst'), 'the word being typed unmarked', 1500);
    await content.sendKeys(Key.HOME);
    await waitFor(async () => (await marked(driver)).includes('blommst'), 'the typed word marked once the cursor left');

    // A code fence put in above the blank line before the last line makes
    // code of the last line, an edit that touches neither it nor the line
    // before it: its mark goes. Without the fence it comes back, and the
    // marks above stay.
    const fence = (insert) =>
      driver.executeScript(
        `const v = document.querySelector('.cm-content').cmTile.root.view;
         const n = v.state.doc.lines;
         v.dispatch(arguments[0]
           ? { changes: { from: v.state.doc.line(n - 1).from, insert: arguments[0] } }
           : { changes: { from: v.state.doc.line(n - 2).from, to: v.state.doc.line(n - 1).from } });`,
        insert ? '```\n' : null,
      );
    await fence(true);
    await waitFor(async () => !(await marked(driver)).includes('blommst'), 'the mark gone inside the code');
    assert.equal((await marked(driver)).filter((w) => w === 'kattx').length, 2);
    await fence(false);
    await waitFor(async () => (await marked(driver)).includes('blommst'), 'the mark back without the fence');

    // The table cell: painted through the highlight interface where it exists.
    const cell = await waitFor(
      () =>
        driver.executeScript(`
          if (!window.CSS || !CSS.highlights || typeof Highlight !== 'function') return { api: false };
          const h = CSS.highlights.get('kx-spell');
          const words = h ? [...h].map((r) => r.toString()) : [];
          return words.includes('hunnd') ? { api: true, words } : null;`),
      'the table cell painted',
    );
    console.log(`highlight interface: ${cell.api ? 'present, the cell is painted' : 'missing, table cells stay unmarked'}`);
    await shootPage(driver, 'spelling-marks.png');

    // The language tab: pinned open, the walk-through.
    await content.sendKeys(Key.chord(Key.CONTROL, 'e'));
    await waitFor(() => driver.executeScript('return document.body.classList.contains("right-pinned")'), 'the right panel');
    // The panel slides in, and the tab draws itself again as marks and
    // settings change: a button is found and clicked in one go, until it takes it.
    const clickOn = (css, what) =>
      waitFor(async () => {
        await (await driver.findElement({ css })).click();
        return true;
      }, what);
    await clickOn('#rp-tab-sprog', 'the language tab to take a click');
    await clickOn('#right .kx-lt-check', 'the check button to take a click');
    const word = await waitFor(
      () => driver.executeScript('return document.querySelector("#right .kx-lt-card .kx-lt-word")?.textContent'),
      'the card',
    );
    assert.equal(word, 'kattx');
    await shootPage(driver, 'language-tab-spelling.png');
    await clickOn('#right .kx-lt-add', 'the add button to take a click');
    // "kattx," and "kattx." both lose their marks.
    await waitFor(async () => !(await marked(driver)).includes('kattx'), 'kattx unmarked after the add');
    assert.ok((await marked(driver)).includes('blommst'));

    // F7 switches the style check; the tab shows its summary.
    await content.sendKeys(Key.F7);
    await waitFor(() => readSettings(home).styleCheck === true, 'styleCheck on');
    await waitFor(() => driver.executeScript('return !!document.querySelector("#right .kx-lt-style-row")'), 'the style summary');
    await waitFor(() => driver.executeScript('return !!document.querySelector("#right .kx-lt-lix")'), 'the LIX line');
    await shootPage(driver, 'language-tab-style.png');
    await content.sendKeys(Key.F7);
    await waitFor(() => readSettings(home).styleCheck === false, 'styleCheck off');
  } finally {
    await program.stop();
  }
});

test('English live marks leave a word before a full stop alone', async () => {
  const program = await startProgram({
    env: { KX_SPROG: 'en' },
    args: (home) => {
      const folder = path.join(home.dir, 'Texts');
      mkdirSync(folder, { recursive: true });
      const file = path.join(folder, 'Weather.md');
      writeFileSync(file, 'The weather is nice. It was spelled correctly. Anna wrote a leter.\n\nAnd one more lline here\n');
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'en', libraries: [folder], styleCheck: false }));
      return [file];
    },
  });
  const { driver } = program;
  try {
    const seen = await waitFor(async () => {
      const words = await marked(driver);
      return words.includes('leter') && words.includes('lline') ? words : null;
    }, 'the misspelt words marked');
    assert.deepEqual(seen, ['leter', 'lline']);
    await shootPage(driver, 'spelling-english.png');
  } finally {
    await program.stop();
  }
});

test('F7 with an English interface only says the tools are Danish', async () => {
  const program = await startProgram({
    env: { KX_SPROG: 'en' },
    args: (home) => {
      const folder = path.join(home.dir, 'Texts');
      mkdirSync(folder, { recursive: true });
      const file = path.join(folder, 'Text.md');
      writeFileSync(file, 'A short text.\n');
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'en', libraries: [folder], styleCheck: false }));
      return [file];
    },
  });
  const { driver, home } = program;
  try {
    await waitFor(() => driver.executeScript('return document.querySelector(".cm-content")?.textContent.includes("short")'), 'the text');
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.F7);
    await waitFor(
      () => driver.executeScript('return document.body.textContent.includes("Style check and word classes are only available in Danish.")'),
      'the notice',
    );
    assert.equal(readSettings(home).styleCheck, false);
  } finally {
    await program.stop();
  }
});

// About 5,000 words with some 150 misspelt ones: the answers are large, and
// a second check used to bring the program down in the bridge's reply.
function longText() {
  const known = ['huset', 'står', 'ved', 'vejen', 'og', 'der', 'er', 'en', 'have', 'bag', 'det', 'med', 'mange', 'træer'];
  const wrong = ['husset', 'vejjen', 'trææer', 'mannge', 'havve', 'baag', 'dett', 'medd', 'stårr', 'vedd', 'oog', 'dder'];
  const lines = ['# Lang tekst', ''];
  let n = 0;
  for (let p = 0; p < 100; p++) {
    const words = [];
    for (let w = 0; w < 50; w++, n++) words.push(n % 33 === 7 ? wrong[n % wrong.length] : known[n % known.length]);
    lines.push(`${words.join(' ')}.`, '');
  }
  return lines.join('\n');
}

test('a long text is checked again and again, and the program keeps running', async () => {
  const program = await startWithText('Lang.md', longText(), { theme: 'lys', styleCheck: false });
  const { driver } = program;
  try {
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.chord(Key.CONTROL, 'e'));
    await waitFor(() => driver.executeScript('return document.body.classList.contains("right-pinned")'), 'the right panel');
    const clickOn = (css, what) =>
      waitFor(async () => {
        await (await driver.findElement({ css })).click();
        return true;
      }, what);
    await clickOn('#rp-tab-sprog', 'the language tab to take a click');
    const left = () => driver.executeScript('return document.querySelector("#right .kx-lt-card .kx-lt-left")?.textContent ?? null');
    for (let round = 0; round < 3; round++) {
      await clickOn('#right .kx-lt-check', 'the check button to take a click');
      const shown = await waitFor(left, `the card, round ${round + 1}`, 120000);
      assert.match(shown, /^\d+ tilbage$/);
      assert.ok(Number.parseInt(shown, 10) >= 100, shown);
      // Wait for the button to be free again before the next round.
      await waitFor(() => driver.executeScript('const b = document.querySelector("#right .kx-lt-check"); return !!b && !b.disabled'), 'the check button free');
    }
    // The page's own calls, two at once.
    const both = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const text = arguments[0];
       const call = () => window.webkit.messageHandlers.penvik
         .postMessage(JSON.stringify({ cmd: 'spell_check', args: { text } }))
         .then((r) => { const a = typeof r === 'string' ? JSON.parse(r) : r; return a.ok.length; });
       Promise.all([call(), call(), call()]).then(done, (e) => done(String(e)));`,
      longText(),
    );
    assert.ok(Array.isArray(both) && both.every((n) => n >= 100), JSON.stringify(both));
  } finally {
    await program.stop();
  }
});

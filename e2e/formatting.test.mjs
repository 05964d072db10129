// Formatting in the real window: a word selected with the mouse brings up the
// toolbar; Ctrl+B, Ctrl+I and the toolbar's menu change the file as the
// welcome text promises.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Key, Origin } from 'selenium-webdriver';
import { invokeFromPage, pageShot, root, startProgram, startWithText, waitFor, wordCentre } from './helpers.mjs';

test('a word selected with the mouse shows the toolbar; Ctrl+B, Ctrl+I and the heading menu reach the file', async (t) => {
  let file;
  const program = await startProgram({
    env: { KX_SPROG: 'da' },
    args(home) {
      const folder = path.join(home.dir, 'Tekster');
      mkdirSync(folder, { recursive: true });
      file = path.join(folder, 'Ord.md');
      writeFileSync(file, '# Prøve\n\nEt vigtigt ord her.\n');
      return [file];
    },
  });
  const { driver } = program;
  try {
    await waitFor(async () => (await wordCentre(driver, 'vigtigt')) !== null, 'the text in the editor');
    const at = await wordCentre(driver, 'vigtigt');
    await driver.actions({ async: true }).move({ x: at.x, y: at.y, origin: Origin.VIEWPORT }).doubleClick().perform();

    const bar = await waitFor(
      () => driver.executeScript(
        `const b = document.querySelector('.sel-bar');
         if (!b) return null;
         const r = b.getBoundingClientRect();
         return { label: b.getAttribute('aria-label'), buttons: b.querySelectorAll('button').length, top: r.top, bottom: r.bottom, width: r.width };`,
      ),
      'the selection toolbar',
    );
    assert.equal(bar.label, 'Formatering');
    assert.equal(bar.buttons, 9);
    assert.ok(bar.bottom <= at.y, `the toolbar stands above the selection: ${JSON.stringify(bar)} word at ${at.y}`);

    mkdirSync(path.join(root, 'e2e', 'out'), { recursive: true });
    await pageShot(driver, path.join(root, 'e2e', 'out', 'selection-toolbar.png'));

    const content = await driver.switchTo().activeElement();
    await content.sendKeys(Key.chord(Key.CONTROL, 'b'));
    const typed = Date.now();
    await waitFor(() => readFileSync(file, 'utf8') === '# Prøve\n\nEt **vigtigt** ord her.\n', 'the bold word saved');
    t.diagnostic(`saved ${Date.now() - typed} ms after Ctrl+B`);
    assert.equal(await driver.executeScript("return document.querySelector('.sel-bar')"), null, 'the change took the toolbar away');

    // A click in "ord" and Ctrl+I: italics, not the whole paragraph selected,
    // and the caret stays in the word: the next key types into it, not over it.
    const ord = await wordCentre(driver, 'ord ');
    await driver.actions({ async: true }).move({ x: ord.x - 4, y: ord.y, origin: Origin.VIEWPORT }).click().perform();
    await (await driver.switchTo().activeElement()).sendKeys(Key.chord(Key.CONTROL, 'i'));
    await (await driver.switchTo().activeElement()).sendKeys('!');
    const italic = /^# Prøve\n\nEt \*\*vigtigt\*\* \*(o!rd|or!d)\* her\.\n$/;
    await waitFor(() => italic.test(readFileSync(file, 'utf8')), 'the italic word, then typing into it, saved');
    const word = italic.exec(readFileSync(file, 'utf8'))[1];

    // The toolbar's heading menu: a choice from it reaches the file, and the
    // editor has the focus again for typing.
    const her = await wordCentre(driver, 'her');
    await driver.actions({ async: true }).move({ x: her.x, y: her.y, origin: Origin.VIEWPORT }).doubleClick().perform();
    const menuButton = await waitFor(
      () => driver.executeScript(
        `const b = document.querySelector('.sel-bar [aria-label="Overskrift og manchet"]');
         if (!b) return null;
         const r = b.getBoundingClientRect();
         // Not before the bar has been placed inside the window.
         if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return null;
         return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
      ),
      'the toolbar over "her"',
    );
    await driver.actions({ async: true }).move({ x: menuButton.x, y: menuButton.y, origin: Origin.VIEWPORT }).click().perform();
    const item = await waitFor(
      () => driver.executeScript(
        `const item = [...document.querySelectorAll('.menu [role=menuitem]')].find((b) => b.textContent === 'Overskrift 2 (Ctrl+2)');
         if (!item) return null;
         const r = item.getBoundingClientRect();
         return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
      ),
      'the heading menu',
    );
    await driver.actions({ async: true }).move({ x: item.x, y: item.y, origin: Origin.VIEWPORT }).click().perform();
    await (await driver.switchTo().activeElement()).sendKeys('?');
    await waitFor(() => readFileSync(file, 'utf8') === `# Prøve\n\n## Et **vigtigt** *${word}* her.?\n`, 'the heading from the menu, then typing, saved');
  } finally {
    await program.stop();
  }
});

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const haveCmark = spawnSync('cmark-gfm', ['--version']).status === 0;
const cmark = (text) => spawnSync('cmark-gfm', ['--extension', 'table'], { input: text, encoding: 'utf8' }).stdout;

// The main window takes the real keyboard.
async function focusMain(driver) {
  const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
  assert.ok(xid, 'the main window has an X window');
  xdotool('windowfocus', '--sync', String(xid));
}

const STATUS = '<!-- kx:status vaerdi=igang -->\n';
const TABLE = '| a | b |\n|---|---|\n| 1 | 2 |\n';
const TAIL = '[^1]: Noten.\n\n<!-- kx:parkeret id=p1 dato=2026-01-02\nGammel tekst\n-->\n\n<!-- kx:maal type=hoejst antal=500 enhed=ord -->\n';
const MIXED = `${STATUS}Første afsnit med en note.[^1]\n\n${TABLE}\nSidste afsnit.\n\n${TAIL}`;

test('select all and a formatting key format the writer\'s text only: tags, parked text and notes stay, the table stays a table', { skip: !haveCmark && 'cmark-gfm is missing' }, async () => {
  const program = await startWithText('Blandet.md', MIXED);
  const { driver, file } = program;
  try {
    await focusMain(driver);
    const cases = [
      ['ctrl+b', (p) => `**${p}**`, '<strong>Første afsnit'],
      ['ctrl+shift+q', (p) => `> ${p}`, '<blockquote>'],
      ['ctrl+shift+7', (p) => `1. ${p}`, '<ol>'],
      ['ctrl+shift+8', (p) => `- ${p}`, '<ul>'],
    ];
    for (const [key, wrap, shows] of cases) {
      xdotool('key', 'ctrl+a');
      xdotool('key', key);
      const want = `${STATUS}${wrap('Første afsnit med en note.[^1]')}\n\n${TABLE}\n${wrap('Sidste afsnit.')}\n\n${TAIL}`;
      await waitFor(() => readFileSync(file, 'utf8') === want, `${key} saved: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
      const html = cmark(want);
      assert.match(html, /<table>/, `${key}: the table is still a table`);
      assert.match(html, new RegExp(shows), key);
      xdotool('key', 'ctrl+z');
      await waitFor(() => readFileSync(file, 'utf8') === MIXED, `${key} undone`);
    }
  } finally {
    await program.stop();
  }
});

test('select all, Delete and typing in a text with a goal: the goal tag keeps its place and its own line', { skip: !haveCmark && 'cmark-gfm is missing' }, async () => {
  const goal = '<!-- kx:maal type=hoejst antal=5 enhed=ord -->';
  const program = await startWithText('T.md', `Tekst her.\n\n${goal}\n`);
  const { driver, file } = program;
  try {
    await focusMain(driver);
    xdotool('key', 'ctrl+a');
    xdotool('key', 'Delete');
    xdotool('type', '--delay', '40', 'Ny **tekst** her.');
    const want = `Ny **tekst** her.\n\n${goal}\n`;
    await waitFor(() => readFileSync(file, 'utf8') === want, `the new text saved: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    const html = cmark(want);
    assert.match(html, /<p>Ny <strong>tekst<\/strong> her.<\/p>/);
  } finally {
    await program.stop();
  }
});

// Every kind of hidden block around the writer's text: each must come out of
// every key byte for byte, once, and still be a block of its own for a reader.
const EVERY = {
  status: '<!-- kx:status vaerdi=igang -->',
  note: '[^1]: Noten.',
  parked: '<!-- kx:parkeret id=p1 dato=2026-01-02\nGammel tekst\n-->',
  answer: '<!-- kx:claude id=c1 type=research dato=2026-01-02\n{"question":"q"}\n-->',
  goal: '<!-- kx:maal type=hoejst antal=500 enhed=ord -->',
  colour: '<!-- kx:farve vaerdi=groen -->',
};
const BODY_LINES = [
  '# Overskrift',
  '',
  'Første afsnit med en note.[^1] <!-- til mig --> og {>>en kommentar<<}.',
  '',
  ...TABLE.trimEnd().split('\n'),
  '',
  '- punkt et',
  '  - punkt to',
  '',
  'Sidste afsnit.',
];
const BODY = BODY_LINES.join('\n');
const AFTER = `\n\n${EVERY.note}\n\n${EVERY.parked}\n\n${EVERY.answer}\n\n${EVERY.goal}\n${EVERY.colour}\n`;
const WHOLE = `${EVERY.status}\n${BODY}${AFTER}`;
// The body with each line but the table's run through `f`.
const lines = (f) => BODY_LINES.map((l, i) => (l === '' || (i >= 4 && i <= 6) ? l : f(l))).join('\n');
const xmlEscape = (s) => s.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;').replaceAll('"', '&quot;');
const cmarkXml = (text) => spawnSync('cmark-gfm', ['--unsafe', '-t', 'xml', '-e', 'table', '-e', 'footnotes'], { input: text, encoding: 'utf8' }).stdout;

test('select all and each key over every kind of hidden block: the blocks stay whole and once, the text changes as the key says, undo gives it back', { skip: !haveCmark && 'cmark-gfm is missing' }, async (t) => {
  const program = await startWithText('Alt.md', WHOLE);
  const { driver, file } = program;
  const cut = `${EVERY.status}\n${AFTER}`;
  const cases = [
    ['comment', [['ctrl+a ctrl+alt+n', `<!-- ${BODY.replace('-->', '-- >')} -->`]], (x) => !/<heading/.test(x) && /<html_block[^>]*>&lt;!-- # Overskrift/.test(x)],
    ['indent', [['ctrl+a Tab', lines((l) => `  ${l}`)]], (x) => /<heading level="1">/.test(x) && !/code_block/.test(x) && /<list[^>]*>[\s\S]*<list/.test(x)],
    ['outdent', [['ctrl+a shift+Tab', BODY.replace('  - punkt to', '- punkt to')]], (x) => (x.match(/<item>/g) ?? []).length === 2 && !/<list[^>]*>(?:(?!<\/list>)[\s\S])*<list/.test(x)],
    ['quote', [['ctrl+a ctrl+shift+q', lines((l) => `> ${l}`)]], (x) => /<block_quote>\s*<heading/.test(x) && /<block_quote>\s*<list/.test(x)],
    ['bold', [['ctrl+a ctrl+b', lines((l) => l.replace(/^([ #-]*)(.*)$/, '$1**$2**'))]], (x) => /<heading[^>]*>\s*<strong>/.test(x)],
    ['delete', [['ctrl+a Delete', cut]], (x) => !/<heading|<paragraph|<table/.test(x)],
    ['cut, then paste', [['ctrl+a ctrl+x', cut], ['ctrl+v', WHOLE]], (x) => /<heading/.test(x) && /<table>/.test(x)],
    ['cut, a key, then paste over all', [['ctrl+a ctrl+x', cut], ['x', `${EVERY.status}\nx${AFTER}`], ['ctrl+a ctrl+v', WHOLE]], (x) => /<heading/.test(x)],
  ];
  try {
    await focusMain(driver);
    for (const [name, steps, reads] of cases) {
      await t.test(name, async () => {
        for (const [keys, body] of steps) {
          const want = body.startsWith(EVERY.status) ? body : `${EVERY.status}\n${body}${AFTER}`;
          for (const key of keys.split(' ')) xdotool(key.length === 1 ? 'type' : 'key', key);
          await waitFor(() => readFileSync(file, 'utf8') === want, `${name}, ${keys}`).catch(() => {
            throw new Error(`${name}, ${keys}: the file reads ${JSON.stringify(readFileSync(file, 'utf8'))}, not ${JSON.stringify(want)}`);
          });
          const xml = cmarkXml(want);
          for (const [kind, block] of Object.entries(EVERY)) {
            assert.equal(want.split(block).length, 2, `${name}: the ${kind} block once`);
            if (kind !== 'note') assert.ok(xml.includes(`<html_block xml:space="preserve">${xmlEscape(block)}\n</html_block>`), `${name}: the ${kind} block a block of its own`);
          }
          // A note: read as one, or left out when nothing refers to it; never read as text.
          const html = spawnSync('cmark-gfm', ['--unsafe', '-e', 'table', '-e', 'footnotes'], { input: want, encoding: 'utf8' }).stdout;
          assert.ok(!html.includes('[^1]:') && (/class="footnotes"/.test(html) || !html.includes('Noten.')), `${name}: the note is still a note: ${html}`);
          if (body !== WHOLE && steps.length === 1) assert.ok(reads(xml), `${name} reads as it should: ${xml}`);
        }
        for (let i = 0; i < steps.length; i++) xdotool('key', 'ctrl+z');
        await waitFor(() => readFileSync(file, 'utf8') === WHOLE, `${name} undone`).catch(() => {
          throw new Error(`${name} undone: the file reads ${JSON.stringify(readFileSync(file, 'utf8'))}`);
        });
      });
    }
  } finally {
    await program.stop();
  }
});

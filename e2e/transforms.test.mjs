// Transform commands in the real program: "/ryd" on a selection tidies the
// text (quotes in the writer's style, „…“ by default) and leaves footnote
// references, link targets and program tags byte for byte; "/sorter" sorts
// a paragraph's lines; "/saml-linjer" joins the broken lines of the whole
// text and keeps its front matter; the writer's own transform ending in
// "clip" moves its result to the clippings.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { editorAtEnd, pageShot, root, startWithText, waitFor } from './helpers.mjs';

const menuOn = (driver, name) =>
  waitFor(
    () => driver.executeScript('const o = document.querySelector(".kx-cmd-menu li[aria-selected]"); return !!o && o.textContent.startsWith("/" + arguments[0])', name),
    `"/${name}" first in the menu`,
  );

async function shoot(driver, name) {
  const dir = path.join(root, 'e2e', 'out');
  mkdirSync(dir, { recursive: true });
  await pageShot(driver, path.join(dir, name));
}

async function saved(file, expected, what) {
  await waitFor(() => readFileSync(file, 'utf8') === expected, what).catch((err) => {
    throw new Error(`${err.message}: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
  });
}

test('"/ryd" on a selection tidies it and leaves the markup as it was', async () => {
  const text =
    'Et  ord ,  her[^1] og [et  link](http://x.dk/a  b)  . Han sagde "nej"...\n' +
    '<!-- kx:maal type=mindst antal=200 enhed=ord -->\n' +
    'Slut  her  !\n' +
    '\n' +
    '[^1]: En  note  ,  her.\n';
  const program = await startWithText('Ryd.md', text);
  try {
    const { driver, file } = program;
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await content.sendKeys('/');
    await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-cmd-menu")'), 'the menu for the selection');
    await content.sendKeys('ryd');
    await menuOn(driver, 'ryd');
    await content.sendKeys(Key.ENTER);
    await saved(
      file,
      'Et ord, her[^1] og [et link](http://x.dk/a  b). Han sagde „nej“…\n' +
        '<!-- kx:maal type=mindst antal=200 enhed=ord -->\n' +
        'Slut her!\n' +
        '\n' +
        '[^1]: En  note  ,  her.\n',
      'the tidied text saved',
    );
    await shoot(driver, 'transform-tidy.png');
  } finally {
    await program.stop();
  }
});

test('"/sorter" sorts the lines of the paragraph', async () => {
  const program = await startWithText('Sorter.md', 'Indhold\n\nkapitel 10\nkapitel 9\nforord\n');
  try {
    const { driver, file } = program;
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.ARROW_UP, Key.END, ' /sorter');
    await menuOn(driver, 'sorter');
    await content.sendKeys(Key.ENTER);
    await saved(file, 'Indhold\n\nforord\nkapitel 9\nkapitel 10\n', 'the sorted lines saved');
  } finally {
    await program.stop();
  }
});

test('"/saml-linjer" joins broken lines and keeps the front matter', async () => {
  const text = '---\ntitel: Prøve\nforfatter: Ida\n---\nEn linje\nbrudt her.\n\n- et punkt\n  der fortsætter\n- to\n';
  const program = await startWithText('Saml.md', text);
  try {
    const { driver, file } = program;
    const content = await editorAtEnd(driver);
    await content.sendKeys('/saml-linjer');
    await menuOn(driver, 'saml-linjer');
    await content.sendKeys(Key.ENTER);
    await saved(file, '---\ntitel: Prøve\nforfatter: Ida\n---\nEn linje brudt her.\n\n- et punkt der fortsætter\n- to\n', 'the joined text saved');
  } finally {
    await program.stop();
  }
});

test('a transform of the writer\'s own that ends in "clip" moves the tidied paragraph to the clippings', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'penvik-klip-'));
  writeFileSync(path.join(dir, 'klip.md'), '---\nname: klip\nkind: transform\ndescription: Ryd og flyt til fraklip\n---\ntidy\nclip\n');
  const program = await startWithText('Klip.md', 'Først.\n\nEn  lang\nsætning\n\nSidst.\n', { commandsDir: dir });
  try {
    const { driver, file } = program;
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.ARROW_UP, Key.ARROW_UP, Key.ARROW_UP, Key.END, ' /klip');
    await menuOn(driver, 'klip');
    await content.sendKeys(Key.ENTER);
    const today = new Date().toLocaleDateString('sv-SE');
    await saved(file, `Først.\n\nSidst.\n\n<!-- kx:parkeret id=p1 dato=${today}\nEn lang\nsætning\n-->\n`, 'the paragraph moved to the clippings');
    await shoot(driver, 'transform-clip.png');
    // One undo brings the paragraph back.
    await content.sendKeys(Key.chord(Key.CONTROL, 'z'));
    await saved(file, 'Først.\n\nEn  lang\nsætning\n\nSidst.\n', 'the paragraph back after Ctrl+Z');
  } finally {
    await program.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

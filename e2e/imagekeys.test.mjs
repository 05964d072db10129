// Keys typed right after an image is chosen with Ctrl+Alt+I go where the
// command puts the caret, between the brackets of the image's text, in the
// order typed, also at a fast typist's pace. A real click on a picture, at
// its edge or on a line under it (also right after it was inserted, before
// any key) puts the caret where the keys typed next belong.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { deflateSync, crc32 } from 'node:zlib';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

// 160 x 100 pixels, red on the left and blue on the right.
const PNG64 = readFileSync(new URL('./images.test.mjs', import.meta.url), 'utf8').match(/const PNG64 = '([^']+)'/)[1];

// A photograph's worth of noise (about 17 MB): the program takes a moment to
// store it, and the first keys reach the text before its answer does.
function largePng(side = 2400) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc(side * (side * 3 + 1));
  let x = 12345;
  for (let i = 0; i < rows.length; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    rows[i] = i % (side * 3 + 1) === 0 ? 0 : x >>> 24;
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(rows, { level: 0 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function chooserWindow() {
  try {
    return xdotool('search', '--onlyvisible', '--name', 'Vælg et billede|Choose an image').split('\n').filter(Boolean).pop();
  } catch {
    return null; // xdotool answers 1 when nothing matches
  }
}

// The image chooser of Ctrl+Alt+I, given `image` with real keys, and closed.
async function chooseImage(image) {
  xdotool('key', 'ctrl+alt+i');
  const win = await waitFor(chooserWindow, 'the image chooser');
  xdotool('windowfocus', '--sync', win);
  xdotool('key', 'ctrl+l');
  xdotool('type', '--delay', '20', image);
  // The chooser takes the file once its field has it all; a second
  // Return only when it is still open well after the first, since one
  // that reached the text would add a line.
  xdotool('key', 'Return');
  await waitFor(() => !chooserWindow(), 'the chooser closed', 3000).catch(() => {
    xdotool('key', 'Return');
    return waitFor(() => !chooserWindow(), 'the chooser closed');
  });
}

const TEXT = 'Vi gik ud til havet.\n\n';
let program;
before(async () => {
  program = await startWithText('Havet.md', TEXT);
});
after(() => program?.stop());

const setText = (driver, text, caret) =>
  driver.executeScript(
    `const view = document.querySelector('.cm-content').cmTile.root.view;
     view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, selection: { anchor: arguments[1] } });
     view.focus();`,
    text,
    caret,
  );

test('the alt text typed after Ctrl+Alt+I lands between the brackets, key by key in order', async () => {
  const { driver, file } = program;
  {
    const dir = path.dirname(file);
    writeFileSync(path.join(dir, 'klit.png'), Buffer.from(PNG64, 'base64'));
    writeFileSync(path.join(dir, 'foto.png'), largePng());
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    assert.ok(xid, 'the main window has an X window');
    for (const [n, name, delay] of [[1, 'klit', '20'], [2, 'klit', '200'], [3, 'foto', '20']]) {
      const image = path.join(dir, `${name}.png`);
      await setText(driver, TEXT, TEXT.length);
      xdotool('windowfocus', '--sync', String(xid));
      await chooseImage(image);
      xdotool('type', '--delay', delay, 'Klitten');
      const want = `${TEXT}![Klitten](medier/havet-${n}-${name}.png)`;
      await waitFor(() => readFileSync(file, 'utf8') === want, `the alt text of ${name}.png at ${delay} ms per key`).catch((err) => {
        throw new Error(`${err.message}; the file reads ${JSON.stringify(readFileSync(file, 'utf8'))}`);
      });
    }
  }
});

// A point in the page (viewport pixels) clicked with the X server's pointer.
async function clickAt(driver, at) {
  const origin = await driver.executeScript(
    'return { x: window.screenX + (window.outerWidth - window.innerWidth), y: window.screenY + (window.outerHeight - window.innerHeight) }',
  );
  xdotool('mousemove', '--sync', String(origin.x + Math.round(at.x)), String(origin.y + Math.round(at.y)));
  xdotool('click', '1');
}

// Where things are drawn: a picture's middle, a point just above it, and the left edge of a word.
const pictureMiddle = (driver) =>
  driver.executeScript('const r = document.querySelector(".kx-img img").getBoundingClientRect(); return { x: (r.left + r.right) / 2, y: (r.top + r.bottom) / 2 };');
const pictureTopEdge = (driver) =>
  driver.executeScript('const r = document.querySelector(".kx-img img").getBoundingClientRect(); return { x: (r.left + r.right) / 2, y: r.top - 3 };');
const wordStart = (driver, word) =>
  driver.executeScript(
    `for (const line of document.querySelectorAll('.cm-line')) {
       const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
       for (let node = walker.nextNode(); node; node = walker.nextNode()) {
         const at = node.data.indexOf(arguments[0]);
         if (at < 0) continue;
         const range = document.createRange();
         range.setStart(node, at);
         range.setEnd(node, at + 1);
         const r = range.getBoundingClientRect();
         return { x: r.left + 1, y: (r.top + r.bottom) / 2 };
       }
     }
     return null;`,
    word,
  );
const pictureShown = (driver, width) =>
  driver.executeScript('const i = document.querySelector(".kx-img img"); return !!i && i.complete && i.naturalWidth === arguments[0];', width);

test('a click on a picture, just above it, or on a line under a picture just inserted puts the keys typed next where the caret is', async () => {
  const { driver, file } = program;
  const dir = path.dirname(file);
  writeFileSync(path.join(dir, 'hoej.png'), largePng(300));
  const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
  const docOf = () => driver.executeScript("return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString()");
  const textIs = (want, what) =>
    waitFor(async () => (await docOf()) === want, what).catch(async (err) => {
      throw new Error(`${err.message}; the text reads ${JSON.stringify(await docOf())}`);
    });
  const SHOWN = '# Rejsen til havet\n\n![Klit](hoej.png)\n\nSe bølgerne her.\n';
  // what, text, caret, how the picture comes, where the click goes, typed, the text after from the text before the click
  const cases = [
    ['a line under a picture just inserted', 'Vi gik ud.\n\n\n\nSe bølgerne her.\n', 'Vi gik ud.\n\n'.length, 'insert', (d) => wordStart(d, 'bølgerne'), 'X', (t) => t.replace('Se bølgerne', 'Se Xbølgerne')],
    ['the picture itself', SHOWN, SHOWN.length, 'shown', pictureMiddle, 'Tre ord', (t) => t.replace('.png)', '.png)\n\nTre ord')],
    ['just above the picture', SHOWN, SHOWN.length, 'shown', pictureTopEdge, 'XYZ', (t) => t.replace('.png)', '.png)\n\nXYZ')],
  ];
  for (const [what, text, caret, how, where, typed, want] of cases) {
    await setText(driver, text, caret);
    xdotool('windowfocus', '--sync', String(xid));
    if (how === 'insert') {
      await chooseImage(path.join(dir, 'hoej.png'));
      await waitFor(async () => /!\[\]\(medier\/havet-\d+-hoej\.png\)/.test(await docOf()), `${what}: the image inserted`);
    }
    await waitFor(() => pictureShown(driver, 300), `${what}: the picture drawn`);
    const before = await docOf();
    await clickAt(driver, await where(driver));
    xdotool('type', '--delay', '60', typed);
    await textIs(want(before), what);
    assert.ok(await pictureShown(driver, 300), `${what}: the picture still shown`);
  }
});

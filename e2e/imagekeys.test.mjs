// Keys typed right after an image is chosen with Ctrl+Alt+I go where the
// command puts the caret, between the brackets of the image's text, in the
// order typed, also at a fast typist's pace.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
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

test('the alt text typed after Ctrl+Alt+I lands between the brackets, key by key in order', async () => {
  const TEXT = 'Vi gik ud til havet.\n\n';
  const program = await startWithText('Havet.md', TEXT);
  const { driver, file } = program;
  try {
    const dir = path.dirname(file);
    writeFileSync(path.join(dir, 'klit.png'), Buffer.from(PNG64, 'base64'));
    writeFileSync(path.join(dir, 'foto.png'), largePng());
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    assert.ok(xid, 'the main window has an X window');
    for (const [n, name, delay] of [[1, 'klit', '20'], [2, 'klit', '200'], [3, 'foto', '20']]) {
      const image = path.join(dir, `${name}.png`);
      await driver.executeScript(
        `const view = document.querySelector('.cm-content').cmTile.root.view;
         view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, selection: { anchor: arguments[0].length } });
         view.focus();`,
        TEXT,
      );
      xdotool('windowfocus', '--sync', String(xid));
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
      xdotool('type', '--delay', delay, 'Klitten');
      const want = `${TEXT}![Klitten](medier/havet-${n}-${name}.png)`;
      await waitFor(() => readFileSync(file, 'utf8') === want, `the alt text of ${name}.png at ${delay} ms per key`).catch((err) => {
        throw new Error(`${err.message}; the file reads ${JSON.stringify(readFileSync(file, 'utf8'))}`);
      });
    }
  } finally {
    await program.stop();
  }
});

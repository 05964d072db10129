// Images reach the backend as raw bodies through the real bridge, land in
// "medier" beside the text and show in the editor.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { startWithText, waitFor } from './helpers.mjs';

// 160 x 100 pixels, red on the left and blue on the right.
const PNG64 = 'iVBORw0KGgoAAAANSUhEUgAAAKAAAABkCAIAAACO1KzYAAACn0lEQVR42uXC1RUQBhREwa3kfW8RQAgOwZ0ESHB3C8Hd3b2drWTrSCF3zigLjDoLiqosNOosLKqyyKizqKjKb0ad34qqLDbqLC6q8rtR5/eiKkuMOkuKqiw16iwtqrLMqLOsqMpyo87yoiorjDoriqqsNOqsLKqyyqizqqjKaqPO6qIqa4w6a4qq/GHU+aOoylqjztqiKuuMOuuKqqw36qwvqrLBqLOhqMpGo87GoiqbjDqbiqpsNupsLqqyxaizpajKVqPO1qIq24w624qqbDfqbC+qssOos6Ooyk6jzs6iKruMOruKqvxp1PmzqMpfRp2/iqrsNursLqqyx6izp6jKXqPO3qIqfxt1/i6q8o9R55+iKvuMOvuKquw36uwvqnLAqHOgqMpBo87BoiqHjDqHiqocNuocLqpyxKhzpKjKUaPO0aIqx4w6x4qqHDfqHC+qcsKoc6KoykmjzsmiKqeMOqeKqpw26pwuqnLGqHOmqMpZo87ZoirnjDrniqqcN+qcL6pywahzoajKRaPOxaIql4w6l4qqXDbqXC6qcsWoc6Woyr9GnX+Lqlw16lwtqvKfUee/oirXjDrXiqpcN+pcL6pyw6hzo6jKTaPOzaIqt4w6t4qq3Dbq3C6qcseoc6eoyl2jzt2iKveMOveKqtw36twvqvLAqPOgqMpDo87DoiqPjDqPiqo8Nuo8LqryxKjzpKjKU6PO06Iqz4w6z4qqPDfqPC+q8sKo86KoykujzsuiKq+MOq+Kqrw26rwuqvLGqPOmqMpbo87boirvjDrviqq8N+q8L6rywajzoajKR6POx6Iqn4w6n4qqfDbqfC6q8sWo86WoylejzteiKt+MOt+Kqnw36nwvqvLDqPOjqMpPo87Poiq/jDq/ivo/exnJ2p+d20cAAAAASUVORK5CYII=';

test('a raw-body "save_image" call stores the image in medier', async () => {
  const program = await startWithText('Min rejse.md', 'Rejsen\n');
  try {
    const answer = await program.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.penvik
         .postMessage(JSON.stringify({ cmd: 'save_image', body64: arguments[0],
           headers: { 'X-Doc': encodeURIComponent(arguments[1]), 'x-name': 'kort%20over%20turen.png' } }))
         .then((reply) => done(typeof reply === 'string' ? JSON.parse(reply) : reply), (e) => done({ thrown: String(e) }));`,
      PNG64,
      program.file,
    );
    assert.deepEqual(answer, { ok: 'medier/min-rejse-1-kort-over-turen.png' });
    const stored = path.join(path.dirname(program.file), 'medier', 'min-rejse-1-kort-over-turen.png');
    assert.deepEqual(readFileSync(stored), Buffer.from(PNG64, 'base64'));
  } finally {
    await program.stop();
  }
});

test('a pasted image is stored beside the text and shown in the editor', async () => {
  const program = await startWithText('Min rejse.md', 'Rejsen begyndte i Bergen.\n');
  const { driver } = program;
  try {
    await driver.executeScript(
      `const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
       const data = new DataTransfer();
       data.items.add(new File([bytes], 'image.png', { type: 'image/png' }));
       const content = document.querySelector('.cm-content');
       content.focus();
       content.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));`,
      PNG64,
    );
    const stored = path.join(path.dirname(program.file), 'medier', 'min-rejse-1-skærmbillede.png');
    await waitFor(() => existsSync(stored), 'the image in medier');
    await waitFor(
      () => driver.executeScript(
        'const i = document.querySelector(".kx-img img"); return !!i && i.complete && i.naturalWidth === 160',
      ),
      'the image shown in the editor',
    );
    await waitFor(
      () => readFileSync(program.file, 'utf8').includes('![](medier/min-rejse-1-skærmbillede.png)'),
      'the image line saved in the text',
    );
    // Away from the image line the Markdown gives way to the picture.
    await driver.findElement(By.css('.cm-line')).click();
    await waitFor(
      () => driver.executeScript('return ![...document.querySelectorAll(".cm-line")].some((l) => l.textContent.includes("!["))'),
      'the image line shown as the picture only',
    );
    if (process.env.KX_SHOT) {
      const { execFileSync } = await import('node:child_process');
      execFileSync('import', ['-window', 'root', process.env.KX_SHOT]);
    }
  } finally {
    await program.stop();
  }
});

test('a pasted image over 50 MB is refused before its bytes cross the bridge', async () => {
  const program = await startWithText('Min rejse.md', 'Rejsen begyndte i Bergen.\n');
  const { driver } = program;
  try {
    const calls = await driver.executeScript(
      `const h = window.webkit.messageHandlers.penvik;
       const post = h.postMessage.bind(h);
       window.__imageCalls = 0;
       h.postMessage = (m) => { if (String(m).includes('save_image')) window.__imageCalls++; return post(m); };
       const data = new DataTransfer();
       data.items.add(new File([new Uint8Array(60 * 1024 * 1024)], 'stort.png', { type: 'image/png' }));
       const content = document.querySelector('.cm-content');
       content.focus();
       content.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
       return window.__imageCalls;`,
    );
    assert.equal(calls, 0);
    const said = await waitFor(
      () => driver.executeScript('return [...document.querySelectorAll("#banner, .kx-notify")].map((b) => b.textContent).join(" | ") || null'),
      'the refusal shown',
    );
    assert.match(said, /Billedet er over 50 MB\./);
    assert.equal(await driver.executeScript('return window.__imageCalls'), 0);
    assert.equal(existsSync(path.join(path.dirname(program.file), 'medier')), false);
    assert.equal(readFileSync(program.file, 'utf8'), 'Rejsen begyndte i Bergen.\n');
  } finally {
    await program.stop();
  }
});

test('a large pasted image is stored byte for byte', async () => {
  const program = await startWithText('Min rejse.md', 'Rejsen begyndte i Bergen.\n');
  const { driver } = program;
  try {
    // 20 MB in which every byte value occurs at every position modulo 256.
    const size = 20 * 1024 * 1024;
    await driver.executeScript(
      `const bytes = new Uint8Array(arguments[0]);
       for (let i = 0; i < bytes.length; i++) bytes[i] = (i + (i >>> 8) * 7) & 255;
       const data = new DataTransfer();
       data.items.add(new File([bytes], 'stort kort.png', { type: 'image/png' }));
       const content = document.querySelector('.cm-content');
       content.focus();
       content.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));`,
      size,
    );
    await waitFor(
      () => readFileSync(program.file, 'utf8').includes('![](medier/min-rejse-1-stort-kort.png)'),
      'the image line saved in the text',
      120000,
    );
    const stored = readFileSync(path.join(path.dirname(program.file), 'medier', 'min-rejse-1-stort-kort.png'));
    const want = Buffer.alloc(size);
    for (let i = 0; i < size; i++) want[i] = (i + (i >>> 8) * 7) & 255;
    assert.ok(stored.equals(want), 'the stored file equals the pasted bytes');
  } finally {
    await program.stop();
  }
});

// The same word changed on two devices, each played in turn by the real
// program, the other by the sync test server's control API. The device that
// keeps its own word ("Behold min") leaves the other device's word in a
// conflict copy that reaches the server; the device whose word lost gets
// that copy and is told where its version is. The file on disk is always one
// whole version.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { bin, editorAtEnd, invokeFromPage, startProgram, startSynkServer, synkSkip, waitFor } from './helpers.mjs';

const OWNER_KEY = 'e2e-ejer-noegle-samme-ord';
const skip = synkSkip({ sqlite: true });

const DAWN = 'The bells have rung in the town hall since dawn.\n';
const FIVE = 'The bells have rung in the town hall since five.\n';
const SUNRISE = 'The bells have rung in the town hall since sunrise.\n';
const WHOLE = [DAWN, FIVE, SUNRISE];

let server;
let program;

after(async () => {
  await program?.stop();
  server?.stop();
});

// A program on its own device named `device`, connected and syncing, with
// Documents/Klokker.md holding `text` on the server and here, shown in its window.
async function deviceWith(device, text) {
  await fetch(`${server.base}/_test/commit`, {
    method: 'POST',
    body: JSON.stringify({ path: 'Klokker.md', text, device }),
  });
  let docs;
  program = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => {
      docs = path.join(home.dir, 'Documents');
      mkdirSync(docs, { recursive: true });
      writeFileSync(path.join(docs, 'Klokker.md'), text);
      const out = execFileSync(
        path.join(path.dirname(bin), 'invoke'),
        ['synk_connect', JSON.stringify({ server: server.base, name: device, code: null, admin: OWNER_KEY })],
        { env: home.env, encoding: 'utf8' },
      );
      assert.ok(out.includes('"connected":true'), out);
      const db = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'synk.sqlite');
      execFileSync('sqlite3', [db, "UPDATE meta SET v = '1' WHERE k = 'started'"]);
      return [path.join(docs, 'Klokker.md')];
    },
  });
  const { driver } = program;
  const file = path.join(docs, 'Klokker.md');
  await waitFor(async () => {
    const s = await invokeFromPage(driver, 'synk_status');
    return s && s.lastSync && !s.running;
  }, 'the first round done', 60000);
  await waitFor(
    () => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("since")'),
    'the text in the editor',
  );
  // Every state of the file on disk from here on must be one whole version.
  const seen = new Set();
  const watch = setInterval(() => {
    try {
      seen.add(readFileSync(file, 'utf8'));
    } catch {}
  }, 20);
  return { driver, docs, file, seen, stopWatch: () => clearInterval(watch) };
}

const bodyText = (driver) => driver.executeScript('return document.body.textContent');
const editorText = (driver) => driver.executeScript('return document.querySelector(".cm-content").textContent');
const serverEntries = async () => (await (await fetch(`${server.base}/_test/state`)).json()).entries.filter((e) => e.hash);

test('"Keep mine" over a word from another device leaves that word in a conflict copy that syncs', { skip, timeout: 180000 }, async () => {
  server = await startSynkServer(OWNER_KEY);
  try {
    const { driver, docs, file, seen, stopWatch } = await deviceWith('Laptop', DAWN);
    // "dawn." becomes "sunrise." here, and before the autosave the other
    // device's "five" comes in through the sync.
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.ARROW_UP, Key.END, Key.BACK_SPACE.repeat(5), 'sunrise.');
    await fetch(`${server.base}/_test/commit`, {
      method: 'POST',
      body: JSON.stringify({ path: 'Klokker.md', text: FIVE, device: 'Telefon' }),
    });
    await waitFor(async () => (await bodyText(driver)).includes('Filen er rettet udefra samme sted'), 'the conflict banner', 60000);
    assert.equal(readFileSync(file, 'utf8'), FIVE);
    assert.ok((await editorText(driver)).includes('since sunrise.'));

    await driver.executeScript(
      'const b = [...document.querySelectorAll("button")].find((b) => b.textContent === "Behold min"); b.click();',
    );
    await waitFor(() => readFileSync(file, 'utf8') === SUNRISE, 'the kept word saved');
    const copies = () => readdirSync(docs).filter((f) => /^Klokker \(konflikt fra Laptop [^)]+\)\.md$/.test(f));
    const copy = await waitFor(() => copies()[0], 'the conflict copy of the other word');
    assert.equal(readFileSync(path.join(docs, copy), 'utf8'), FIVE);
    await waitFor(async () => (await bodyText(driver)).includes(`Den anden udgave ligger nu i »${copy}«.`), 'the copy named');
    await waitFor(async () => {
      const entries = await serverEntries();
      return entries.some((e) => e.path === copy) && entries.find((e) => e.path === 'Klokker.md')?.size === SUNRISE.length;
    }, 'the kept word and the copy on the server', 60000);
    stopWatch();
    for (const state of seen) assert.ok(WHOLE.includes(state), `a mixture on disk: ${JSON.stringify(state)}`);
  } finally {
    await program?.stop();
    program = null;
    server.stop();
    server = null;
  }
});

test('the device whose word lost gets the conflict copy and is told', { skip, timeout: 180000 }, async () => {
  server = await startSynkServer(OWNER_KEY);
  try {
    const { driver, docs, file, seen, stopWatch } = await deviceWith('Telefon', FIVE);
    // The other device kept its "sunrise" and left this device's "five" in a copy.
    const copy = 'Klokker (konflikt fra Laptop 2026-12-17 09.58).md';
    for (const [p, text] of [[copy, FIVE], ['Klokker.md', SUNRISE]]) {
      await fetch(`${server.base}/_test/commit`, { method: 'POST', body: JSON.stringify({ path: p, text, device: 'Laptop' }) });
    }
    await waitFor(() => readFileSync(file, 'utf8') === SUNRISE, 'the other word fetched', 60000);
    assert.equal(readFileSync(path.join(docs, copy), 'utf8'), FIVE);
    await waitFor(async () => (await editorText(driver)).includes('since sunrise.'), 'the window showing the other word');
    // One banner shows at a time: the window's note of the outside change may
    // stand before it until the writer answers it.
    await waitFor(async () => {
      if ((await bodyText(driver)).includes(`To udgaver af samme tekst. Din udgave ligger nu i »${copy}«`)) return true;
      await driver.executeScript(
        'const b = [...document.querySelectorAll("#banner button")].find((b) => b.textContent === "Fint"); if (b) b.click();',
      );
      return false;
    }, 'the conflict told here', 30000);
    const log = (await invokeFromPage(driver, 'synk_status')).log.join('\n');
    assert.ok(log.includes(`To udgaver: din ligger nu i »${copy}«`), log);
    stopWatch();
    for (const state of seen) assert.ok(WHOLE.includes(state), `a mixture on disk: ${JSON.stringify(state)}`);
  } finally {
    await program?.stop();
    program = null;
    server.stop();
    server = null;
  }
});

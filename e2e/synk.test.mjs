// Synchronisation started on an earlier run: the program picks it up at start,
// the sync test server sees its rounds and the page gets the status.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  bin,
  invokeFromPage,
  startProgram,
  startSynkServer,
  synkSkip,
  waitFor,
} from './helpers.mjs';

const OWNER_KEY = 'e2e-ejer-noegle';
const built = path.dirname(bin);
const skip = synkSkip({ sqlite: true });

let server;
let base;
let program;

async function serverState() {
  return (await fetch(`${base}/_test/state`)).json();
}
async function rounds() {
  const state = await serverState();
  return state.requests.filter((r) => r.method === 'GET' && r.target.startsWith('/v1/aendringer')).length;
}

before(async () => {
  if (skip) return;
  server = await startSynkServer(OWNER_KEY);
  base = server.base;
});

after(async () => {
  await program?.stop();
  server?.stop();
});

test('a started synchronisation runs at start and the page hears its status', { skip }, async () => {
  program = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => {
      // An earlier run connected this device and started synchronising
      // (meta "started" is "1"); no round has run yet.
      const out = execFileSync(
        path.join(built, 'invoke'),
        ['synk_connect', JSON.stringify({ server: base, name: 'E2e', code: null, admin: OWNER_KEY })],
        { env: home.env, encoding: 'utf8' },
      );
      const answers = out.split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((l) => 'call' in l);
      assert.equal(answers.length, 1, out);
      assert.equal(answers[0].ok?.connected, true, out);
      const marker = path.join(home.dir, 'Documents', '.penviksynk');
      assert.equal(readFileSync(marker, 'utf8'), 'Penvik synkroniserer denne mappe.\n');
      const db = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'synk.sqlite');
      execFileSync('sqlite3', [db, "UPDATE meta SET v = '1' WHERE k = 'started'"]);
      return [];
    },
  });
  const { driver } = program;

  // The service started by set-up runs its first round at once.
  await waitFor(async () => (await rounds()) > 0, 'a round of the started service');

  await driver.executeScript(`
    window.__synkSeen = [];
    const receive = window.__kxReceive;
    window.__kxReceive = (m) => {
      if (m && m.event === 'synk-status') window.__synkSeen.push(m.payload);
      return receive(m);
    };`);
  const status = await invokeFromPage(driver, 'synk_status');
  assert.equal(status.connected, true);
  assert.equal(status.started, true);
  assert.equal(status.server, base);
  assert.equal(status.device, 'E2e');
  assert.equal(status.root, path.join(program.home.dir, 'Documents'));

  const seenRounds = await rounds();
  assert.equal(await invokeFromPage(driver, 'synk_now'), true);
  const seen = await waitFor(
    () => driver.executeScript('return window.__synkSeen.some((s) => s.running === false && s.lastSync) ? window.__synkSeen : null'),
    'synk-status after a round',
    undefined,
    async () => ({ seen: await driver.executeScript('return window.__synkSeen'), rounds: await rounds() }),
  );
  assert.ok(seen.some((s) => s.running === true), JSON.stringify(seen));
  const done = seen.find((s) => s.running === false && s.lastSync);
  assert.equal(done.connected, true);
  assert.equal(done.error, null, JSON.stringify(done));
  assert.ok((await rounds()) > seenRounds);
});

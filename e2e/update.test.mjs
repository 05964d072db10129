// The update check of the real program: a copy of the built program in a
// folder of its own counts as the portable edition. Under test it checks only
// when pointed at the fake service, and then stores the verified file.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { bin, lineReader, testHome, waitFor } from './helpers.mjs';

const built = path.dirname(bin);
let work;
let fake;
const started = [];

function logOf(home) {
  const file = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

function startCopy(exe, home) {
  // A runtime folder of its own, so the two copies are not one instance.
  home.env.XDG_RUNTIME_DIR = path.join(home.dir, 'run');
  mkdirSync(home.env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const child = spawn(exe, [], { env: home.env, stdio: 'ignore' });
  started.push({ child, home });
  return child;
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await ended;
  clearTimeout(timer);
}

before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'penvik-update-'));
  // The fake service on loopback.
  const scenario = path.join(work, 'scenario.json');
  writeFileSync(scenario, '{}');
  const record = path.join(work, 'record.jsonl');
  const ca = path.join(work, 'ca.pem');
  const child = spawn(path.join(built, 'fake_provider'), ['--scenario', scenario, '--record', record, '--ca', ca, '--lifeline'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = lineReader(child.stdout);
  const port = await waitFor(() => Number(lines[0]), 'the fake service to print its port');
  fake = { child, scenario, record, ca, base: `https://127.0.0.1:${port}` };
});

after(async () => {
  for (const { child, home } of started) {
    await stopChild(child);
    home.cleanup();
  }
  fake?.child.stdin.end();
  rmSync(work, { recursive: true, force: true });
});

test('a portable copy stores a verified update only when pointed at the service', async () => {
  // A key pair and a signed file, made for this test.
  const pub = path.join(work, 'test.pub');
  const sec = path.join(work, 'test.key');
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', sec], { stdio: 'ignore' });
  const payload = path.join(work, 'penvik-0.2.36');
  writeFileSync(payload, 'den nye version');
  execFileSync('minisign', ['-S', '-s', sec, '-m', payload, '-t', 'timestamp:1\tfile:Penvik_0.2.36_x64-portable'], {
    stdio: 'ignore',
  });
  const signature = readFileSync(`${payload}.minisig`).toString('base64');
  const key = readFileSync(pub).toString('base64');
  writeFileSync(
    fake.scenario,
    JSON.stringify({
      manifest: [
        {
          json: {
            version: '0.2.36',
            platforms: { 'linux-x86_64-portable': { signature, url: `${fake.base}/filer/penvik-0.2.36` } },
          },
        },
      ],
      download: [{ file: payload }],
    }),
  );

  // The program copied out of the build folder.
  const copy = path.join(work, 'Programmer');
  mkdirSync(copy);
  for (const name of ['penvik', 'penvik-app']) {
    copyFileSync(path.join(built, name), path.join(copy, name));
    chmodSync(path.join(copy, name), 0o755);
  }
  if (existsSync(path.join(built, 'webext'))) cpSync(path.join(built, 'webext'), path.join(copy, 'webext'), { recursive: true });

  const quiet = testHome();
  Object.assign(quiet.env, { KX_TEST_CA: fake.ca, KX_UPDATE_KEY: key });
  startCopy(path.join(copy, 'penvik'), quiet);
  const checking = testHome();
  Object.assign(checking.env, { KX_SERVICE_URL: fake.base, KX_TEST_CA: fake.ca, KX_UPDATE_KEY: key });
  startCopy(path.join(copy, 'penvik'), checking);

  // The first check comes 15 seconds after start.
  await waitFor(() => logOf(checking).includes('opdatering 0.2.36 hentet og efterprøvet\n'), 'the update log line', 120000);
  const stored = path.join(checking.env.XDG_CACHE_HOME, 'dk.morvela.penvik', 'opdatering', 'penvik-0.2.36-portable');
  assert.equal(readFileSync(stored, 'utf8'), 'den nye version');

  // The quiet copy has run at least as long and never asked.
  assert.doesNotMatch(logOf(quiet), /opdatering/);
  const requests = readFileSync(fake.record, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(
    requests.map((r) => r.route),
    ['manifest', 'download'],
  );
});

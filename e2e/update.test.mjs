// The update check of the real program: a copy of the built program in a
// folder of its own counts as the portable edition. Under test it checks only
// when pointed at the fake service, and then stores the verified file.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { bin, invokeFromPage, lineReader, startProgram, testHome, waitFor } from './helpers.mjs';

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

// The processes started from `launcher` (the full program keeps its argv).
function runningFrom(launcher) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === launcher) found.push(pid);
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

test('a portable copy puts the verified update in place of itself when it ends', async () => {
  const pub = path.join(work, 'swap.pub');
  const sec = path.join(work, 'swap.key');
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', sec], { stdio: 'ignore' });
  // The same program, signed as 0.2.36 (without its debug sections, which
  // would pass the download limit).
  const payload = path.join(work, 'penvik-app-0.2.36');
  execFileSync('strip', ['--strip-debug', '-o', payload, path.join(built, 'penvik-app')]);
  execFileSync('minisign', ['-S', '-s', sec, '-m', payload, '-t', 'timestamp:1\tfile:Penvik_0.2.36_x64-portable'], {
    stdio: 'ignore',
  });
  const signature = readFileSync(`${payload}.minisig`).toString('base64');
  writeFileSync(
    fake.scenario,
    JSON.stringify({
      manifest: [
        {
          json: {
            version: '0.2.36',
            platforms: { 'linux-x86_64-portable': { signature, url: `${fake.base}/filer/penvik-app-0.2.36` } },
          },
        },
      ],
      download: [{ file: payload }],
    }),
  );

  const copy = path.join(work, 'Flytbar');
  mkdirSync(copy);
  for (const name of ['penvik', 'penvik-app']) {
    copyFileSync(path.join(built, name), path.join(copy, name));
    chmodSync(path.join(copy, name), 0o755);
  }
  if (existsSync(path.join(built, 'webext'))) cpSync(path.join(built, 'webext'), path.join(copy, 'webext'), { recursive: true });
  const launcher = path.join(copy, 'penvik');
  const program = path.join(copy, 'penvik-app');

  const env = { KX_SERVICE_URL: fake.base, KX_TEST_CA: fake.ca, KX_UPDATE_KEY: readFileSync(pub).toString('base64') };
  const first = await startProgram({ binary: launcher, env });
  try {
    await waitFor(() => logOf(first.home).includes('opdatering 0.2.36 hentet og efterprøvet\n'), 'the download', 120000);
    await invokeFromPage(first.driver, 'request_quit', {}).catch(() => {});
    await waitFor(() => runningFrom(launcher).length === 0, 'the program to end', 60000);
    assert.match(logOf(first.home), /opdatering 0\.2\.36 lagt ind \(flytbar udgave\)\n/);
    assert.ok(readFileSync(program).equals(readFileSync(payload)), 'the program file is the signed file');
    assert.equal(statSync(program).mode & 0o777, 0o755);
    assert.ok(existsSync(`${program}.old`));
  } finally {
    await first.stop().catch(() => {});
  }

  // Started again from the same place, the new program clears the old file away.
  const second = await startProgram({ binary: launcher });
  try {
    await waitFor(() => !existsSync(`${program}.old`), 'the old program file to be removed');
  } finally {
    await second.stop().catch(() => {});
    for (const pid of runningFrom(launcher)) process.kill(Number(pid), 'SIGKILL');
  }
});

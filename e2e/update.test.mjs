// The update check of the real program: a copy of the built program in a
// folder of its own counts as the portable edition. Under test it checks only
// when pointed at the fake service, and then stores the verified file.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { bin, invokeFromPage, limitFor, offerUpdate, portableCopy, runningFrom, startFakeService, startProgram, testHome, waitFor } from './helpers.mjs';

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
  const timer = setTimeout(() => child.kill('SIGKILL'), limitFor(10000));
  await ended;
  clearTimeout(timer);
}

before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'penvik-update-'));
  // The fake service on loopback.
  fake = await startFakeService(work);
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
  // A signed file, with a key pair made for this test.
  const payload = path.join(work, 'penvik-0.2.36');
  writeFileSync(payload, 'den nye version');
  const key = offerUpdate(fake, payload, '0.2.36');

  // The program copied out of the build folder.
  const copy = path.join(work, 'Programmer');
  portableCopy(copy);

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
  assert.deepEqual(
    fake.requests().map((r) => r.route),
    ['manifest', 'download'],
  );
});

test('a portable copy puts the verified update in place of itself when it ends', async () => {
  // The same program, signed as 0.2.36 (without its debug sections, which
  // would pass the download limit).
  const payload = path.join(work, 'penvik-app-0.2.36');
  execFileSync('strip', ['--strip-debug', '-o', payload, path.join(built, 'penvik-app')]);
  const key = offerUpdate(fake, payload, '0.2.36');

  const launcher = portableCopy(path.join(work, 'Flytbar'));
  const program = path.join(path.dirname(launcher), 'penvik-app');

  const env = { KX_SERVICE_URL: fake.base, KX_TEST_CA: fake.ca, KX_UPDATE_KEY: key };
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

// A second start under faults of the first: stopped, ending during the
// hand-over, a runtime folder too long for a socket; and start-ups in odd
// environments (no usable data folder, a remote inspector asked for, a
// file-size limit). The program runs without the test driver here.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { bin, freePort, holdsFor, limitFor, testHome, waitFor } from './helpers.mjs';

function start(args, env, cwd) {
  const child = spawn(bin, args, { env, cwd, stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderrText = '';
  child.stderr.on('data', (d) => (child.stderrText += d));
  child.ended = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  return child;
}

async function end(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGCONT');
  child.kill('SIGKILL');
  await child.ended;
}

function logText(home) {
  try {
    return readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
  } catch {
    return '';
  }
}

// A home whose runtime folder is its own; the program is ready for second
// starts once a second start is handed over.
function homeWithRuntime(runtime) {
  const home = testHome();
  const dir = runtime ?? path.join(home.dir, 'run');
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  home.env.XDG_RUNTIME_DIR = dir;
  return home;
}

// Whether process `pid` holds the lock of a lock file in `dir` (its flock on
// the file's inode in /proc/locks). A lock file alone says nothing: an ended
// program leaves its file behind, and the short runtime folder holds those
// of other runs.
function holdsLock(pid, dir) {
  const files = new Set(readdirSync(dir).filter((n) => n.endsWith('.lock')).map((n) => statSync(path.join(dir, n)).ino));
  // "1: FLOCK  ADVISORY  WRITE 1234 00:2a:5678 0 EOF"
  return readFileSync('/proc/locks', 'utf8').split('\n').some((line) => {
    const [, kind, , , owner, where] = line.trim().split(/\s+/);
    return kind === 'FLOCK' && Number(owner) === pid && files.has(Number(where?.split(':')[2]));
  });
}

// Whether process `pid` waits in a read on a Unix socket: a second start
// that has sent its start and waits for the answer.
function waitsForAnswer(pid) {
  return readFileSync(`/proc/${pid}/wchan`, 'utf8').startsWith('unix_stream');
}

// A probe start must not race the program for the lock (the probe would
// become the program, and `program` hand over to it): it starts once
// `program` holds it, and is given a time limit.
async function waitUntilHandedOver(home, program, lockDir = home.env.XDG_RUNTIME_DIR) {
  await waitFor(() => holdsLock(program.pid, lockDir), 'the program to take the lock', undefined, () => ({
    exit: program.exitCode,
    stderr: program.stderrText,
  }));
  await waitFor(async () => {
    const probe = start([], home.env);
    const timer = setTimeout(() => probe.kill('SIGKILL'), limitFor(15000));
    const { code } = await probe.ended;
    clearTimeout(timer);
    return code === 0;
  }, 'the program to take second starts');
}

test('a stopped first program does not block a second start for ever', async () => {
  const home = homeWithRuntime();
  const first = start([], home.env);
  let second;
  try {
    await waitUntilHandedOver(home, first);
    first.kill('SIGSTOP');
    const began = Date.now();
    const most = limitFor(25000);
    second = start([], home.env);
    // It gives up waiting, says so, and runs as the program.
    await waitFor(() => /svarer ikke; starter alligevel/.test(second.stderrText), 'the second to start alone', 30000);
    assert.ok(Date.now() - began < most, `gave up after ${Date.now() - began} ms`);
    assert.equal(second.exitCode, null, 'the second start runs on');
    assert.match(logText(home), /enkelt instans: det kørende program svarede ikke inden for 10 s; starter alligevel/);
  } finally {
    if (second) await end(second);
    await end(first);
    home.cleanup();
  }
});

test('a first program that ends during the hand-over leaves the second to take over', async () => {
  const home = homeWithRuntime();
  const first = start([], home.env);
  let second;
  try {
    await waitUntilHandedOver(home, first);
    first.kill('SIGSTOP');
    second = start([], home.env);
    await waitFor(() => waitsForAnswer(second.pid), 'the second to wait for its answer', undefined, () => second.stderrText);
    first.kill('SIGKILL');
    await first.ended;
    // The second now runs as the program: it takes the lock, and a third
    // start is handed to it.
    await waitUntilHandedOver(home, second);
    assert.equal(second.exitCode, null, second.stderrText);
  } finally {
    if (second) await end(second);
    await end(first);
    home.cleanup();
  }
});

test('a runtime folder too long for a socket path still gives one program', async () => {
  const probe = testHome();
  const long = path.join(probe.dir, 'r'.repeat(60), 'k'.repeat(60));
  const home = homeWithRuntime(long);
  const first = start([], home.env);
  try {
    // The program moves to a short private folder of its own.
    await waitUntilHandedOver(home, first, `/tmp/penvik-run-${process.getuid()}`);
    assert.equal(first.exitCode, null, first.stderrText);
  } finally {
    await end(first);
    home.cleanup();
    probe.cleanup();
  }
});

test('a data folder that cannot be made: start-up completes and says so once', async () => {
  const home = homeWithRuntime();
  const blocker = path.join(home.dir, 'ikke-en-mappe');
  writeFileSync(blocker, 'en fil');
  home.env.XDG_DATA_HOME = blocker;
  const first = start([], home.env);
  try {
    await waitUntilHandedOver(home, first);
    const said = () => first.stderrText.split('\n').filter((l) => l.includes('datamappe')).length;
    await waitFor(() => said() > 0, 'the missing data folder said', undefined, () => first.stderrText);
    await holdsFor(() => first.exitCode === null && said() === 1, `the program running, the folder said once: ${first.stderrText}`, 1500);
    first.kill('SIGTERM');
    assert.deepEqual(await first.ended, { code: 0, signal: null });
  } finally {
    await end(first);
    home.cleanup();
  }
});

test('a remote inspector asked for through the environment is not opened', async () => {
  const home = homeWithRuntime();
  const port = await freePort();
  const first = start([], {
    ...home.env,
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`,
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}`,
  });
  try {
    await waitUntilHandedOver(home, first);
    const closed = () => new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        resolve(false);
      });
      socket.once('error', () => resolve(true));
    });
    await holdsFor(closed, 'nothing listening on the inspector port', 1000);
  } finally {
    await end(first);
    home.cleanup();
  }
});

test('a file-size limit fails the writes, not the program; SIGTERM ends it cleanly', async () => {
  const home = homeWithRuntime();
  // Room for the log and the web engine, not for the databases made at start.
  const child = spawn('prlimit', ['--fsize=16384', '--', bin], {
    env: home.env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const ended = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  try {
    await waitUntilHandedOver(home, child);
    assert.equal(child.exitCode, null);
    // The database's write failed, and was reported as a failure.
    assert.match(logText(home), /søgeindeks: /);
    child.kill('SIGTERM');
    assert.deepEqual(await ended, { code: 0, signal: null });
  } finally {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await ended;
    }
    home.cleanup();
  }
});

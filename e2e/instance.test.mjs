// A second start hands its arguments to the running program and exits; a
// start by another user id is refused.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { bin, invokeFromPage, openTestPage, startProgram, waitFor } from './helpers.mjs';

const OTHER_USER = 'penvik-e2e';

let program;
let runtimeDir;

function run(args, { cwd, env, user } = {}) {
  const [file, argv] = user ? ['runuser', ['-u', user, '--', bin, ...args]] : [bin, args];
  return new Promise((resolve, reject) => {
    const child = spawn(file, argv, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stderr }));
  });
}

function logLines() {
  const file = path.join(program.home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
  try {
    return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => l.slice(l.indexOf(' ') + 1));
  } catch {
    return [];
  }
}

async function openedPaths() {
  return program.driver.executeScript('return window.results.paths');
}

// Another user exists, or can be made (as root); otherwise nothing.
function otherUser() {
  try {
    execFileSync('id', ['-u', OTHER_USER], { stdio: 'ignore' });
    return OTHER_USER;
  } catch {
    if (process.getuid() !== 0) return null;
    try {
      execFileSync('useradd', ['--system', '--no-create-home', OTHER_USER], { stdio: 'ignore' });
      return OTHER_USER;
    } catch {
      return null;
    }
  }
}

before(async () => {
  // The runtime folder is reachable by another user only to be refused there.
  runtimeDir = mkdtempSync(path.join(os.tmpdir(), 'penvik-run-'));
  process.env.XDG_RUNTIME_DIR = runtimeDir;
  program = await startProgram();
  await openTestPage(program.driver, 'openpath.html');
  await waitFor(() => readdirSync(runtimeDir).some((n) => n.endsWith('.sock')), 'the socket');
});

after(async () => {
  await program?.stop();
  rmSync(runtimeDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

test('a second start with a relative path from another folder opens it in the running program', async () => {
  const work = path.join(program.home.dir, 'arbejde');
  mkdirSync(path.join(work, 'noter'), { recursive: true });
  writeFileSync(path.join(work, 'noter', 'a.md'), '# Hej\n');
  const openedBefore = logLines().filter((l) => l === 'aabnet en fil').length;
  const started = Date.now();
  const second = await run(['noter/a.md'], { cwd: work, env: program.home.env });
  assert.equal(second.code, 0, second.stderr);
  assert.ok(Date.now() - started < 10000, 'the second start exits at once');
  // The main window holds its start text, so the path opens in a new text window.
  await waitFor(
    async () => (await invokeFromPage(program.driver, 'test_window_visible', { label: 'tekst-1' })) === true,
    'a new text window',
  );
  await waitFor(
    () => logLines().filter((l) => l === 'aabnet en fil').length > openedBefore,
    'the text opened in the new window',
  );
  assert.deepEqual(await openedPaths(), [], 'the main window was not asked to switch texts');
});

test('a file name that is not UTF-8 reaches the running program unchanged', async () => {
  const dir = path.join(program.home.dir, 'bytes');
  mkdirSync(dir, { recursive: true });
  // "café.md" in Latin-1: the byte E9 alone.
  writeFileSync(Buffer.concat([Buffer.from(`${dir}/caf`), Buffer.from([0xe9]), Buffer.from('.md')]), '# Café\n');
  const openedBefore = logLines().filter((l) => l === 'aabnet en fil').length;
  const second = await new Promise((resolve, reject) => {
    const child = spawn('sh', ['-c', 'exec "$0" "$(printf \'caf\\351.md\')"', bin], {
      cwd: dir,
      env: program.home.env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stderr }));
  });
  assert.equal(second.code, 0, second.stderr);
  await waitFor(
    () => logLines().filter((l) => l === 'aabnet en fil').length > openedBefore,
    'the text opened from its byte name',
  );
});

test('the socket is private to its user', () => {
  const sock = readdirSync(runtimeDir).find((n) => n.endsWith('.sock'));
  const st = execFileSync('stat', ['-c', '%a', path.join(runtimeDir, sock)]).toString().trim();
  assert.equal(st, '600');
});

test('a start by another user id is refused', async (t) => {
  const user = otherUser();
  if (!user) {
    t.skip('no second user: needs root to add one, or an existing user "penvik-e2e"');
    return;
  }
  const before = (await openedPaths()).length;
  chmodSync(program.home.dir, 0o711);
  chmodSync(runtimeDir, 0o711);
  const env = { ...program.home.env, HOME: '/' };

  // Through the file's mode the socket cannot even be reached.
  const blocked = await run(['/tmp/fremmed.md'], { cwd: '/', env, user });
  assert.equal(blocked.code, 1);
  assert.match(blocked.stderr, /^Penvik kunne ikke starte: /);

  // With the mode opened up, the running program checks the peer's user id itself.
  const sock = readdirSync(runtimeDir).find((n) => n.endsWith('.sock'));
  chmodSync(path.join(runtimeDir, sock), 0o666);
  try {
    const refused = await run(['/tmp/fremmed.md'], { cwd: '/', env, user });
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /refused the hand-over/);
    await waitFor(
      () => logLines().some((l) => l.startsWith('enkelt instans: forbindelse fra en anden bruger afvist')),
      'the refusal in the log',
    );
  } finally {
    chmodSync(path.join(runtimeDir, sock), 0o600);
  }
  assert.equal((await openedPaths()).length, before, 'nothing was opened');
});

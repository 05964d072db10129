// The program's end under faults: quitting with a page that cannot answer,
// a SIGTERM with unsaved typing, and ignored signals.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { bin, invokeFromPage, startProgram, waitFor } from './helpers.mjs';

// The program's own process: the one running our binary with this test's HOME.
export function programPid(home) {
  const want = `HOME=${home.dir}`;
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0];
      if (cmd !== bin) continue;
      if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(want)) return Number(name);
    } catch {
      // gone, or not ours
    }
  }
  return null;
}

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return null;
  }
}

function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// The web processes started by the program (through the sandbox's launcher).
function webProcesses(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let comm;
    try {
      comm = readFileSync(`/proc/${name}/comm`, 'utf8').trim();
    } catch {
      continue;
    }
    if (!comm.startsWith('WebKitWebProc')) continue; // the name is cut to 15 bytes
    for (let p = Number(name), hops = 0; p > 1 && hops < 6; p = parentOf(p), hops++) {
      if (p === pid) {
        out.push(Number(name));
        break;
      }
    }
  }
  return out;
}

function run(args, { cwd, env }) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { cwd, env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stderr }));
  });
}

function markdownFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...markdownFiles(full));
    else if (entry.name.endsWith('.md')) out.push(full);
  }
  return out;
}

async function stopQuietly(program) {
  try {
    await program.stop();
  } catch {
    // the session's browser ended with the program
  }
}

// A quit has no limit of its own; this one ends as soon as the windows that
// can answer have answered, well inside the generous wait.
const QUIT_LIMIT_MS = 15000;

test('quit right after a second start: the new window, not yet listening, is not waited for', async () => {
  const program = await startProgram();
  try {
    const pid = programPid(program.home);
    assert.ok(pid, 'the program runs');
    const text = path.join(program.home.dir, 'ny.md');
    writeFileSync(text, 'Ny tekst.\n');
    const second = await run([text], { cwd: program.home.dir, env: program.home.env });
    assert.equal(second.code, 0, second.stderr);
    await invokeFromPage(program.driver, 'request_quit', {}).catch(() => null);
    await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
  } finally {
    await stopQuietly(program);
  }
});

test('quit with a window whose web process was killed exits', async () => {
  const program = await startProgram();
  try {
    const pid = programPid(program.home);
    assert.ok(pid, 'the program runs');
    const before = new Set(webProcesses(pid));
    const text = path.join(program.home.dir, 'anden.md');
    writeFileSync(text, 'Anden tekst.\n');
    const second = await run([text], { cwd: program.home.dir, env: program.home.env });
    assert.equal(second.code, 0, second.stderr);
    await waitFor(
      async () => (await invokeFromPage(program.driver, 'test_window_visible', { label: 'tekst-1' })) === true,
      'the second text window',
    );
    const added = webProcesses(pid).filter((p) => !before.has(p));
    assert.ok(added.length > 0, 'the new window has a web process of its own');
    for (const p of added) process.kill(p, 'SIGKILL');
    await waitFor(() => added.every((p) => !alive(p)), 'the web process to end');
    await invokeFromPage(program.driver, 'request_quit', {}).catch(() => null);
    await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
  } finally {
    await stopQuietly(program);
  }
});

test('SIGTERM with unsaved typing: the windows save first, and the words are in the file', async () => {
  const program = await startProgram();
  try {
    const pid = programPid(program.home);
    assert.ok(pid, 'the program runs');
    const words = 'ordene fra sidste sekund';
    const editor = await program.driver.findElement(By.css('.cm-content'));
    await editor.sendKeys(words);
    // At once: well inside the page's own save delay.
    process.kill(pid, 'SIGTERM');
    await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
    const found = markdownFiles(program.home.dir).filter((f) => readFileSync(f, 'utf8').includes(words));
    assert.equal(found.length, 1, 'the typed words reached the text file');
    const log = readFileSync(
      path.join(program.home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'),
      'utf8',
    );
    assert.match(log, /nedlukning: 1 af 1 vinduer gemt/);
  } finally {
    await stopQuietly(program);
  }
});

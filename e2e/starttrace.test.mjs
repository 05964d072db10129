// A cold start with a text logs its steps from the process's start to the
// window shown, the page's own among them; the text window the program keeps
// prepared runs in the first window's web process instead of a new one.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { startWithText, waitFor } from './helpers.mjs';

function logLines(home) {
  try {
    const log = readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
    return log.split('\n').filter(Boolean).map((l) => l.slice(l.indexOf(' ') + 1));
  } catch {
    return [];
  }
}

// Every process as { pid, ppid, comm, cmdline }.
function processes() {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const after = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.push({
        pid: Number(name),
        ppid: Number(after[1]),
        comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
        cmdline: readFileSync(`/proc/${name}/cmdline`, 'utf8'),
      });
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// The web processes below the program that was started with a file in `dir`.
function webProcessesOf(dir) {
  const all = processes();
  // The program names its main thread, so it is found by its command line.
  const program = all.find((p) => path.basename(p.cmdline.split('\0')[0]).startsWith('penvik') && p.cmdline.includes(dir));
  if (!program) return [];
  const below = new Set([program.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) {
      if (!below.has(p.pid) && below.has(p.ppid)) {
        below.add(p.pid);
        grew = true;
      }
    }
  }
  return all.filter((p) => below.has(p.pid) && p.comm.startsWith('WebKitWebProces'));
}

test('the start logs its steps in order, from the process start to the window shown', async () => {
  const program = await startWithText('Start.md', '# Start\n\nEn tekst.\n');
  try {
    let line = null;
    await waitFor(() => (line = logLines(program.home).find((l) => l.startsWith('opstart '))), 'the start line');
    const steps = [...line.slice(line.indexOf(': ') + 2).matchAll(/([^,]+?) (-?\d+)(?:, |$)/g)].map((m) => [m[1], Number(m[2])]);
    const at = Object.fromEntries(steps);
    for (const name of ['program', 'gtk', 'side bedt om', 'navigation', 'moduler kørt', 'tekst i editoren', 'klar', 'vindue vist']) {
      assert.ok(name in at, `${name} in ${line}`);
    }
    // The backend's own steps in the order taken, and the window shown last of all.
    assert.ok(at.program <= at.gtk && at.gtk <= at['side bedt om'], line);
    assert.ok(at['side bedt om'] <= at.klar && at.klar <= at['vindue vist'], line);
    assert.ok(steps.every(([, ms]) => ms <= at['vindue vist'] + 50), line);
    assert.equal(logLines(program.home).filter((l) => l.startsWith('opstart ')).length, 1, 'one line per run');
  } finally {
    await program.stop();
  }
});

test('the prepared text window starts no web process of its own', async () => {
  process.env.KX_TEKSTARK = '1';
  const program = await startWithText('Først.md', '# Først\n\nDen første tekst.\n');
  delete process.env.KX_TEKSTARK;
  try {
    const before = webProcessesOf(program.home.dir).length;
    assert.ok(before >= 1, 'the first window has a web process');
    await waitFor(() => logLines(program.home).some((l) => l.startsWith('tekstark klar efter ')), 'the prepared window');
    assert.equal(webProcessesOf(program.home.dir).length, before);
  } finally {
    await program.stop();
  }
});

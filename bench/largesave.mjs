// A large text from the page to the disk, idle and with a busy process per
// CPU beside the program: a real key typed at the end of a 1 MB and a 5 MB
// text until the file holds it (the autosave, its 1.5 s pause included),
// the page told to save at once until the file holds what it had, and
// SIGTERM right after typing until the program has ended, with whether the
// typing reached the file.
//   bench/largesave.sh [build folder]
//   RUNS=3 (rounds of each), SIZES=1,5 (MB), LOADS=idle,busy
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { invokeFromPage, programsIn, startWithText, waitFor } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 3);
const SIZES = (process.env.SIZES ?? '1,5').split(',').map(Number);
const LOADS = (process.env.LOADS ?? 'idle,busy').split(',');

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function textOf(mb) {
  const para =
    'Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen, og lyset faldt *skråt* ' +
    'hen over tagene. Hun tænkte på brevet, som stadig lå uåbnet i lommen, og på alt det, hun ikke havde sagt.\n\n';
  const parts = ['# En lang tekst\n\n'];
  let length = parts[0].length;
  for (let n = 1; length < mb * 1e6; n++) {
    const chapter = `## Kapitel ${n}\n\n${para.repeat(20)}`;
    parts.push(chapter);
    length += chapter.length;
  }
  return parts.join('');
}

// A busy loop per CPU, ended with the bench (also when it fails).
function busyMachine() {
  const loops = [];
  for (let i = 0; i < os.availableParallelism(); i++) {
    loops.push(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
  }
  const stop = () => {
    for (const p of loops) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
  };
  process.once('exit', stop);
  return stop;
}

function endsWith(file, tail) {
  try {
    return readFileSync(file, 'utf8').endsWith(tail);
  } catch {
    return false;
  }
}

async function typeAtEnd(driver, words) {
  const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
  xdotool('windowfocus', '--sync', String(xid));
  xdotool('key', 'ctrl+End');
  xdotool('type', '--delay', '30', words);
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;

async function round(mb, busy, run) {
  const body = textOf(mb);
  const program = await startWithText('stor.md', body);
  const stop = busy ? busyMachine() : () => {};
  const out = {};
  try {
    const { driver, file, home } = program;
    const logFile = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
    const log = () => readFileSync(logFile, 'utf8');
    await waitFor(() => /klar efter/.test(log()), 'the window');
    let expect = body;

    // The autosave: the last key until the file holds it.
    const first = `AUTO${run}`;
    await typeAtEnd(driver, first);
    expect += first;
    let t0 = Date.now();
    await waitFor(() => endsWith(file, first), 'the autosave', 120_000);
    out.auto = Date.now() - t0;

    // Saved at once: the page has the keys, then it is told to save.
    const second = `NU${run}`;
    await typeAtEnd(driver, second);
    expect += second;
    await waitFor(async () => String((await invokeFromPage(driver, 'test_draft', { label: 'main' })) ?? '').endsWith(second), 'the keys in the page');
    t0 = Date.now();
    await invokeFromPage(driver, 'test_eval', { label: 'main', script: 'window.dispatchEvent(new CustomEvent("kx-save-now")); return true;' });
    await waitFor(() => endsWith(file, second), 'the save', 120_000);
    out.now = Date.now() - t0;

    // SIGTERM right after typing.
    const third = `SLUT${run}`;
    await typeAtEnd(driver, third);
    expect += third;
    const [pid] = programsIn(home).map(Number);
    t0 = Date.now();
    process.kill(pid, 'SIGTERM');
    await waitFor(() => programsIn(home).length === 0, 'the end', 120_000);
    out.end = Date.now() - t0;
    out.kept = readFileSync(file, 'utf8') === expect;
    out.saved = /nedlukning: (\d+ af \d+) vinduer gemt/.exec(log())?.[1] ?? '?';
  } finally {
    stop();
    await program.stop().catch(() => {});
  }
  return out;
}

for (const load of LOADS) {
  for (const mb of SIZES) {
    const results = [];
    for (let run = 1; run <= RUNS; run++) {
      const r = await round(mb, load === 'busy', run);
      results.push(r);
      console.log(
        `${mb} MB, ${load}, run ${run}: autosave key -> disk ${seconds(r.auto)}; save now -> disk ${seconds(r.now)}; ` +
          `SIGTERM -> ended ${seconds(r.end)}, ${r.saved} saved, typing in the file: ${r.kept ? 'yes' : 'NO'}`,
      );
      await pause(500);
    }
    const m = (k) => seconds(median(results.map((r) => r[k])));
    const w = (k) => seconds(Math.max(...results.map((r) => r[k])));
    console.log(
      `== ${mb} MB, ${load === 'busy' ? 'a busy process per CPU' : 'idle'}: autosave ${m('auto')} (worst ${w('auto')}); ` +
        `save now ${m('now')} (worst ${w('now')}); SIGTERM ${m('end')} (worst ${w('end')}); ` +
        `typing kept at the end in ${results.filter((r) => r.kept).length} of ${results.length}`,
    );
  }
}

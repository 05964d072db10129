// SIGTERM -> the program's end, with a text and a note open and words typed
// into both just before (real keys with xdotool): the time until the process
// has ended, and whether both files hold their words. Several runs, median
// and worst; then the same with the pages' processes given a fifth of the
// time (stopped 40 ms of every 50), as on a loaded machine.
//   bench/ending.sh [build folder]      (goal: <= 1000 ms with every window flushed)
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { bin, testHome } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 5);
const GOAL_MS = 1000;

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, what, ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(20);
  }
}

function windowsOf(pid) {
  try {
    return xdotool('search', '--onlyvisible', '--pid', String(pid)).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

function typeInto(xid, words) {
  xdotool('windowfocus', '--sync', xid);
  xdotool('key', 'ctrl+End');
  xdotool('type', '--delay', '30', words);
}

// Stops the program's web processes 40 ms of every 50 until the program ends;
// a process of its own, so that it keeps its beat while this one waits.
const SLOWER = `
const fs = require('fs');
const root = Number(process.argv[1]);
const parent = (p) => { try { const s = fs.readFileSync('/proc/' + p + '/stat', 'utf8'); return Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]); } catch { return 0; } };
const pages = fs.readdirSync('/proc').filter((n) => /^\\d+$/.test(n)).filter((n) => {
  try { if (!fs.readFileSync('/proc/' + n + '/comm', 'utf8').startsWith('WebKitWebProc')) return false; } catch { return false; }
  for (let p = Number(n), hops = 0; p > 1 && hops < 6; p = parent(p), hops++) if (p === root) return true;
  return false;
}).map(Number);
const send = (sig) => { for (const p of pages) { try { process.kill(p, sig); } catch {} } };
const alive = () => { try { return fs.readFileSync('/proc/' + root + '/stat', 'utf8').split(') ')[1][0] !== 'Z'; } catch { return false; } };
const beat = () => {
  if (!alive()) { send('SIGCONT'); return; }
  send('SIGSTOP');
  setTimeout(() => { send('SIGCONT'); setTimeout(beat, 10); }, 40);
};
process.stdout.write('ready\\n');
beat();
`;

function slowPages(pid) {
  const slower = spawn(process.execPath, ['-e', SLOWER, String(pid)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ready = new Promise((resolve) => slower.stdout.once('data', resolve));
  const done = new Promise((resolve) => slower.on('close', resolve));
  return { ready, done };
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

async function once(slow) {
  const home = testHome();
  const folder = path.join(home.dir, 'Tekster');
  const notes = path.join(home.dir, 'Noter');
  mkdirSync(folder, { recursive: true });
  mkdirSync(notes, { recursive: true });
  const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
  const text = path.join(folder, 'a.md');
  writeFileSync(text, 'Første linje.\n');
  const env = { ...home.env, KX_NOTER_DIR: notes, KX_SPROG: 'da' };
  const log = path.join(data, 'log', 'penvik.log');
  const logText = () => {
    try {
      return readFileSync(log, 'utf8');
    } catch {
      return '';
    }
  };
  const child = spawn(bin, [text], { env, cwd: home.dir, stdio: 'ignore' });
  const ended = new Promise((resolve) => child.on('close', () => resolve(process.hrtime.bigint())));
  let slower = null;
  try {
    await until(() => /klar efter/.test(logText()), 'the text window');
    const before = new Set(await until(() => {
      const w = windowsOf(child.pid);
      return w.length ? w : null;
    }, 'the text window on screen'));
    spawn(bin, ['--ny-note'], { env, cwd: home.dir, stdio: 'ignore' });
    await until(() => / note klar efter/.test(logText()), 'the note');
    const note = await until(() => windowsOf(child.pid).find((w) => !before.has(w)), 'the note on screen');
    const main = [...before][0];
    slower = slow ? slowPages(child.pid) : null;
    if (slower) await slower.ready;
    typeInto(note, 'NOTEORD');
    typeInto(main, 'TEKSTORD');
    const t0 = process.hrtime.bigint();
    child.kill('SIGTERM');
    const t1 = await Promise.race([ended, pause(30_000).then(() => null)]);
    if (t1 === null) throw new Error('the program did not end within 30 s');
    const ms = Number(t1 - t0) / 1e6;
    const textKept = readFileSync(text, 'utf8').endsWith('TEKSTORD');
    const noteKept = readdirSync(notes).some((n) => n.endsWith('.md') && readFileSync(path.join(notes, n), 'utf8').includes('NOTEORD'));
    const saved = /nedlukning: (\d+) af (\d+) vinduer gemt/.exec(logText());
    return { ms, flushed: textKept && noteKept, saved: saved ? `${saved[1]}/${saved[2]}` : '?' };
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await ended;
    if (slower) await slower.done;
    home.cleanup();
  }
}

for (const slow of [false, true]) {
  const results = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await once(slow);
    results.push(r);
    console.log(`${slow ? 'slowed pages, ' : ''}run ${i + 1}: ${r.ms.toFixed(0)} ms, windows saved ${r.saved}, typing in both files: ${r.flushed ? 'yes' : 'NO'}`);
  }
  const ms = results.map((r) => r.ms);
  const allFlushed = results.every((r) => r.flushed);
  console.log(
    `SIGTERM with a text and a note${slow ? ', pages slowed to a fifth' : ''} -> ended: median ${median(ms).toFixed(0)} ms, ` +
      `worst ${Math.max(...ms).toFixed(0)} ms (goal <= ${GOAL_MS} ms); every window flushed in every run: ${allFlushed ? 'yes' : 'no'}`,
  );
}

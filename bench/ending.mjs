// SIGTERM -> the program's end, with a text and a note open and words typed
// into both just before (real keys with xdotool): the time until the process
// has ended, and whether both files hold their words. Several runs, median
// and worst.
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

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

async function once() {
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
    home.cleanup();
  }
}

const results = [];
for (let i = 0; i < RUNS; i++) {
  const r = await once();
  results.push(r);
  console.log(`run ${i + 1}: ${r.ms.toFixed(0)} ms, windows saved ${r.saved}, typing in both files: ${r.flushed ? 'yes' : 'NO'}`);
}
const ms = results.map((r) => r.ms);
const allFlushed = results.every((r) => r.flushed);
console.log(
  `SIGTERM with a text and a note -> ended: median ${median(ms).toFixed(0)} ms, worst ${Math.max(...ms).toFixed(0)} ms ` +
    `(goal <= ${GOAL_MS} ms); every window flushed in every run: ${allFlushed ? 'yes' : 'no'}`,
);

// exec -> the main window shown (its map event) with a Danish text given on
// the command line, the dictionary loading as usual and held back 3 s
// (HOLD_SO, preloaded), in turns; with the load's own time from the log.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, testHome } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 7);
const HOLD_MS = 3000;
const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

// Map events from one listener on the root window.
const xev = spawn('stdbuf', ['-oL', 'xev', '-root', '-event', 'substructure'], { stdio: ['ignore', 'pipe', 'ignore'] });
let waiting = [];
let rest = '';
xev.stdout.setEncoding('utf8');
xev.stdout.on('data', (chunk) => {
  rest += chunk;
  for (let nl; (nl = rest.indexOf('\n')) >= 0; rest = rest.slice(nl + 1)) {
    if (!rest.startsWith('MapNotify')) continue;
    const at = Date.now();
    for (const fn of waiting) fn(at);
  }
});
const nextMap = (ms) =>
  new Promise((resolve) => {
    const done = (at) => {
      waiting = waiting.filter((f) => f !== done);
      resolve(at);
    };
    waiting.push(done);
    setTimeout(() => done(null), ms);
  });

function windowShown() {
  try {
    const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
    for (const line of tree.split('\n')) {
      if (!/\("penvik" "Penvik"\)/.test(line)) continue;
      const m = /^\s+(0x[0-9a-f]+) .*\)\s+(\d+)x(\d+)/.exec(line);
      if (!m || Number(m[2]) < 100 || Number(m[3]) < 100) continue;
      if (execFileSync('xwininfo', ['-id', m[1]], { encoding: 'utf8' }).includes('IsViewable')) return true;
    }
  } catch {
    // none yet
  }
  return false;
}

async function startOnce(hold) {
  const home = testHome();
  const file = path.join(home.dir, 'tekst.md');
  writeFileSync(file, `# Fortælling\n\n${'Der var engang en mand, som gik ud i skoven en stille aften. '.repeat(800)}`);
  const env = { ...home.env, KX_SPROG: 'da' };
  if (hold) Object.assign(env, { LD_PRELOAD: process.env.HOLD_SO, SPELL_HOLD_MS: String(HOLD_MS) });
  const t0 = Date.now();
  const child = spawn(bin, [file], { env, stdio: 'ignore' });
  try {
    let shownAt = null;
    while (shownAt === null) {
      const at = await nextMap(250);
      if (windowShown()) shownAt = at ?? Date.now();
      else if (Date.now() - t0 > 30000) throw new Error('the window was not shown within 30 s');
    }
    // The log's line of the finished load, when it has come.
    const logFile = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
    let loaded = null;
    for (let i = 0; i < 60 && !loaded; i++) {
      await new Promise((r) => setTimeout(r, 100));
      try {
        loaded = / stavekontrol: ordbogen indlæst på (\d+) ms/.exec(readFileSync(logFile, 'utf8'));
      } catch {
        // no log yet
      }
    }
    return { shown: shownAt - t0, loadMs: loaded ? Number(loaded[1]) : null };
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 1000));
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // ended
    }
    home.cleanup();
  }
}

const before = load();
const usual = [];
const held = [];
try {
  for (let r = 0; r < RUNS; r++) {
    usual.push(await startOnce(false));
    held.push(await startOnce(true));
  }
} finally {
  xev.kill();
}
const loads = usual.map((u) => u.loadMs).filter((x) => x !== null);
const u = median(usual.map((x) => x.shown));
const h = median(held.map((x) => x.shown));
console.log(`exec -> window shown, median of ${RUNS}: dictionary as usual ${u} ms (its load ${loads.length ? median(loads) : '?'} ms), ` +
  `held back ${HOLD_MS / 1000} s ${h} ms; goal: never on the path to the window: ${h < u + HOLD_MS / 2 ? 'met' : 'not met'}`);
console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);

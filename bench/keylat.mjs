// Key press -> the first changed pixels of the text, measured from outside as
// a writer sees it: keylat (/work/shared/tools/keylat.c) presses a key on the
// X server (XTest) and waits for the screen's damage and a pixel comparison.
// The program and, in the same interleaved rounds, ghostwriter and apostrophe,
// each alone on its own Xvfb display with openbox and a fresh HOME and D-Bus
// session, with the same 50 KB text, the window at the same size (keylat
// reads and compares the whole window after each damage, so a larger window
// costs the tool itself more), the program's own window made active through
// the window manager and the caret at the end of the text (Ctrl+End). The
// load average is named beside every figure.
//   bench/keylat.sh [build folder]   (target: no slower than ghostwriter; moonshot one frame, 16.7 ms)
//   RUNS=<n> rounds (3); KEYS=<n> keys a round (40); INTERVAL=<ms> quiet before each key (150);
//   ONLY=<name> one program; BEFORE=<an older build's program> measured in the same rounds;
//   SIZE=<w>x<h> every window (1000x700; "own": as each program makes it); SETTLE_MS=<ms> after the window is up (4000);
//   PENVIK_ENV="NAME=value ..." extra environment for the program (trying a setting);
//   SHOTS=<folder> the screen before and after each program's keys.
// keylat itself gives focus to the largest top-level window, which under a
// window manager is the frame around the program's window; openbox then puts
// the focus on a window of its own and Qt programs take no keys at all. So
// bench/keylat.sh compiles it with that one call left out (a forced include,
// the source unchanged) and the bench activates the window as a click would.
import { execFile, spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { childrenByParent, processTree } from './procs.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const RUNS = Number(process.env.RUNS ?? 3);
const KEYS = Number(process.env.KEYS ?? 40);
const INTERVAL = Number(process.env.INTERVAL ?? 150);
// After the window is shown: the first layout, spelling and counts settle.
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 4000);
const LIMIT_S = Number(process.env.LIMIT_S ?? 30);
// SIZE=own leaves each program's window at the size it chose itself.
const SIZE = process.env.SIZE ?? '1000x700';
const [WIDTH, HEIGHT] = SIZE === 'own' ? [0, 0] : SIZE.split('x').map(Number);
const KEYLAT = process.env.KEYLAT;
// SHOTS=<folder>: the screen before and after each program's keys.
const SHOTS = process.env.SHOTS;
const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// About 50 KB of Markdown: headings every 20 paragraphs, a little emphasis.
export function text50k() {
  const para =
    'Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen, og lyset faldt *skråt* ' +
    'hen over tagene. Hun tænkte på brevet, som stadig lå uåbnet i lommen, og på alt det, hun ikke havde sagt.\n\n';
  let out = '# En lang tekst\n\n';
  let n = 0;
  while (out.length < 50 * 1024) out += `## Kapitel ${++n}\n\n` + para.repeat(20);
  return out;
}

const extraEnv = Object.fromEntries(
  (process.env.PENVIK_ENV ?? '')
    .split(/\s+/)
    .filter(Boolean)
    .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]),
);
const PROGRAMS = [
  { name: 'Penvik', command: process.env.PENVIK_BIN ?? path.join(root, 'build', 'penvik'), own: true },
  ...(process.env.BEFORE ? [{ name: 'Penvik before', command: process.env.BEFORE, own: true }] : []),
  { name: 'ghostwriter', command: 'ghostwriter' },
  { name: 'apostrophe', command: 'apostrophe' },
];

function found(command) {
  const dirs = command.includes('/') ? [''] : (process.env.PATH ?? '').split(':');
  return dirs.some((dir) => {
    try {
      accessSync(dir ? path.join(dir, command) : command, constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// Ends a process this run started and everything below it.
async function endTree(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const tree = processTree(child.pid);
  const ended = new Promise((resolve) => child.once('close', resolve));
  child.kill('SIGTERM');
  await Promise.race([ended, sleep(5000)]);
  for (const pid of tree) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// An Xvfb of its own on a free display: { display, process }.
async function startX() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    x.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(`:${out.trim()}`);
    });
    x.once('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
    setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
  });
  return { display, process: x };
}

// The largest top-level window shown on the display, as "WxH", or null.
async function largestWindow(display) {
  try {
    const { stdout } = await run('xwininfo', ['-root', '-children', '-display', display]);
    let best = null;
    let area = 0;
    for (const line of stdout.split('\n')) {
      const m = /^\s+(0x[0-9a-f]+) .*\)\s+(\d+)x(\d+)/.exec(line);
      if (!m || Number(m[2]) < 300 || Number(m[3]) < 300) continue;
      const { stdout: info } = await run('xwininfo', ['-id', m[1], '-display', display]);
      if (!info.includes('Map State: IsViewable')) continue;
      if (Number(m[2]) * Number(m[3]) > area) {
        area = Number(m[2]) * Number(m[3]);
        best = `${m[2]}x${m[3]}`;
      }
    }
    return best;
  } catch {
    return null;
  }
}

// The client window (the one with a class) inside the largest frame.
async function clientWindow(display) {
  const { stdout } = await run('xwininfo', ['-root', '-tree', '-display', display]);
  let best = null;
  let area = 0;
  for (const line of stdout.split('\n')) {
    const m = /^\s+(0x[0-9a-f]+) "[^"]*": \("[^"]*" "[^"]*"\)\s+(\d+)x(\d+)/.exec(line);
    if (!m || Number(m[2]) * Number(m[3]) <= area) continue;
    const { stdout: info } = await run('xwininfo', ['-id', m[1], '-display', display]);
    if (!info.includes('Map State: IsViewable')) continue;
    area = Number(m[2]) * Number(m[3]);
    best = m[1];
  }
  if (!best) throw new Error('no window with a class is shown');
  return best;
}

const loadNow = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

// One program on a display of its own: keylat's figures and the load.
async function measureOnce(program) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'keylat-home-'));
  const folder = path.join(home, 'Tekster');
  mkdirSync(folder, { recursive: true });
  const file = path.join(folder, 'Tekst.md');
  writeFileSync(file, text50k());
  const env = {
    PATH: process.env.PATH,
    LANG: process.env.LANG ?? 'C.UTF-8',
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    // Chromium in ghostwriter's preview refuses its sandbox as root.
    ...(process.getuid?.() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
    ...(program.own ? extraEnv : {}),
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  if (program.own) {
    const data = path.join(env.XDG_DATA_HOME, 'dk.morvela.penvik');
    mkdirSync(data, { recursive: true });
    writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
  }
  let x = null;
  let child = null;
  try {
    x = await startX();
    env.DISPLAY = x.display;
    // A key held past the repeat delay would type again while the program is slow.
    await run('xset', ['-display', x.display, 'r', 'off']);
    // One D-Bus session for the window manager and the program.
    child = spawn('dbus-run-session', ['--', 'sh', '-c', 'openbox >/dev/null 2>&1 & exec "$@"', 'sh', program.command, file], {
      env,
      stdio: 'ignore',
    });
    const limit = Date.now() + LIMIT_S * 1000;
    let size = null;
    while (!(size = await largestWindow(x.display))) {
      if (child.exitCode !== null) throw new Error(`${program.name} ended with status ${child.exitCode}`);
      if (Date.now() > limit) throw new Error(`${program.name} showed no window within ${LIMIT_S} s`);
      await sleep(200);
    }
    // The program's own window inside the window manager's frame, made the
    // active one the way a click on it would, the caret at the end of the text.
    const client = await clientWindow(x.display);
    const xdo = (...args) => run('xdotool', args, { env: { ...process.env, DISPLAY: x.display } });
    // The same size for every program: keylat reads and compares the whole
    // window after each damage, which takes longer for a larger one.
    if (WIDTH) await xdo('windowsize', '--sync', client, String(WIDTH), String(HEIGHT)).catch(() => {});
    await xdo('windowactivate', '--sync', client);
    size = (await largestWindow(x.display)) ?? size;
    await sleep(500);
    await xdo('key', '--clearmodifiers', 'ctrl+End');
    await sleep(SETTLE_MS);
    if (SHOTS) await run('import', ['-display', x.display, '-window', 'root', path.join(SHOTS, `${program.name}-before.png`)]);
    const load = loadNow();
    const { stdout } = await run(KEYLAT, [String(KEYS), String(INTERVAL)], { env: { ...process.env, DISPLAY: x.display }, timeout: (KEYS * (INTERVAL + 5000)) + 10000 });
    if (SHOTS) await run('import', ['-display', x.display, '-window', 'root', path.join(SHOTS, `${program.name}-after.png`)]);
    const keys = [...stdout.matchAll(/^key \d+: ([\d.]+) ms/gm)].map((m) => Number(m[1]));
    const missed = [...stdout.matchAll(/no paint within/g)].length;
    return { keys, missed, load: [load, loadNow()], size };
  } finally {
    await endTree(child);
    await endTree(x?.process);
    rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  }
}

export function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return s.length ? { n: s.length, median: at(0.5), p95: at(0.95), min: s[0], max: s[s.length - 1] } : null;
}

// The bench runs only when started itself, so its helpers can be imported.
async function main() {
  const programs = PROGRAMS.filter((p) => {
    if (process.env.ONLY && p.name !== process.env.ONLY) return false;
    if (found(p.command)) return true;
    console.log(`${p.name}: not found, left out of the comparison`);
    return false;
  });
  if (!programs.length) {
    console.log(`no program to measure${process.env.ONLY ? ` (ONLY=${process.env.ONLY} names none)` : ''}`);
    process.exit(1);
  }
  const results = new Map(programs.map((p) => [p.name, { rounds: [], error: null }]));
  const loadBefore = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(
    `key press (XTest) -> first changed pixels (XDamage and a pixel comparison), 50 KB text, ${KEYS} keys after ${INTERVAL} ms quiet each, ` +
      `windows ${WIDTH ? `${WIDTH}x${HEIGHT}` : 'at their own size'}, ${RUNS} interleaved round(s)`,
  );
  for (let i = 0; i < RUNS; i++) {
    for (const p of programs) {
      const r = results.get(p.name);
      try {
        const one = await measureOnce(p);
        r.rounds.push(one);
        const s = stats(one.keys);
        console.log(
          `round ${i + 1} ${p.name.padEnd(13)} median ${s ? s.median.toFixed(1) : '-'} ms, p95 ${s ? s.p95.toFixed(1) : '-'} ms` +
            ` (n=${one.keys.length}${one.missed ? `, ${one.missed} not painted within 5 s` : ''}; window ${one.size}) load ${one.load[0].toFixed(1)}-${one.load[1].toFixed(1)}`,
        );
      } catch (err) {
        r.error = err.message;
        console.log(`round ${i + 1} ${p.name.padEnd(13)} failed: ${err.message}`);
      }
    }
  }
  console.log('program        median ms   p95 ms   min ms   max ms   first keys ms   round medians      load (1 min) during');
  for (const p of programs) {
    const r = results.get(p.name);
    const s = stats(r.rounds.flatMap((x) => x.keys));
    if (!s) {
      console.log(`${p.name.padEnd(13)}  failed: ${r.error}`);
      continue;
    }
    const medians = r.rounds.map((x) => stats(x.keys)?.median.toFixed(0) ?? '-').join(' / ');
    // The first key of a round: the text scrolls to make room for it.
    const firsts = r.rounds.map((x) => x.keys[0]?.toFixed(0) ?? '-').join(' / ');
    const loads = r.rounds.flatMap((x) => x.load);
    console.log(
      `${p.name.padEnd(13)}  ${s.median.toFixed(1).padStart(9)}  ${s.p95.toFixed(1).padStart(7)}  ${s.min.toFixed(1).padStart(7)}  ${s.max.toFixed(1).padStart(7)}   ${firsts.padEnd(14)}  ${medians.padEnd(17)}  ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}`,
    );
  }
  const own = stats(results.get('Penvik')?.rounds.flatMap((x) => x.keys) ?? []);
  const ghost = stats(results.get('ghostwriter')?.rounds.flatMap((x) => x.keys) ?? []);
  if (own) {
    console.log(
      `targets: no slower than ghostwriter: ${ghost ? (own.median <= ghost.median ? 'met' : `not met (${(own.median - ghost.median).toFixed(1)} ms more)`) : '-'}; ` +
        `one frame (16.7 ms): ${own.median <= 16.7 ? 'met' : 'not met'}`,
    );
  }
  console.log(`load average (1, 5, 15 min): before ${loadBefore}, after ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}; ${os.cpus().length} CPUs`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) await main();

// A text opened from the tray: the program started hidden ("--skjult", as
// with the computer), left SETTLE_S (12) seconds after its page is ready (what
// it gives back while hidden has been given back), then a second start with
// a 50 KB text: exec -> the main window shown and exec -> its text painted,
// as a person sees them on the X server (bench/startup_paint.c), with each
// round's black window (the map to the first frame) and empty one (the first
// frame to the text's pixels), beside the tray's PSS with all its child
// processes just before the text. Interleaved with BEFORE=<an older build's
// program> when given.
// FROM=text: the program started with a text instead, the second text
// opened SETTLE_S after its page is ready (a writer's second text, in a new
// window, or in the prepared one of a build that makes one for one text).
//   bench/tray_open.sh [build folder]    RUNS=<n> rounds (5); SETTLE_S=<s>; LIMIT_S=<s> per start (30); FROM=text
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, testHome } from '../e2e/helpers.mjs';
import { childrenByParent } from './procs.mjs';

const RUNS = Number(process.env.RUNS ?? 5);
const SETTLE_MS = Number(process.env.SETTLE_S ?? 12) * 1000;
const LIMIT_S = Number(process.env.LIMIT_S ?? 30);
const PAINT_TOOL = process.env.PAINT_TOOL;
const FROM_TEXT = process.env.FROM === 'text';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const PROGRAMS = [
  { name: 'Penvik', command: bin },
  ...(process.env.BEFORE ? [{ name: 'Penvik before', command: process.env.BEFORE }] : []),
];

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

function text50k(second = false) {
  const para = second
    ? 'Regnen faldt tæt over havnen, og bådene gyngede uroligt ved kajen, mens mågerne skreg højt. '
    : 'Det var en mørk og stormfuld nat, og vinden rev i tagene over byen, mens lygterne blafrede. ';
  let out = second ? '# Anden fortælling\n\n' : '# Fortælling\n\n';
  for (let i = 1; out.length < 50_000; i++) {
    if (i % 12 === 0) out += `## Afsnit ${i / 12}\n\n`;
    out += para.repeat(4).trim() + '\n\n';
  }
  return out;
}

// PSS and its anonymous part in KiB, of the process and every process below it.
function pssTree(pid) {
  const byParent = childrenByParent();
  const total = { pss: 0, anon: 0 };
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      total.pss += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      total.anon += Number(/^Pss_Anon:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
    } catch {
      // ended meanwhile
    }
    todo.push(...(byParent.get(p) ?? []));
  }
  return total;
}

// The watch of the X server: { result() -> { mapAt, paintedAt } (hrtime ns), stop() }.
async function watchPaint() {
  const tool = spawn(PAINT_TOOL, ['penvik', String(LIMIT_S * 1000)], { stdio: ['ignore', 'pipe', 'ignore'] });
  const lines = [];
  let rest = '';
  const waiters = [];
  tool.stdout.setEncoding('utf8');
  tool.stdout.on('data', (chunk) => {
    rest += chunk;
    let nl;
    while ((nl = rest.indexOf('\n')) >= 0) {
      lines.push(rest.slice(0, nl));
      rest = rest.slice(nl + 1);
    }
    for (const w of waiters) w();
  });
  const ended = new Promise((resolve) => tool.on('close', resolve));
  const line = (prefix) =>
    new Promise((resolve) => {
      const look = () => {
        const hit = lines.find((l) => l.startsWith(prefix));
        if (hit) resolve(hit);
      };
      waiters.push(look);
      look();
      ended.then(() => resolve(lines.find((l) => l.startsWith(prefix)) ?? null));
    });
  await line('ready');
  const ns = (l) => (l ? BigInt(Math.round(Number(l.split(' ')[1]) * 1e6)) : null);
  return {
    result: async () => ({
      mapAt: ns(await line('map ')),
      frameAt: ns(await line('frame ')),
      paintedAt: ns(await line('painted ')),
    }),
    stop: () => tool.kill(),
  };
}

async function endTree(child) {
  if (!child) return;
  const byParent = childrenByParent();
  const tree = [];
  const todo = [child.pid];
  while (todo.length) {
    const p = todo.pop();
    tree.push(p);
    todo.push(...(byParent.get(p) ?? []));
  }
  child.kill('SIGTERM');
  await Promise.race([new Promise((r) => child.on('close', r)), sleep(5000)]);
  for (const pid of tree) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone
    }
  }
}

async function once(program) {
  const home = testHome();
  const file = path.join(home.dir, 'tekst.md');
  writeFileSync(file, text50k());
  const other = path.join(home.dir, 'anden tekst.md');
  writeFileSync(other, text50k(true));
  const log = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
  let tray = null;
  let watch = null;
  try {
    tray = spawn(program.command, FROM_TEXT ? [file] : ['--skjult'], { env: { ...home.env, KX_TEKSTARK: '1' }, stdio: 'ignore' });
    const ready = / klar efter \d+ ms/;
    const limit = Date.now() + LIMIT_S * 1000;
    for (;;) {
      let text = '';
      try {
        text = readFileSync(log, 'utf8');
      } catch {
        // no log yet
      }
      if (ready.test(text)) break;
      if (tray.exitCode !== null) throw new Error(`${program.name} ended (${tray.exitCode})`);
      if (Date.now() > limit) throw new Error(`${program.name}: no ready page within ${LIMIT_S} s`);
      await sleep(100);
    }
    await sleep(SETTLE_MS);
    const { pss, anon } = pssTree(tray.pid);
    watch = await watchPaint();
    const t0 = process.hrtime.bigint();
    spawn(program.command, [FROM_TEXT ? other : file], { env: { ...home.env, KX_TEKSTARK: '1' }, stdio: 'ignore' });
    const seen = await watch.result();
    if (seen.mapAt === null || seen.paintedAt === null) throw new Error(`${program.name}: the text was not shown within ${LIMIT_S} s`);
    const ms = (at) => Number(at - t0) / 1e6;
    return { pss, anon, map: ms(seen.mapAt), frame: ms(seen.frameAt ?? seen.paintedAt), painted: ms(seen.paintedAt) };
  } finally {
    watch?.stop();
    await endTree(tray);
    home.cleanup();
  }
}

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const results = new Map(PROGRAMS.map((p) => [p.name, []]));
const loads = [];
for (let i = 0; i < RUNS; i++) {
  loads.push(Number(load().split(' ')[0]));
  for (const p of i % 2 ? [...PROGRAMS].reverse() : PROGRAMS) results.get(p.name).push(await once(p));
}
console.log(
  `${RUNS} interleaved rounds, ${FROM_TEXT ? 'started with a text, a second text opened' : 'started hidden, a text opened'} ` +
    `${SETTLE_MS / 1000} s after ${FROM_TEXT ? 'the prepared window is' : 'the page is'} ready; medians (min-max)`,
);
console.log('program          before PSS MiB      anonymous MiB     exec -> map ms     exec -> painted ms');
const fmt = (v, d = 0) => `${median(v).toFixed(d)} (${Math.min(...v).toFixed(d)}-${Math.max(...v).toFixed(d)})`;
for (const [name, runs] of results) {
  console.log(
    `${name.padEnd(16)} ${fmt(runs.map((r) => r.pss / 1024)).padEnd(17)} ${fmt(runs.map((r) => r.anon / 1024)).padEnd(17)} ${fmt(runs.map((r) => r.map)).padEnd(18)} ${fmt(runs.map((r) => r.painted))}`,
  );
  console.log(`                 rounds painted: ${runs.map((r) => r.painted.toFixed(0)).join(', ')}`);
  // What the writer sees in between: the window black until the program's
  // first frame, then an empty page or editor until the text.
  const between = (from, to) => runs.map((r) => (r[to] - r[from]).toFixed(0)).join(', ');
  console.log(`                 rounds black (map -> first frame): ${between('map', 'frame')}`);
  console.log(`                 rounds empty (first frame -> text): ${between('frame', 'painted')}`);
}
console.log(`1-min load at each round: ${loads.join(', ')} (after ${load()}); ${os.cpus().length} CPUs`);

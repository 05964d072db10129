// exec -> the main window shown with a 50 KB text given on the command line,
// for the program and, in the same run, for ghostwriter and apostrophe:
// medians of several interleaved runs, cold (no program of the kind runs) and
// warm (a second start with another text while the first runs: exec -> the
// new text's window shown), the proportional memory (PSS) of each with all
// its child processes once the window is up, and the load average.
//   bench/startup_text.sh [build folder]
//   (targets: cold faster than both, warm <= 150 ms, <= 180 MiB)
import { execFile, spawn } from 'node:child_process';
import { accessSync, constants, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { bin, testHome } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 9);
// LIMIT_S=<s>: how long a start may take before it counts as failed (30);
// a heavily loaded machine needs more.
const LIMIT_S = Number(process.env.LIMIT_S ?? 30);
const MEMORY_SETTLE_MS = 2000;
// After a peer's first window, before its second start.
const WARM_SETTLE_MS = 2500;
const run = promisify(execFile);

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

// About 50 KB of Markdown: headings and paragraphs.
function text50k() {
  const para = 'Det var en mørk og stormfuld nat, og vinden rev i tagene over byen, mens lygterne blafrede. ';
  let out = '# Fortælling\n\n';
  for (let i = 1; out.length < 50_000; i++) {
    if (i % 12 === 0) out += `## Afsnit ${i / 12}\n\n`;
    out += para.repeat(4).trim() + '\n\n';
  }
  return out;
}

function children() {
  const byParent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  return byParent;
}

// PSS in KiB of the process and every process below it.
function pssTree(pid) {
  const byParent = children();
  let total = 0;
  const names = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const m = /^Pss:\s+(\d+) kB/m.exec(rollup);
      if (m) total += Number(m[1]);
      names.push(readFileSync(`/proc/${p}/comm`, 'utf8').trim());
    } catch {
      // ended meanwhile
    }
    todo.push(...(byParent.get(p) ?? []));
  }
  return { kib: total, names };
}

// Each program's main window is its top-level window of this X class, larger
// than an icon. The program maps its window only once the editor holds the
// text, so being shown is being editable; the other two load the text before
// they show their window.
// BEFORE=<an older build's program> measures that build beside this one, in
// the same rounds.
const PROGRAMS = [
  { name: 'Penvik', command: bin, cls: /\("penvik" "Penvik"\)/ },
  ...(process.env.BEFORE ? [{ name: 'Penvik before', command: process.env.BEFORE, cls: /\("penvik" "Penvik"\)/, older: true }] : []),
  { name: 'ghostwriter', command: 'ghostwriter', cls: /\("[^"]*ghostwriter[^"]*" "[^"]*"\)/i, peer: true },
  { name: 'apostrophe', command: 'apostrophe', cls: /\("[^"]*apostrophe[^"]*" "[^"]*"\)/i, peer: true },
];

function found(command) {
  const dirs = command.includes('/') ? [''] : (process.env.PATH ?? '').split(':');
  for (const dir of dirs) {
    try {
      accessSync(dir ? path.join(dir, command) : command, constants.X_OK);
      return true;
    } catch {
      // not here
    }
  }
  return false;
}

// The program's top-level windows that are shown, by id.
async function shownWindows(program) {
  const ids = new Set();
  try {
    const { stdout: tree } = await run('xwininfo', ['-root', '-children']);
    for (const line of tree.split('\n')) {
      if (!program.cls.test(line)) continue;
      const m = /^\s+(0x[0-9a-f]+) .*\)\s+(\d+)x(\d+)/.exec(line);
      if (!m || Number(m[2]) < 100 || Number(m[3]) < 100) continue;
      const { stdout } = await run('xwininfo', ['-id', m[1]]);
      if (stdout.includes('Map State: IsViewable')) ids.add(m[1]);
    }
  } catch {
    // none yet
  }
  return ids;
}

async function mainShown(program) {
  return (await shownWindows(program)).size > 0;
}

function descendants(pid) {
  const byParent = children();
  const all = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    all.push(p);
    todo.push(...(byParent.get(p) ?? []));
  }
  return all;
}

// The X server's map events, from one listener on the root window: polling
// with a new xwininfo process every few milliseconds took enough of the
// machine to slow the programs being measured by a third.
function mapEvents() {
  const xev = spawn('stdbuf', ['-oL', 'xev', '-root', '-event', 'substructure'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const waiting = new Set();
  let rest = '';
  xev.stdout.setEncoding('utf8');
  xev.stdout.on('data', (chunk) => {
    rest += chunk;
    let nl;
    while ((nl = rest.indexOf('\n')) >= 0) {
      const line = rest.slice(0, nl);
      rest = rest.slice(nl + 1);
      if (!line.startsWith('MapNotify')) continue;
      const at = process.hrtime.bigint();
      for (const fn of waiting) fn(at);
    }
  });
  return {
    // The time of the next map event, or null after `ms` without one.
    next(ms) {
      return new Promise((resolve) => {
        const done = (at) => {
          waiting.delete(done);
          clearTimeout(timer);
          resolve(at);
        };
        const timer = setTimeout(() => done(null), ms);
        waiting.add(done);
      });
    },
    stop: () => xev.kill(),
  };
}

let maps = null;

// The last lines of the program's own log, for a start that failed.
function logTail(home) {
  try {
    const log = readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
    return `; its log ends: ${log.trim().split('\n').slice(-4).join(' | ')}`;
  } catch {
    return '';
  }
}

// The program's own steps of its start, from its log ("opstart (ms fra
// processens start): program 3, gtk 95, ..."): { step: ms } or null.
function startSteps(home) {
  try {
    const log = readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
    const line = /opstart \(ms fra processens start\): (.*)/.exec(log);
    if (!line) return null;
    const steps = {};
    for (const part of line[1].split(', ')) {
      const m = /^(.*) (-?\d+)$/.exec(part);
      if (m) steps[m[1]] = Number(m[2]);
    }
    return steps;
  } catch {
    return null;
  }
}

// Waits for a shown window of the program that is not among `before`: the
// time of the map event that showed it.
async function newWindowShown(program, before, child, home) {
  const limit = Date.now() + LIMIT_S * 1000;
  for (;;) {
    // Checked after each map event, and now and then in case one was missed.
    const at = await maps.next(250);
    const now = await shownWindows(program);
    if ([...now].some((id) => !before.has(id))) return at ?? process.hrtime.bigint();
    if (child && (child.exitCode ?? 0) !== 0) {
      throw new Error(`${program.name} ended with status ${child.exitCode}${logTail(home)}`);
    }
    if (child && child.signalCode !== null) throw new Error(`${program.name} ended by ${child.signalCode}${logTail(home)}`);
    if (child && child.exitCode === 0 && !child.handsOver) {
      throw new Error(`${program.name} ended before showing its window (status 0)${logTail(home)}`);
    }
    if (Date.now() > limit) throw new Error(`${program.name} did not show its window within ${LIMIT_S} s`);
  }
}

// The program's own note that it is ready for a second start (Penvik: its
// prepared text window), or a settled moment for the others.
async function readyForSecondStart(program, home) {
  // PREPARED=0: a build without a prepared text window, measured as the others.
  if (!program.name.startsWith('Penvik') || process.env.PREPARED === '0') {
    await new Promise((r) => setTimeout(r, WARM_SETTLE_MS));
    return;
  }
  const limit = Date.now() + LIMIT_S * 1000;
  const log = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
  while (Date.now() < limit) {
    try {
      if (/ tekstark klar efter /.test(readFileSync(log, 'utf8'))) {
        // The same settled moment as the others get after their first window.
        await new Promise((r) => setTimeout(r, 500));
        return;
      }
    } catch {
      // no log yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`Penvik prepared no text window within ${LIMIT_S} s${logTail(home)}`);
}

function spawnProgram(program, file, env) {
  const child = spawn(program.command, [file], { env, stdio: 'ignore' });
  child.ended = new Promise((resolve) => child.on('close', resolve));
  return child;
}

async function endTree(child) {
  if (!child) return;
  const tree = descendants(child.pid);
  child.kill('SIGTERM');
  await Promise.race([child.ended, new Promise((r) => setTimeout(r, 5000))]);
  // Helpers left behind by a killed parent go too: only those this run started.
  for (const pid of tree) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// One cold start, and when `warm`, a second start with another text against
// it: { ms, warmMs, memory, warmMemory }.
async function startOnce(program, { measureMemory = false, warm = false } = {}) {
  const home = testHome();
  const file = path.join(home.dir, 'tekst.md');
  writeFileSync(file, text50k());
  const other = path.join(home.dir, 'anden tekst.md');
  writeFileSync(other, text50k().replace('# Fortælling', '# Anden fortælling'));
  // Chromium in ghostwriter's preview refuses its sandbox as root.
  const env = {
    ...home.env,
    KX_TEKSTARK: '1',
    ...(process.getuid?.() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
  };
  let first = null;
  let second = null;
  try {
    const t0 = process.hrtime.bigint();
    first = spawnProgram(program, file, env);
    const shownAt = await newWindowShown(program, new Set(), first, home);
    const out = { ms: Number(shownAt - t0) / 1e6, warmMs: null, memory: null, readyMemory: null, warmMemory: null, steps: null };
    if (measureMemory) {
      // Let the web processes finish their first layout before reading.
      await new Promise((r) => setTimeout(r, MEMORY_SETTLE_MS));
      out.memory = pssTree(first.pid);
    }
    // The log line is written as the window is mapped; a moment for it.
    for (let i = 0; i < 20 && !out.steps; i++) {
      out.steps = startSteps(home);
      if (!out.steps) await new Promise((r) => setTimeout(r, 25));
    }
    if (!warm) return out;
    await readyForSecondStart(program, home);
    if (measureMemory) out.readyMemory = pssTree(first.pid);
    const before = await shownWindows(program);
    const t1 = process.hrtime.bigint();
    second = spawnProgram(program, other, env);
    // A second start that hands over ends at once with status 0.
    second.handsOver = true;
    const warmAt = await newWindowShown(program, before, second, home);
    out.warmMs = Number(warmAt - t1) / 1e6;
    if (measureMemory) {
      await new Promise((r) => setTimeout(r, MEMORY_SETTLE_MS));
      out.warmMemory = { kib: pssTree(first.pid).kib + (second.exitCode === null ? pssTree(second.pid).kib : 0) };
    }
    return out;
  } finally {
    await endTree(second);
    await endTree(first);
    home.cleanup();
  }
}

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
// ONLY=Penvik measures one side alone, for trying a change quickly; WARM=0
// leaves the second starts out.
const only = process.env.ONLY;
const warm = process.env.WARM !== '0';
const programs = PROGRAMS.filter((p) => {
  if (only && p.name !== only && !(p.older && only === 'Penvik')) return false;
  if (found(p.command)) return true;
  console.log(`${p.name}: not found, left out of the comparison`);
  return false;
});
maps = mapEvents();
await new Promise((r) => setTimeout(r, 300)); // the listener is in place
const loadBefore = load();
const loads = [];
const results = new Map(programs.map((p) => [p.name, { times: [], warmTimes: [], steps: [], memory: null, warmMemory: null, error: null }]));
for (const p of programs) {
  try {
    await startOnce(p); // warm the file cache
  } catch (err) {
    results.get(p.name).error = err.message;
  }
}
// Interleaved, so a burst of load elsewhere falls on all sides alike.
for (let i = 0; i < RUNS; i++) {
  loads.push(Number(load().split(' ')[0]));
  for (const p of programs) {
    const r = results.get(p.name);
    if (r.error) continue;
    try {
      const one = await startOnce(p, { measureMemory: i === RUNS - 1, warm });
      r.times.push(one.ms);
      if (one.steps) r.steps.push(one.steps);
      if (one.warmMs !== null) r.warmTimes.push(one.warmMs);
      if (one.memory) r.memory = one.memory;
      if (one.warmMemory) r.warmMemory = one.warmMemory;
      if (one.readyMemory) r.readyMemory = one.readyMemory;
    } catch (err) {
      r.error = err.message;
    }
  }
}
const loadAfter = load();
maps.stop();

const fmt = (v) => v.toFixed(0).padStart(7);
function table(title, pick, memoryOf) {
  console.log(title);
  console.log('program       median ms   min ms   max ms   PSS MiB   processes');
  for (const p of programs) {
    const r = results.get(p.name);
    const times = pick(r);
    if (!times.length) {
      console.log(`${p.name.padEnd(12)}  failed: ${r.error}`);
      continue;
    }
    const memory = memoryOf(r);
    const mem = memory ? (memory.kib / 1024).toFixed(0) : '-';
    const names = memory?.names ? memory.names.join(', ') : '';
    console.log(
      `${p.name.padEnd(12)}  ${median(times).toFixed(0).padStart(9)}  ${fmt(Math.min(...times))}  ` +
        `${fmt(Math.max(...times))}  ${mem.padStart(8)}   ${names}` +
        (r.error ? `  (stopped early: ${r.error})` : ''),
    );
  }
}
// Penvik's median over each other program's: below 1 is faster.
function ratios(pick) {
  const own = pick(results.get('Penvik') ?? { times: [], warmTimes: [] });
  if (!own.length) return '';
  return programs
    .filter((p) => p.name !== 'Penvik' && pick(results.get(p.name)).length)
    .map((p) => `${p.name} ${(median(own) / median(pick(results.get(p.name)))).toFixed(2)}`)
    .join(', ');
}

console.log(`${RUNS} interleaved runs each, under Xvfb, with a 50 KB text; every window shown is editable`);
table('cold: exec -> the window shown, no program of the kind running', (r) => r.times, (r) => r.memory);
if (warm) {
  table(
    'warm: exec of a second start with another text, the first running -> the new window shown (PSS: both texts)',
    (r) => r.warmTimes,
    (r) => r.warmMemory,
  );
}
const own = results.get('Penvik');
for (const p of programs.filter((q) => q.name.startsWith('Penvik'))) {
  const r = results.get(p.name);
  if (!r.memory || !r.readyMemory) continue;
  const mib = (m) => (m.kib / 1024).toFixed(0);
  console.log(
    `${p.name} with its prepared text window, before the second start: ${mib(r.readyMemory)} MiB ` +
      `(the prepared window ${((r.readyMemory.kib - r.memory.kib) / 1024).toFixed(0)} MiB; ${r.readyMemory.names.join(', ')})`,
  );
}
// The median of each of the program's own start steps, in the order it took them.
for (const p of programs) {
  const runs = results.get(p.name).steps;
  if (!runs.length) continue;
  const names = Object.keys(runs[0]).sort((a, b) => runs[0][a] - runs[0][b]);
  const parts = names.map((n) => `${n} ${median(runs.map((r) => r[n]).filter((v) => v !== undefined)).toFixed(0)}`);
  console.log(`${p.name} start steps, ms from exec (medians of ${runs.length}): ${parts.join(', ')}`);
}
if (own?.times.length) {
  console.log(`Penvik / other, medians: cold ${ratios((r) => r.times) || '-'}` + (warm ? `; warm ${ratios((r) => r.warmTimes) || '-'}` : ''));
  const ms = median(own.times);
  const others = programs.filter((p) => p.peer && results.get(p.name).times.length);
  const faster = others.every((p) => ms < median(results.get(p.name).times));
  const mib = own.memory ? own.memory.kib / 1024 : NaN;
  const warmMs = own.warmTimes.length ? median(own.warmTimes) : NaN;
  console.log(
    `targets: cold faster than ${others.map((p) => p.name).join(' and ') || 'nothing measured'}: ${others.length ? (faster ? 'met' : 'not met') : '-'}; ` +
      (warm ? `warm <= 150 ms: ${warmMs <= 150 ? 'met' : 'not met'}; ` : '') +
      `PSS <= 180 MiB (one text): ${mib <= 180 ? 'met' : 'not met'}`,
  );
}
console.log(
  `load average (1, 5, 15 min): before ${loadBefore}, after ${loadAfter}; 1-min load at each round: median ${median(loads).toFixed(1)} ` +
    `(${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}); ${os.cpus().length} CPUs`,
);

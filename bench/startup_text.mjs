// exec -> a 50 KB text given on the command line painted in its window, as a
// person sees it (the text's pixels on the X server, bench/startup_paint.c),
// beside exec -> the window shown (mapped) and the time between the two (the
// window shown empty), for the program and, in the same run, for ghostwriter
// and apostrophe: medians of several interleaved runs, cold (no program of
// the kind runs), a second text (a second start with another text while the
// first runs, once the first has settled: what a writer's second text costs)
// and warm (a third start with a third text, once the program is ready for
// it: for Penvik a text window open and the prepared window ready, which it
// makes once a second text has shown), the proportional memory (PSS) of each
// with all its child processes once the window is up, and the load average.
//   bench/startup_text.sh [build folder]
//   (targets: cold painted faster than both, warm painted <= 150 ms, no empty window)
import { spawn } from 'node:child_process';
import { accessSync, constants, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, testHome } from '../e2e/helpers.mjs';
import { childrenByParent, processTree } from './procs.mjs';

const RUNS = Number(process.env.RUNS ?? 9);
// LIMIT_S=<s>: how long a start may take before it counts as failed (30);
// a heavily loaded machine needs more.
const LIMIT_S = Number(process.env.LIMIT_S ?? 30);
const MEMORY_SETTLE_MS = 2000;
// After a peer's window, before its next start.
const WARM_SETTLE_MS = 2500;
// After Penvik's first window, the longest wait for a prepared window before
// the second start: a build that prepares one beside a single text has it
// by then; one that does not gets this long to settle.
const SECOND_WAIT_MS = 8000;
// The watch of the X server, compiled by startup_text.sh.
const PAINT_TOOL = process.env.PAINT_TOOL;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

// About 50 KB of Markdown: headings and paragraphs. Each text's words differ,
// so that its window is told from the one before on the screen.
function text50k(which = 0) {
  const para = [
    'Det var en mørk og stormfuld nat, og vinden rev i tagene over byen, mens lygterne blafrede. ',
    'Regnen faldt tæt over havnen, og bådene gyngede uroligt ved kajen, mens mågerne skreg højt. ',
    'Solen stod lavt over markerne, hvor køerne græssede stille langs hegnet ved den gamle vej. ',
  ][which];
  let out = ['# Fortælling\n\n', '# Anden fortælling\n\n', '# Tredje fortælling\n\n'][which];
  for (let i = 1; out.length < 50_000; i++) {
    if (i % 12 === 0) out += `## Afsnit ${i / 12}\n\n`;
    out += para.repeat(4).trim() + '\n\n';
  }
  return out;
}

// PSS in KiB of the process and every process below it.
function pssTree(pid) {
  const byParent = childrenByParent();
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

// Each program's main window is its top-level window whose X class holds
// `xclass`, larger than an icon. Each shows its window once its text is
// loaded; what the watch measures is when the text's pixels are on the screen.
// BEFORE=<an older build's program> measures that build beside this one, in
// the same rounds.
const PROGRAMS = [
  { name: 'Penvik', command: bin, xclass: 'penvik' },
  ...(process.env.BEFORE ? [{ name: 'Penvik before', command: process.env.BEFORE, xclass: 'penvik', older: true }] : []),
  { name: 'ghostwriter', command: 'ghostwriter', xclass: 'ghostwriter', peer: true },
  { name: 'apostrophe', command: 'apostrophe', xclass: 'apostrophe', peer: true },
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

// One watch of the X server per start (bench/startup_paint.c): resolves
// once it watches, then `result` gives { mapAt, paintedAt } in hrtime
// nanoseconds (the same monotonic clock), or throws.
async function watchPaint(program, { clear = false } = {}) {
  const tool = spawn(PAINT_TOOL, [program.xclass, String(LIMIT_S * 1000), ...(clear ? ['clear'] : [])], { stdio: ['ignore', 'pipe', process.env.STARTUP_PAINT_DEBUG ? 'inherit' : 'ignore'] });
  const lines = [];
  let rest = '';
  let onLine = () => {};
  tool.stdout.setEncoding('utf8');
  tool.stdout.on('data', (chunk) => {
    rest += chunk;
    let nl;
    while ((nl = rest.indexOf('\n')) >= 0) {
      lines.push(rest.slice(0, nl));
      rest = rest.slice(nl + 1);
      onLine();
    }
  });
  const ended = new Promise((resolve) => tool.on('close', resolve));
  const line = (prefix) =>
    new Promise((resolve) => {
      const look = () => {
        const hit = lines.find((l) => l.startsWith(prefix));
        if (hit) resolve(hit);
      };
      const before = onLine;
      onLine = () => {
        before();
        look();
      };
      look();
      ended.then(() => resolve(lines.find((l) => l.startsWith(prefix)) ?? null));
    });
  await line('ready');
  const ns = (l) => (l ? BigInt(Math.round(Number(l.split(' ')[1]) * 1e6)) : null);
  return {
    result: async () => ({ mapAt: ns(await line('map ')), paintedAt: ns(await line('painted ')) }),
    stop: () => tool.kill(),
  };
}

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
  return logSteps(home, /opstart \(ms fra processens start\): (.*)/);
}

// The steps of the first text window opened while the program ran, from its
// log ("tekstvindue tekst-1 (ms fra bestillingen): bestilt 0, ..."): { step:
// ms } or null.
function windowSteps(home) {
  return logSteps(home, /tekstvindue \S+ \(ms fra bestillingen\): (.*)/);
}

// A step line of the program's log as { step: ms }, or null.
function logSteps(home, pattern) {
  try {
    const log = readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
    const line = pattern.exec(log);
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

// Waits for the watch to see a new window of the program shown and its text
// painted: { mapAt, paintedAt } in hrtime nanoseconds.
async function newWindowPainted(program, watch, child, home) {
  const failed = new Promise((_, reject) => {
    const check = () => {
      if (child.signalCode !== null) reject(new Error(`${program.name} ended by ${child.signalCode}${logTail(home)}`));
      else if (child.exitCode !== null && child.exitCode !== 0) reject(new Error(`${program.name} ended with status ${child.exitCode}${logTail(home)}`));
      else if (child.exitCode === 0 && !child.handsOver) reject(new Error(`${program.name} ended before showing its window (status 0)${logTail(home)}`));
    };
    child.ended.then(check);
  });
  failed.catch(() => {});
  const seen = await Promise.race([watch.result(), failed]);
  if (seen.mapAt === null) throw new Error(`${program.name} did not show its window within ${LIMIT_S} s`);
  if (seen.paintedAt === null) throw new Error(`${program.name} showed its window but painted no text within ${LIMIT_S} s`);
  return seen;
}

// Lines of the program's log telling that a prepared text window is ready.
function preparedCount(home) {
  try {
    const log = readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
    return (log.match(/ tekstark klar efter /g) ?? []).length;
  } catch {
    return 0;
  }
}

// Waits until the program is ready for its next start: for Penvik until more
// than `after` prepared windows have been ready (none asked for: up to
// `limitMs`, then on), for the others a settled moment.
async function readyForNextStart(program, home, { after = 0, limitMs = LIMIT_S * 1000, required = true } = {}) {
  // PREPARED=0: a build without a prepared text window, measured as the others.
  if (!program.name.startsWith('Penvik') || process.env.PREPARED === '0') {
    await new Promise((r) => setTimeout(r, WARM_SETTLE_MS));
    return;
  }
  const limit = Date.now() + limitMs;
  while (Date.now() < limit) {
    if (preparedCount(home) > after) {
      // The same settled moment as the others get after their window.
      await new Promise((r) => setTimeout(r, 500));
      return;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  if (required) throw new Error(`Penvik prepared no text window within ${limitMs / 1000} s${logTail(home)}`);
}

function spawnProgram(program, file, env) {
  const child = spawn(program.command, [file], { env, stdio: 'ignore' });
  child.ended = new Promise((resolve) => child.on('close', resolve));
  return child;
}

async function endTree(child) {
  if (!child) return;
  const tree = processTree(child.pid);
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

// The figures of one start from its watch: exec -> map, exec -> the text
// painted, and map -> painted (the window shown empty), in ms.
function figures(seen, t0) {
  const ms = (at) => Number(at - t0) / 1e6;
  return { map: ms(seen.mapAt), painted: ms(seen.paintedAt), empty: Number(seen.paintedAt - seen.mapAt) / 1e6 };
}

// One cold start, and when `warm`, a second start with another text against
// it, then a third once the program is ready for it: { cold, second, warm:
// { map, painted, empty } or null, memory, ... }.
async function startOnce(program, { measureMemory = false, warm = false } = {}) {
  const home = testHome();
  const files = ['tekst.md', 'anden tekst.md', 'tredje tekst.md'].map((name, i) => {
    const file = path.join(home.dir, name);
    writeFileSync(file, text50k(i));
    return file;
  });
  // Chromium in ghostwriter's preview refuses its sandbox as root.
  const env = {
    ...home.env,
    KX_TEKSTARK: '1',
    ...(process.getuid?.() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
  };
  let first = null;
  const later = [];
  let watch = null;
  // A start that hands over to the running program ends at once with status 0.
  const nextStart = async (file) => {
    watch = await watchPaint(program);
    const t = process.hrtime.bigint();
    const child = spawnProgram(program, file, env);
    child.handsOver = true;
    later.push(child);
    const seen = figures(await newWindowPainted(program, watch, child, home), t);
    watch.stop();
    return seen;
  };
  const treeKib = () => pssTree(first.pid).kib + later.reduce((sum, c) => sum + (c.exitCode === null ? pssTree(c.pid).kib : 0), 0);
  try {
    watch = await watchPaint(program, { clear: true });
    const t0 = process.hrtime.bigint();
    first = spawnProgram(program, files[0], env);
    const out = { cold: figures(await newWindowPainted(program, watch, first, home), t0), second: null, secondSteps: null, warm: null, memory: null, readyMemory: null, warmMemory: null, steps: null };
    watch.stop();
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
    // The second text, once the first has settled (with the prepared window
    // of a build that makes one for a single text).
    await readyForNextStart(program, home, { limitMs: SECOND_WAIT_MS, required: false });
    if (measureMemory) out.readyMemory = pssTree(first.pid);
    const before = preparedCount(home);
    out.second = await nextStart(files[1]);
    out.secondSteps = windowSteps(home);
    // The warm start: a text window open and the prepared window ready.
    await readyForNextStart(program, home, { after: before });
    out.warm = await nextStart(files[2]);
    if (measureMemory) {
      await new Promise((r) => setTimeout(r, MEMORY_SETTLE_MS));
      out.warmMemory = { kib: treeKib() };
    }
    return out;
  } finally {
    watch?.stop();
    for (const child of later.reverse()) await endTree(child);
    await endTree(first);
    home.cleanup();
  }
}

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
// ONLY=Penvik measures one side alone, for trying a change quickly; WARM=0
// leaves the second and third starts out.
const only = process.env.ONLY;
const warm = process.env.WARM !== '0';
const programs = PROGRAMS.filter((p) => {
  if (only && p.name !== only && !(p.older && only === 'Penvik')) return false;
  if (found(p.command)) return true;
  console.log(`${p.name}: not found, left out of the comparison`);
  return false;
});
const loadBefore = load();
const loads = [];
const results = new Map(programs.map((p) => [p.name, { cold: [], second: [], warm: [], steps: [], secondSteps: [], memory: null, warmMemory: null, error: null }]));
for (const p of programs) {
  try {
    await startOnce(p); // warm the file cache
  } catch (err) {
    results.get(p.name).error = err.message;
  }
}
// Interleaved, so a burst of load elsewhere falls on all sides alike; each
// round begins with the next program, as the first start of a round pays
// more before its own code runs.
for (let i = 0; i < RUNS; i++) {
  loads.push(Number(load().split(' ')[0]));
  for (const p of programs.map((_, k) => programs[(k + i) % programs.length])) {
    const r = results.get(p.name);
    if (r.error) continue;
    try {
      const one = await startOnce(p, { measureMemory: i === RUNS - 1, warm });
      r.cold.push(one.cold);
      if (one.steps) r.steps.push(one.steps);
      if (one.secondSteps) r.secondSteps.push(one.secondSteps);
      if (one.second) r.second.push(one.second);
      if (one.warm) r.warm.push(one.warm);
      if (one.memory) r.memory = one.memory;
      if (one.warmMemory) r.warmMemory = one.warmMemory;
      if (one.readyMemory) r.readyMemory = one.readyMemory;
    } catch (err) {
      r.error = err.message;
    }
  }
}
const loadAfter = load();

const fmt = (v) => v.toFixed(0).padStart(7);
const spread = (values) => `${fmt(median(values))} ${`(${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)})`.padEnd(12)}`;
function table(title, pick, memoryOf) {
  console.log(title);
  console.log('program       exec->painted (min-max)  exec->map (min-max)   empty (min-max)   PSS MiB   processes');
  for (const p of programs) {
    const r = results.get(p.name);
    const runs = pick(r);
    if (!runs.length) {
      console.log(`${p.name.padEnd(12)}  failed: ${r.error}`);
      continue;
    }
    const memory = memoryOf(r);
    const mem = memory ? (memory.kib / 1024).toFixed(0) : '-';
    const names = memory?.names ? memory.names.join(', ') : '';
    console.log(
      `${p.name.padEnd(12)}  ${spread(runs.map((x) => x.painted))}   ${spread(runs.map((x) => x.map))} ` +
        `${spread(runs.map((x) => x.empty))} ${mem.padStart(6)}   ${names}` +
        (r.error ? `  (stopped early: ${r.error})` : ''),
    );
  }
}
const painted = (runs) => runs.map((x) => x.painted);
// Penvik's median over each other program's, exec -> painted: below 1 is faster.
function ratios(kind) {
  const own = painted(results.get('Penvik')?.[kind] ?? []);
  if (!own.length) return '';
  return programs
    .filter((p) => p.name !== 'Penvik' && results.get(p.name)[kind].length)
    .map((p) => `${p.name} ${(median(own) / median(painted(results.get(p.name)[kind]))).toFixed(2)}`)
    .join(', ');
}

console.log(
  `${RUNS} interleaved runs each, under Xvfb, with a 50 KB text; ms, medians; painted: the text's pixels in the ` +
    `middle of the window (bench/startup_paint.c); empty: from the map to those pixels`,
);
table('cold: exec, no program of the kind running', (r) => r.cold, (r) => r.memory);
if (warm) {
  table('second text: exec of a second start with another text, the first running and settled', (r) => r.second, () => null);
  table('warm: exec of a third start with a third text, two running and the program ready (Penvik: the prepared window ready) (PSS: all three texts)', (r) => r.warm, (r) => r.warmMemory);
}
const own = results.get('Penvik');
for (const p of programs.filter((q) => q.name.startsWith('Penvik'))) {
  const r = results.get(p.name);
  if (!r.memory || !r.readyMemory) continue;
  const mib = (m) => (m.kib / 1024).toFixed(0);
  console.log(
    `${p.name} with one text, settled before the second start: ${mib(r.readyMemory)} MiB ` +
      `(${((r.readyMemory.kib - r.memory.kib) / 1024).toFixed(0)} MiB more than 2 s after its window; ${r.readyMemory.names.join(', ')})`,
  );
}
// The median of each of the program's own start steps, in the order it took
// them, and of the second text's window's steps.
for (const p of programs) {
  for (const [runs, what] of [
    [results.get(p.name).steps, 'start steps, ms from exec'],
    [results.get(p.name).secondSteps, "second text's window steps, ms from the window asked for"],
  ]) {
    if (!runs.length) continue;
    const names = Object.keys(runs[0]).sort((a, b) => runs[0][a] - runs[0][b]);
    const parts = names.map((n) => `${n} ${median(runs.map((r) => r[n]).filter((v) => v !== undefined)).toFixed(0)}`);
    console.log(`${p.name} ${what} (medians of ${runs.length}): ${parts.join(', ')}`);
  }
}
if (own?.cold.length) {
  console.log(
    `Penvik / other, exec -> painted medians: cold ${ratios('cold') || '-'}` +
      (warm ? `; second text ${ratios('second') || '-'}; warm ${ratios('warm') || '-'}` : ''),
  );
  const ms = median(painted(own.cold));
  const others = programs.filter((p) => p.peer && results.get(p.name).cold.length);
  const faster = (name) => ms < median(painted(results.get(name).cold));
  const warmMs = own.warm.length ? median(painted(own.warm)) : NaN;
  console.log(
    `targets: cold painted faster than ${others.map((p) => `${p.name}: ${faster(p.name) ? 'met' : 'not met'}`).join(', ') || '-'}; ` +
      (warm ? `warm painted <= 150 ms: ${warmMs <= 150 ? 'met' : 'not met'}; ` : '') +
      `no empty window (median map -> painted <= one frame, 17 ms): cold ${median(own.cold.map((x) => x.empty)) <= 17 ? 'met' : 'not met'}` +
      (warm && own.warm.length ? `, warm ${median(own.warm.map((x) => x.empty)) <= 17 ? 'met' : 'not met'}` : ''),
  );
}
console.log(
  `load average (1, 5, 15 min): before ${loadBefore}, after ${loadAfter}; 1-min load at each round: median ${median(loads).toFixed(1)} ` +
    `(${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}); ${os.cpus().length} CPUs`,
);

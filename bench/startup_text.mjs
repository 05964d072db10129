// exec -> the main window shown with a 50 KB text given on the command line,
// for the program and, in the same run, for ghostwriter and apostrophe:
// medians of several interleaved runs, the proportional memory (PSS) of each
// with all its child processes once the window is up, and the load average.
//   bench/startup_text.sh [build folder]
//   (targets: <= 700 ms and faster than both, <= 200 MiB)
import { execFile, spawn } from 'node:child_process';
import { accessSync, constants, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { bin, testHome } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 9);
const MEMORY_SETTLE_MS = 2000;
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
const PROGRAMS = [
  { name: 'Penvik', command: bin, cls: /\("penvik" "Penvik"\)/ },
  { name: 'ghostwriter', command: 'ghostwriter', cls: /\("[^"]*ghostwriter[^"]*" "[^"]*"\)/i },
  { name: 'apostrophe', command: 'apostrophe', cls: /\("[^"]*apostrophe[^"]*" "[^"]*"\)/i },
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

async function mainShown(program) {
  try {
    const { stdout: tree } = await run('xwininfo', ['-root', '-children']);
    for (const line of tree.split('\n')) {
      if (!program.cls.test(line)) continue;
      const m = /^\s+(0x[0-9a-f]+) .*\)\s+(\d+)x(\d+)/.exec(line);
      if (!m || Number(m[2]) < 100 || Number(m[3]) < 100) continue;
      const { stdout } = await run('xwininfo', ['-id', m[1]]);
      if (stdout.includes('Map State: IsViewable')) return true;
    }
    return false;
  } catch {
    return false;
  }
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

async function startOnce(program, measureMemory) {
  const home = testHome();
  const file = path.join(home.dir, 'tekst.md');
  writeFileSync(file, text50k());
  // Chromium in ghostwriter's preview refuses its sandbox as root.
  const env = { ...home.env, ...(process.getuid?.() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}) };
  const t0 = process.hrtime.bigint();
  const child = spawn(program.command, [file], { env, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('close', resolve));
  let tree = [];
  try {
    const limit = Date.now() + 30_000;
    let shownAt = null;
    while (shownAt === null) {
      // Checked after each map event, and now and then in case one was missed.
      const at = await maps.next(250);
      if (await mainShown(program)) shownAt = at ?? process.hrtime.bigint();
      else if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`${program.name} ended before showing its window (${child.signalCode ?? `status ${child.exitCode}`})${logTail(home)}`);
      }
      else if (Date.now() > limit) throw new Error(`${program.name} did not show its main window within 30 s`);
    }
    const ms = Number(shownAt - t0) / 1e6;
    let memory = null;
    if (measureMemory) {
      // Let the web processes finish their first layout before reading.
      await new Promise((r) => setTimeout(r, MEMORY_SETTLE_MS));
      memory = pssTree(child.pid);
    }
    return { ms, memory };
  } finally {
    tree = descendants(child.pid);
    child.kill('SIGTERM');
    await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
    // Helpers left behind by a killed parent go too: only those this run started.
    for (const pid of tree) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    home.cleanup();
  }
}

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
// ONLY=Penvik measures one side alone, for trying a change quickly.
const only = process.env.ONLY;
const programs = PROGRAMS.filter((p) => {
  if (only && p.name !== only) return false;
  if (found(p.command)) return true;
  console.log(`${p.name}: not found, left out of the comparison`);
  return false;
});
maps = mapEvents();
await new Promise((r) => setTimeout(r, 300)); // the listener is in place
const loadBefore = load();
const results = new Map(programs.map((p) => [p.name, { times: [], memory: null, error: null }]));
for (const p of programs) {
  try {
    await startOnce(p, false); // warm the file cache
  } catch (err) {
    results.get(p.name).error = err.message;
  }
}
// Interleaved, so a burst of load elsewhere falls on all sides alike.
for (let i = 0; i < RUNS; i++) {
  for (const p of programs) {
    const r = results.get(p.name);
    if (r.error) continue;
    try {
      const one = await startOnce(p, i === RUNS - 1);
      r.times.push(one.ms);
      if (one.memory) r.memory = one.memory;
    } catch (err) {
      r.error = err.message;
    }
  }
}
const loadAfter = load();
maps.stop();

console.log(`exec -> main window shown with a 50 KB text, editable; ${RUNS} interleaved runs each, under Xvfb`);
console.log('program       median ms   min ms   max ms   PSS MiB   processes');
for (const p of programs) {
  const r = results.get(p.name);
  if (!r.times.length) {
    console.log(`${p.name.padEnd(12)}  failed: ${r.error}`);
    continue;
  }
  const mem = r.memory ? (r.memory.kib / 1024).toFixed(0) : '-';
  const names = r.memory ? r.memory.names.join(', ') : '';
  console.log(
    `${p.name.padEnd(12)}  ${median(r.times).toFixed(0).padStart(9)}  ${Math.min(...r.times).toFixed(0).padStart(7)}  ` +
      `${Math.max(...r.times).toFixed(0).padStart(7)}  ${mem.padStart(8)}   ${names}` +
      (r.error ? `  (stopped early: ${r.error})` : ''),
  );
}
const own = results.get('Penvik');
if (own?.times.length) {
  const ms = median(own.times);
  const others = programs.filter((p) => p.name !== 'Penvik' && results.get(p.name).times.length);
  const faster = others.every((p) => ms < median(results.get(p.name).times));
  const mib = own.memory ? own.memory.kib / 1024 : NaN;
  console.log(
    `targets: start <= 700 ms: ${ms <= 700 ? 'met' : 'not met'}; faster than ${others.map((p) => p.name).join(' and ') || 'nothing measured'}: ` +
      `${faster ? 'met' : 'not met'}; PSS <= 200 MiB: ${mib <= 200 ? 'met' : 'not met'}`,
  );
}
console.log(`load average (1, 5, 15 min): before ${loadBefore}, after ${loadAfter}; ${os.cpus().length} CPUs`);

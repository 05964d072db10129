// Memory kept, as the system counts it: PSS of each program with every
// process below it, SETTLE_S (10) seconds after its window is shown with a
// 50 KB text, and for the program also started hidden into the tray with no
// text ("--skjult", 10 s after its page reported ready: what it holds all day
// in the tray). Ghostwriter and apostrophe get the same text in the same
// rounds. Every start is the real program (no test switches) as a plain
// user, in a fresh home (not a first start: its settings file exists) and
// D-Bus session, alone on an Xvfb display of its own.
//   bench/memory.sh [build folder]   (see there for the switches)
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, chownSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin } from '../e2e/helpers.mjs';
import { childrenByParent, processTree } from './procs.mjs';

const RUNS = Number(process.env.RUNS ?? 3);
const SETTLE_MS = Number(process.env.SETTLE_S ?? 10) * 1000;
const LIMIT_MS = Number(process.env.LIMIT_S ?? 60) * 1000;
const DETAIL = process.env.DETAIL === '1';
const asUser = process.env.AS_USER ?? (process.getuid() === 0 ? 'nobody' : '');
const user = asUser
  ? { uid: Number(execFileSync('id', ['-u', asUser], { encoding: 'utf8' })), gid: Number(execFileSync('id', ['-g', asUser], { encoding: 'utf8' })) }
  : null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

// About 50 KB of Markdown: headings and paragraphs (as bench/startup_text.mjs).
function text50k() {
  const para = 'Det var en mørk og stormfuld nat, og vinden rev i tagene over byen, mens lygterne blafrede. ';
  let out = '# Fortælling\n\n';
  for (let i = 1; out.length < 50_000; i++) {
    if (i % 12 === 0) out += `## Afsnit ${i / 12}\n\n`;
    out += para.repeat(4).trim() + '\n\n';
  }
  return out;
}

const PENVIK = /\("penvik" "Penvik"\)/;
const PROGRAMS = [
  { name: 'Penvik', command: bin, cls: PENVIK, own: true },
  ...(process.env.BEFORE ? [{ name: 'Penvik before', command: process.env.BEFORE, cls: PENVIK, own: true }] : []),
  { name: 'ghostwriter', command: 'ghostwriter', cls: /\("[^"]*ghostwriter[^"]*" "[^"]*"\)/i },
  { name: 'apostrophe', command: 'apostrophe', cls: /\("[^"]*apostrophe[^"]*" "[^"]*"\)/i },
];

function found(command) {
  try {
    execFileSync('sh', ['-c', `command -v "$0"`, command], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// ---- processes ------------------------------------------------------------

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
};

// KiB from smaps_rollup.
function rollup(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
  const priv = field('Private_Clean') + field('Private_Dirty');
  return { pss: field('Pss'), priv, anon: field('Pss_Anon'), file: field('Pss_File'), rss: field('Rss'), swapPss: field('SwapPss') };
}

// The mappings that hold most of the process's PSS, grouped by what they map.
function mappings(pid) {
  const groups = new Map();
  let name = '';
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      const what = head[1].trim();
      if (!what) name = '[anonymous]';
      else if (what.startsWith('/')) name = /\.(ttf|otf|ttc|pcf)/i.test(what) ? '[fonts]' : path.basename(what).replace(/\.so[.\d]*$/, '.so');
      else name = what.replace(/^\/?memfd:.*/, '[memfd]');
      continue;
    }
    const m = /^(Pss|Private_Clean|Private_Dirty):\s+(\d+) kB/.exec(line);
    if (!m) continue;
    const g = groups.get(name) ?? { pss: 0, priv: 0 };
    if (m[1] === 'Pss') g.pss += Number(m[2]);
    else g.priv += Number(m[2]);
    groups.set(name, g);
  }
  return [...groups.entries()].sort((a, b) => b[1].pss - a[1].pss).slice(0, 12);
}

function measure(pid) {
  const procs = [];
  for (const p of processTree(pid)) {
    try {
      procs.push({ pid: p, name: comm(p), ...rollup(p), detail: DETAIL ? mappings(p) : null });
    } catch {
      // ended meanwhile
    }
  }
  const sum = (k) => procs.reduce((n, p) => n + p[k], 0);
  return { pss: sum('pss'), priv: sum('priv'), anon: sum('anon'), swapPss: sum('swapPss'), procs };
}

// ---- one start --------------------------------------------------------------

// An Xvfb of its own: { display, stop }.
async function startX() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-ac', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let got = '';
    x.stdio[3].on('data', (d) => {
      got += d;
      if (got.includes('\n')) resolve(`:${got.trim()}`);
    });
    x.on('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  return { display, stop: () => x.kill() };
}

function freshHome() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'penvik-memory-'));
  const env = {
    PATH: process.env.PATH,
    LANG: process.env.LANG ?? 'C.UTF-8',
    HOME: dir,
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_STATE_HOME: path.join(dir, 'state'),
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
    // Chromium in ghostwriter's preview refuses its sandbox as root.
    ...(user ? {} : process.getuid() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
  };
  for (const d of ['data', 'config', 'cache', 'state', 'run', 'data/dk.morvela.penvik']) mkdirSync(path.join(dir, d), { recursive: true });
  chmodSync(path.join(dir, 'run'), 0o700);
  // Not a first start: no welcome texts.
  writeFileSync(path.join(dir, 'data/dk.morvela.penvik/settings.json'), '{}\n');
  writeFileSync(path.join(dir, 'tekst.md'), text50k());
  if (user) {
    chmodSync(dir, 0o755);
    execFileSync('chown', ['-R', `${user.uid}:${user.gid}`, dir]);
  }
  return { dir, env, log: path.join(dir, 'data/dk.morvela.penvik/log/penvik.log') };
}

async function windowShown(display, cls) {
  try {
    const tree = execFileSync('xwininfo', ['-display', display, '-root', '-children'], { encoding: 'utf8' });
    for (const line of tree.split('\n')) {
      if (!cls.test(line)) continue;
      const m = /^\s+(0x[0-9a-f]+) .*\)\s+(\d+)x(\d+)/.exec(line);
      if (!m || Number(m[2]) < 100 || Number(m[3]) < 100) continue;
      const info = execFileSync('xwininfo', ['-display', display, '-id', m[1]], { encoding: 'utf8' });
      if (info.includes('Map State: IsViewable')) return true;
    }
  } catch {
    // not yet
  }
  return false;
}

function pageReady(log) {
  try {
    return / klar efter \d+ ms/.test(readFileSync(log, 'utf8'));
  } catch {
    return false;
  }
}

// scenario 'text': the 50 KB text given; 'tray': "--skjult", no text.
async function startOnce(program, scenario) {
  const x = await startX();
  const home = freshHome();
  const args = scenario === 'tray' ? ['--skjult'] : [path.join(home.dir, 'tekst.md')];
  const session = spawn('dbus-run-session', ['--', program.command, ...args], {
    env: { ...home.env, DISPLAY: x.display },
    cwd: home.dir,
    stdio: 'ignore',
    detached: true,
    ...(user ?? {}),
  });
  try {
    const end = Date.now() + LIMIT_MS;
    const ready = scenario === 'tray' ? () => pageReady(home.log) : () => windowShown(x.display, program.cls);
    while (!(await ready())) {
      if (session.exitCode !== null) throw new Error(`${program.name} ended (${session.exitCode})`);
      if (Date.now() > end) throw new Error(`${program.name}: no ${scenario === 'tray' ? 'ready page' : 'window'} within ${LIMIT_MS / 1000} s`);
      await sleep(250);
    }
    await sleep(SETTLE_MS);
    // The program is the session's child that is not its bus; the bus and
    // the services it started are the session's, not the program's.
    const byParent = childrenByParent();
    const kids = byParent.get(session.pid) ?? [];
    const main = kids.find((p) => comm(p) !== 'dbus-daemon');
    if (!main) throw new Error(`${program.name} is gone`);
    const own = measure(main);
    const rest = kids.filter((p) => p !== main).flatMap((p) => processTree(p, byParent));
    const sessionPss = rest.reduce((n, p) => {
      try {
        return n + rollup(p).pss;
      } catch {
        return n;
      }
    }, 0);
    return { ...own, sessionPss, sessionNames: rest.map(comm) };
  } finally {
    const all = processTree(session.pid);
    try {
      process.kill(-session.pid, 'SIGTERM');
    } catch {
      // gone
    }
    await sleep(500);
    for (const p of all) {
      try {
        process.kill(p, 'SIGKILL');
      } catch {
        // gone
      }
    }
    x.stop();
    try {
      rmSync(home.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch {
      // a web process still writing its caches: left for the system's /tmp cleaning
    }
  }
}

// ---- the run ----------------------------------------------------------------

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const only = process.env.ONLY;
const programs = PROGRAMS.filter((p) => {
  if (only && p.name !== only && !(only === 'Penvik' && p.name === 'Penvik before')) return false;
  if (found(p.command)) return true;
  console.log(`${p.name}: not found, left out of the comparison`);
  return false;
});
const scenarios = (process.env.CASE ?? 'text,tray').split(',');
const cases = programs
  .flatMap((p) => (p.own ? ['text', 'tray'] : ['text']).map((scenario) => ({ program: p, scenario, runs: [], error: null })))
  .filter((c) => scenarios.includes(c.scenario));
const loadBefore = load();
const loads = [];
for (let i = 0; i < RUNS; i++) {
  loads.push(Number(load().split(' ')[0]));
  for (const c of cases) {
    if (c.error) continue;
    try {
      c.runs.push(await startOnce(c.program, c.scenario));
    } catch (err) {
      c.error = err.message;
    }
  }
}
const loadAfter = load();

const mib = (kib) => (kib / 1024).toFixed(0);
// "main, 2 x WebKitWebProces, 8 x bwrap"
const counted = (names) => [...new Set(names)].map((n) => {
  const k = names.filter((m) => m === n).length;
  return k > 1 ? `${k} x ${n}` : n;
}).join(', ');
const settled = `${SETTLE_MS / 1000} s`;
const what = { text: `a 50 KB text, ${settled} after its window`, tray: `hidden in the tray, no text, ${settled} after ready` };
console.log(`${RUNS} interleaved rounds, each start alone on its own Xvfb, ${user ? `as ${asUser}` : 'as the caller'}; PSS with every child process`);
// The anonymous pages are the programs' own: their PSS barely moves with
// what else runs on the machine, while the libraries' file pages are shared
// with any other program mapping them (two builds of this one, a peer).
console.log('program        case   PSS MiB median (min-max)   private MiB   anon MiB   processes (last round)');
for (const c of cases) {
  const label = `${c.program.name.padEnd(14)} ${c.scenario.padEnd(5)}`;
  if (!c.runs.length) {
    console.log(`${label}  failed: ${c.error}`);
    continue;
  }
  const pss = c.runs.map((r) => r.pss);
  const last = c.runs.at(-1);
  console.log(
    `${label}  ${mib(median(pss)).padStart(6)} (${mib(Math.min(...pss))}-${mib(Math.max(...pss))})`.padEnd(48) +
      `${mib(median(c.runs.map((r) => r.priv))).padStart(6)}        ${mib(median(c.runs.map((r) => r.anon))).padStart(6)}     ${counted(last.procs.map((p) => p.name))}` +
      (c.error ? `  (stopped early: ${c.error})` : ''),
  );
}
console.log('\nper process, last round (MiB): PSS = private + its share of shared pages; anon/file: PSS of anonymous and file pages');
for (const c of cases) {
  const last = c.runs.at(-1);
  if (!last) continue;
  console.log(`${c.program.name}, ${what[c.scenario]}: ${mib(last.pss)} MiB` + (last.swapPss ? ` (+${mib(last.swapPss)} MiB swapped)` : '') +
    `; the D-Bus session beside it ${mib(last.sessionPss)} MiB (${last.sessionNames.join(', ') || 'its bus'}), not counted`);
  console.log('     pid  process            PSS  private  shared   anon   file    RSS');
  for (const p of last.procs) {
    console.log(
      `${String(p.pid).padStart(8)}  ${p.name.padEnd(15)} ${[p.pss, p.priv, p.pss - p.priv, p.anon, p.file, p.rss].map((v) => mib(v).padStart(6)).join(' ')}`,
    );
    if (p.detail && p.pss >= 2048) {
      for (const [name, g] of p.detail.filter(([, g]) => g.pss >= 1024)) console.log(`            ${mib(g.pss).padStart(5)} MiB PSS, ${mib(g.priv).padStart(4)} private  ${name}`);
    }
  }
}
const text = (name) => cases.find((c) => c.program.name === name && c.scenario === 'text');
const tray = cases.find((c) => c.program.name === 'Penvik' && c.scenario === 'tray');
const med = (c) => (c?.runs.length ? median(c.runs.map((r) => r.pss)) / 1024 : NaN);
if (text('Penvik')?.runs.length) {
  const own = med(text('Penvik'));
  const gw = med(text('ghostwriter'));
  console.log(
    `\ntargets: one text <= ghostwriter (${own.toFixed(0)} against ${Number.isNaN(gw) ? '-' : gw.toFixed(0)} MiB): ` +
      `${Number.isNaN(gw) ? '-' : own <= gw ? 'met' : 'not met'}; in the tray <= 200 MiB (${med(tray).toFixed(0)}): ${med(tray) <= 200 ? 'met' : 'not met'}`,
  );
}
console.log(
  `load average (1, 5, 15 min): before ${loadBefore}, after ${loadAfter}; 1-min load at each round: median ${median(loads).toFixed(1)} ` +
    `(${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}); ${os.cpus().length} CPUs`,
);

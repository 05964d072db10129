// exec -> the main window shown with a 50 KB text given on the command line,
// median of several runs, and the proportional memory (PSS) of the program
// with its WebKit processes once the window is up.
//   bench/startup_text.sh [build folder]   (targets: <= 700 ms, <= 250 MiB)
import { execFile, spawn } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { bin, testHome } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 9);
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

// The main window: the top-level "Penvik" of class penvik larger than an icon.
async function mainShown() {
  try {
    const { stdout: tree } = await run('xwininfo', ['-root', '-children']);
    for (const m of tree.matchAll(/^\s+(0x[0-9a-f]+) "[^"]*": \("penvik" "Penvik"\)\s+(\d+)x(\d+)/gm)) {
      if (Number(m[2]) < 100) continue;
      const { stdout } = await run('xwininfo', ['-id', m[1]]);
      if (stdout.includes('Map State: IsViewable')) return true;
    }
    return false;
  } catch {
    return false;
  }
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

async function startOnce(measureMemory) {
  const home = testHome();
  const file = path.join(home.dir, 'tekst.md');
  writeFileSync(file, text50k());
  const t0 = process.hrtime.bigint();
  const child = spawn(bin, [file], { env: home.env, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('close', resolve));
  try {
    const limit = Date.now() + 30_000;
    while (!(await mainShown())) {
      if (Date.now() > limit) throw new Error('the main window was not shown within 30 s');
    }
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    let memory = null;
    if (measureMemory) {
      // Let the web process finish its first layout before reading.
      await new Promise((r) => setTimeout(r, 2000));
      memory = pssTree(child.pid);
    }
    return { ms, memory };
  } finally {
    child.kill('SIGTERM');
    await exited;
    home.cleanup();
  }
}

await startOnce(false); // warm the file cache
const times = [];
let memory = null;
for (let i = 0; i < RUNS; i++) {
  const r = await startOnce(i === RUNS - 1);
  times.push(r.ms);
  if (r.memory) memory = r.memory;
}
console.log(
  `exec -> main window shown with a 50 KB text, ${RUNS} runs: median ${median(times).toFixed(0)} ms, ` +
    `min ${Math.min(...times).toFixed(0)} ms, max ${Math.max(...times).toFixed(0)} ms (target <= 700 ms)`,
);
console.log(
  `PSS of the program and its web processes: ${(memory.kib / 1024).toFixed(0)} MiB ` +
    `(${memory.names.join(', ')}) (target <= 250 MiB)`,
);

// Memory while typing, through the real program under Xvfb: a 200 KB text
// typed into for MINUTES minutes (60 by default) at about six characters a
// second with pauses, the program's and its web process's memory read every
// minute. Target: the web process ends within 30 MB of where it was after
// the first minute, and every typed character is in the file.
//   MINUTES=5 bench/soak.sh      (a shorter soak)
//   BEFORE=<an older build's program> bench/soak.sh   (both typed into at once)
//   BUILDS=/tmp/a/penvik:/tmp/b/penvik bench/soak.sh  (these builds, all at once)
//   KEYS=x bench/soak.sh   (one build, typed with X key events through xdotool
//                           under openbox instead of WebDriver's, as a person types)
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, editorAtEnd, invokeFromPage, startWithText, waitFor } from '../e2e/helpers.mjs';

const MINUTES = Number(process.env.MINUTES ?? 60);
const X_KEYS = process.env.KEYS === 'x';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function textOf(size) {
  const para = 'Hun gik langs stranden, mens vinden tog til, og tænkte på det brev, hun ikke havde sendt.\n\n';
  return para.repeat(Math.ceil(size / para.length));
}

// {"program <pid>" | "web <pid>": {anon, rss}} in MB of the processes
// running with this HOME: the program itself and the web processes it started.
function memoryOf(homeDir, binary) {
  const out = {};
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (!env.includes(`HOME=${homeDir}`)) continue;
      const exe = path.basename(readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]);
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      const kb = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status) ?? [])[1] ?? 0);
      const kind = exe === path.basename(binary) ? 'program' : exe.includes('WebKitWebProcess') ? 'web' : null;
      if (kind) out[`${kind} ${pid}`] = { anon: kb('RssAnon') / 1024, rss: kb('VmRSS') / 1024 };
    } catch {
      // ended meanwhile, or not ours
    }
  }
  return out;
}

// The least-squares slope of `points` ([x, y]), or null with fewer than two.
function slopeOf(points) {
  const n = points.length;
  if (n < 2) return null;
  const mx = points.reduce((a, [x]) => a + x, 0) / n;
  const my = points.reduce((a, [, y]) => a + y, 0) / n;
  let num = 0;
  let den = 0;
  for (const [x, y] of points) {
    num += (x - mx) * (y - my);
    den += (x - mx) ** 2;
  }
  return den === 0 ? null : num / den;
}

const WORDS = ['og', 'hun', 'vinden', 'stranden', 'brevet', 'sendt', 'tænkte', 'langs', 'mens', 'tog'];
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const mb = (x) => `${x >= 0 ? '+' : ''}${x.toFixed(1)} MB`;

async function main() {
  const before = load();
  const builds = process.env.BUILDS
    ? process.env.BUILDS.split(':').filter(Boolean).map((binary) => ({ name: path.dirname(binary), binary }))
    : [{ name: 'this build', binary: bin }];
  if (process.env.BEFORE) builds.push({ name: 'before', binary: process.env.BEFORE });
  // X key events go to the one window in front.
  if (X_KEYS && builds.length !== 1) throw new Error('KEYS=x types into one build only');
  const wm = X_KEYS ? spawn('openbox', ['--sm-disable'], { stdio: 'ignore' }) : null;
  const text = textOf(200 * 1024);
  const runs = [];
  let typed = '';
  try {
    for (const b of builds) runs.push({ ...b, program: await startWithText('Soak.md', text, {}, {}, { binary: b.binary }), samples: [] });
    for (const r of runs) {
      r.content = await editorAtEnd(r.program.driver);
      await r.content.sendKeys('\n\n');
    }
    typed += '\n\n';
    const xdotool = (...args) => {
      const r = spawnSync('xdotool', args, { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${r.error ?? r.stderr}`);
    };
    if (X_KEYS) {
      const { driver } = runs[0].program;
      const id = await waitFor(() => invokeFromPage(driver, 'test_x11_window', { label: 'main' }), 'the window id');
      xdotool('windowactivate', '--sync', String(id));
      await waitFor(() => driver.executeScript('return document.hasFocus()'), 'the window to have the focus');
    }
    const typeKey = (ch) => (X_KEYS ? xdotool('type', '--', ch) : Promise.all(runs.map((r) => r.content.sendKeys(ch))));
    const sample = (minute) => {
      for (const r of runs) r.samples.push({ minute, ...memoryOf(r.program.home.dir, r.binary) });
    };
    const start = Date.now();
    let next = 0;
    for (let i = 0; Date.now() - start < MINUTES * 60_000; i++) {
      if (Date.now() - start >= next * 60_000) {
        sample(next);
        next++;
      }
      // A word and a blank at about six characters a second, a pause now and then.
      const word = `${WORDS[i % WORDS.length]} `;
      for (const ch of word) {
        await typeKey(ch);
        typed += ch;
        await sleep(160);
      }
      if (i % 12 === 11) await sleep(2500);
    }
    sample(MINUTES);
    console.log(`typing soak: ${MINUTES} min, ${typed.length} characters typed ${X_KEYS ? 'as X key events ' : ''}into a 200 KB text; memory in MB (anonymous / RSS)`);
    const summary = [];
    for (const r of runs) {
      const { file } = r.program;
      await waitFor(() => readFileSync(file, 'utf8').endsWith(typed), 'every typed character in the file', 60000).catch(() => null);
      const saved = readFileSync(file, 'utf8').endsWith(typed);
      const { samples } = r;
      const last = samples[samples.length - 1];
      const keys = Object.keys(last).filter((k) => k !== 'minute');
      console.log(`${r.name} (${r.binary}):`);
      for (const s of samples) console.log(`  minute ${String(s.minute).padStart(2)}: ${keys.map((k) => `${k.split(' ')[0]} ${s[k] ? `${s[k].anon.toFixed(0)} / ${s[k].rss.toFixed(0)}` : '-'}`).join(', ')}`);
      const first = samples.find((s) => s.minute === 1) ?? samples[0];
      for (const k of keys.filter((k) => k.startsWith('web') && first[k])) {
        const pid = k.split(' ')[1];
        const grew = last[k].anon - first[k].anon;
        const points = samples.filter((s) => s.minute >= 1 && s[k]).map((s) => [s.minute, s[k].anon]);
        const slope = slopeOf(points);
        // WebKit gives garbage back late and in one step (tens of MB), so the
        // end and the slope alone can hide a climb: the highest point shows it.
        const [peakAt, peak] = points.reduce((a, p) => (p[1] > a[1] ? p : a), points[0]);
        const rise = `highest ${mb(peak - first[k].anon)} (minute ${peakAt})`;
        console.log(`  web process ${pid}: anonymous memory ${mb(grew)} since minute 1, ${rise}, slope ${slope === null ? '-' : slope.toFixed(2)} MB/min; target <= 30 MB: ${grew <= 30 ? 'met' : 'not met'}`);
        summary.push(`${r.name}: ${slope === null ? '-' : slope.toFixed(2)} MB/min, ${mb(grew)}, ${rise}`);
      }
      console.log(`  every typed character in the file: ${saved ? 'yes' : 'NO'}`);
    }
    if (runs.length > 1) for (const line of summary) console.log(`slope ${line}`);
  } finally {
    for (const r of runs) await r.program.stop();
    wm?.kill();
  }
  console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);
}

await main();

// Memory while typing, through the real program under Xvfb: a 200 KB text
// typed into for MINUTES minutes (60 by default) at about six characters a
// second with pauses, the program's and its web process's memory read every
// minute. Target: the web process ends within 30 MB of where it was after
// the first minute, and every typed character is in the file.
//   MINUTES=5 bench/soak.sh      (a shorter soak)
//   BEFORE=<an older build's program> bench/soak.sh   (both typed into at once)
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, editorAtEnd, startProgram, waitFor } from '../e2e/helpers.mjs';

const MINUTES = Number(process.env.MINUTES ?? 60);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function textOf(size) {
  const para = 'Hun gik langs stranden, mens vinden tog til, og tænkte på det brev, hun ikke havde sendt.\n\n';
  return para.repeat(Math.ceil(size / para.length));
}

// {pid: {anon, rss}} in MB of the processes running with this HOME: the
// program itself and the web processes it started.
function memoryOf(home, binary) {
  const out = {};
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (!env.includes(`HOME=${home.dir}`)) continue;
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

// The program `binary` with the soak's text given on the command line, as
// the e2e tests start it: { driver, file, home, stop() }.
async function startSoak(binary, text) {
  let file = null;
  const program = await startProgram({
    binary,
    env: { KX_SPROG: 'da' },
    args: (home) => {
      const folder = path.join(home.dir, 'Tekster');
      mkdirSync(folder, { recursive: true });
      file = path.join(folder, 'Soak.md');
      writeFileSync(file, text);
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
      return [file];
    },
  });
  const { driver } = program;
  try {
    await waitFor(
      () => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.trim().length > 0'),
      'the text in the editor',
    );
  } catch (err) {
    await program.stop();
    throw err;
  }
  return { ...program, file };
}

const WORDS = ['og', 'hun', 'vinden', 'stranden', 'brevet', 'sendt', 'tænkte', 'langs', 'mens', 'tog'];
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const before = load();
const builds = [{ name: 'this build', binary: bin }];
if (process.env.BEFORE) builds.push({ name: 'before', binary: process.env.BEFORE });
const text = textOf(200 * 1024);
const runs = [];
let typed = '';
try {
  for (const b of builds) runs.push({ ...b, program: await startSoak(b.binary, text), samples: [] });
  for (const r of runs) {
    r.content = await editorAtEnd(r.program.driver);
    await r.content.sendKeys('\n\n');
  }
  typed += '\n\n';
  const sample = (minute) => {
    for (const r of runs) r.samples.push({ minute, ...memoryOf(r.program.home, r.binary) });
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
      await Promise.all(runs.map((r) => r.content.sendKeys(ch)));
      typed += ch;
      await sleep(160);
    }
    if (i % 12 === 11) await sleep(2500);
  }
  sample(MINUTES);
  console.log(`typing soak: ${MINUTES} min, ${typed.length} characters typed into a 200 KB text; memory in MB (anonymous / RSS)`);
  for (const r of runs) {
    const { file } = r.program;
    await waitFor(() => readFileSync(file, 'utf8').endsWith(typed), 'every typed character in the file', 60000).catch(() => null);
    const saved = readFileSync(file, 'utf8').endsWith(typed);
    const { samples } = r;
    const keys = Object.keys(samples[samples.length - 1]).filter((k) => k !== 'minute');
    console.log(`${r.name} (${r.binary}):`);
    for (const s of samples) console.log(`  minute ${String(s.minute).padStart(2)}: ${keys.map((k) => `${k.split(' ')[0]} ${s[k] ? `${s[k].anon.toFixed(0)} / ${s[k].rss.toFixed(0)}` : '-'}`).join(', ')}`);
    const first = samples.find((s) => s.minute === 1) ?? samples[0];
    const last = samples[samples.length - 1];
    for (const k of keys.filter((k) => k.startsWith('web') && first[k])) {
      const grew = last[k].anon - first[k].anon;
      console.log(`  web process ${k.split(' ')[1]}: anonymous memory ${grew >= 0 ? '+' : ''}${grew.toFixed(1)} MB since minute 1; target <= 30 MB: ${grew <= 30 ? 'met' : 'not met'}`);
    }
    console.log(`  every typed character in the file: ${saved ? 'yes' : 'NO'}`);
  }
} finally {
  for (const r of runs) await r.program.stop();
}
console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);

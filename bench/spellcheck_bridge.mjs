// "spell_check_words" of 5,000 words through the real bridge of the real
// program: from the page's call to its answer, the dictionary already loaded.
// The first call after start (which may wait for the dictionary) is shown too.
// A second line sends 5,000 words never sent before in each run (entries of
// the shipped dictionary, every twentieth with a letter doubled), as a page
// sends them: its own cache never asks twice.
// BEFORE=<an older build's program> runs that build beside this one, its
// calls taking turns with this one's, so that both meet the same load.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, startProgram, waitFor } from '../e2e/helpers.mjs';

const WORDS = Number(process.env.WORDS ?? 5000);
const RUNS = Number(process.env.RUNS ?? 15);
const BASE = ['hus', 'skoven', 'aften', 'hun', 'vandmølle', 'kaffe', 'stille', 'brevet', 'søster', 'morgen',
  'sne', 'lyset', 'gik', 'havet', 'husett', 'skovn', 'aftn', 'kafe', 'Bergen', 'København'];
const words = [];
for (let i = 0; i < WORDS; i++) words.push(BASE[i % BASE.length] + (i % 7 === 0 ? String.fromCharCode(97 + (i % 26)) : ''));

// Distinct plain entries of the dictionary, in a fixed shuffled order.
function dictionaryWords() {
  const dic = readFileSync(path.join(path.dirname(bin), 'resources', 'ordbog', 'da_DK.dic'), 'utf8');
  const out = [...new Set(dic.split('\n').slice(1).map((l) => l.split('/')[0]))].filter((w) => /^[a-zæøå]{3,}$/.test(w));
  let seed = 47;
  for (let i = out.length - 1; i > 0; i--) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    const j = seed % (i + 1);
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}
const pool = dictionaryWords();
const freshWords = (run) =>
  pool.slice(run * WORDS, (run + 1) * WORDS).map((w, i) => (i % 20 === 19 ? w.slice(0, 2) + w.slice(1) : w));

const CALL = `
  const done = arguments[arguments.length - 1];
  const t = performance.now();
  window.webkit.messageHandlers.penvik
    .postMessage(JSON.stringify({ cmd: 'spell_check_words', args: { words: arguments[0] } }))
    .then((reply) => {
      const ms = performance.now() - t;
      const answer = typeof reply === 'string' ? JSON.parse(reply) : reply;
      done({ ms, n: Array.isArray(answer?.ok) ? answer.ok.length : -1 });
    }, (e) => done({ ms: -1, n: String(e) }));`;

const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

// The program with a Danish text, shown in its editor.
async function start(binary) {
  const program = await startProgram({
    binary,
    env: { KX_SPROG: 'da' },
    args: (home) => {
      const folder = path.join(home.dir, 'Tekster');
      mkdirSync(folder, { recursive: true });
      const file = path.join(folder, 'Stavning.md');
      writeFileSync(file, 'Et ord.\n');
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
      return [file];
    },
  });
  await waitFor(
    () => program.driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.trim().length > 0'),
    'the text in the editor',
  );
  await program.driver.manage().setTimeouts({ script: 120000 });
  return program;
}

const builds = [{ name: 'this build', binary: bin }];
if (process.env.BEFORE) builds.push({ name: 'before', binary: process.env.BEFORE });
const before = load();
try {
  for (const b of builds) {
    b.program = await start(b.binary);
    b.first = await b.program.driver.executeAsyncScript(CALL, words);
    b.times = [];
    b.fresh = [];
  }
  for (let r = 0; r < RUNS; r++) {
    for (const b of builds) b.times.push((await b.program.driver.executeAsyncScript(CALL, words)).ms);
  }
  for (let r = 0; r < RUNS; r++) {
    for (const b of builds) b.fresh.push((await b.program.driver.executeAsyncScript(CALL, freshWords(r))).ms);
  }
} finally {
  for (const b of builds) await b.program?.stop();
}
for (const b of builds) {
  const m = median(b.times);
  const f = median(b.fresh);
  console.log(`${b.name}: spell_check_words, ${WORDS} words through the bridge: median ${m.toFixed(1)} ms ` +
    `(min ${Math.min(...b.times).toFixed(1)}, max ${Math.max(...b.times).toFixed(1)}); first call after start ` +
    `${b.first.ms.toFixed(0)} ms; ${b.first.n} answers; target <= 100 ms: ${m <= 100 ? 'met' : 'not met'}`);
  console.log(`${b.name}: spell_check_words, ${WORDS} words never sent before (every 20th misspelt): median ` +
    `${f.toFixed(1)} ms (min ${Math.min(...b.fresh).toFixed(1)}, max ${Math.max(...b.fresh).toFixed(1)})`);
}
console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);

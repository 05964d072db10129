// "spell_check_words" of 5,000 words through the real bridge of the real
// program: from the page's call to its answer, the dictionary already loaded.
// The first call after start (which may wait for the dictionary) is shown too.
import os from 'node:os';
import { startWithText } from '../e2e/helpers.mjs';

const WORDS = Number(process.env.WORDS ?? 5000);
const RUNS = Number(process.env.RUNS ?? 15);
const BASE = ['hus', 'skoven', 'aften', 'hun', 'vandmølle', 'kaffe', 'stille', 'brevet', 'søster', 'morgen',
  'sne', 'lyset', 'gik', 'havet', 'husett', 'skovn', 'aftn', 'kafe', 'Bergen', 'København'];
const words = [];
for (let i = 0; i < WORDS; i++) words.push(BASE[i % BASE.length] + (i % 7 === 0 ? String.fromCharCode(97 + (i % 26)) : ''));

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
const before = load();
const program = await startWithText('Stavning.md', 'Et ord.\n');
const times = [];
let first;
try {
  await program.driver.manage().setTimeouts({ script: 120000 });
  first = await program.driver.executeAsyncScript(CALL, words);
  for (let r = 0; r < RUNS; r++) times.push((await program.driver.executeAsyncScript(CALL, words)).ms);
} finally {
  await program.stop();
}
const m = median(times);
console.log(`spell_check_words, ${WORDS} words through the bridge: median ${m.toFixed(1)} ms ` +
  `(min ${Math.min(...times).toFixed(1)}, max ${Math.max(...times).toFixed(1)}); first call after start ` +
  `${first.ms.toFixed(0)} ms; ${first.n} answers; target <= 100 ms: ${m <= 100 ? 'met' : 'not met'}`);
console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);

// A text that is one 40 KB line without blanks ("hus,hus,…") against prose of
// the same size, in lines and as one line, through the real program under
// Xvfb, the texts alternating: from the start until the editor shows the
// text, the longest frame gap in the 3 s after that (the first spelling
// pass), and key press -> next painted frame while typing at the end of the
// line. Target: the line opens and types as fast as the prose.
//   SIZE=<bytes> (40960), RUNS=<n> (3), KEYS=<n> (40)
import os from 'node:os';
import { editorAtEnd, startWithText } from '../e2e/helpers.mjs';
import { PROBE, stats } from './keyprobe.mjs';

const SIZE = Number(process.env.SIZE ?? 40 * 1024);
const RUNS = Number(process.env.RUNS ?? 3);
const KEYS = Number(process.env.KEYS ?? 40);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function sized(unit, bytes) {
  return unit.repeat(Math.ceil(bytes / unit.length)).slice(0, bytes);
}

const TEXTS = {
  prose: sized(
    'Vi gik ned til havnen, hvor bådene lå tæt, og så på vandet en stund, før vi fandt et sted at spise.\n',
    SIZE,
  ),
  'one line without blanks': `${sized('hus,', SIZE)}\n`,
  // Tells the cost of one long line from that of its missing blanks.
  'one line of prose': `${sized('Vi gik ned til havnen, hvor bådene lå tæt, og så på vandet en stund. ', SIZE)}\n`,
};

async function once(text) {
  const start = performance.now();
  const program = await startWithText('Tekst.md', text);
  const shown = performance.now() - start;
  const { driver } = program;
  try {
    await driver.executeScript(PROBE);
    await sleep(3000);
    const settled = await driver.executeScript('const g = window.__typing.gap; window.__typing.gap = 0; return g;');
    const content = await editorAtEnd(driver);
    await content.sendKeys('\u0008'); // onto the end of the long line
    await sleep(1000);
    await driver.executeScript('window.__typing.keys = []; window.__typing.gap = 0;');
    for (let i = 0; i < KEYS; i++) {
      await content.sendKeys('hus,'[i % 4]);
      await sleep(110);
    }
    await sleep(1500);
    const P = await driver.executeScript('window.__typing.on = false; return window.__typing');
    return { shown, settled, keys: P.keys.filter((k) => k.shown).map((k) => k.shown - k.at), gap: P.gap };
  } finally {
    await program.stop();
  }
}

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const before = load();
const results = Object.fromEntries(Object.keys(TEXTS).map((name) => [name, []]));
for (let r = 0; r < RUNS; r++) for (const [name, text] of Object.entries(TEXTS)) results[name].push(await once(text));

const f = (s) => `median ${s.median.toFixed(0)} ms, p95 ${s.p95.toFixed(0)} ms, max ${s.max.toFixed(0)} ms (n=${s.n})`;
console.log(`${(SIZE / 1024).toFixed(0)} KB: one line without blanks against prose in lines and as one line, ${RUNS} runs each, alternating`);
const summary = {};
for (const [name, runs] of Object.entries(results)) {
  const shown = stats(runs.map((r) => r.shown));
  const settled = stats(runs.map((r) => r.settled));
  const keys = stats(runs.flatMap((r) => r.keys));
  summary[name] = { shown, keys };
  console.log(`${name}: start -> text shown ${f(shown)}; longest frame gap in the 3 s after ${settled.max.toFixed(0)} ms`);
  console.log(`${name}: key -> next frame ${f(keys)}; longest frame gap while typing ${Math.max(...runs.map((r) => r.gap)).toFixed(0)} ms`);
}
const { prose, 'one line without blanks': line } = summary;
// "As fast": within a frame or a tenth of the prose's own time.
const asFast = (a, b) => b.median <= Math.max(a.median * 1.1, a.median + 16);
console.log(`opens as fast as prose: ${asFast(prose.shown, line.shown) ? 'met' : 'not met'}; types as fast as prose: ${asFast(prose.keys, line.keys) ? 'met' : 'not met'}`);
console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);

// The count in the corner of a 5 MB text with a goal and the count always
// shown, through the real program under Xvfb: from the start until the corner
// shows the goal's figures, and from the last key of a typed word (typed key
// by key, KEY_GAP ms apart) until the corner shows the new count. Target:
// <= 300 ms after typing pauses.
import os from 'node:os';
import { editorAtEnd, startWithText, waitFor } from '../e2e/helpers.mjs';

const WORDS = Number(process.env.WORDS ?? 12);
const KEY_GAP = Number(process.env.KEY_GAP ?? 80);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function textOf(size) {
  const para =
    'Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen, og lyset faldt *skråt* ' +
    'hen over tagene. Hun tænkte på brevet, som stadig lå uåbnet i lommen.\n\n';
  const parts = [];
  let length = 0;
  while (length < size) {
    parts.push(para);
    length += para.length;
  }
  return parts.join('') + '<!-- kx:maal type=mindst antal=2000000 enhed=ord -->\n';
}

function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  return { n: s.length, median: s[Math.floor(s.length / 2)], p95: s[Math.min(s.length - 1, Math.floor(0.95 * s.length))], max: s[s.length - 1] };
}

const short = (driver) => driver.executeScript('const s = document.querySelector("#count .count-short"); return s ? s.textContent : null');

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const before = load();
const started = Date.now();
const program = await startWithText('Lang.md', textOf(5 * 1024 * 1024), { alwaysShowCount: true });
const { driver } = program;
try {
  const first = await waitFor(async () => {
    const s = await short(driver);
    return s && s.includes(' af ') && !s.startsWith('0 ') ? s : null;
  }, 'the goal in the corner', 120000);
  const filled = Date.now() - started;
  const shown = await editorAtEnd(driver);
  await sleep(1500);
  // In the page: the time from the last key to the corner's new figure.
  if (process.env.DEBUG) await driver.executeScript(`
    const post = Worker.prototype.postMessage;
    window.__w = [];
    Worker.prototype.postMessage = function (m) { const t0 = performance.now(); const w = this; if (!w.__hooked) { w.__hooked = 1; w.addEventListener('message', () => { const e = window.__w[window.__w.length - 1]; if (e) e.back = performance.now() - e.t0; }); } window.__w.push({ t0, key: t0 - (window.__count ? window.__count.last : 0) }); const r = post.call(this, m); window.__w[window.__w.length - 1].posted = performance.now() - t0; return r; };`);
  await driver.executeScript(`
    const P = (window.__count = { last: 0, times: [], text: document.querySelector("#count .count-short").textContent });
    window.addEventListener('keydown', (e) => { P.last = e.timeStamp; }, true);
    new MutationObserver(() => {
      const s = document.querySelector("#count .count-short");
      if (s && s.textContent !== P.text) { P.text = s.textContent; P.times.push(performance.now() - P.last); }
    }).observe(document.getElementById("count"), { childList: true, subtree: true, characterData: true });`);
  // Key by key, as a typist types: the keys of one sendKeys all carry the
  // first key's time stamp, which would count the word's own typing too.
  for (let i = 0; i < WORDS; i++) {
    for (const key of ' ord') {
      await shown.sendKeys(key);
      await sleep(KEY_GAP);
    }
    await sleep(1200);
  }
  const times = await driver.executeScript('return window.__count.times');
  if (process.env.DEBUG) console.log(JSON.stringify(await driver.executeScript('return window.__w')));
  const s = stats(times);
  console.log(`5 MB text with a goal, count always shown (first figure "${first}")`);
  console.log(`start -> corner filled: ${filled} ms (includes starting the program and opening the text)`);
  console.log(
    `last key -> new count in the corner: median ${s.median.toFixed(0)} ms, p95 ${s.p95.toFixed(0)} ms, max ${s.max.toFixed(0)} ms (n=${s.n}); target <= 300 ms: ${s.median <= 300 ? 'met' : 'not met'}`,
  );
} finally {
  await program.stop();
}
console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);

// Key press to painted character in a 50 KB and a 5 MB text, through the real
// program under Xvfb: measured in the page from the key event's own time to
// the end of the next frame, while typing steadily and while the autosave of
// the text runs (keys typed right after it starts). Targets: median <= 16 ms
// in 50 KB, <= 33 ms in 5 MB, also while saving.
import os from 'node:os';
import { editorAtEnd, startWithText } from '../e2e/helpers.mjs';

const KEYS = Number(process.env.KEYS ?? 60);
const SAVE_KEYS = Number(process.env.SAVE_KEYS ?? 20);
const RUNS = Number(process.env.RUNS ?? 1);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function textOf(size) {
  const para =
    'Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen, og lyset faldt *skråt* ' +
    'hen over tagene. Hun tænkte på brevet, som stadig lå uåbnet i lommen, og på alt det, hun ikke havde sagt.\n\n';
  let out = '# En lang tekst\n\n';
  let n = 0;
  while (out.length < size) out += `## Kapitel ${++n}\n\n` + para.repeat(20);
  return out;
}

function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return s.length ? { n: s.length, median: at(0.5), p95: at(0.95), max: s[s.length - 1] } : null;
}

// In the page: every key's time from its event to the end of the next frame,
// whether a save was under way, and the longest gap between frames.
const PROBE = `
  const P = (window.__typing = { keys: [], saving: 0, saves: [], gap: 0, last: performance.now(), on: true });
  window.addEventListener('keydown', (e) => {
    const k = { at: e.timeStamp, saving: P.saving > 0 };
    P.keys.push(k);
    requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => { k.shown = performance.now(); c.port1.close(); };
      c.port2.postMessage(0);
    });
  }, true);
  const frame = () => { const now = performance.now(); P.gap = Math.max(P.gap, now - P.last); P.last = now; if (P.on) requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  // A save runs from its first piece until the answer to its last.
  const h = window.webkit.messageHandlers.penvik;
  const post = h.postMessage.bind(h);
  h.postMessage = (m) => {
    const save = typeof m === 'string' && (m.startsWith('~') || m.includes('"cmd":"save_document"'));
    if (!save || m.startsWith('~e') || !m.startsWith('~')) {
      const reply = post(m);
      if (save) {
        const begun = P.begun ?? performance.now();
        P.begun = null;
        if (!m.startsWith('~')) P.saving++;
        reply.finally(() => { P.saving = Math.max(0, P.saving - 1); P.saves.push(performance.now() - begun); });
      }
      return reply;
    }
    if (P.begun == null) { P.begun = performance.now(); P.saving++; }
    return post(m);
  };`;

async function once(size) {
  const program = await startWithText('Tekst.md', textOf(size));
  const { driver } = program;
  try {
    const content = await editorAtEnd(driver);
    await sleep(3000); // the first parse, spelling and counts settle
    await driver.executeScript(PROBE);
    // Steady typing, a little faster than a quick typist.
    for (let i = 0; i < KEYS; i++) {
      await content.sendKeys('abcdefghij '[i % 11]);
      await sleep(110);
    }
    await driver.executeScript('window.__typing.gap = 0; window.__typing.last = performance.now();');
    // The autosave starts 1.5 s after the last key; keys go on while it runs.
    await sleep(1600);
    for (let i = 0; i < SAVE_KEYS; i++) {
      await content.sendKeys('klmnopq '[i % 8]);
      await sleep(60);
    }
    await sleep(2500);
    const P = await driver.executeScript('window.__typing.on = false; return window.__typing');
    const shown = P.keys.filter((k) => k.shown).map((k) => ({ ms: k.shown - k.at, saving: k.saving }));
    return { all: shown.map((k) => k.ms), saving: shown.filter((k) => k.saving).map((k) => k.ms), gap: P.gap, saves: P.saves };
  } finally {
    await program.stop();
  }
}

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const before = load();
console.log(`key press -> next frame painted, measured in the page; ${RUNS} run(s) per size, ${KEYS} keys steady + ${SAVE_KEYS} during the autosave`);
for (const [name, size, target] of [
  ['50 KB', 50 * 1024, 16],
  ['5 MB', 5 * 1024 * 1024, 33],
]) {
  const runs = [];
  for (let r = 0; r < RUNS; r++) runs.push(await once(size));
  const all = stats(runs.flatMap((r) => r.all));
  const saving = stats(runs.flatMap((r) => r.saving));
  const saves = stats(runs.flatMap((r) => r.saves));
  const f = (s) => (s ? `median ${s.median.toFixed(0)} ms, p95 ${s.p95.toFixed(0)} ms, max ${s.max.toFixed(0)} ms (n=${s.n})` : 'none');
  console.log(`${name}: all keys ${f(all)}; target median <= ${target} ms: ${all && all.median <= target ? 'met' : 'not met'}`);
  console.log(`${name}: keys while the autosave ran ${f(saving)}; longest frame gap meanwhile ${Math.max(...runs.map((r) => r.gap)).toFixed(0)} ms; save took ${saves ? `${saves.median.toFixed(0)} ms (median)` : '-'}`);
}
console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);

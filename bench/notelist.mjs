// The note list on 500 notes in the real program: "note_list_open" to every
// row drawn, and each key typed into its search to the next painted frame.
// Keys are typed one after another as a writer types them: an input event,
// then two animation frames (the frame that shows the filtered list).
import { mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { invokeFromPage, startProgram, waitFor } from '../e2e/helpers.mjs';

const NOTES = Number(process.env.NOTES ?? 500);
const RUNS = Number(process.env.RUNS ?? 5);
const QUERY = 'kaffe torsdag';

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const p95 = (v) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(v.length * 0.95))];
const loads = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');

const WORDS = 'kaffe mælk brød torsdag møde kapitel lyset døren gulvet bog papir idé ring Ida citat'.split(' ');
function noteText(i) {
  const words = [];
  for (let w = 0; w < 60; w++) words.push(WORDS[(i * 7 + w * 3) % WORDS.length]);
  return `Note ${i} ${WORDS[i % WORDS.length]}\n${words.join(' ')}.\n\n<!-- kx:farve vaerdi=gul -->\n`;
}

const program = await startProgram({
  env: { KX_SPROG: 'da' },
  args: (home) => {
    const notes = path.join(home.dir, 'Noter');
    mkdirSync(notes, { recursive: true });
    home.env.KX_NOTER_DIR = notes;
    const now = Date.now() / 1000;
    for (let i = 0; i < NOTES; i++) {
      const file = path.join(notes, `Note ${i}.md`);
      writeFileSync(file, noteText(i));
      utimesSync(file, now - i * 3600, now - i * 3600);
    }
    return [];
  },
});
const call = (name, args) => invokeFromPage(program.driver, name, args);
const evalIn = (script) => call('test_eval', { label: 'noteliste', script });

console.log(`load average before: ${loads()}`);
const opens = [];
const keys = [];
try {
  for (let run = 0; run <= RUNS; run++) {
    const t0 = process.hrtime.bigint();
    await call('note_list_open');
    await waitFor(async () => (await evalIn('return document.querySelectorAll(".nl-row").length;')) === NOTES,
      'every row', 60000);
    const drawn = Number(process.hrtime.bigint() - t0) / 1e6;
    // Each key: the time from the input event to the second frame after it.
    const perKey = await evalIn(`
      const search = document.getElementById("nl-search");
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const out = [];
      for (const q of [${JSON.stringify(QUERY)}, ""]) {
        for (let i = 1; i <= q.length || (q === "" && i === 1); i++) {
          const t = performance.now();
          search.value = q === "" ? "" : q.slice(0, i);
          search.dispatchEvent(new Event("input"));
          await frame();
          out.push(performance.now() - t);
        }
      }
      return out;`);
    if (run > 0) { // the first run warms the web process up
      opens.push(drawn);
      keys.push(...perKey);
    }
    await evalIn('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })); return true;');
    await waitFor(async () => !(await call('test_windows')).includes('noteliste'), 'the list to close');
  }
} finally {
  await program.stop();
}
console.log(`note list of ${NOTES} notes, ${opens.length} opens: note_list_open -> drawn median ` +
  `${median(opens).toFixed(0)} ms (min ${Math.min(...opens).toFixed(0)}, max ${Math.max(...opens).toFixed(0)}) (target <= 300 ms)`);
console.log(`search, ${keys.length} keys: key -> painted median ${median(keys).toFixed(1)} ms, p95 ` +
  `${p95(keys).toFixed(1)} ms (target <= 33 ms)`);
console.log(`load average after: ${loads()}`);

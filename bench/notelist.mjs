// The note list on 500 notes in the real program: "note_list_open" to its
// window shown with every row drawn and painted, and each key typed into its
// search to the next painted frame. Keys are typed one after another as a
// writer types them: an input event, then two animation frames (the frame
// that shows the filtered list).
// BEFORE=<older program> measures that one first, in the same run.
// A program that prepares its list in advance gets the time to do so before
// each open (as a writer's list is prepared while they write), and the memory
// of the prepared page is printed.
import { readdirSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, startWithNotes, waitFor } from '../e2e/helpers.mjs';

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

// The web processes of a test home: pid -> { pss, rss } in kB.
function webProcesses(home) {
  const out = new Map();
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() !== 'WebKitWebProces') continue;
      if (!readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home.dir}`)) continue;
      const roll = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(roll)?.[1] ?? 0);
      out.set(pid, { pss: kb('Pss'), rss: kb('Rss') });
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return out;
}

async function measure(binary) {
  const files = Array.from({ length: NOTES }, (_, i) => [`Note ${i}.md`, noteText(i), i * 3600]);
  const { program, call } = await startWithNotes({ KX_NOTELISTE_KLAR: '1' }, { files, binary });
  const evalIn = (script) => call('test_eval', { label: 'noteliste', script });
  const listed = async () => (await call('test_windows')).includes('noteliste');
  const visible = () => call('test_window_visible', { label: 'noteliste' });
  const rowsIn = () => evalIn('return document.querySelectorAll(".nl-row").length;');

  const opens = [];
  const keys = [];
  let prepares = null; // unknown until the first close
  let memory = null;
  try {
    for (let run = 0; run <= RUNS; run++) {
      if (run > 0 && prepares !== false) {
        const before = webProcesses(program.home);
        try {
          await waitFor(async () => (await listed()) && !(await visible()) && (await rowsIn()) === NOTES,
            'a prepared list', prepares === null ? 15000 : 60000);
          prepares = true;
          if (memory === null) {
            const added = [...webProcesses(program.home)].filter(([pid]) => !before.has(pid));
            memory = added.reduce((m, [, v]) => ({ pss: m.pss + v.pss, rss: m.rss + v.rss, n: m.n + 1 }),
              { pss: 0, rss: 0, n: 0 });
          }
        } catch (err) {
          if (prepares === true) throw err;
          prepares = false;
        }
      }
      const t0 = process.hrtime.bigint();
      await call('note_list_open');
      // Shown, every row there, and the frame after them painted.
      while (!(await listed()) || !(await visible()));
      await waitFor(() => evalIn(`
        if (document.querySelectorAll(".nl-row").length !== ${NOTES}) return false;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return true;`), 'every row', 60000);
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
      await waitFor(async () => !(await visible()), 'the list to close');
    }
  } finally {
    await program.stop();
  }
  return { opens, keys, prepares, memory };
}

const runs = process.env.BEFORE ? [['before', path.resolve(process.env.BEFORE)], ['after', bin]] : [['', bin]];
console.log(`load average before: ${loads()}`);
for (const [name, binary] of runs) {
  const { opens, keys, prepares, memory } = await measure(binary);
  const tag = name ? `${name}: ` : '';
  console.log(`${tag}note list of ${NOTES} notes, ${opens.length} opens${prepares ? ' (prepared list)' : ''}: ` +
    `note_list_open -> drawn median ${median(opens).toFixed(0)} ms (min ${Math.min(...opens).toFixed(0)}, ` +
    `max ${Math.max(...opens).toFixed(0)}) (target <= 300 ms)`);
  console.log(`${tag}search, ${keys.length} keys: key -> painted median ${median(keys).toFixed(1)} ms, p95 ` +
    `${p95(keys).toFixed(1)} ms (target <= 33 ms)`);
  if (memory) {
    console.log(`${tag}the prepared list costs ${memory.n} web process(es): PSS ${(memory.pss / 1024).toFixed(0)} MB, ` +
      `RSS ${(memory.rss / 1024).toFixed(0)} MB`);
  }
}
console.log(`load average after: ${loads()}`);

// A new note, timed two ways: the program's own "note klar efter {ms} ms" (from
// the window taking the note to its page reporting ready, when it is shown) and,
// from here, the "note_new" call to the window seen shown. Once with a ready
// spare window, once without (KX_SCENARIE keeps the program from making one).
import { mkdirSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, invokeFromPage, startProgram, waitFor } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 10);

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

const loads = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');

async function start(env, binary) {
  const program = await startProgram({
    binary,
    env: { KX_SPROG: 'da', ...env },
    args: (home) => {
      const notes = path.join(home.dir, 'Noter');
      mkdirSync(notes, { recursive: true });
      home.env.KX_NOTER_DIR = notes;
      return [];
    },
  });
  const log = path.join(program.home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
  const readyLines = () => [...readFileSync(log, 'utf8').matchAll(/ note klar efter (\d+) ms/g)].map((m) => Number(m[1]));
  const call = (name, args) => invokeFromPage(program.driver, name, args);
  return { program, call, readyLines };
}

async function shownNotes(call) {
  const out = [];
  for (const l of await call('test_windows')) {
    if (l.startsWith('note-') && (await call('test_window_visible', { label: l }))) out.push(l);
  }
  return out;
}

// One "note_new": the logged figure, the figure seen from here and the label
// of the window that showed the note.
async function newNote({ call, readyLines }) {
  const before = new Set(await shownNotes(call));
  const lines = readyLines().length;
  const t0 = process.hrtime.bigint();
  await call('note_new');
  let label;
  while (!(label = (await shownNotes(call)).find((l) => !before.has(l)))) {
    if (Number(process.hrtime.bigint() - t0) > 30e9) throw new Error('no note window was shown');
  }
  const seen = Number(process.hrtime.bigint() - t0) / 1e6;
  await waitFor(() => readyLines().length > lines, 'the ready line in the log');
  return { logged: readyLines()[lines], seen, label };
}

function report(name, runs, target) {
  if (runs.length === 0) return;
  const logged = runs.map((r) => r.logged);
  const seen = runs.map((r) => r.seen);
  console.log(`${name}, ${runs.length} runs: logged median ${median(logged).toFixed(0)} ms ` +
    `(min ${Math.min(...logged)}, max ${Math.max(...logged)}), note_new -> shown as seen here median ` +
    `${median(seen).toFixed(0)} ms (min ${Math.min(...seen).toFixed(0)}, max ${Math.max(...seen).toFixed(0)}) ` +
    `(target <= ${target} ms)`);
}

async function measure(binary) {
  // Without a spare.
  const cold = [];
  {
    const p = await start({ KX_SCENARIE: 'bench' }, binary);
    try {
      for (let i = 0; i <= RUNS; i++) {
        const r = await newNote(p);
        if (i > 0) cold.push(r); // the first one warms the web process up
      }
    } finally {
      await p.program.stop();
    }
  }

  // With a ready spare: each note is handed to the spare prepared after the one before.
  // The notes stay open (a note page closes itself), as they would for a user.
  const warm = [];
  let missed = 0;
  {
    const p = await start({}, binary);
    try {
      await newNote(p);
      while (warm.length < RUNS) {
        const spare = await waitFor(async () => {
          const s = await p.call('test_spare_note');
          return s.ready ? s.label : null;
        }, 'a ready spare');
        const r = await newNote(p);
        if (r.label === spare) warm.push(r);
        else if (++missed > RUNS) throw new Error('the spare was never taken');
      }
    } finally {
      await p.program.stop();
    }
  }
  return { cold, warm, missed };
}

const builds = process.env.BEFORE ? [['before: ', path.resolve(process.env.BEFORE)], ['after: ', bin]] : [['', bin]];
console.log(`load average before: ${loads()}`);
for (const [tag, binary] of builds) {
  const { cold, warm, missed } = await measure(binary);
  report(`${tag}new note with a ready spare`, warm, 150);
  report(`${tag}new note without a spare`, cold, 700);
  if (missed) console.log(`(${missed} notes did not go into the spare and were left out)`);
}
console.log(`load average after: ${loads()}`);

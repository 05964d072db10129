// A large text from the page to the disk, idle and with a busy process per
// CPU beside the program: real keys typed at the end of a 1 MB and a 5 MB
// text until the file holds them (the autosave; less its 1.5 s pause, the
// save from the page to the disk), and SIGTERM right after typing until the
// program has ended, with whether the typing reached the file.
//   bench/largesave.sh [build folder]
//   RUNS=3 (rounds of each), SIZES=1,5 (MB), LOADS=idle,busy
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { busyMachine, invokeFromPage, programsIn, startWithText, waitFor } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 3);
// The page's pause after the last key before it saves.
const PAUSE_MS = 1500;
const SIZES = (process.env.SIZES ?? '1,5').split(',').map(Number);
const LOADS = (process.env.LOADS ?? 'idle,busy').split(',');

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function textOf(mb) {
  const para =
    'Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen, og lyset faldt *skråt* ' +
    'hen over tagene. Hun tænkte på brevet, som stadig lå uåbnet i lommen, og på alt det, hun ikke havde sagt.\n\n';
  const parts = ['# En lang tekst\n\n'];
  let length = parts[0].length;
  for (let n = 1; length < mb * 1e6; n++) {
    const chapter = `## Kapitel ${n}\n\n${para.repeat(20)}`;
    parts.push(chapter);
    length += chapter.length;
  }
  return parts.join('');
}

function endsWith(file, tail) {
  try {
    return readFileSync(file, 'utf8').endsWith(tail);
  } catch {
    return false;
  }
}

function typeAtEnd(xid, words) {
  xdotool('windowfocus', '--sync', String(xid));
  xdotool('key', 'ctrl+End');
  xdotool('type', '--delay', '30', words);
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;

async function round(mb, busy, run) {
  const body = textOf(mb);
  const program = await startWithText('stor.md', body);
  const stop = busy ? busyMachine() : () => {};
  const out = {};
  try {
    const { driver, file, home } = program;
    const logFile = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
    const log = () => readFileSync(logFile, 'utf8');
    await waitFor(() => /klar efter/.test(log()), 'the window');
    let expect = body;

    // The autosave: the last key until the file holds it; the first save of
    // the run (which copies the file aside first), then one more.
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    for (const [key, word] of [['first', `FORST${run}`], ['auto', `AUTO${run}`]]) {
      typeAtEnd(xid, word);
      expect += word;
      const t0 = Date.now();
      await waitFor(() => endsWith(file, word), 'the autosave', 120_000);
      out[key] = Date.now() - t0;
    }

    // SIGTERM right after typing.
    const third = `SLUT${run}`;
    typeAtEnd(xid, third);
    expect += third;
    const [pid] = programsIn(home).map(Number);
    const t0 = Date.now();
    process.kill(pid, 'SIGTERM');
    await waitFor(() => programsIn(home).length === 0, 'the end', 120_000);
    out.end = Date.now() - t0;
    out.kept = readFileSync(file, 'utf8') === expect;
    out.saved = /nedlukning: (\d+ af \d+) vinduer gemt/.exec(log())?.[1] ?? '?';
  } finally {
    stop();
    await program.stop().catch(() => {});
  }
  return out;
}

for (const load of LOADS) {
  for (const mb of SIZES) {
    const results = [];
    for (let run = 1; run <= RUNS; run++) {
      const r = await round(mb, load === 'busy', run);
      results.push(r);
      console.log(
        `${mb} MB, ${load}, run ${run}: first autosave key -> disk ${seconds(r.first)}; ` +
          `autosave key -> disk ${seconds(r.auto)} (page -> disk ${seconds(r.auto - PAUSE_MS)}); ` +
          `SIGTERM -> ended ${seconds(r.end)}, ${r.saved} saved, typing in the file: ${r.kept ? 'yes' : 'NO'}`,
      );
      await pause(500);
    }
    const m = (k) => seconds(median(results.map((r) => r[k])));
    const w = (k) => seconds(Math.max(...results.map((r) => r[k])));
    console.log(
      `== ${mb} MB, ${load === 'busy' ? 'a busy process per CPU' : 'idle'}: first autosave ${m('first')} (worst ${w('first')}); ` +
        `autosave key -> disk ${m('auto')} (worst ${w('auto')}); ` +
        `SIGTERM -> ended ${m('end')} (worst ${w('end')}); ` +
        `typing kept at the end in ${results.filter((r) => r.kept).length} of ${results.length}, ` +
        `the log counting the window saved in ${results.filter((r) => r.saved === '1 af 1').length}`,
    );
  }
}

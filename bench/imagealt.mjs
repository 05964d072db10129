// Typing in the text of a large image that is shown: key press on the X
// server to the first changed pixels (keylat, from outside), with a 15 MB,
// 2240x2240 PNG shown below the image's line, against the same keys in the
// image's text when the image is not there (nothing to show) and in a
// heading of the same text with the image shown. The image is made for
// each round in the text's folder and never kept. Each case starts the
// program anew; the driver puts the caret, keylat types.
//   bench/imagealt.sh [build folder]   (goal: the image's text as fast as the heading)
//   RUNS=<n> rounds (2); KEYS=<n> keys a case (20); INTERVAL=<ms> quiet before each key (400);
//   BEFORE=<an older build's program> measured in the same rounds; SHOTS=<folder> the screen after each case
import { execFile, execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { bin, focusWindowForKeys, startProgram, waitFor } from '../e2e/helpers.mjs';
import { stats } from './keylat.mjs';

const RUNS = Number(process.env.RUNS ?? 2);
const KEYS = Number(process.env.KEYS ?? 20);
const INTERVAL = Number(process.env.INTERVAL ?? 400);
const KEYLAT = process.env.KEYLAT;
const SHOTS = process.env.SHOTS;
const run = promisify(execFile);

const IMAGE_LINE = '![Et stort billede af kysten](kysten.png)';
const para =
  'Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen, og lyset faldt skråt ' +
  'hen over tagene. Hun tænkte på brevet, som stadig lå uåbnet i lommen.\n\n';
const TEXT = `# Kysten om aftenen\n\n${IMAGE_LINE}\n\n${para.repeat(60)}`;

// 2240 x 2240 pixels of noise, 8 bits a channel: about 15 MB that do not compress.
function makeImage(folder) {
  execFileSync('convert', ['-size', '2240x2240', 'xc:', '+noise', 'Random', '-depth', '8', path.join(folder, 'kysten.png')]);
}

const view = "document.querySelector('.cm-content').cmTile.root.view";
const CASES = [
  { name: 'image text, image shown', image: true, caret: TEXT.indexOf('](kysten') },
  { name: 'image text, no image', image: false, caret: TEXT.indexOf('](kysten') },
  { name: 'heading, image shown', image: true, caret: TEXT.indexOf('\n') },
];
const PROGRAMS = [
  { name: 'Penvik', binary: bin },
  ...(process.env.BEFORE ? [{ name: 'Penvik before', binary: process.env.BEFORE }] : []),
];

async function measureOnce(program, c) {
  // The text, and the image beside it when there is one, before the start.
  const started = await startProgram({
    binary: program.binary,
    env: { KX_SPROG: 'da' },
    args: (home) => {
      const folder = path.join(home.dir, 'Tekster');
      mkdirSync(folder, { recursive: true });
      writeFileSync(path.join(folder, 'Tekst.md'), TEXT);
      if (c.image) makeImage(folder);
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
      return [path.join(folder, 'Tekst.md')];
    },
  });
  const { driver } = started;
  try {
    await waitFor(() => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("Kysten")'), 'the text in the editor');
    const caretAt = (at) => driver.executeScript(`const v = ${view}; v.dispatch({ selection: { anchor: arguments[0] } }); v.focus();`, at);
    const shown = () =>
      waitFor(() => driver.executeScript('const i = document.querySelector(".kx-img img"); return !!i && i.complete && i.naturalWidth === 2240'), 'the image shown', 60000);
    await caretAt(c.caret);
    if (c.image) await shown();
    else await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-img-missing")'), 'the missing image\'s note');
    await focusWindowForKeys(driver);
    // A key held past the repeat delay would type again while the program is slow.
    await run('xset', ['r', 'off']);
    const before = await driver.executeScript(`return ${view}.state.doc.length`);
    const load = Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
    const { stdout } = await run(KEYLAT, [String(KEYS), String(INTERVAL)], { timeout: KEYS * (INTERVAL + 5000) + 10000 });
    if (SHOTS) await run('import', ['-window', 'root', path.join(SHOTS, `${program.name} ${c.name}.png`)]);
    const keys = [...stdout.matchAll(/^key \d+: ([\d.]+) ms/gm)].map((m) => Number(m[1]));
    const missed = [...stdout.matchAll(/no paint within/g)].length;
    // Every key reached the text, and where it was meant to go.
    const after = await driver.executeScript(`const v = ${view}; return [v.state.doc.length, v.state.doc.lineAt(v.state.selection.main.head).text]`);
    const where = c.name.startsWith('heading') ? after[1].startsWith('# Kysten om aftenen') : after[1].startsWith('![Et stort billede af kysten');
    if (after[0] - before !== KEYS || !where) throw new Error(`${after[0] - before} of ${KEYS} keys typed, the caret's line ${JSON.stringify(after[1].slice(0, 60))}`);
    return { keys, missed, load: [load, Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0])] };
  } finally {
    await started.stop();
  }
}

console.log(`key press (XTest) -> first changed pixels, ${KEYS} keys a case after ${INTERVAL} ms quiet each, ${RUNS} interleaved round(s); a 15 MB 2240x2240 PNG`);
const results = new Map();
for (let i = 0; i < RUNS; i++) {
  for (const p of PROGRAMS) {
    for (const c of CASES) {
      const key = `${p.name}: ${c.name}`;
      const r = results.get(key) ?? { keys: [], missed: 0, loads: [] };
      results.set(key, r);
      try {
        const one = await measureOnce(p, c);
        r.keys.push(...one.keys);
        r.missed += one.missed;
        r.loads.push(...one.load);
        const s = stats(one.keys);
        console.log(`round ${i + 1} ${key.padEnd(38)} median ${s ? s.median.toFixed(1) : '-'} ms, p95 ${s ? s.p95.toFixed(1) : '-'} ms${one.missed ? `, ${one.missed} not painted within 5 s` : ''}, load ${one.load.map((l) => l.toFixed(1)).join('-')}`);
      } catch (err) {
        console.log(`round ${i + 1} ${key.padEnd(38)} failed: ${err.message}`);
      }
    }
  }
}
console.log(`${'case'.padEnd(38)}  median ms   p95 ms   max ms   not painted   load`);
for (const [key, r] of results) {
  const s = stats(r.keys);
  if (!s) {
    console.log(`${key.padEnd(38)}  -`);
    continue;
  }
  console.log(`${key.padEnd(38)}  ${s.median.toFixed(1).padStart(9)}  ${s.p95.toFixed(1).padStart(7)}  ${s.max.toFixed(1).padStart(7)}   ${String(r.missed).padStart(11)}   ${Math.min(...r.loads).toFixed(1)}-${Math.max(...r.loads).toFixed(1)}`);
}
const own = (c) => stats(results.get(`Penvik: ${c}`)?.keys ?? []);
const alt = own('image text, image shown');
const heading = own('heading, image shown');
if (alt && heading) {
  console.log(`goal, the image's text as fast as the heading (median within 20%): ${alt.median <= heading.median * 1.2 ? 'met' : 'not met'} (${alt.median.toFixed(1)} against ${heading.median.toFixed(1)} ms)`);
}
console.log(`load average now ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}; ${os.cpus().length} CPUs`);
process.exit(0);

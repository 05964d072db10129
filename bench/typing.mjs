// Key press to painted character in a 50 KB and a 5 MB text, through the real
// program under Xvfb: measured in the page from the key event's own time to
// the end of the next frame, while typing steadily and while the autosave of
// the text runs (keys typed right after it starts). Targets: median <= 16 ms
// in 50 KB, <= 33 ms in 5 MB, also while saving. The 5 MB texts: one with a
// heading every 20 paragraphs, typed at the end, and one of one-line
// paragraphs without headings, typed in the middle (p95 <= 50 ms), and one
// that ends in footnotes and a goal tag, typed at its end; then a 5 MB paste
// into a small text (the page back within 1 s) and keys after it, and the
// same after a real Ctrl+V of 5 MB held on the X clipboard (ONLY=real).
// These are the page's own figures: they leave out the way from the X server
// to the page and from the page's frame to the screen, which bench/keylat.sh
// measures from outside (bench/typing.sh runs it after this).
// PROFILE=1: instead, where a key's time goes in the page with the 50 KB
// text: each view plugin's update (named by the start of its minified
// class), the new state (the parse and the fields), the view's whole update
// and its measure, as a mean per key.
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { Key } from 'selenium-webdriver';
import { bin, editorAtEnd, lineReader, startWithText, waitFor } from '../e2e/helpers.mjs';
import { PROBE, stats } from './keyprobe.mjs';

const KEYS = Number(process.env.KEYS ?? 60);
const SAVE_KEYS = Number(process.env.SAVE_KEYS ?? 20);
const RUNS = Number(process.env.RUNS ?? 1);
// ONLY=<part of a case's name> runs that case alone ("paste" the paste).
const ONLY = process.env.ONLY ?? '';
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

// Lines of prose and no heading at all, one line break between them (as a
// text written line by line has; BREAK="\n\n" for one-line paragraphs).
const BREAK = (process.env.BREAK ?? '\n').replace(/\\n/g, '\n');
function plainTextOf(size) {
  const lines = [
    'Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen, og lyset faldt skråt hen over tagene.',
    'Hun tænkte på brevet, som stadig lå uåbnet i lommen, og på alt det, hun ikke havde sagt.',
    'Ved kajen lå bådene tæt, og en mand rullede et tov sammen uden at se op.',
  ];
  const parts = [];
  let length = 0;
  for (let i = 0; length < size; i++) {
    const p = `${lines[i % lines.length]}${BREAK}`;
    parts.push(p);
    length += p.length;
  }
  return parts.join('');
}

// The same text ending in eight footnotes and a goal tag, as a finished
// chapter does; typed at its very end.
function notedTextOf(size) {
  let out = textOf(size);
  for (let n = 1; n <= 8; n++) out += `Et sted med en note.[^${n}]\n\n`;
  for (let n = 1; n <= 8; n++) out += `[^${n}]: Note nummer ${n} om kilden.\n\n`;
  return `${out}<!-- kx:maal type=hoejst antal=900000 enhed=ord -->\n`;
}

// Puts the caret in the middle of the text, on a line end, and shows it.
async function editorInMiddle(driver) {
  const content = await editorAtEnd(driver);
  await driver.executeScript(`
    const v = document.querySelector('.cm-content').cmTile.root.view;
    const line = v.state.doc.lineAt(Math.floor(v.state.doc.length / 2));
    v.dispatch({ selection: { anchor: line.to }, scrollIntoView: true });
    v.focus();`);
  return content;
}

async function once(size, plain, noted = false) {
  const program = await startWithText('Tekst.md', plain ? plainTextOf(size) : noted ? notedTextOf(size) : textOf(size));
  const { driver } = program;
  try {
    const content = plain ? await editorInMiddle(driver) : await editorAtEnd(driver);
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

// A 5 MB paste into a small text: from the paste event until the page has
// painted again, then steady keys after it.
const PASTE = `
  const done = arguments[arguments.length - 1];
  const text = arguments[0];
  const view = document.querySelector('.cm-content').cmTile.root.view;
  const data = new DataTransfer();
  data.setData('text/plain', text);
  const start = performance.now();
  view.contentDOM.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  const handled = performance.now();
  requestAnimationFrame(() => {
    const c = new MessageChannel();
    c.port1.onmessage = () => done({ handled: handled - start, painted: performance.now() - start, length: view.state.doc.length });
    c.port2.postMessage(0);
  });`;

// KEYS steady keys, probed, once the page has settled: the probe's record.
async function steadyKeys(driver, content) {
  await driver.executeScript(PROBE);
  for (let i = 0; i < KEYS; i++) {
    await content.sendKeys('abcdefghij '[i % 11]);
    await sleep(110);
  }
  await sleep(1500);
  return driver.executeScript('window.__typing.on = false; return window.__typing');
}

async function pasteOnce(size) {
  const program = await startWithText('Kort.md', 'En kort tekst.\n\n');
  const { driver } = program;
  try {
    const content = await editorAtEnd(driver);
    await sleep(1500);
    const pasted = await driver.executeAsyncScript(PASTE, plainTextOf(size));
    await sleep(3000);
    const P = await steadyKeys(driver, content);
    return { pasted, keys: P.keys.filter((k) => k.shown).map((k) => k.shown - k.at) };
  } finally {
    await program.stop();
  }
}

// A real Ctrl+V of 5 MB held on the X clipboard by another program
// (tools/hold_clipboard): from the key until the text is in the editor and
// painted, then steady keys after it.
async function realPasteOnce(size) {
  const text = plainTextOf(size);
  const program = await startWithText('Kort.md', 'En kort tekst.\n\n');
  const { driver } = program;
  const holder = spawn(path.join(path.dirname(bin), 'hold_clipboard'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const said = lineReader(holder.stdout);
    holder.stdin.end(Buffer.from(text, 'utf8'));
    await waitFor(() => said.includes('ready'), 'the clipboard to be held');
    const content = await editorAtEnd(driver);
    await sleep(1500);
    await driver.executeScript(`
      const view = document.querySelector('.cm-content').cmTile.root.view;
      const P = (window.__paste = { want: view.state.doc.length + arguments[0] - 64 });
      window.addEventListener('keydown', (e) => { if (e.ctrlKey && e.key === 'v' && P.key == null) P.key = e.timeStamp; }, true);
      const look = () => {
        if (view.state.doc.length < P.want) return requestAnimationFrame(look);
        requestAnimationFrame(() => { const c = new MessageChannel(); c.port1.onmessage = () => { P.painted = performance.now() - P.key; }; c.port2.postMessage(0); });
      };
      requestAnimationFrame(look);`, text.length);
    await content.sendKeys(Key.chord(Key.CONTROL, 'v'));
    await waitFor(() => driver.executeScript('return window.__paste.painted != null'), 'the paste in the editor', 120_000);
    const painted = await driver.executeScript('return window.__paste.painted');
    await sleep(3000);
    const P = await steadyKeys(driver, content);
    return { painted, keys: P.keys.filter((k) => k.shown).map((k) => k.shown - k.at) };
  } finally {
    holder.kill();
    await program.stop();
  }
}

// In the page: time spent per part of the editor's update while PROF.on.
const PROF = `
  const view = document.querySelector('.cm-content').cmTile.root.view;
  const P = (window.__prof = { on: false, keys: 0, parts: {} });
  const add = (name, ms) => { if (P.on) P.parts[name] = (P.parts[name] ?? 0) + ms; };
  const timed = (name, fn) => (...args) => { const t = performance.now(); try { return fn(...args); } finally { add(name, performance.now() - t); } };
  for (const inst of view.plugins) {
    const v = inst.value;
    if (v && typeof v.update === 'function') v.update = timed('plugin ' + String(v.constructor).replace(/\\s+/g, ' ').slice(0, 80), v.update.bind(v));
  }
  const update = view.update.bind(view);
  view.update = timed('view update, all of it', (trs) => {
    const t = performance.now();
    for (const tr of trs) tr.state;
    add('new state (parse, fields)', performance.now() - t);
    return update(trs);
  });
  view.measure = timed('measure', view.measure.bind(view));
  window.addEventListener('keydown', () => { if (P.on) P.keys++; }, true);`;

async function profile() {
  const program = await startWithText('Tekst.md', textOf(50 * 1024));
  const { driver } = program;
  try {
    const content = await editorAtEnd(driver);
    await sleep(3000);
    await driver.executeScript(PROF);
    for (let i = 0; i < 5; i++) {
      await content.sendKeys('abcde'[i]);
      await sleep(110);
    }
    await driver.executeScript('window.__prof.on = true');
    for (let i = 0; i < KEYS; i++) {
      await content.sendKeys('abcdefghij '[i % 11]);
      await sleep(110);
    }
    await sleep(500);
    const P = await driver.executeScript('window.__prof.on = false; return window.__prof');
    console.log(`where a key's time goes in the page, 50 KB, caret at the end: ms per key (mean of ${P.keys})`);
    for (const [name, ms] of Object.entries(P.parts).sort((a, b) => b[1] - a[1])) {
      if (ms / P.keys >= 0.01) console.log(`${(ms / P.keys).toFixed(2).padStart(7)}  ${name}`);
    }
  } finally {
    await program.stop();
  }
}

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const before = load();
if (process.env.PROFILE) {
  await profile();
  console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);
  process.exit(0);
}
console.log(`key press -> next frame painted, measured in the page; ${RUNS} run(s) per size, ${KEYS} keys steady + ${SAVE_KEYS} during the autosave`);
for (const [name, size, target, plain, noted] of [
  ['50 KB', 50 * 1024, 16, false],
  ['5 MB', 5 * 1024 * 1024, 33, false],
  ['5 MB without headings, caret mid-text', 5 * 1024 * 1024, 33, true],
  ['5 MB ending in footnotes and a goal tag', 5 * 1024 * 1024, 33, false, true],
]) {
  if (!name.includes(ONLY)) continue;
  const runs = [];
  for (let r = 0; r < RUNS; r++) runs.push(await once(size, plain, noted));
  const all = stats(runs.flatMap((r) => r.all));
  const saving = stats(runs.flatMap((r) => r.saving));
  const saves = stats(runs.flatMap((r) => r.saves));
  const f = (s) => (s ? `median ${s.median.toFixed(0)} ms, p95 ${s.p95.toFixed(0)} ms, max ${s.max.toFixed(0)} ms (n=${s.n})` : 'none');
  const p95 = plain ? `, p95 <= 50 ms: ${all && all.p95 <= 50 ? 'met' : 'not met'}` : '';
  console.log(`${name}: all keys ${f(all)}; target median <= ${target} ms: ${all && all.median <= target ? 'met' : 'not met'}${p95}`);
  console.log(`${name}: keys while the autosave ran ${f(saving)}; longest frame gap meanwhile ${Math.max(...runs.map((r) => r.gap)).toFixed(0)} ms; save took ${saves ? `${saves.median.toFixed(0)} ms (median)` : '-'}`);
}
if ('5 MB paste'.includes(ONLY) || ONLY === 'paste') {
  const runs = [];
  for (let r = 0; r < RUNS; r++) runs.push(await pasteOnce(5 * 1024 * 1024));
  const painted = stats(runs.map((r) => r.pasted.painted));
  const keys = stats(runs.flatMap((r) => r.keys));
  console.log(
    `5 MB paste into a small text: page back after ${painted.median.toFixed(0)} ms (handler ${runs[0].pasted.handled.toFixed(0)} ms, ${runs[0].pasted.length} characters); target <= 1000 ms: ${painted.median <= 1000 ? 'met' : 'not met'}`,
  );
  const f = (s) => (s ? `median ${s.median.toFixed(0)} ms, p95 ${s.p95.toFixed(0)} ms, max ${s.max.toFixed(0)} ms (n=${s.n})` : 'none');
  console.log(`after the 5 MB paste: keys ${f(keys)}; target median <= 33 ms: ${keys && keys.median <= 33 ? 'met' : 'not met'}`);
}
if ('after a real 5 MB Ctrl+V'.includes(ONLY) || ONLY === 'real') {
  const runs = [];
  for (let r = 0; r < RUNS; r++) runs.push(await realPasteOnce(5 * 1024 * 1024));
  const painted = stats(runs.map((r) => r.painted));
  const keys = stats(runs.flatMap((r) => r.keys));
  const f = (s) => (s ? `median ${s.median.toFixed(0)} ms, p95 ${s.p95.toFixed(0)} ms, max ${s.max.toFixed(0)} ms (n=${s.n})` : 'none');
  console.log(`real 5 MB Ctrl+V from the X clipboard: key -> text painted ${painted.median.toFixed(0)} ms`);
  console.log(`after a real 5 MB Ctrl+V: keys ${f(keys)}; target median <= 33 ms: ${keys && keys.median <= 33 ? 'met' : 'not met'}`);
}
console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);

// A paste from another program through the X clipboard, as a person sees
// it: from the Ctrl+V key event in the page to the text in the editor and
// painted, for 200 KB and 1 MB of plain text held by tools/hold_clipboard.
// Beside it, in the same rounds, the same transfer between two plain X
// clients (bench/clipboard_read.c asking the holder for UTF8_STRING), which
// is the share of the X transfer itself. Target: 1 MB within 1 s.
import os from 'node:os';
import path from 'node:path';
import { spawn, execFileSync } from 'node:child_process';
import { Key } from 'selenium-webdriver';
import { bin, editorAtEnd, lineReader, startWithText, waitFor } from '../e2e/helpers.mjs';
import { stats } from './keyprobe.mjs';

const RUNS = Number(process.env.RUNS ?? 3);
const READER = process.env.CLIPBOARD_READ;
// A short text that ends as a finished chapter does, in footnotes and a goal
// tag, so that the paste goes through the editor's handling of hidden blocks.
const START =
  'En kort tekst med en note.[^1]\n\n[^1]: Noten.\n\n<!-- kx:maal type=hoejst antal=900000 enhed=ord -->\n';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function textOf(size) {
  const lines = [
    'Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen, og lyset faldt skråt hen over tagene.',
    'Hun tænkte på brevet, som stadig lå uåbnet i lommen, og på alt det, hun ikke havde sagt.',
    '',
  ];
  let out = '';
  for (let i = 0; out.length < size; i++) out += `${lines[i % lines.length]}\n`;
  return out.slice(0, size);
}

async function hold(text) {
  const holder = spawn(path.join(path.dirname(bin), 'hold_clipboard'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const said = lineReader(holder.stdout);
  holder.stdin.end(Buffer.from(text, 'utf8'));
  await waitFor(() => said.includes('ready'), 'the clipboard to be held');
  return holder;
}

// In the page: the Ctrl+V key's time, the paste event's, and the first frame
// after the text is in the editor.
const PROBE = `
  const want = arguments[0];
  const view = document.querySelector('.cm-content').cmTile.root.view;
  const P = (window.__xpaste = { want });
  window.addEventListener('keydown', (e) => { if (e.ctrlKey && e.key === 'v' && P.key == null) P.key = e.timeStamp; }, true);
  document.addEventListener('paste', () => { if (P.paste == null) P.paste = performance.now(); }, true);
  // The clipboard's reads by the paste handlers and the paste's transaction.
  P.reads = [];
  const getData = DataTransfer.prototype.getData;
  DataTransfer.prototype.getData = function (type) {
    const t = performance.now();
    const got = getData.call(this, type);
    P.reads.push([type, performance.now() - t, got.length]);
    return got;
  };
  const dispatch = view.dispatch.bind(view);
  view.dispatch = (...a) => { const t = performance.now(); dispatch(...a); if (P.dispatched == null) P.dispatched = performance.now() - t; };
  const look = () => {
    if (view.state.doc.length >= want) {
      P.inEditor = performance.now();
      requestAnimationFrame(() => { const c = new MessageChannel(); c.port1.onmessage = () => { P.painted = performance.now(); }; c.port2.postMessage(0); });
      return;
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);`;

async function pasteOnce(size) {
  const text = textOf(size);
  const program = await startWithText('Kort.md', START);
  const { driver } = program;
  const holder = await hold(text);
  try {
    const content = await editorAtEnd(driver);
    await sleep(1500);
    const before = await driver.executeScript('return document.querySelector(".cm-content").cmTile.root.view.state.doc.length');
    await driver.executeScript(PROBE, before + text.length - 64);
    await content.sendKeys(Key.chord(Key.CONTROL, 'v'));
    await waitFor(() => driver.executeScript('return window.__xpaste.painted != null'), 'the paste in the editor', 60_000);
    const P = await driver.executeScript('return window.__xpaste');
    if (process.env.VERBOSE) console.log(JSON.stringify(P));
    return { toPaste: P.paste - P.key, toEditor: P.inEditor - P.key, painted: P.painted - P.key };
  } finally {
    holder.kill();
    await program.stop();
  }
}

async function plainOnce(size) {
  const holder = await hold(textOf(size));
  try {
    const [bytes, ms] = execFileSync(READER, { encoding: 'utf8' }).trim().split(' ').map(Number);
    if (bytes !== Buffer.byteLength(textOf(size))) throw new Error(`the reader got ${bytes} bytes`);
    return ms;
  } finally {
    holder.kill();
  }
}

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const before = load();
const f = (s) => `median ${s.median.toFixed(0)} ms, max ${s.max.toFixed(0)} ms (n=${s.n})`;
console.log(`paste from another program through the X clipboard, ${RUNS} round(s) per size, Penvik and two plain X clients interleaved`);
for (const [name, size] of [
  ['200 KB', 200 * 1024],
  ['1 MB', 1024 * 1024],
]) {
  const page = [];
  const plain = [];
  for (let r = 0; r < RUNS; r++) {
    page.push(await pasteOnce(size));
    plain.push(await plainOnce(size));
  }
  const painted = stats(page.map((p) => p.painted));
  const x = stats(plain);
  console.log(`${name}: key -> text painted in the editor ${f(painted)}; key -> paste event ${f(stats(page.map((p) => p.toPaste)))}; key -> in the editor ${f(stats(page.map((p) => p.toEditor)))}`);
  console.log(`${name}: the same transfer between two plain X clients ${f(x)} (${((100 * x.median) / painted.median).toFixed(0)}% of the paste)${size >= 1024 * 1024 ? `; target <= 1000 ms: ${painted.median <= 1000 ? 'met' : 'not met'}` : ''}`);
}
console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);

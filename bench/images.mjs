// Images through the real program under Xvfb: a pasted 50 MB image, from the
// paste until its link stands in the text (target <= 1.5 s), and a pasted
// 60 MB image, from the paste until its refusal shows (target <= 100 ms).
// Those two pastes are made by script in the page (a File made there).
//
// Beside them, the ways a writer brings a 60 MB image (a real PNG), each from
// the key press or the drop until the refusal shows: Ctrl+V with the image's
// bytes on the clipboard (image/png, as a screenshot tool or a browser puts
// it there), Ctrl+V with the file copied in a file manager (text/uri-list),
// and the file dropped from another program's window (XDND). Another
// program (bench/images.py, python3 with GTK) holds the clipboard or the drag;
// xdotool presses Ctrl+V into the program's window and moves the pointer for
// the drop. A refusal not shown within 15 s counts as never shown.
//   RUNS=<rounds>  BEFORE=<an older build's program> measured in the same rounds
//
// Then the same three ways with a 20 MB PNG, each from the key press or the
// drop until the image's link stands in the text (no target: a program that
// never links it shows "not linked").
//
// Also what WebKit alone takes to answer File.size for a File just made of
// 60 MB in the page (it waits until its network process has taken in the
// bytes): no refusal of a script-made File can come sooner.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const RUNS = Number(process.env.RUNS ?? 3);

const PASTE = `
  const done = arguments[arguments.length - 1];
  const [mb, name, until] = arguments;
  const bytes = new Uint8Array(mb * 1024 * 1024);
  for (let i = 0; i < bytes.length; i += 4096) bytes[i] = (i * 2654435761) >>> 24;
  const data = new DataTransfer();
  data.items.add(new File([bytes], name, { type: 'image/png' }));
  const view = document.querySelector('.cm-content').cmTile.root.view;
  const start = performance.now();
  const banner = () => document.querySelector('#banner:not([hidden])')?.textContent.includes('50 MB');
  const seen = () => until === 'link' ? view.state.doc.toString().includes('](medier/') : banner();
  const check = () => (seen() ? done(performance.now() - start) : setTimeout(check, 5));
  view.contentDOM.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  check();`;

const SIZE = `
  const bytes = new Uint8Array(60 * 1024 * 1024);
  for (let i = 0; i < bytes.length; i += 4096) bytes[i] = (i * 2654435761) >>> 24;
  const file = new File([bytes], 'x.png', { type: 'image/png' });
  const start = performance.now();
  return file.size > 0 ? performance.now() - start : -1;`;

// Notes in the page the wall-clock time the refusal shows; the banner is
// emptied first.
const WATCH = `
  document.querySelectorAll('#banner button').forEach((b) => b.click());
  window.__refused = null;
  window.__pasted = false;
  document.addEventListener('paste', () => { window.__pasted = true; }, { capture: true, once: true });
  const banner = document.getElementById('banner');
  const seen = () => !banner.hidden && banner.textContent.includes('50 MB');
  const watch = new MutationObserver(() => { if (seen()) { window.__refused = Date.now(); watch.disconnect(); } });
  watch.observe(banner, { attributes: true, childList: true, subtree: true, characterData: true });`;

// Notes in the page the wall-clock time a new image link stands in the text.
const WATCH_LINK = `
  window.__linked = null;
  window.__pasted = false;
  document.addEventListener('paste', () => { window.__pasted = true; }, { capture: true, once: true });
  const view = document.querySelector('.cm-content').cmTile.root.view;
  const links = () => view.state.doc.toString().split('](medier/').length;
  const had = links();
  const timer = setInterval(() => { if (links() > had) { window.__linked = Date.now(); clearInterval(timer); } }, 5);`;

const NEVER_MS = 15000;
const HELPER = fileURLToPath(new URL('./images.py', import.meta.url));

// Another program holding `file` in `mode` (see images.py), ready.
async function holder(mode, file, log) {
  const child = spawn('/usr/bin/python3', [HELPER, mode, file], { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stderr.on('data', (d) => log.push(...String(d).trim().split('\n')));
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => String(d).includes('ready') && resolve());
    child.once('exit', (code) => reject(new Error(`images.py ${mode} ended (${code})`)));
  });
  return child;
}

// What is waited for: the refusal shown, or the image linked.
const UNTIL = {
  refusal: { watch: WATCH, seen: 'return window.__refused' },
  link: { watch: WATCH_LINK, seen: 'return window.__linked' },
};

async function seenSince(driver, start, until = 'refusal') {
  const { waitFor } = await import('../e2e/helpers.mjs');
  // A program that never shows it (it was not given the image) counts as null.
  const seen = await waitFor(() => driver.executeScript(UNTIL[until].seen), until, NEVER_MS).catch(() => null);
  return seen === null ? null : seen - start;
}

const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });

// The program's window: the one shown that is not the helper's.
const programWindow = () =>
  xdo('search', '--onlyvisible', '--name', '.').trim().split('\n').find((id) => !xdo('getwindowname', id).includes('images.py'));

// Ctrl+V with the clipboard held by another program in `mode`. The keys are
// X key presses (xdotool) into the program's window, as a writer's are:
// WebDriver's keys go to the page without passing through GTK.
async function realPaste(driver, mode, file, log, until = 'refusal') {
  const child = await holder(mode, file, log);
  try {
    // The program hears of the new owner first (it reads the text offered).
    await new Promise((r) => setTimeout(r, 1000));
    xdo('windowfocus', '--sync', programWindow());
    await driver.executeScript(UNTIL[until].watch);
    const start = Date.now();
    xdo('key', 'ctrl+v');
    const ms = await seenSince(driver, start, until);
    // The page's own paste reads the clipboard: its holder stays until it has
    // (a read left waiting on a holder gone holds the next paste 30 s).
    const { waitFor } = await import('../e2e/helpers.mjs');
    await waitFor(() => driver.executeScript('return window.__pasted'), 'the paste', NEVER_MS).catch(() => {});
    return ms;
  } finally {
    child.kill();
  }
}

// The file dragged from another program's window and dropped in the editor.
async function realDrop(driver, file, log, until = 'refusal') {
  const child = await holder('drag', file, log);
  try {
    const box = await driver.executeScript(
      'const r = document.querySelector(".cm-content").getBoundingClientRect(); return [screenX + r.left + r.width / 2, screenY + r.top + 10]',
    );
    const [x, y] = box.map(Math.round);
    xdo('mousemove', '--sync', 60, 60);
    xdo('mousedown', 1);
    for (const [dx, dy] of [[80, 80], [120, 120], [x - 10, y], [x, y]]) {
      xdo('mousemove', '--sync', dx, dy);
      await new Promise((r) => setTimeout(r, 150));
    }
    await new Promise((r) => setTimeout(r, 500));
    await driver.executeScript(UNTIL[until].watch);
    const start = Date.now();
    xdo('mouseup', 1);
    return await seenSince(driver, start, until);
  } finally {
    child.kill();
  }
}

// One round with the program in PENVIK_BIN; its figures as JSON on stdout.
async function round(r) {
  const { startWithText, editorAtEnd } = await import('../e2e/helpers.mjs');
  const dir = mkdtempSync(path.join(os.tmpdir(), 'images-bench-'));
  const program = await startWithText('Billeder.md', 'Et billede:\n');
  const log = [];
  try {
    const { driver } = program;
    await driver.manage().setTimeouts({ script: 120000 });
    const image = path.join(dir, `for stort ${r}.png`);
    execFileSync('/usr/bin/python3', [HELPER, 'make', image, '60']);
    // What the page does after opening a text (spelling, style, fonts) settles first.
    await new Promise((r) => setTimeout(r, 4000));
    await editorAtEnd(driver);
    const png = await realPaste(driver, 'png', image, log);
    const uris = await realPaste(driver, 'uris', image, log);
    const drop = await realDrop(driver, image, log);
    await driver.executeScript('document.querySelectorAll("#banner button").forEach((b) => b.click())');
    const refuse = await driver.executeAsyncScript(PASTE, 60, `for-stort-${r}.png`, 'banner');
    await driver.executeScript('document.querySelectorAll("#banner button").forEach((b) => b.click())');
    const save = await driver.executeAsyncScript(PASTE, 50, `stort-${r}.png`, 'link');
    await new Promise((r) => setTimeout(r, 1000));
    const size = await driver.executeScript(SIZE);
    const taken = path.join(dir, `billede ${r}.png`);
    execFileSync('/usr/bin/python3', [HELPER, 'make', taken, '20']);
    const pngLink = await realPaste(driver, 'png', taken, log, 'link');
    const urisLink = await realPaste(driver, 'uris', taken, log, 'link');
    const dropLink = await realDrop(driver, taken, log, 'link');
    if (process.env.IMAGES_LOG) console.error(log.join('\n'));
    return { save, refuse, size, png, uris, drop, pngLink, urisLink, dropLink };
  } finally {
    await program.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

if (process.env.IMAGES_ROUND) {
  console.log(JSON.stringify(await round(process.env.IMAGES_ROUND)));
  process.exit(0);
}

const programs = [
  ...(process.env.BEFORE ? [{ name: 'before', bin: process.env.BEFORE }] : []),
  { name: process.env.BEFORE ? 'after' : 'this build', bin: process.env.PENVIK_BIN },
];
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const before = load();
const KINDS = ['save', 'refuse', 'size', 'png', 'uris', 'drop', 'pngLink', 'urisLink', 'dropLink'];
const results = new Map(programs.map((p) => [p.name, Object.fromEntries(KINDS.map((k) => [k, []]))]));
for (let r = 0; r < RUNS; r++) {
  for (const p of programs) {
    const run = spawnSync(process.execPath, [fileURLToPath(import.meta.url)], {
      env: { ...process.env, PENVIK_BIN: p.bin, IMAGES_ROUND: String(r + 1) },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'inherit'],
      timeout: 600000,
    });
    const line = run.stdout.trim().split('\n').pop();
    if (run.status !== 0 || !line) throw new Error(`round ${r + 1} of ${p.name} failed (${run.status})`);
    const figures = JSON.parse(line);
    for (const k of KINDS) results.get(p.name)[k].push(figures[k]);
  }
}
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const line = (v) => `median ${median(v).toFixed(0)} ms (${v.map((x) => x.toFixed(0)).join(', ')})`;
for (const p of programs) {
  const { save, refuse, size, png, uris, drop, pngLink, urisLink, dropLink } = results.get(p.name);
  const met = (v, goal) => (median(v) <= goal ? 'met' : 'not met');
  const real = (v) =>
    v.some((x) => x === null)
      ? `not shown within ${NEVER_MS / 1000} s in ${v.filter((x) => x === null).length} of ${v.length} rounds; target <= 100 ms: not met`
      : `${line(v)}; target <= 100 ms: ${met(v, 100)}`;
  console.log(`[${p.name}] 50 MB image pasted (File made by script) -> link in the text: ${line(save)}; target <= 1500 ms: ${met(save, 1500)}`);
  console.log(`[${p.name}] 60 MB image pasted (File made by script) -> refusal shown: ${line(refuse)}; target <= 100 ms: ${met(refuse, 100)}`);
  console.log(`[${p.name}]   (WebKit's first File.size of a 60 MB File just made: ${line(size)})`);
  console.log(`[${p.name}] 60 MB PNG on the clipboard as image/png, Ctrl+V -> refusal shown: ${real(png)}`);
  console.log(`[${p.name}] 60 MB PNG copied as a file (text/uri-list), Ctrl+V -> refusal shown: ${real(uris)}`);
  console.log(`[${p.name}] 60 MB PNG dropped from another window (XDND), drop -> refusal shown: ${real(drop)}`);
  const linked = (v) =>
    v.some((x) => x === null) ? `not linked within ${NEVER_MS / 1000} s in ${v.filter((x) => x === null).length} of ${v.length} rounds` : line(v);
  console.log(`[${p.name}] 20 MB PNG on the clipboard as image/png, Ctrl+V -> link in the text: ${linked(pngLink)}`);
  console.log(`[${p.name}] 20 MB PNG copied as a file (text/uri-list), Ctrl+V -> link in the text: ${linked(urisLink)}`);
  console.log(`[${p.name}] 20 MB PNG dropped from another window (XDND), drop -> link in the text: ${linked(dropLink)}`);
}
console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);

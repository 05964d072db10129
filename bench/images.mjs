// Images through the real program under Xvfb: a pasted 50 MB image, from the
// paste until its link stands in the text (target <= 1.5 s), and a pasted
// 60 MB image, from the paste until its refusal shows (target <= 100 ms).
//   RUNS=<rounds>  BEFORE=<an older build's program> measured in the same rounds
//
// Beside them, what WebKit alone takes to answer File.size for a File just
// made of 60 MB (it waits until its network process has taken in the bytes):
// no refusal in the page can come sooner.
import { spawnSync } from 'node:child_process';
import os from 'node:os';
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

// One round with the program in PENVIK_BIN; its figures as JSON on stdout.
async function round(r) {
  const { startWithText } = await import('../e2e/helpers.mjs');
  const program = await startWithText('Billeder.md', 'Et billede:\n');
  try {
    await program.driver.manage().setTimeouts({ script: 120000 });
    // What the page does after opening a text (spelling, style, fonts) settles first.
    await new Promise((r) => setTimeout(r, 4000));
    const refuse = await program.driver.executeAsyncScript(PASTE, 60, `for-stort-${r}.png`, 'banner');
    await program.driver.executeScript('document.querySelectorAll("#banner button").forEach((b) => b.click())');
    const save = await program.driver.executeAsyncScript(PASTE, 50, `stort-${r}.png`, 'link');
    await new Promise((r) => setTimeout(r, 1000));
    const size = await program.driver.executeScript(SIZE);
    return { save, refuse, size };
  } finally {
    await program.stop();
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
const results = new Map(programs.map((p) => [p.name, { save: [], refuse: [], size: [] }]));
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
    for (const k of ['save', 'refuse', 'size']) results.get(p.name)[k].push(figures[k]);
  }
}
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const line = (v) => `median ${median(v).toFixed(0)} ms (${v.map((x) => x.toFixed(0)).join(', ')})`;
for (const p of programs) {
  const { save, refuse, size } = results.get(p.name);
  const met = (v, goal) => (median(v) <= goal ? 'met' : 'not met');
  console.log(`[${p.name}] 50 MB image pasted -> link in the text: ${line(save)}; target <= 1500 ms: ${met(save, 1500)}`);
  console.log(`[${p.name}] 60 MB image pasted -> refusal shown: ${line(refuse)}; target <= 100 ms: ${met(refuse, 100)}`);
  console.log(`[${p.name}]   (WebKit's first File.size of a 60 MB File just made: ${line(size)})`);
}
console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);

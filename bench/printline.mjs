// One paragraph that runs over many pages, in the print view of the real
// program: from Ctrl+P (its keydown in the page) to the page count shown with
// no layout left, and the number of pages. Three kinds of paragraph, each at
// several sizes: a line of "[a](" (the engine breaks it between "]" and "(",
// the layout's own word rule finds no break), a line of letters with no break
// at all, and prose run together into one paragraph. Linear: the time per
// page stays the same as the paragraph grows.
//   REPEATS=2500,10000,40000 (of the 4 characters of "[a](": 10,000 to
//   160,000 characters); RUNS=1; LIMIT=<ms> a layout may take (300000);
//   KINDS="link marks,letters,prose" (all)
import os from 'node:os';
import { Key } from 'selenium-webdriver';
import { startWithText, waitFor } from '../e2e/helpers.mjs';

const REPEATS = (process.env.REPEATS ?? '2500,10000,40000').split(',').map(Number);
const RUNS = Number(process.env.RUNS ?? 1);
const LIMIT = Number(process.env.LIMIT ?? 300000);

const ONLY = process.env.KINDS ? process.env.KINDS.split(',') : null;
const KINDS = {
  'link marks': (n) => '[a]('.repeat(n),
  'letters': (n) => 'a'.repeat(4 * n),
  'prose': (n) => 'Vi gik ned til havnen og så på bådene. '.repeat(Math.ceil((4 * n) / 39)).slice(0, 4 * n),
};

const WATCH = `
  window.__pl = { key: null, done: null };
  addEventListener("keydown", (e) => {
    if (window.__pl.key === null && e.ctrlKey && e.key.toLowerCase() === "p") window.__pl.key = performance.now();
  }, true);
  const tick = () => {
    const count = document.querySelector(".pv-pages-count")?.textContent ?? "";
    if (window.__pl.key !== null && /^\\d+ sider?$/.test(count) && !document.querySelector(".pv-laying")) {
      window.__pl.done = performance.now();
      window.__pl.pages = Number(count.split(" ")[0]);
      return;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

async function once(text) {
  let program;
  try {
    program = await startWithText('Lang.md', `Indledning.\n\n${text}\n\nSlut.\n`);
  } catch (err) {
    return { ms: null, pages: null, failed: `the text did not open: ${err.message}` };
  }
  const { driver } = program;
  try {
    await driver.executeScript(WATCH);
    await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
    try {
      await waitFor(() => driver.executeScript('return window.__pl.done !== null'), 'the pages', LIMIT);
    } catch {
      return { ms: null, pages: null };
    }
    const r = await driver.executeScript('return window.__pl');
    return { ms: r.done - r.key, pages: r.pages };
  } finally {
    await program.stop();
  }
}

console.log(`program: ${process.env.PENVIK_BIN}; load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} CPUs`);
for (const [kind, make] of Object.entries(KINDS)) {
  if (ONLY && !ONLY.includes(kind)) continue;
  for (const n of REPEATS) {
    for (let r = 0; r < RUNS; r++) {
      const { ms, pages, failed } = await once(make(n));
      const per = ms !== null && pages ? (ms / pages).toFixed(0) : '-';
      const shown = failed ?? (ms === null ? `not laid out within ${LIMIT / 1000} s` : `${ms.toFixed(0)} ms, ${pages} pages, ${per} ms a page`);
      console.log(`${kind.padEnd(10)} ${String(4 * n).padStart(7)} characters: ${shown} (load ${os.loadavg()[0].toFixed(1)})`);
    }
  }
}

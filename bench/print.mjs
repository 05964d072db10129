// The print view of a 1 MB text (Ctrl+P until the page count shows) and its
// PDF ("Gem som PDF": from the answered save dialog to the saved message), in
// the real program; beside each, the longest stretch the page could not
// answer (a timer in the page that should tick every 20 ms), the processor
// time the program's processes used (the figure a loaded machine stretches
// least) and the load average, since a busy machine stretches every figure.
//   bench/print.sh [build folder]      (targets: print view <= 5 s, PDF <= 10 s)
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { startWithText, waitFor } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 1);
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const visibleWindows = () => {
  try {
    return new Set(xdotool('search', '--onlyvisible', '--name', '.*').split('\n').filter(Boolean));
  } catch {
    return new Set();
  }
};

// About 1 MB of Markdown: headings, paragraphs, lists, quotes and notes.
function text1mb() {
  const sentence = 'Det var en mørk og stormfuld nat, og vinden rev i tagene over byen, mens lygterne blafrede. ';
  let out = '# En lang fortælling\n\n';
  const notes = [];
  for (let i = 1; out.length < 1_000_000; i++) {
    if (i % 40 === 0) out += `## Kapitel ${i / 40}\n\n`;
    if (i % 25 === 0) out += '- et punkt i en liste\n- og et punkt mere\n\n';
    if (i % 33 === 0) out += `> ${sentence.trim()}\n\n`;
    const note = i % 50 === 0 ? `[^n${i}]` : '';
    if (note) notes.push(`[^n${i}]: En note til afsnit ${i}.`);
    out += `${sentence.repeat(3 + (i % 4)).trim()}${note}\n\n`;
  }
  return `${out}${notes.join('\n')}\n`;
}

// Processor seconds used so far by the processes started for `home` (the
// program and its web processes), read from /proc.
function cpuSeconds(home) {
  let ticks = 0;
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (!readFileSync(`/proc/${pid}/environ`, 'latin1').includes(`HOME=${home}\0`)) continue;
      const fields = readFileSync(`/proc/${pid}/stat`, 'latin1').split(') ')[1].split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return ticks / 100;
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

// The longest gap between ticks of a 20 ms timer since the last call.
const BEAT = `
  if (!window.__beat) {
    window.__beat = { last: performance.now(), max: 0 };
    setInterval(() => {
      const now = performance.now();
      window.__beat.max = Math.max(window.__beat.max, now - window.__beat.last);
      window.__beat.last = now;
    }, 20);
  }
  const max = window.__beat.max;
  window.__beat.max = 0;
  window.__beat.last = performance.now();
  return max;`;

const text = text1mb();
const views = [];
const pdfs = [];
for (let r = 0; r < RUNS; r++) {
  const program = await startWithText('Lang.md', text, { authorName: 'Ane Forfatter' });
  const { driver, home } = program;
  try {
    await driver.executeScript(BEAT);
    const c0 = cpuSeconds(home.dir);
    const t0 = performance.now();
    await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
    await waitFor(() => driver.executeScript('return /\\d+ sider/.test(document.querySelector(".pv-pages-count")?.textContent ?? "") && !document.querySelector(".pv-progress")'), 'the print view', 600000);
    const viewMs = performance.now() - t0;
    const viewBlocked = await driver.executeScript(BEAT);
    const pages = await driver.executeScript('return document.querySelectorAll(".pv-sheet").length');
    views.push({ ms: viewMs, blocked: viewBlocked, pages, cpu: cpuSeconds(home.dir) - c0 });

    const out = path.join(home.dir, 'Ud');
    mkdirSync(out, { recursive: true });
    const target = path.join(out, 'Lang.pdf');
    const before = visibleWindows();
    await driver.executeScript('document.querySelector(\'.pv-actions [data-pv="pdf"]\').click()');
    const dialog = await waitFor(() => [...visibleWindows()].find((w) => !before.has(w)), 'the save dialog', 600000);
    await driver.sleep(300);
    xdotool('windowfocus', '--sync', dialog);
    xdotool('key', 'ctrl+a');
    xdotool('type', '--delay', '5', target);
    await driver.executeScript(BEAT);
    const c1 = cpuSeconds(home.dir);
    const t1 = performance.now();
    xdotool('key', 'Return');
    const banner = await waitFor(() => driver.executeScript('const b = document.getElementById("banner"); return !b.hidden && b.textContent'), 'the saved message', 600000);
    const pdfMs = performance.now() - t1;
    const pdfBlocked = await driver.executeScript(BEAT);
    const pdfPages = Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [target], { encoding: 'utf8' }))?.[1] ?? 0);
    pdfs.push({ ms: pdfMs, blocked: pdfBlocked, pages: pdfPages, bytes: statSync(target).size, banner, cpu: cpuSeconds(home.dir) - c1 });
  } finally {
    await program.stop();
  }
}

const load = os.loadavg()[0].toFixed(1);
const v = median(views.map((x) => x.ms)) / 1000;
const p = median(pdfs.map((x) => x.ms)) / 1000;
console.log(
  `print view of ${(text.length / 1e6).toFixed(2)} MB (${views[0].pages} pages): median ${v.toFixed(1)} s over ${RUNS} runs (${median(views.map((x) => x.cpu)).toFixed(1)} s of processor time), ` +
    `page blocked at most ${median(views.map((x) => x.blocked)).toFixed(0)} ms at a time (target <= 5 s)${v > 5 ? '  ABOVE TARGET' : ''}; load ${load}`,
);
console.log(
  `its PDF (${pdfs[0].pages} pages, ${(pdfs[0].bytes / 1e6).toFixed(1)} MB): median ${p.toFixed(1)} s (${median(pdfs.map((x) => x.cpu)).toFixed(1)} s of processor time), ` +
    `page blocked at most ${median(pdfs.map((x) => x.blocked)).toFixed(0)} ms at a time (target <= 10 s)${p > 10 ? '  ABOVE TARGET' : ''}; ` +
    `${/gemt/.test(pdfs[0].banner) ? 'saved' : `message: ${pdfs[0].banner}`}`,
);

// The PDF of a 1 MB text as the writer waits for it, in the real program:
// from Ctrl+P to the print view's pages painted (the frame after the one
// that first showed the page count with no progress left), then from the
// answered save dialog ("Gem som PDF") to the saved message, the file being
// finished; the sum is the PDF from the key, the time the dialog waits for
// the writer left out (the program prints a copy of the pages meanwhile).
// Beside each, and from the click on "Gem som PDF" to its dialog (where the
// page makes the copy), the longest the page was held at a time:
// the longest gap between its frames (requestAnimationFrame; for the view
// also when after the key it began) and between the
// ticks of a 20 ms timer. In the same rounds LibreOffice converts the same
// text, made a Word file by pandoc beforehand, to PDF (`soffice --headless
// --convert-to pdf`, its profile made before the first round), start to
// finished file. The machine's load stands beside every round.
//   bench/print.sh [build folder]      (RUNS=3 rounds; KEEP=folder keeps the PDFs)
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { startWithText, waitFor } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 3);
const KEEP = process.env.KEEP ?? null;
const LIMIT = 600000;
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const visibleWindows = () => {
  try {
    return new Set(xdotool('search', '--onlyvisible', '--name', '.*').split('\n').filter(Boolean));
  } catch {
    return new Set();
  }
};
const load = () => os.loadavg()[0].toFixed(1);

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

// Processor ticks used so far by each process started for `home` (the
// program and its web processes), read from /proc. Whose a process is is
// read once: reading another process's environment takes its memory lock,
// and polled it slows the very process measured.
const owners = new Map();
function cpuTicks(home) {
  const out = new Map();
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const key = `${home}:${pid}`;
      if (!owners.has(key)) owners.set(key, readFileSync(`/proc/${pid}/environ`, 'latin1').includes(`HOME=${home}\0`));
      if (!owners.get(key)) continue;
      const fields = readFileSync(`/proc/${pid}/stat`, 'latin1').split(') ')[1].split(' ');
      out.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return out;
}

// Processor seconds the processes of `home` use from now to `stop()`, read
// every 250 ms: a process that ends meanwhile (the PDF's copy) still counts
// with what it had used when last read.
function cpuMeter(home) {
  const first = cpuTicks(home);
  const last = new Map(first);
  const read = () => {
    for (const [pid, ticks] of cpuTicks(home)) {
      if (!first.has(pid)) first.set(pid, 0);
      last.set(pid, ticks);
    }
  };
  const timer = setInterval(read, 250);
  return {
    stop() {
      clearInterval(timer);
      read();
      let ticks = 0;
      for (const [pid, t] of last) ticks += t - first.get(pid);
      return ticks / 100;
    },
  };
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

// In the page: its frames and a 20 ms timer, the longest gap of each since
// the last reset; the time of Ctrl+P's keydown; and, once watching, the frame
// that first showed the finished page count and the frame after it, when
// that one had been painted.
const MONITOR = `
  if (!window.__pm) {
    const pm = (window.__pm = { frame: null, frameMax: 0, frameAt: null, beat: performance.now(), beatMax: 0, key: null, shown: null, painted: null, watch: false });
    const ready = () => /\\d+ sider/.test(document.querySelector(".pv-pages-count")?.textContent ?? "") && !document.querySelector(".pv-progress");
    const tick = () => {
      const t = performance.now();
      if (pm.frame !== null && t - pm.frame > pm.frameMax) {
        pm.frameMax = t - pm.frame;
        pm.frameAt = pm.frame;
      }
      pm.frame = t;
      if (pm.watch && pm.shown !== null && pm.painted === null) pm.painted = t;
      else if (pm.watch && pm.shown === null && ready()) pm.shown = t;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    setInterval(() => {
      const t = performance.now();
      pm.beatMax = Math.max(pm.beatMax, t - pm.beat);
      pm.beat = t;
    }, 20);
    addEventListener("keydown", (e) => {
      if (pm.watch && pm.key === null && e.ctrlKey && e.key.toLowerCase() === "p") pm.key = performance.now();
    }, true);
  }
  const pm = window.__pm;
  const out = { frameMax: pm.frameMax, frameAt: pm.frameAt, beatMax: pm.beatMax, key: pm.key, shown: pm.shown, painted: pm.painted };
  pm.frameMax = 0;
  pm.beatMax = 0;
  pm.beat = performance.now();
  pm.frame = null;
  if (arguments[0] === "watch") Object.assign(pm, { watch: true, key: null, shown: null, painted: null });
  return out;`;

async function penvik(text, round) {
  const program = await startWithText('Lang.md', text, { authorName: 'Ane Forfatter' });
  const { driver, home } = program;
  try {
    await driver.executeScript(MONITOR);
    await driver.sleep(500);
    await driver.executeScript(MONITOR, 'watch');
    const c0 = cpuMeter(home.dir);
    await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
    await waitFor(() => driver.executeScript('return window.__pm.painted !== null'), 'the print view painted', LIMIT);
    const v = await driver.executeScript(MONITOR);
    const pages = await driver.executeScript('return document.querySelectorAll(".pv-sheet").length');
    const view = { ms: v.painted - v.key, frame: v.frameMax, frameAt: v.frameAt === null ? 0 : v.frameAt - v.key, beat: v.beatMax, pages, cpu: c0.stop() };

    const out = path.join(home.dir, 'Ud');
    mkdirSync(out, { recursive: true });
    const target = path.join(out, 'Lang.pdf');
    const before = visibleWindows();
    await driver.executeScript(MONITOR);
    const t0 = performance.now();
    await driver.executeScript('document.querySelector(\'.pv-actions [data-pv="pdf"]\').click()');
    const dialog = await waitFor(() => [...visibleWindows()].find((w) => !before.has(w)), 'the save dialog', LIMIT);
    const d = await driver.executeScript(MONITOR);
    const click = { frame: d.frameMax, beat: d.beatMax };
    await driver.sleep(300);
    xdotool('windowfocus', '--sync', dialog);
    xdotool('key', 'ctrl+a');
    xdotool('type', '--delay', '5', target);
    await driver.executeScript(MONITOR);
    const c1 = cpuMeter(home.dir);
    const t1 = performance.now();
    xdotool('key', 'Return');
    const banner = await waitFor(() => driver.executeScript('const b = document.getElementById("banner"); return !b.hidden && b.textContent'), 'the saved message', LIMIT);
    const pdfMs = performance.now() - t1;
    const clickMs = performance.now() - t0;
    const p = await driver.executeScript(MONITOR);
    const pdfPages = Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [target], { encoding: 'utf8' }))?.[1] ?? 0);
    if (KEEP) copyFileSync(target, path.join(KEEP, `penvik-${round}.pdf`));
    const pdf = { ms: pdfMs, frame: p.frameMax, beat: p.beatMax, pages: pdfPages, bytes: statSync(target).size, saved: /gemt/.test(banner), banner, cpu: c1.stop() };
    return { view, click, pdf, total: view.ms + pdf.ms, withDialog: view.ms + clickMs };
  } finally {
    await program.stop();
  }
}

// LibreOffice: the Word file to PDF, start to finished file, in its own profile.
function libreOffice(docx, profile, outDir) {
  rmSync(path.join(outDir, 'Lang.pdf'), { force: true });
  const t0 = performance.now();
  const run = spawnSync('soffice', [`-env:UserInstallation=file://${profile}`, '--headless', '--convert-to', 'pdf', '--outdir', outDir, docx], { encoding: 'utf8' });
  const ms = performance.now() - t0;
  if (run.status !== 0) throw new Error(`soffice failed: ${run.stderr}`);
  const pdf = path.join(outDir, 'Lang.pdf');
  const pages = Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [pdf], { encoding: 'utf8' }))?.[1] ?? 0);
  return { ms, pages };
}

const text = text1mb();
if (KEEP) mkdirSync(KEEP, { recursive: true });
const work = mkdtempSync(path.join(os.tmpdir(), 'print-bench-'));
let lo = null;
try {
  execFileSync('soffice', ['--version'], { stdio: 'ignore' });
  const md = path.join(work, 'Lang.md');
  writeFileSync(md, text);
  const docx = path.join(work, 'Lang.docx');
  execFileSync('pandoc', ['-f', 'markdown', '-t', 'docx', '-o', docx, md]);
  const profile = path.join(work, 'lo-profile');
  const warm = path.join(work, 'Varm.docx');
  execFileSync('pandoc', ['-f', 'markdown', '-t', 'docx', '-o', warm], { input: '# Varm\n\nEt afsnit.\n' });
  spawnSync('soffice', [`-env:UserInstallation=file://${profile}`, '--headless', '--convert-to', 'pdf', '--outdir', work, warm]);
  lo = { docx, profile };
} catch (err) {
  console.log(`LibreOffice or pandoc missing (${err.message.split('\n')[0]}): measuring without them`);
}

const rounds = [];
try {
  for (let r = 0; r < RUNS; r++) {
    const loadAt = load();
    const p = await penvik(text, r);
    const l = lo ? libreOffice(lo.docx, lo.profile, work) : null;
    if (l && KEEP) copyFileSync(path.join(work, 'Lang.pdf'), path.join(KEEP, `libreoffice-${r}.pdf`));
    rounds.push({ ...p, lo: l, load: loadAt });
    console.log(
      `round ${r + 1} (load ${loadAt}): Penvik key -> pages painted ${(p.view.ms / 1000).toFixed(1)} s (frames held up to ${p.view.frame.toFixed(0)} ms from ${(p.view.frameAt / 1000).toFixed(2)} s, timer ${p.view.beat.toFixed(0)} ms), ` +
        `click -> dialog: frames held up to ${p.click.frame.toFixed(0)} ms, ` +
        `saved -> PDF ${(p.pdf.ms / 1000).toFixed(1)} s (frames held up to ${p.pdf.frame.toFixed(0)} ms, timer ${p.pdf.beat.toFixed(0)} ms), key -> PDF ${(p.total / 1000).toFixed(1)} s (${(p.withDialog / 1000).toFixed(1)} s with the bench's time in the dialog)` +
        `${l ? `; LibreOffice ${(l.ms / 1000).toFixed(1)} s (${l.pages} pages)` : ''}`,
    );
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

const s = (ms) => (ms / 1000).toFixed(1);
const held = (list) => Math.max(...list);
const [first] = rounds;
console.log(`--- ${(text.length / 1e6).toFixed(2)} MB, ${first.view.pages} pages in the view, ${first.pdf.pages} in the PDF (${(first.pdf.bytes / 1e6).toFixed(1)} MB); ${RUNS} rounds at load ${rounds.map((x) => x.load).join(', ')} on ${os.cpus().length} CPUs`);
console.log(
  `print view, key -> pages painted: median ${s(median(rounds.map((x) => x.view.ms)))} s (${median(rounds.map((x) => x.view.cpu)).toFixed(1)} s of processor time); ` +
    `page held at most ${held(rounds.map((x) => x.view.frame)).toFixed(0)} ms between frames (timer ${held(rounds.map((x) => x.view.beat)).toFixed(0)} ms)`,
);
console.log(
  `PDF, saved -> file: median ${s(median(rounds.map((x) => x.pdf.ms)))} s (${median(rounds.map((x) => x.pdf.cpu)).toFixed(1)} s of processor time); ` +
    `page held at most ${held(rounds.map((x) => x.pdf.frame)).toFixed(0)} ms between frames (timer ${held(rounds.map((x) => x.pdf.beat)).toFixed(0)} ms); ` +
    `${rounds.every((x) => x.pdf.saved) ? 'saved' : `message: ${rounds.find((x) => !x.pdf.saved).pdf.banner}`}`,
);
const total = median(rounds.map((x) => x.total));
console.log(`"Gem som PDF" -> the dialog (the copy made and sent): page held at most ${held(rounds.map((x) => x.click.frame)).toFixed(0)} ms between frames (timer ${held(rounds.map((x) => x.click.beat)).toFixed(0)} ms)`);
const held200 = held(rounds.flatMap((x) => [x.view.frame, x.click.frame, x.pdf.frame]));
if (lo) {
  const l = median(rounds.map((x) => x.lo.ms));
  console.log(
    `PDF from the key: Penvik median ${s(total)} s (${rounds.map((x) => s(x.total)).join(', ')}; with the bench's time in the dialog ${rounds.map((x) => s(x.withDialog)).join(', ')}) against LibreOffice ${s(l)} s (${rounds.map((x) => s(x.lo.ms)).join(', ')}; ${first.lo.pages} pages)` +
      `${total > l ? '  SLOWER THAN LIBREOFFICE' : ''}${held200 > 200 ? `; page held ${held200.toFixed(0)} ms > 200 ms` : ''}`,
  );
} else {
  console.log(`PDF from the key: Penvik median ${s(total)} s${held200 > 200 ? `; page held ${held200.toFixed(0)} ms > 200 ms` : ''}`);
}

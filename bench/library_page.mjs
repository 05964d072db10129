// The library of 10,000 texts as a writer meets it in the real program, each
// figure taken in a fresh start of the program (the search index and the
// metadata cache already on disk from an earlier run, as after any restart):
//   quick-open: Ctrl+O to its list painted, then each key to the next frame;
//   the library panel: the first search typed into it to its first rows
//   painted, and to a row further down the results drawn;
//   the first search of all texts after a start, as the page asks for it.
// A frame is painted when the second animation frame after the change runs.
// The same is measured from outside, as a writer sees it: keys pressed on the
// X server (XTest) to the rows' pixels as they end up (bench/paintlat.c).
// OUTSIDE=only measures only that; PAINT_DEBUG=1 prints each outside key and
// what the page did meanwhile (keys, rows, frames).
// BEFORE=<an older build's program> measures it in the same rounds, each
// round starting the older program first.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import readline from 'node:readline';
import os from 'node:os';
import path from 'node:path';
import { Builder } from 'selenium-webdriver';
import { LIMIT_MS, bin, endProgramsIn, freePort, testHome, waitFor } from '../e2e/helpers.mjs';

const TEXTS = Number(process.env.TEXTS ?? 10000);
const RUNS = Number(process.env.RUNS ?? 3);
const OUTSIDE_ONLY = process.env.OUTSIDE === 'only';
const FOLDERS = 100;
// A writer reaches for the library a moment after the window shows the text.
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 1500);

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const p95 = (v) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(v.length * 0.95))];
const loads = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');
const range = (v) => `median ${median(v).toFixed(0)} ms (min ${Math.min(...v).toFixed(0)}, max ${Math.max(...v).toFixed(0)})`;

const WORDS = 'og skoven aften hun vandmølle kaffe stille brevet søster morgen sne lyset gik havet regnen døren'.split(' ');
function text(i) {
  const words = [];
  for (let w = 0; w < 250; w++) words.push(WORDS[(i * 7 + w * 3 + (w >> 4)) % WORDS.length]);
  const rare = i % 97 === 0 ? ' sølvbryllup' : '';
  return `# Kapitel ${i}\n\n${words.join(' ')}${rare}.\n\n#roman\n`;
}

const home = testHome();
home.env.KX_SPROG = 'da';
const lib = path.join(home.dir, 'Tekster');
for (let d = 0; d < FOLDERS; d++) mkdirSync(path.join(lib, `Mappe ${d}`), { recursive: true });
for (let i = 0; i < TEXTS; i++) {
  writeFileSync(path.join(lib, `Mappe ${i % FOLDERS}`, `Kapitel ${i}.md`), text(i));
}
const start = path.join(lib, 'Start.md');
writeFileSync(start, 'Her begynder det.\n');
const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
mkdirSync(data, { recursive: true });
writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [lib] }));
// A caret that blinks would keep the pixels from ever being still.
mkdirSync(path.join(home.env.XDG_CONFIG_HOME, 'gtk-3.0'), { recursive: true });
writeFileSync(path.join(home.env.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-cursor-blink = false\n');

// The outside measure: bench/paintlat.c, driven a line at a time.
const tools = mkdtempSync(path.join(os.tmpdir(), 'penvik-paintlat-'));
execFileSync('gcc', ['-O2', '-o', path.join(tools, 'paintlat'), 'bench/paintlat.c', '-lX11', '-lXtst', '-lXdamage'], { stdio: 'inherit' });
const paint = (() => {
  const child = spawn(path.join(tools, 'paintlat'), ['800'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(l));
  const ask = (line) => new Promise((r) => { waiting.push(r); child.stdin.write(`${line}\n`); });
  return {
    // The window's place, and the page's offset in it (the web view fills its bottom).
    async window() {
      const [, x, y, w, h] = (await ask('window')).split(' ').map(Number);
      const [iw, ih] = await driver.executeScript('return [innerWidth, innerHeight]');
      return { x, y, w, h, dx: w - iw, dy: h - ih };
    },
    // A page rectangle {left, top, width, height} watched from now on.
    watch: (win, r) => ask(`rect ${Math.round(r.left + win.dx)} ${Math.round(r.top + win.dy)} ${Math.floor(r.width)} ${Math.floor(r.height)}`),
    // Keys (and clicks at page points) -> {first, final} ms to the watched pixels.
    async keys(win, specs) {
      const s = specs.map((k) => (typeof k === 'string' ? k : `click:${Math.round(k.x + win.dx)}:${Math.round(k.y + win.dy)}`));
      const [, first, final] = (await ask(`keys ${s.join(' ')}`)).split(' ').map(Number);
      if (process.env.PAINT_DEBUG) console.log('keys', s.join(' '), first, final, JSON.stringify(win), await driver.executeScript('const a = document.activeElement; return [a?.tagName, a?.className, a?.value, document.querySelectorAll("#overlay [role=option]").length]'));
      return { first, final };
    },
    end: () => child.kill(),
  };
})();
const keysOf = (text) => [...text].map((c) => (c === ' ' ? 'space' : c));

// The program `binary` under its own WebKitWebDriver.
async function driverWith(binary) {
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env: home.env, stdio: ['ignore', 'ignore', 'inherit'] });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/status`)).ok, 'WebKitWebDriver');
  return {
    async start(args) {
      const d = await new Builder()
        .usingServer(url)
        .withCapabilities({ browserName: 'penvik', 'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] } })
        .build();
      await d.manage().setTimeouts({ script: LIMIT_MS, pageLoad: LIMIT_MS });
      return d;
    },
    async stop() {
      driverProcess.kill();
      await endProgramsIn(home, 10_000);
    },
  };
}

let wd = null;
let driver = null;
// Runs an async function body in the main window and answers its result.
const inPage = (body) =>
  driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async () => { ${body} })().then(done, (e) => done({ error: String(e) }));`);
const invokeInPage = (name, args) =>
  inPage(`const r = await window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({ cmd: ${JSON.stringify(name)}, args: ${JSON.stringify(args)} }));
    const a = typeof r === "string" ? JSON.parse(r) : r; return a && "ok" in a ? a.ok : null;`);

const FRAME = 'const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));';

async function begin(binary) {
  wd = await driverWith(binary);
  driver = await wd.start([start]);
  await waitFor(
    () => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("Her begynder")'),
    'the start text',
    60000,
  );
  await new Promise((r) => setTimeout(r, SETTLE_MS));
}
async function end() {
  await driver.quit().catch(() => {});
  driver = null;
  await wd.stop();
  wd = null;
}

// Ctrl+O to the first painted list, a second Ctrl+O in the same run, and each key typed.
async function quickOpenRun() {
  return inPage(`${FRAME}
    const open = async () => {
      const t = performance.now();
      document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "o", code: "KeyO", ctrlKey: true, bubbles: true, cancelable: true }));
      while (!document.querySelector("#overlay .quick [role=option]")) await new Promise((r) => requestAnimationFrame(r));
      await frame();
      return performance.now() - t;
    };
    const close = async () => {
      document.querySelector("#overlay .quick input").dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
      await frame();
    };
    const first = await open();
    const field = document.querySelector("#overlay .quick input");
    const keys = [];
    const scripts = [];
    for (const q of ["kap 31", "mappe 7 kap", "zq"]) {
      for (let i = 1; i <= q.length; i++) {
        const t = performance.now();
        field.value = q.slice(0, i);
        field.dispatchEvent(new Event("input"));
        scripts.push(performance.now() - t);
        await frame();
        keys.push(performance.now() - t);
      }
    }
    // The same wait for two frames with nothing changed: the floor under every key.
    const floor = [];
    for (let i = 0; i < 20; i++) {
      const t = performance.now();
      await frame();
      floor.push(performance.now() - t);
    }
    await close();
    const second = await open();
    await close();
    return { first, second, keys, scripts, floor };`);
}

// The same from outside: Ctrl+O pressed to the list's rows painted, each key
// typed to the dialog painted as it stays (its field and its rows), Ctrl+O
// again. The list's and the dialog's places are learnt in the earlier run.
let quickRects = null;
async function quickOpenOutside() {
  const win = await paint.window();
  await paint.watch(win, quickRects.list);
  await trace();
  const first = await paint.keys(win, ['ctrl+o']);
  await waitFor(() => driver.executeScript('return !!document.querySelector("#overlay .quick [role=option]")'), 'the quick-open list');
  await trace(true);
  await paint.watch(win, quickRects.dialog);
  const keys = [];
  for (const q of ['kap 31', 'mappe 7 kap', 'zq']) {
    for (const k of keysOf(q)) {
      const r = await paint.keys(win, [k]);
      if (r.final >= 0) keys.push(r.final);
    }
    for (let i = 0; i < q.length; i++) await paint.keys(win, ['BackSpace']);
  }
  await paint.keys(win, ['Escape']);
  await waitFor(() => driver.executeScript('return !document.querySelector("#overlay .quick")'), 'quick-open closed');
  await paint.watch(win, quickRects.list);
  await trace();
  const second = await paint.keys(win, ['ctrl+o']);
  await trace(true);
  await paint.keys(win, ['Escape']);
  await trace(true);
  return { first: first.final, second: second.final, keys };
}

// With PAINT_DEBUG, what the page did meanwhile: keys, the overlay's
// children, frames (`show` prints and starts over).
async function trace(show = false) {
  if (!process.env.PAINT_DEBUG) return;
  if (show) console.log(JSON.stringify(await driver.executeScript('const l = window.__trace ?? []; window.__trace = []; return l')));
  await driver.executeScript(`if (window.__traced) return; window.__traced = true; const log = window.__trace = [];
    const t = (what) => window.__trace.push([what, Math.round(performance.now())]);
    document.addEventListener("keydown", (e) => t("key " + e.key), true);
    new MutationObserver(() => t("overlay " + document.querySelectorAll("#overlay [role=option]").length)).observe(document.getElementById("overlay"), { childList: true, subtree: true });
    const frame = () => { t("frame"); requestAnimationFrame(frame); }; requestAnimationFrame(frame);`);
  await driver.executeScript('window.__trace = []');
}

// The panel's first search from outside: a click into its field, then
// "kapitel 12" typed at once, from its first key to the rows' pixels as they
// end up.
async function panelOutside() {
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: true } }))');
  await waitFor(() => driver.executeScript('return !!document.getElementById("lp-tab-bibliotek") && !!document.querySelector("#lv-bibliotek input")'), 'the library tab');
  await driver.executeScript('document.getElementById("lp-tab-bibliotek").click()');
  await waitFor(() => driver.executeScript('return document.querySelectorAll("#lv-bibliotek .lib-row").length > 0'), 'the library folder');
  await new Promise((r) => setTimeout(r, 500));
  const [field, list] = await driver.executeScript(`const f = document.querySelector("#lv-bibliotek input").getBoundingClientRect();
    const l = document.querySelector("#lv-bibliotek .lib-list").getBoundingClientRect();
    return [{ x: f.left + f.width / 2, y: f.top + f.height / 2 }, { left: l.left, top: l.top, width: Math.max(1, l.width - 16), height: Math.min(l.height, innerHeight - l.top) }];`);
  const win = await paint.window();
  await paint.watch(win, list);
  // A writer's hand goes from the mouse to the keys: 100 ms.
  await paint.keys(win, [field]);
  await new Promise((r) => setTimeout(r, 100));
  if (process.env.PAINT_DEBUG) await driver.executeScript(`const log = window.__trace = [];
    const t = (what) => log.push([what, Math.round(performance.now())]);
    document.addEventListener("keydown", (e) => t("key " + e.key), true);
    new MutationObserver(() => t("list " + document.querySelectorAll("#lv-bibliotek .lib-row").length)).observe(document.querySelector("#lv-bibliotek .lib-list"), { childList: true });
    new MutationObserver(() => t("chips")).observe(document.querySelector("#lv-bibliotek .lib-chips"), { childList: true });
    const frame = () => { t("frame"); if (log.length < 400) requestAnimationFrame(frame); }; requestAnimationFrame(frame);`);
  const r = await paint.keys(win, keysOf('kapitel 12'));
  if (process.env.PAINT_DEBUG) console.log(JSON.stringify(await driver.executeScript('return window.__trace')));
  if (process.env.PAINT_DEBUG) console.log('panel', await driver.executeScript('return [document.querySelector("#lv-bibliotek input").value, document.querySelector("#lv-bibliotek .lib-title").textContent, document.querySelectorAll("#lv-bibliotek .lib-row").length]'));
  return r;
}

// The library tab of a pinned left panel, then one word typed into its search:
// the time to its first rows painted (what a writer sees of the results in
// the panel), and to the row of a text named "Kapitel 12…" (the 166th result,
// out of sight below them) drawn and painted.
async function panelRun() {
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: true } }))');
  await waitFor(() => driver.executeScript('return !!document.getElementById("lp-tab-bibliotek") && !!document.querySelector("#lv-bibliotek input")'), 'the library tab');
  await driver.executeScript('document.getElementById("lp-tab-bibliotek").click()');
  return inPage(`${FRAME}
    const search = document.querySelector("#lv-bibliotek input");
    const rows = () => [...document.querySelectorAll("#lv-bibliotek .lib-row")];
    const shown = () => document.querySelector("#lv-bibliotek .lib-title")?.textContent === "Søgning" && rows().length > 0;
    const hit = () => rows().some((r) => /Kapitel 12\\d*\\.md$/.test(r.dataset.path ?? ""));
    // Typed at once after the click into the field, and typed after a
    // writer's pause of 300 ms there (the index forgotten in between).
    const run = async (pause) => {
      search.focus();
      if (pause) await new Promise((r) => setTimeout(r, pause));
      const t = performance.now();
      search.value = "kapitel 12";
      search.dispatchEvent(new Event("input"));
      while (!shown()) await new Promise((r) => requestAnimationFrame(r));
      await frame();
      const first = performance.now() - t;
      while (!hit()) await new Promise((r) => requestAnimationFrame(r));
      await frame();
      return { first, hit: performance.now() - t };
    };
    const atOnce = await run(0);
    search.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    search.blur();
    window.dispatchEvent(new Event("kx-moved"));
    await new Promise((r) => setTimeout(r, 500));
    const paused = await run(300);
    return { atOnce, paused };`);
}

// The first search of all texts: the page's call to its answer.
async function searchRun() {
  return inPage(`const t = performance.now();
    const r = await window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({ cmd: "search_library", args: { query: "sølvbryllup" } }));
    const ms = performance.now() - t;
    const a = typeof r === "string" ? JSON.parse(r) : r;
    return { ms, hits: Array.isArray(a?.ok) ? a.ok.length : -1 };`);
}

const programs = process.env.BEFORE ? [['before', path.resolve(process.env.BEFORE)], ['after', bin]] : [['', bin]];
const figures = new Map(programs.map(([name]) => [name, {
  quick: { first: [], second: [], keys: [], scripts: [], floor: [] },
  panel: [], panelHit: [], panelPaused: [], panelPausedHit: [], search: [], hits: 0, loads: [],
  outside: { quickFirst: [], quickSecond: [], keys: [], panelFirst: [], panel: [] },
}]));
console.log(`load average before: ${loads()}`);
try {
  // An earlier run: the search index and the metadata cache are written.
  await begin(bin);
  await invokeInPage('library_index', {});
  await waitFor(async () => Array.isArray(await invokeInPage('search_library', { query: 'sølvbryllup' })), 'the first index', 600000);
  quickRects = await inPage(`document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "o", code: "KeyO", ctrlKey: true, bubbles: true, cancelable: true }));
    while (!document.querySelector("#overlay .quick [role=option]")) await new Promise((r) => requestAnimationFrame(r));
    const l = document.querySelector("#overlay .quick [role=listbox]").getBoundingClientRect();
    const d = document.querySelector("#overlay .quick").getBoundingClientRect();
    document.querySelector("#overlay .quick input").dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    return { list: { left: l.left, top: l.top, width: Math.max(1, l.width - 16), height: l.height },
      dialog: { left: d.left, top: d.top, width: Math.max(1, d.width - 16), height: d.height } };`);
  await end();
  for (let run = 0; run < RUNS; run++) {
    for (const [name, binary] of programs) {
      const f = figures.get(name);
      f.loads.push(os.loadavg()[0]);
      if (!OUTSIDE_ONLY) {
        await begin(binary);
        const q = await quickOpenRun();
        f.quick.first.push(q.first);
        f.quick.second.push(q.second);
        f.quick.keys.push(...q.keys);
        f.quick.scripts.push(...q.scripts);
        f.quick.floor.push(...q.floor);
        await end();
        await begin(binary);
        const p = await panelRun();
        f.panel.push(p.atOnce.first);
        f.panelHit.push(p.atOnce.hit);
        f.panelPaused.push(p.paused.first);
        f.panelPausedHit.push(p.paused.hit);
        await end();
        await begin(binary);
        const s = await searchRun();
        f.search.push(s.ms);
        f.hits = s.hits;
        await end();
      }
      await begin(binary);
      const qo = await quickOpenOutside();
      f.outside.quickFirst.push(qo.first);
      f.outside.quickSecond.push(qo.second);
      f.outside.keys.push(...qo.keys);
      await end();
      await begin(binary);
      const po = await panelOutside();
      f.outside.panelFirst.push(po.first);
      f.outside.panel.push(po.final);
      await end();
      f.loads.push(os.loadavg()[0]);
    }
  }
} finally {
  if (driver) await end();
  paint.end();
  home.cleanup();
}
for (const [name, f] of figures) {
  const tag = name ? `${name}: ` : '';
  const load = `(load ${Math.min(...f.loads).toFixed(1)}-${Math.max(...f.loads).toFixed(1)})`;
  if (f.panel.length > 0) {
    const { quick } = f;
    console.log(`${tag}quick-open, ${TEXTS} texts: Ctrl+O -> list painted, first after start ${range(quick.first)}; again ${range(quick.second)} (goal <= 150 ms) ${load}`);
    console.log(`${tag}quick-open, ${quick.keys.length} keys: key -> painted median ${median(quick.keys).toFixed(1)} ms, p95 ${p95(quick.keys).toFixed(1)} ms (goal <= 33 ms); of which the input handler median ${median(quick.scripts).toFixed(1)} ms; two frames with no change median ${median(quick.floor).toFixed(1)} ms ${load}`);
    console.log(`${tag}library panel, ${TEXTS} texts: first search typed at once after the click into the field -> first rows painted ${range(f.panel)} (goal <= 300 ms); the 166th row drawn ${range(f.panelHit)} ${load}`);
    console.log(`${tag}library panel, ${TEXTS} texts: the same typed 300 ms after the click -> first rows painted ${range(f.panelPaused)} (goal <= 300 ms); the 166th row drawn ${range(f.panelPausedHit)} ${load}`);
  }
  const o = f.outside;
  console.log(`${tag}from outside (XTest -> pixels): Ctrl+O -> list painted, first after start ${range(o.quickFirst)}; again ${range(o.quickSecond)} (goal <= 150 ms) ${load}`);
  console.log(`${tag}from outside: quick-open, ${o.keys.length} keys -> the dialog painted as it stays (field and rows) median ${median(o.keys).toFixed(1)} ms, p95 ${p95(o.keys).toFixed(1)} ms (goal <= 33 ms) ${load}`);
  console.log(`${tag}from outside: library panel, a click into the field, then "kapitel 12" typed at once -> rows painted as they stay ${range(o.panel)} (goal <= 300 ms); first change of the rows ${range(o.panelFirst)} ${load}`);
  if (f.search.length > 0) console.log(`${tag}first search after start (${f.hits} hits): ${range(f.search)} (goal <= 100 ms) ${load}`);
}
console.log(`load average after: ${loads()}`);

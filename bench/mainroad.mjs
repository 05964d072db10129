// A 5 MB text given on the command line: time from exec until a typed key
// shows in the editor (target <= 1.5 s). The program is started by
// WebKitWebDriver, so the time also holds the driver's session start; the
// program's own share (exec -> window shown with the text) is reported too.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Builder, By } from 'selenium-webdriver';
import { bin, freePort, testHome, waitFor } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 5);
const SIZE = 5 * 1024 * 1024;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

function bigText() {
  const para =
    'Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen, og lyset faldt skråt ' +
    'hen over tagene. Hun tænkte på brevet, som stadig lå uåbnet i lommen, og på alt det, hun ikke havde sagt.\r\n\r\n';
  let out = '# En lang tekst\r\n\r\n';
  let n = 0;
  while (out.length < SIZE) out += `## Kapitel ${++n}\r\n\r\n` + para.repeat(20);
  return out + 'SLUT\r\n';
}

// Keys typed while the autosave after the first key runs (it starts 1.5 s
// after the last key): the longest time from sending a key until it shows,
// and the longest gap between two frames of the page meanwhile, which is what
// a key pressed at the worst moment waits before it can be drawn.
async function typingDuringAutosave(driver, content) {
  await driver.executeScript(`
    window.__gaps = { last: performance.now(), max: 0, on: true };
    const tick = (t) => {
      const g = window.__gaps;
      g.max = Math.max(g.max, t - g.last);
      g.last = t;
      if (g.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);`);
  await new Promise((r) => setTimeout(r, 1300));
  await driver.executeScript('window.__gaps.max = 0; window.__gaps.last = performance.now();');
  let maxKey = 0;
  const end = performance.now() + 1500;
  for (let i = 0; performance.now() < end; i++) {
    const mark = `q${i}`;
    const t = performance.now();
    await content.sendKeys(mark);
    await waitFor(
      () => driver.executeScript('return document.querySelector(".cm-content").textContent.includes(arguments[0])', mark),
      'a key during the autosave',
      60000,
    );
    maxKey = Math.max(maxKey, performance.now() - t);
    // Stop typing once the save has begun, so that it is not put off.
    if (i === 2) await new Promise((r) => setTimeout(r, 200));
  }
  const gap = await driver.executeScript('window.__gaps.on = false; return window.__gaps.max');
  return { keyDuringSave: maxKey, frameGap: gap };
}

async function once(file) {
  const home = testHome();
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env: home.env, stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/status`)).ok, 'WebKitWebDriver');
  const t0 = performance.now();
  const driver = await new Builder()
    .usingServer(url)
    .withCapabilities({ browserName: 'penvik', 'webkitgtk:browserOptions': { binary: bin, args: ['--automation', file] } })
    .build();
  const tSession = performance.now();
  try {
    await waitFor(
      () => driver.executeScript('return document.visibilityState === "visible" && !!document.querySelector(".cm-line")'),
      'the text shown',
      60000,
    );
    const content = await driver.findElement(By.css('.cm-content'));
    await content.sendKeys('Ø');
    await waitFor(() => driver.executeScript('return document.querySelector(".cm-content").textContent.includes("Ø")'), 'the key', 60000);
    const tKey = performance.now();
    const log = readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
    const ready = Number(/klar efter (\d+) ms/.exec(log)?.[1]);
    const during = await typingDuringAutosave(driver, content);
    return { total: tKey - t0, session: tSession - t0, ready, ...during };
  } finally {
    await driver.quit().catch(() => {});
    driverProcess.kill();
    home.cleanup();
  }
}

const dir = testHome();
mkdirSync(dir.dir, { recursive: true });
const file = path.join(dir.dir, 'Lang tekst.md');
writeFileSync(file, bigText());
const results = [];
await once(file); // warm the file cache
for (let i = 0; i < RUNS; i++) results.push(await once(file));
dir.cleanup();

const total = median(results.map((r) => r.total));
const session = median(results.map((r) => r.session));
const ready = median(results.map((r) => r.ready));
console.log(`5 MB text, ${RUNS} runs (medians):`);
console.log(`  exec -> typed key shown: ${total.toFixed(0)} ms (target <= 1500 ms; includes the driver's session start)`);
console.log(`  driver session start (program launched, page asked for): ${session.toFixed(0)} ms`);
console.log(`  program's own "klar efter" (start -> window shown with the text): ${ready.toFixed(0)} ms`);
const keyDuringSave = median(results.map((r) => r.keyDuringSave));
const frameGap = median(results.map((r) => r.frameGap));
console.log(`  typing while the autosave runs, slowest key sent -> shown: ${keyDuringSave.toFixed(0)} ms (includes the driver's round trips)`);
console.log(`  typing while the autosave runs, longest frame gap: ${frameGap.toFixed(0)} ms (target <= 33 ms)`);

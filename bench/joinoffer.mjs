// The offer to join broken lines for a 5 MB hard-wrapped text, through the
// real program under Xvfb. Two starts of the same text in the same home: the
// first with the offer (start to banner, and the longest gap between two
// frames of the page from the text in the editor until the banner shows), the
// second with the offer declined for the text, watched for as long, so that
// the gaps the start of a 5 MB text makes anyway can be told from the
// offer's. The count itself, run here in node, for scale.
import { mkdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { joinedLineCount } from '../ui/commands/transform.js';
import { driverFor, programsIn, testHome, waitFor } from '../e2e/helpers.mjs';

const SIZE = Number(process.env.SIZE ?? 5 * 1024 * 1024);

function textOf(size) {
  const para = 'Det var sidst på eftermiddagen, da hun gik\nned ad bakken mod havnen, og lyset faldt\nskråt hen over tagene. Hun tænkte på brevet,\nsom stadig lå uåbnet i lommen.\n\n';
  const parts = [];
  let length = 0;
  while (length < size) {
    parts.push(para);
    length += para.length;
  }
  return parts.join('');
}

const WATCH = `
  const F = (window.__frames = { last: performance.now(), worst: 0, from: performance.now() });
  const tick = (t) => { F.worst = Math.max(F.worst, t - F.last); F.last = t; if (!F.done) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);`;
const inEditor = (driver) =>
  waitFor(() => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("eftermiddagen")'), 'the text', 300000);
const offer = (driver) => driver.executeScript('const s = document.querySelector("#banner .banner-bar span"); return s && s.textContent.includes("linjeskift") ? s.textContent : null');

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const text = textOf(SIZE);
const t0 = performance.now();
const count = joinedLineCount(text);
const here = performance.now() - t0;

const home = testHome();
Object.assign(home.env, { KX_SPROG: 'da' });
const folder = path.join(home.dir, 'Tekster');
mkdirSync(folder, { recursive: true });
const file = path.join(folder, 'Lang.md');
writeFileSync(file, text);
const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
mkdirSync(data, { recursive: true });
writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
const before = load();
const wd = await driverFor(home);
try {
  let started = Date.now();
  let driver = await wd.start([file]);
  await inEditor(driver);
  const shown = Date.now() - started;
  await driver.executeScript(WATCH);
  await waitFor(() => offer(driver), 'the offer', 300000);
  const offered = Date.now() - started;
  const withOffer = await driver.executeScript('window.__frames.done = true; return { worst: window.__frames.worst, watched: performance.now() - window.__frames.from }');
  await driver.executeScript('localStorage.setItem("kx-saml-linjer-nej", JSON.stringify([arguments[0].toLowerCase()]))', file);
  await driver.executeScript('window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({cmd: "request_quit", args: {}}));').catch(() => {});
  await waitFor(() => programsIn(home).length === 0, 'the program to end', 60000);
  await driver.quit().catch(() => {});

  started = Date.now();
  driver = await wd.start([file]);
  await inEditor(driver);
  await driver.executeScript(WATCH);
  const from = Date.now();
  await waitFor(() => Date.now() - from > withOffer.watched, 'as long as the offer took');
  const without = await driver.executeScript('window.__frames.done = true; return { worst: window.__frames.worst, watched: performance.now() - window.__frames.from, offered: !!document.querySelector("#banner .banner-bar span")?.textContent.includes("linjeskift") }');
  await driver.quit().catch(() => {});

  console.log(`text ${(SIZE / 1048576).toFixed(1)} MB, ${count} breaks to join; the count alone in node: ${Math.round(here)} ms`);
  console.log(`start to text in the editor: ${shown} ms; start to the offer: ${offered} ms`);
  console.log(`longest frame gap, offer counted: ${Math.round(withOffer.worst)} ms over ${Math.round(withOffer.watched)} ms`);
  console.log(`longest frame gap, offer declined: ${Math.round(without.worst)} ms over ${Math.round(without.watched)} ms${without.offered ? ' (offered anyway!)' : ''}`);
  console.log(`load before ${before}, after ${load()}`);
} finally {
  await wd.stop();
  home.cleanup();
}

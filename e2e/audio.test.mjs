// The audio tab in the real program: a recording of about 2½ minutes (spoken
// by espeak-ng, padded with ffmpeg, so three blocks) chosen in the system's
// open dialog, played, transcribed by the fake Gemini service on loopback,
// stopped, continued and saved beside the recording; the transcript's time
// links move the player; quitting with unsaved segments is refused; and a
// transcription cut off by a killed program is offered again at the next start.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { driverFor, invokeFromPage, keyringReady, programsIn, shootScreen, startFakeServices, testHome, waitFor } from './helpers.mjs';

// Transcribing takes a request per block; the machine may be loaded.
const LONG_MS = 90_000;

const skip = keyringReady() ?? false;

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

function dialogWindow(titles) {
  try {
    return xdotool('search', '--onlyvisible', '--name', titles).split('\n').filter(Boolean).pop();
  } catch {
    return null; // xdotool answers 1 when nothing matches
  }
}

// Answers the system's file dialog titled by `titles` with the path `file`.
async function answerDialog(titles, file, { save = false } = {}) {
  const win = await waitFor(() => dialogWindow(titles), `the dialog "${titles}"`);
  xdotool('windowfocus', '--sync', win);
  await new Promise((r) => setTimeout(r, 300));
  if (save) {
    // The name field has the focus: the whole path goes there.
    xdotool('key', 'ctrl+a');
  } else {
    xdotool('key', 'ctrl+l');
  }
  xdotool('type', '--delay', '20', file);
  await new Promise((r) => setTimeout(r, 300));
  xdotool('key', 'Return');
  await waitFor(() => {
    if (!dialogWindow(titles)) return true;
    xdotool('key', 'Return');
    return false;
  }, `the dialog "${titles}" to close`);
}

let home;
let drivers;
let services;
let folder;
let recording;
let textFile;

before(async () => {
  if (skip) return;
  home = testHome();
  folder = path.join(home.dir, 'Tekster');
  mkdirSync(folder, { recursive: true });
  // Speech at the start, silence after it: 150 s in all.
  const speech = path.join(home.dir, 'tale.wav');
  execFileSync('espeak-ng', ['-v', 'da', '-w', speech, 'Hej. Det her er en prøve på en optagelse, der skal skrives ud.']);
  recording = path.join(folder, 'Samtale.mp3');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', speech, '-af', 'apad=whole_dur=150', '-ac', '1', '-ar', '16000', recording]);
  textFile = path.join(folder, 'Start.md');
  writeFileSync(textFile, '# Start\n\nEn tekst at begynde med.\n');
  const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder], aiProvider: 'gemini' }));

  services = await startFakeServices(home.dir, { interactions: [{ transcribe: true, delayMs: 1500 }] });
  Object.assign(home.env, { KX_SPROG: 'da', KX_GEMINI_URL: services.base, KX_TEST_CA: services.ca });

  const stored = spawnSync('secret-tool', ['store', '--label=Penvik test', 'xdg:schema', 'dk.morvela.penvik.Credential', 'target', 'Penvik/Gemini'], {
    input: 'test-key',
  });
  assert.equal(stored.status, 0, String(stored.stderr));
  drivers = await driverFor(home);
});

after(async () => {
  if (skip) return;
  spawnSync('secret-tool', ['clear', 'target', 'Penvik/Gemini']);
  await drivers?.stop();
  services?.stop();
  home?.cleanup();
});

async function startHere() {
  const driver = await drivers.start([textFile]);
  await waitFor(
    async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === true,
    'the main window to be shown',
  );
  // Asked again until the page has drawn the tab.
  await waitFor(
    () =>
      driver.executeScript(
        `window.dispatchEvent(new CustomEvent('kx-test-panels', { detail: { right: true } }));
         window.dispatchEvent(new CustomEvent('kx-test-tab', { detail: 'lyd' }));
         return !!document.querySelector('.rp-body .audio-panel');`,
      ),
    'the audio tab',
  );
  return driver;
}

// The tab's button or link with this text, once it can be pressed.
function audioButton(driver, label) {
  return waitFor(async () => {
    const found = await driver.findElements(By.xpath(`//div[contains(@class,'rp-body')]//button[normalize-space(.)=${JSON.stringify(label)}]`));
    for (const el of found) if (await el.isEnabled()) return el;
    return null;
  }, `the button "${label}"`, LONG_MS).catch(async (err) => {
    const shown = await driver.executeScript('return document.querySelector(".rp-body").dataset.tab + ": " + document.querySelector(".rp-body").innerText');
    throw new Error(`${err.message}; the tab shows ${JSON.stringify(shown)}`);
  });
}

async function press(driver, label) {
  await (await audioButton(driver, label)).click();
}

const statusText = (driver) => driver.executeScript('return document.querySelector(".rp-body [role=status]")?.textContent ?? ""');

function statusIs(driver, text) {
  return waitFor(async () => (await statusText(driver)) === text, `the status "${text}"`, LONG_MS).catch(async (err) => {
    throw new Error(`${err.message}; it is ${JSON.stringify(await statusText(driver))}`);
  });
}

async function chooseRecording(driver, label) {
  await press(driver, label);
  await answerDialog('Vælg en lydfil|Choose an audio file', recording);
  await waitFor(() => driver.executeScript('return document.querySelector(".rp-body .audio-name")?.textContent === "Samtale.mp3"'), 'the prepared recording', LONG_MS);
}

// Transcribes until at least one block is in, then stops.
async function transcribeOneBlock(driver, label, shot) {
  await press(driver, label);
  await waitFor(() => driver.executeScript('const p = document.querySelector(".rp-body progress"); return !!p && p.value >= 1'), 'the first block', LONG_MS);
  if (shot) shootScreen(shot);
  await press(driver, 'Stop');
  await statusIs(driver, 'Transskriptionen er stoppet. Gem de færdige dele, eller fortsæt.');
}

const playerTime = (driver) => driver.executeScript('return document.querySelector(".audio-player").currentTime');

test('a recording is chosen, transcribed, stopped, continued, saved and followed by its time links', { skip }, async () => {
  const driver = await startHere();
  try {
    await firstRun(driver);
  } finally {
    await driver.quit().catch(() => {});
  }
});

async function firstRun(driver) {
  await audioButton(driver, 'Vælg optagelse …');
  shootScreen('audio-empty.png');
  await chooseRecording(driver, 'Vælg optagelse …');

  // The player is pointed at the prepared copy; whether it plays depends on
  // the machine's media back end, so only its address is checked here.
  assert.match(await driver.executeScript('return document.querySelector(".audio-player").src'), /^asset:\/\/localhost\/.*audio\.wav$/);

  await transcribeOneBlock(driver, 'Transskriber', 'audio-transcribing.png');
  shootScreen('audio-partial.png');
  await press(driver, 'Fortsæt transskription');
  await statusIs(driver, 'Teksten er klar til at gemme og gennemgå.');

  await press(driver, 'Gem og ret teksten');
  await statusIs(driver, 'Teksten er gemt og åben til rettelser.');
  const saved = path.join(folder, 'Samtale.transskription.md');
  const text = readFileSync(saved, 'utf8');
  assert.match(text, /^<!-- kx:lyd /);
  assert.match(text, /"complete":true/);
  await waitFor(() => driver.executeScript('return document.querySelector(".cm-content").textContent.includes("ord0")'), 'the transcript in the editor');
  shootScreen('audio-saved.png');

  // The second time link of the transcript.
  const links = [...text.matchAll(/\]\((Samtale\.mp3#t=(\d+(?:\.\d+)?))\)/g)];
  assert.ok(links.length >= 2, text);
  const [, target, seconds] = links[1];
  // Followed as a Ctrl+click on it is: through the window's link handler.
  await driver.executeScript(`window.dispatchEvent(new CustomEvent('kx-open-link', { detail: arguments[0] }))`, target);
  await waitFor(async () => Math.abs((await playerTime(driver)) - Number(seconds)) < 1.5, `the player at ${seconds} s`);
  await driver.executeScript('document.querySelector(".audio-player").pause()');

  // Unsaved segments keep the program from quitting.
  await chooseRecording(driver, 'Vælg en anden optagelse …');
  await transcribeOneBlock(driver, 'Transskriber');
  await invokeFromPage(driver, 'request_quit', {});
  await waitFor(
    () => driver.executeScript('return document.getElementById("banner").textContent.includes("Stop lydjobbet og gem de færdige dele, før du afslutter.")'),
    'the banner that refuses to quit',
  );
  assert.equal(await invokeFromPage(driver, 'test_window_visible', { label: 'main' }), true);
  assert.ok(programsIn(home).length > 0);

  // Discarded, so that only the transcription cut off below is left over.
  await press(driver, 'Kassér transskription …');
  await waitFor(async () => {
    const buttons = await driver.findElements(By.xpath('//*[@id="banner"]//button[normalize-space(.)="Kassér"]'));
    if (buttons.length === 0) return false;
    await buttons[0].click();
    return true;
  }, 'the discard question');
  await audioButton(driver, 'Vælg optagelse …');

  // Killed in the middle of a transcription.
  await chooseRecording(driver, 'Vælg optagelse …');
  await press(driver, 'Transskriber');
  await waitFor(() => driver.executeScript('const p = document.querySelector(".rp-body progress"); return !!p && p.value >= 1'), 'the first block', LONG_MS);
  for (const pid of programsIn(home)) process.kill(Number(pid), 'SIGKILL');
  await waitFor(() => programsIn(home).length === 0, 'the program to end');
}

test('after a killed transcription the next start offers the unsaved transcript and saves it', { skip }, async () => {
  const driver = await startHere();
  try {
    await secondRun(driver);
  } finally {
    await driver.quit().catch(() => {});
  }
});

async function secondRun(driver) {
  await waitFor(
    () => driver.executeScript('return document.querySelector(".rp-body .audio-recoveries summary")?.textContent === "Ugemte transskriptioner (1)"'),
    'the unsaved transcript',
    LONG_MS,
  );
  await driver.executeScript('document.querySelector(".rp-body .audio-recoveries").open = true');
  const target = path.join(folder, 'Gendannet.md');
  await press(driver, 'Gem …');
  await answerDialog('Gem gendannet transskription|Save recovered transcript', target, { save: true });
  await waitFor(() => existsSync(target), 'the recovered transcript', LONG_MS);
  assert.match(readFileSync(target, 'utf8'), /^<!-- kx:lyd [^\n]*"complete":false/);
  await waitFor(
    () => driver.executeScript('return !document.querySelector(".rp-body .audio-recoveries")'),
    'the list of unsaved transcripts to empty',
  );
  assert.deepEqual(readdirSync(folder).filter((n) => n.startsWith('Gendannet')), ['Gendannet.md']);
}

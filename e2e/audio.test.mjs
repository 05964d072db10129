// The audio tab in the real program: a recording of about 2½ minutes (spoken
// by espeak-ng, padded with ffmpeg, so three blocks) chosen in the system's
// open dialog, played with the player's own button, transcribed by the fake
// Gemini service on loopback, stopped, continued and saved beside the
// recording; a Ctrl+click on a time link of the transcript moves the player;
// quitting or changing the interface language with unsaved segments is
// refused; and a transcription cut off by a killed program is offered again
// at the next start.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { ctrlClickLink, driverFor, invokeFromPage, keyringReady, programsIn, shootScreen, showAudioTab, startFakeServices, testHome, waitFor } from './helpers.mjs';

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
  // The portal's dialog can be slow to come on a loaded machine.
  const win = await waitFor(() => dialogWindow(titles), `the dialog "${titles}"`, LONG_MS);
  xdotool('windowfocus', '--sync', win);
  if (save) {
    // The name field has the focus: the whole path goes there.
    xdotool('key', 'ctrl+a');
  } else {
    xdotool('key', 'ctrl+l');
  }
  xdotool('type', '--delay', '20', file);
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
// Set by the first test once it has killed the program mid-transcription.
let killedMidway = false;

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

  services = await startFakeServices(home.dir, { interactions: [{ transcribe: true }] });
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
  await showAudioTab(driver);
  return driver;
}

// The tab's button or link with this text, once it can be pressed: enabled,
// and in the side panel while that is shown and has slid in whole.
const inShownPanel = (driver, el) =>
  driver.executeScript(
    `const r = arguments[0].getBoundingClientRect();
     return !arguments[0].closest('[inert]') && r.left >= 0 && r.right <= innerWidth;`,
    el,
  );
function audioButton(driver, label) {
  return waitFor(async () => {
    const found = await driver.findElements(By.xpath(`//div[contains(@class,'rp-body')]//button[normalize-space(.)=${JSON.stringify(label)}]`));
    for (const el of found) if ((await el.isEnabled()) && (await inShownPanel(driver, el))) return el;
    return null;
  }, `the button "${label}"`, LONG_MS).catch(async (err) => {
    const shown = await driver.executeScript(
      'const body = document.querySelector(".rp-body"); return (document.getElementById("right").inert ? "(the panel is hidden) " : "") + body.dataset.tab + ": " + body.innerText',
    );
    throw new Error(`${err.message}; the tab shows ${JSON.stringify(shown)}`);
  });
}

// Pressed once; a button drawn anew between finding and clicking (or not yet
// laid out where it can be clicked) is found again.
async function press(driver, label) {
  for (let tries = 1; ; tries++) {
    try {
      await (await audioButton(driver, label)).click();
      return;
    } catch (err) {
      if (!['StaleElementReferenceError', 'ElementNotInteractableError'].includes(err.name)) throw err;
      if (tries >= 20) {
        shootScreen('audio-press-failed.png');
        const where = await driver.executeScript(
          `const b = [...document.querySelectorAll('.rp-body button')].find((b) => b.textContent.trim() === arguments[0]);
           const r = b?.getBoundingClientRect();
           return { rect: r && [r.left, r.top, r.width, r.height], view: [innerWidth, innerHeight], body: document.body.className, inert: document.getElementById('right')?.inert };`,
          label,
        );
        throw new Error(`${err.name} pressing "${label}": ${JSON.stringify(where)}`);
      }
    }
  }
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

// The fake service's answers from now on: every block at once, or, with
// `held`, the second block of a run held until that file exists. Each call
// starts the answers over.
let gates = 0;
function answers(held = null) {
  const list = held ? [{ transcribe: true }, { transcribe: true, holdFile: held }] : [{ transcribe: true }];
  writeFileSync(`${services.scenario}.new`, JSON.stringify({ interactions: list }));
  renameSync(`${services.scenario}.new`, services.scenario);
}
const blocksAsked = () =>
  existsSync(services.record) ? readFileSync(services.record, 'utf8').split('\n').filter((l) => l.includes('"route":"interactions"')).length : 0;

// Transcribes one block and starts the second, which is held; answers the
// file that lets it go on.
async function firstBlockIn(driver, label) {
  const held = path.join(home.dir, `svar-${++gates}`);
  answers(held);
  const asked = blocksAsked();
  await press(driver, label);
  await waitFor(() => driver.executeScript('const p = document.querySelector(".rp-body progress"); return !!p && p.value >= 1'), 'the first block', LONG_MS);
  await waitFor(() => blocksAsked() >= asked + 2, 'the second block on its way', LONG_MS, blocksAsked);
  return held;
}

// Transcribes until one block is in, then stops while the second is on its way.
async function transcribeOneBlock(driver, label, shot) {
  const held = await firstBlockIn(driver, label);
  if (shot) shootScreen(shot);
  await press(driver, 'Stop');
  await statusIs(driver, 'Stopper. Venter på det aktuelle svar …');
  // The stop has reached the program once a call the page makes after it
  // is answered: the program takes a page's calls in turn.
  await invokeFromPage(driver, 'test_mode');
  answers();
  writeFileSync(held, '');
  await statusIs(driver, 'Transskriptionen er stoppet. Gem de færdige dele, eller fortsæt.');
}

const playerTime = (driver) => driver.executeScript('return document.querySelector(".audio-player").currentTime');
const playerState = (driver) =>
  driver.executeScript('const a = document.querySelector(".audio-player"); return { ready: a.readyState, time: a.currentTime, paused: a.paused, error: a.error?.code ?? null };');

// Waits until the player has played on for a while from where it is now.
async function playsOn(driver, what) {
  const from = await playerTime(driver);
  await waitFor(async () => {
    const state = await playerState(driver);
    return !state.paused && state.time > from + 0.5;
  }, what).catch(async (err) => {
    throw new Error(`${err.message}; the player is at ${JSON.stringify(await playerState(driver))}`);
  });
}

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

  // The player reads the prepared copy from the loopback server, and plays
  // when its own button is pressed.
  assert.match(await driver.executeScript('return document.querySelector(".audio-player").src'), /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/audio\.wav$/);
  await waitFor(async () => (await playerState(driver)).ready >= 2, 'the player to have the recording').catch(async (err) => {
    throw new Error(`${err.message}; the player is at ${JSON.stringify(await playerState(driver))}`);
  });
  const player = await driver.findElement(By.css('.rp-body .audio-player'));
  const box = await player.getRect();
  // The play button sits at the start of the player's bar.
  await driver.actions({ async: true }).move({ origin: player, x: -Math.floor(box.width / 2) + 18, y: 0 }).click().perform();
  await playsOn(driver, 'the recording to play');
  await playsOn(driver, 'the recording to play on');
  shootScreen('audio-playing.png');
  // Moved on: the server answers the byte range and the player goes on from there.
  await driver.executeScript('document.querySelector(".audio-player").currentTime = 100');
  await waitFor(async () => (await playerTime(driver)) >= 100, 'the player at 100 s');
  await playsOn(driver, 'the recording to play on from 100 s');
  await driver.executeScript('document.querySelector(".audio-player").pause()');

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
  const links = [...text.matchAll(/\[([^\]\n]+)\]\(Samtale\.mp3#t=(\d+(?:\.\d+)?)\)/g)];
  assert.ok(links.length >= 2, text);
  const [, label, seconds] = links[1];
  // A Ctrl+click on the link in the editor (which shows its label), as the
  // writer follows it, with the real pointer and keyboard (the driver's clicks
  // carry no Ctrl here). The text comes raw and its Markdown look (a bigger
  // heading, the link's brackets and address hidden) follows once the editor
  // has read it, which on a loaded machine is a second later and moves the
  // lines: the helper waits for the line to be drawn as a link.
  await ctrlClickLink(driver, label);
  await waitFor(async () => Math.abs((await playerTime(driver)) - Number(seconds)) < 1.5, `the player at ${seconds} s`).catch(async (err) => {
    throw new Error(`${err.message}; the player is at ${JSON.stringify(await playerState(driver))}`);
  });
  await playsOn(driver, `the recording to play from ${seconds} s`);
  shootScreen('audio-link-followed.png');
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

  // Nor does another interface language reload the page under them: the
  // page stays (its marker survives) and the audio tab comes to the front.
  await driver.executeScript(`window.__notReloaded = true;
    document.getElementById('banner').replaceChildren();
    window.dispatchEvent(new CustomEvent('kx-test-tab', { detail: 'claude' }));`);
  await waitFor(() => driver.executeScript('return document.querySelector(".rp-body").dataset.tab !== "lyd"'), 'another tab in front');
  const settings = await invokeFromPage(driver, 'get_settings', {});
  assert.equal(await invokeFromPage(driver, 'save_settings', { settings: { ...settings, language: 'en' } }), null);
  await waitFor(
    () => driver.executeScript('return document.querySelector(".rp-body").dataset.tab === "lyd" && !!document.querySelector(".rp-body .audio-panel")'),
    'the audio tab in front',
  );
  await waitFor(
    () => driver.executeScript('return document.getElementById("banner").textContent.includes("Stop lydjobbet og gem de færdige dele, før du afslutter.")'),
    'the banner that keeps the page',
  );
  assert.equal(await driver.executeScript('return window.__notReloaded === true'), true);
  shootScreen('audio-language-kept.png');
  assert.equal(await invokeFromPage(driver, 'save_settings', { settings: { ...settings, language: 'da' } }), null);

  // Discarded, so that only the transcription cut off below is left over.
  await press(driver, 'Kassér transskription …');
  await waitFor(async () => {
    const buttons = await driver.findElements(By.xpath('//*[@id="banner"]//button[normalize-space(.)="Kassér"]'));
    if (buttons.length === 0) return false;
    await buttons[0].click();
    return true;
  }, 'the discard question');
  // The driver's pointer went to the banner, so the side panel, which slides
  // away once the pointer leaves it, closes: the writer brings it back.
  await showAudioTab(driver);
  await audioButton(driver, 'Vælg optagelse …');

  // Killed in the middle of a transcription.
  await chooseRecording(driver, 'Vælg optagelse …');
  await firstBlockIn(driver, 'Transskriber');
  for (const pid of programsIn(home)) process.kill(Number(pid), 'SIGKILL');
  await waitFor(() => programsIn(home).length === 0, 'the program to end');
  killedMidway = true;
}

test('after a killed transcription the next start offers the unsaved transcript and saves it', { skip }, async () => {
  // Without the killed transcription there is nothing to offer: say so at once.
  assert.ok(killedMidway, 'the test before ended before it killed the program in the middle of a transcription');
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
  // Opened as a writer does; a redraw between finding and clicking means another try.
  await waitFor(async () => {
    if (await driver.executeScript('return !!document.querySelector(".rp-body .audio-recoveries[open]")')) return true;
    await driver.findElement(By.css('.rp-body .audio-recoveries summary')).click().catch(() => {});
    return false;
  }, 'the list of unsaved transcripts to open');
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

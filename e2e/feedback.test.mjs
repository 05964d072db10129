// The update line, the crash question and the feedback dialog of the real
// program, against the fake service on loopback.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import {
  bin,
  driverFor,
  invokeFromPage,
  limitFor,
  offerUpdate,
  portableCopy,
  programsIn,
  runningFrom,
  shootPage,
  shootScreen,
  startFakeService,
  startProgram,
  testHome,
  waitFor,
} from './helpers.mjs';

let work;
let fake;

function logFile(home) {
  return path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
}

function logOf(home) {
  const file = logFile(home);
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

const serviceEnv = () => ({ KX_SERVICE_URL: fake.base, KX_TEST_CA: fake.ca });

const bannerText = (driver) =>
  driver.executeScript('const b = document.getElementById("banner"); return b && !b.hidden ? b.textContent : "";');

async function clickBannerButton(driver, label) {
  for (const b of await driver.findElements(By.css('#banner button'))) {
    if ((await b.getText()) === label) {
      await b.click();
      return;
    }
  }
  throw new Error(`no banner button ${label}; the banner reads ${JSON.stringify(await bannerText(driver))}`);
}

// The banner of another window, read in that window.
const bannerIn = (driver, label) =>
  invokeFromPage(driver, 'test_eval', {
    label,
    script: 'const b = document.getElementById("banner"); return b && !b.hidden ? b.textContent : "";',
  });

// The side panels slide in after a start; a click while they move can land
// beside the button. Clicks the foot's button once nothing slides.
async function clickFootButton(driver, title) {
  await waitFor(
    () => driver.executeScript(
      'return !document.getAnimations().some((a) => a.playState === "running" && a.effect?.getComputedTiming().iterations !== Infinity)',
    ),
    'the panels to stand still',
  );
  const button = await driver.findElement(By.css(`.panel-foot button[title="${title}"]`));
  await button.click();
  return button;
}

const updateLineIn = (driver, label) =>
  invokeFromPage(driver, 'test_eval', {
    label,
    script: 'const l = document.querySelector(".kx-update"); return l && !l.hidden ? l.textContent : null;',
  });

before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'penvik-feedback-'));
  fake = await startFakeService(work);
});

after(() => {
  fake?.child.stdin.end();
  rmSync(work, { recursive: true, force: true });
});

test('a ready update shows in windows open before and after; its line restarts into the new file', async () => {
  // The "new version" is a script that notes how it was started.
  const marker = path.join(work, 'restarted.txt');
  const payload = path.join(work, 'penvik-app-0.2.36');
  writeFileSync(payload, `#!/bin/sh\nprintf '%s' "$*" > '${marker}.part' && mv '${marker}.part' '${marker}'\n`);
  const key = offerUpdate(fake, payload, '0.2.36');
  const launcher = portableCopy(path.join(work, 'Flytbar'));

  const program = await startProgram({
    binary: launcher,
    env: { ...serviceEnv(), KX_UPDATE_KEY: key, KX_SPROG: 'da', KX_TEST_PANELS: '1' },
  });
  const { driver } = program;
  try {
    assert.equal(await updateLineIn(driver, 'main'), null, 'hidden before the download');
    // The first check comes 15 seconds after start.
    await waitFor(() => logOf(program.home).includes('opdatering 0.2.36 hentet og efterprøvet\n'), 'the download', 120000);
    await waitFor(async () => (await updateLineIn(driver, 'main')) === 'Version 0.2.36 er klar. Genstart nu', 'the line in main');
    assert.equal(
      await driver.executeScript('return document.querySelector(".kx-update").title'),
      'Teksten gemmes, og Penvik starter igen med den nye version. Ellers sker det, næste gang du afslutter.',
    );
    // A window opened now asks for itself.
    assert.equal(await invokeFromPage(driver, 'new_window', {}), null);
    await waitFor(async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'tekst-1' })) === true, 'a second window');
    await waitFor(async () => (await updateLineIn(driver, 'tekst-1')) === 'Version 0.2.36 er klar. Genstart nu', 'the line in the new window');
    await shootPage(driver, 'update-line-da.png');

    // The program ends on this click and may take WebDriver's answer with it;
    // the end itself is what is checked.
    await driver.findElement(By.css('.kx-update')).click().catch(() => {});
    await waitFor(() => runningFrom(launcher).length === 0, 'the program to end', 60000);
    await waitFor(() => existsSync(marker), 'the new file to be started', 60000);
    assert.equal(readFileSync(marker, 'utf8'), '--efter-opdatering');
    assert.match(logOf(program.home), /opdatering 0\.2\.36 lagt ind \(flytbar udgave\)\n/);
  } finally {
    await program.stop().catch(() => {});
  }
});

test('after a crash only main asks, once; Send reaches the service and the next start asks nothing', async () => {
  writeFileSync(fake.scenario, JSON.stringify({ fejl: [{ status: 200 }] }));
  const home = testHome();
  Object.assign(home.env, serviceEnv(), { KX_SPROG: 'da' });
  home.env.XDG_RUNTIME_DIR = path.join(home.dir, 'run');
  mkdirSync(home.env.XDG_RUNTIME_DIR, { mode: 0o700 });
  try {
    // A start whose self-test panics in a background thread.
    const crashing = spawn(bin, [], { env: { ...home.env, KX_PANIK: '1' }, stdio: 'ignore' });
    const ended = new Promise((resolve) => crashing.once('exit', resolve));
    try {
      await waitFor(() => / FEJL panic/.test(logOf(home)), 'the panic in the log', 60000);
    } finally {
      crashing.kill('SIGTERM');
      const timer = setTimeout(() => crashing.kill('SIGKILL'), limitFor(20000));
      await ended;
      clearTimeout(timer);
    }

    const question = 'Penvik gik ned sidste gang. Må fejlloggen sendes til Morvela? Den indeholder ingen tekst fra dine dokumenter.';
    let runner = await driverFor(home);
    try {
      const driver = await runner.start([]);
      await waitFor(async () => (await bannerText(driver)).startsWith(question), 'the crash question in main');
      await shootPage(driver, 'crash-question-da.png');
      assert.equal(await invokeFromPage(driver, 'new_window', {}), null);
      await waitFor(async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'tekst-1' })) === true, 'a second window');
      // The second window has started its page; whatever it shows, it is not the question.
      assert.doesNotMatch(await bannerIn(driver, 'tekst-1'), /gik ned/);

      await clickBannerButton(driver, 'Send');
      await waitFor(async () => (await bannerText(driver)).includes('Tak. Fejlloggen er sendt.'), 'the thanks');
      assert.doesNotMatch(await bannerText(driver), /gik ned/, 'the question went first');
      const sent = fake.requests('fejl');
      assert.equal(sent.length, 1);
      assert.match(JSON.parse(sent[0].body).log, / FEJL panic/);
      await driver.quit();
    } finally {
      await runner.stop();
    }

    runner = await driverFor(home);
    try {
      const driver = await runner.start([]);
      await waitFor(async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === true, 'main');
      assert.equal(await invokeFromPage(driver, 'crash_pending', {}), false);
      assert.doesNotMatch(await bannerText(driver), /gik ned/);
      await driver.quit();
    } finally {
      await runner.stop();
    }
  } finally {
    home.cleanup();
  }
});

test('a real SIGABRT leaves one crash line, and the next start asks the crash question', async () => {
  const home = testHome();
  Object.assign(home.env, serviceEnv(), { KX_SPROG: 'da' });
  home.env.XDG_RUNTIME_DIR = path.join(home.dir, 'run');
  mkdirSync(home.env.XDG_RUNTIME_DIR, { mode: 0o700 });
  try {
    let runner = await driverFor(home);
    try {
      const driver = await runner.start([]);
      await waitFor(async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === true, 'main');
      // The page and its script engine run: no crash so far.
      assert.equal(await invokeFromPage(driver, 'crash_pending', {}), false);
      assert.doesNotMatch(logOf(home), / FEJL /);
      const [pid] = programsIn(home);
      assert.ok(pid, 'the program runs');
      process.kill(Number(pid), 'SIGABRT');
      await waitFor(() => programsIn(home).length === 0, 'the program to end', 60000);
    } finally {
      await runner.stop();
    }
    const crashLines = logOf(home).split('\n').filter((line) => / FEJL /.test(line));
    assert.equal(crashLines.length, 1, logOf(home));
    assert.match(crashLines[0], /^\d+ FEJL panic \(signal\): SIGABRT$/);

    const question = 'Penvik gik ned sidste gang. Må fejlloggen sendes til Morvela? Den indeholder ingen tekst fra dine dokumenter.';
    runner = await driverFor(home);
    try {
      const driver = await runner.start([]);
      await waitFor(async () => (await bannerText(driver)).startsWith(question), 'the crash question after the signal');
      await shootPage(driver, 'crash-question-signal-da.png');
      await clickBannerButton(driver, 'Nej tak');
      await waitFor(async () => (await invokeFromPage(driver, 'crash_pending', {})) === false, 'the answer recorded');
      assert.doesNotMatch(await bannerText(driver), /gik ned/);
      await driver.quit();
    } finally {
      await runner.stop();
    }
  } finally {
    home.cleanup();
  }
});

test('the dialog sends what was typed; a refused send offers the mail program', async () => {
  writeFileSync(fake.scenario, JSON.stringify({ feedback: [{ status: 200 }] }));
  const seen = path.join(work, 'mailto.txt');
  const program = await startProgram({
    env: { ...serviceEnv(), KX_SPROG: 'da', KX_TEST_PANELS: '1' },
    args: (home) => {
      // A mail program of the test's own, chosen before any of the system's.
      const apps = path.join(home.env.XDG_DATA_HOME, 'applications');
      mkdirSync(apps, { recursive: true });
      mkdirSync(home.env.XDG_CONFIG_HOME, { recursive: true });
      const mailer = path.join(home.dir, 'mailer.sh');
      writeFileSync(mailer, `#!/bin/sh\nprintf '%s' "$1" > '${seen}.part' && mv '${seen}.part' '${seen}'\n`, { mode: 0o755 });
      writeFileSync(
        path.join(apps, 'fakemail.desktop'),
        `[Desktop Entry]\nType=Application\nName=Fake mail\nExec=${mailer} %u\nMimeType=x-scheme-handler/mailto;\n`,
      );
      writeFileSync(path.join(home.env.XDG_CONFIG_HOME, 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/mailto=fakemail.desktop\n');
      return [];
    },
  });
  const { driver } = program;
  const isOpen = () => driver.executeScript('return document.querySelector(".settings.feedback").classList.contains("open")');
  try {
    const button = await clickFootButton(driver, 'Skriv til Morvela om fejl og ønsker');
    await waitFor(isOpen, 'the dialog to open');
    await driver.findElement(By.css('.feedback-message')).sendKeys('Det virker fint.');
    await driver.findElement(By.css('.feedback-box .settings-name')).sendKeys('ida@example.org');
    shootScreen('feedback-dialog-da.png');
    await driver.findElement(By.css('.feedback-send')).click();
    await waitFor(async () => (await bannerText(driver)).includes('Tak. Beskeden er sendt.'), 'the thanks');
    assert.equal(await isOpen(), false);
    const body = JSON.parse(fake.requests('feedback')[0].body);
    assert.equal(body.besked, 'Det virker fint.');
    assert.equal(body.svar, 'ida@example.org');
    assert.equal(body.log, '');

    writeFileSync(fake.scenario, JSON.stringify({ feedback: [{ status: 503 }] }));
    // The closing sheet may still lie over the button for a moment.
    await waitFor(async () => {
      try {
        await button.click();
        return true;
      } catch (e) {
        if (e.name === 'ElementClickInterceptedError') return false;
        throw e;
      }
    }, 'the feedback button to take a click');
    await waitFor(isOpen, 'the dialog to open again');
    assert.equal(await driver.findElement(By.css('.feedback-message')).getAttribute('value'), '', 'a new opening starts empty');
    await driver.findElement(By.css('.feedback-message')).sendKeys('Igen.');
    await driver.findElement(By.css('.feedback-send')).click();
    await waitFor(async () => (await bannerText(driver)).includes('Beskeden kunne ikke sendes (fejl 503).'), 'the failure');
    assert.equal(await isOpen(), true, 'the dialog stays open');
    assert.equal(await driver.findElement(By.css('.feedback-message')).getAttribute('value'), 'Igen.');
    shootScreen('feedback-failed-da.png');
    await clickBannerButton(driver, 'Skriv en mail i stedet');
    await waitFor(() => existsSync(seen), 'the mail program to start');
    assert.match(readFileSync(seen, 'utf8'), /^mailto:feedback@penvik\.dk\?subject=Penvik&body=/);
    await clickBannerButton(driver, 'OK');
    assert.doesNotMatch(await bannerText(driver), /fejl 503/);
  } finally {
    await program.stop();
  }
});

test('in English: the update line, the crash question and the dialog', async () => {
  const program = await startProgram({
    env: { KX_SPROG: 'en', KX_TEST_PANELS: '1' },
    args: (home) => {
      // A crash noted in the log by an earlier run.
      mkdirSync(path.dirname(logFile(home)), { recursive: true });
      writeFileSync(logFile(home), `${Date.now() - 60000} FEJL panic: testnedbrud\n`);
      return [];
    },
  });
  const { driver } = program;
  try {
    await waitFor(async () => (await bannerText(driver)).startsWith('Penvik crashed last time.'), 'the crash question');
    // The event the update check sends once a file is ready.
    await driver.executeScript('window.__kxReceive({ event: "update-ready", payload: "0.2.36" })');
    assert.equal(await updateLineIn(driver, 'main'), 'Version 0.2.36 is ready. Restart now');
    await shootPage(driver, 'update-crash-en.png');
    await clickBannerButton(driver, 'No thanks');
    await waitFor(async () => !/crashed/.test(await bannerText(driver)), 'the question gone');
    assert.equal(await invokeFromPage(driver, 'crash_pending', {}), false);

    await clickFootButton(driver, 'Write to Morvela about bugs and wishes');
    await waitFor(
      () => driver.executeScript('return document.querySelector(".settings.feedback").classList.contains("open")'),
      'the dialog to open',
    );
    await driver.findElement(By.css('.feedback-box .settings-link')).click();
    await waitFor(
      async () => (await driver.findElement(By.css('.feedback-box .settings-licenses')).getText()).includes('FEJL panic'),
      'the log preview',
    );
    shootScreen('feedback-dialog-en.png');
  } finally {
    await program.stop();
  }
});

// Text windows end to end: closing goes through the page's save first, "main"
// only hides, further windows open a text of their own and give it back when
// they close.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Builder, By } from 'selenium-webdriver';
import { bin, editorAtEnd, endProgramsIn, freePort, invokeFromPage, LIMIT_MS, limitFor, testHome, waitFor } from './helpers.mjs';

async function launch(args, env = {}) {
  const home = testHome();
  Object.assign(home.env, env);
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: home.env,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/status`)).ok, 'WebKitWebDriver');
  const files = path.join(home.dir, 'Tekster');
  mkdirSync(files, { recursive: true });
  return {
    home,
    files,
    async start(extra) {
      this.driver = await new Builder()
        .usingServer(url)
        .withCapabilities({
          browserName: 'penvik',
          'webkitgtk:browserOptions': { binary: bin, args: ['--automation', ...extra] },
        })
        .build();
      await this.driver.manage().setTimeouts({ script: limitFor(LIMIT_MS), pageLoad: limitFor(LIMIT_MS) });
      await waitFor(
        async () => (await invokeFromPage(this.driver, 'test_window_visible', { label: 'main' })) === true,
        'the main window to be shown',
      );
      return this.driver;
    },
    async stop() {
      try {
        if (this.driver) await this.driver.quit();
      } finally {
        driverProcess.kill();
        // Main only hides on close, so the program can outlive the driver.
        await endProgramsIn(home, 10_000);
        home.cleanup();
      }
    },
  };
}

const bannerText = (driver) =>
  driver.executeScript('const b = document.getElementById("banner"); return b && !b.hidden ? b.textContent : "";');

async function clickBannerButton(driver, label) {
  const buttons = await driver.findElements(By.css('#banner button'));
  for (const b of buttons) {
    if ((await b.getText()) === label) {
      await b.click();
      return;
    }
  }
  throw new Error(`no banner button ${label}; the banner reads ${JSON.stringify(await bannerText(driver))}`);
}

async function type(driver, text) {
  await (await editorAtEnd(driver)).sendKeys(text);
}

const windows = (driver) => invokeFromPage(driver, 'test_windows');

test('closing main saves the typing first and only hides it; the program stays', async () => {
  const program = await launch([], { KX_SPROG: 'da' });
  const file = path.join(program.files, 'Brev.md');
  writeFileSync(file, 'Første linje');
  try {
    const driver = await program.start([file]);
    await type(driver, ' og lidt mere');
    // Closed through the window manager right after the keys.
    await invokeFromPage(driver, 'test_close_window', { label: 'main' });
    // The first close of main explains where the program goes.
    await waitFor(async () => (await bannerText(driver)).includes('Vinduet lukker'), 'the first-close explanation');
    assert.equal(await invokeFromPage(driver, 'test_window_visible', { label: 'main' }), true);
    await clickBannerButton(driver, 'Luk vinduet');
    await waitFor(
      async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === false,
      'main hidden',
    );
    assert.equal(readFileSync(file, 'utf8'), 'Første linje og lidt mere');
    assert.deepEqual(await windows(driver), ['main'], 'the program still runs with main');

    // A second start without a file shows main again; the next close goes
    // through at once, after saving.
    await new Promise((resolve) => spawn(bin, [], { env: program.home.env, stdio: 'ignore' }).once('exit', resolve));
    await waitFor(
      async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === true,
      'main shown again',
    );
    await driver.executeScript('document.body.dataset.marker = "1"');
    await type(driver, ' og slut');
    await invokeFromPage(driver, 'test_close_window', { label: 'main' });
    await waitFor(
      async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === false,
      'main hidden at once',
    );
    assert.equal(readFileSync(file, 'utf8'), 'Første linje og lidt mere og slut');
    assert.equal(await driver.executeScript('return document.body.dataset.marker'), '1', 'the page was not reloaded');
  } finally {
    await program.stop();
  }
});

test('new_window opens a text in a window of its own, which gives it back when it closes', async () => {
  const program = await launch([], { KX_SPROG: 'da' });
  const main = path.join(program.files, 'Hoved.md');
  const other = path.join(program.files, 'Andet kapitel.md');
  writeFileSync(main, 'Hoved\n');
  writeFileSync(other, 'Andet\n');
  try {
    const driver = await program.start([main]);
    assert.equal(await invokeFromPage(driver, 'new_window', { path: other }), null);
    await waitFor(
      async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'tekst-1' })) === true,
      'the second window shown by its page',
    );
    await waitFor(
      async () => (await invokeFromPage(driver, 'test_window_title', { label: 'tekst-1' })) === 'Andet kapitel',
      'the second window showing the text',
    );
    // Asking again brings that window forward instead of opening a third.
    assert.equal(await invokeFromPage(driver, 'new_window', { path: other }), null);
    assert.equal(await invokeFromPage(driver, 'focus_if_open', { path: other }), true);
    assert.deepEqual((await windows(driver)).sort(), ['main', 'tekst-1']);

    // Closed through the window manager: its page saves and the window goes.
    await invokeFromPage(driver, 'test_close_window', { label: 'tekst-1' });
    await waitFor(async () => !(await windows(driver)).includes('tekst-1'), 'the second window gone');
    assert.equal(await invokeFromPage(driver, 'focus_if_open', { path: other }), false);
    // The text is free again; the next window has the next number.
    assert.equal(await invokeFromPage(driver, 'new_window', { path: other }), null);
    await waitFor(async () => (await windows(driver)).includes('tekst-2'), 'a new window for the text');

    // The title area follows the theme.
    await invokeFromPage(driver, 'set_titlebar', { theme: 'moerk' });
    assert.equal(await invokeFromPage(driver, 'test_window_dark', { label: 'main' }), true);
    await invokeFromPage(driver, 'set_titlebar', { theme: 'lys' });
    assert.equal(await invokeFromPage(driver, 'test_window_dark', { label: 'main' }), false);
  } finally {
    await program.stop();
  }
});

// The text page's shell end to end: the order of its start calls, keys of the
// webview that must do nothing, and a close whose save fails.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Builder, By, Key } from 'selenium-webdriver';
import { bin, editorAtEnd, freePort, holdsFor, invokeFromPage, LIMIT_MS, limitFor, pageAtRest, pageShot, root, testHome, waitFor } from './helpers.mjs';

async function launch(args, env = {}) {
  const home = testHome();
  Object.assign(home.env, env);
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env: home.env, stdio: ['ignore', 'ignore', 'inherit'] });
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
        home.cleanup();
      }
    },
  };
}

const bannerText = (driver) =>
  driver.executeScript('const b = document.getElementById("banner"); return b && !b.hidden ? b.textContent : "";');

test('the page starts in order up to "app_ready", and reload keys do nothing', async () => {
  const program = await launch([], { KX_SPROG: 'da' });
  const file = path.join(program.files, 'Noter.md');
  writeFileSync(file, 'Noter\n');
  try {
    const driver = await program.start([file]);
    const calls = await driver.executeScript('return window.__kxFirstCalls');
    const at = (name) => calls.indexOf(name);
    for (const name of ['ui_language', 'get_settings', 'test_mode', 'initial_document', 'app_ready']) {
      assert.notEqual(at(name), -1, `${name} called: ${calls.join(', ')}`);
    }
    assert.equal(at('ui_language'), 0, calls.join(', '));
    assert.ok(at('get_settings') < at('test_mode'), calls.join(', '));
    assert.ok(at('test_mode') < at('initial_document'), calls.join(', '));
    assert.ok(at('initial_document') < at('app_ready'), calls.join(', '));
    assert.equal(await driver.executeScript('return document.getElementById("titlebar")?.parentElement === document.body'), true);
    assert.equal(await driver.executeScript('return document.querySelector(".tb-title").textContent'), 'Noter');

    await driver.executeScript('window.__kxStill = 1');
    const content = await driver.findElement(By.css('.cm-content'));
    await waitFor(async () => {
      await content.click();
      return true;
    }, 'the editor to take a click');
    await content.sendKeys(Key.chord(Key.CONTROL, 'r'));
    await content.sendKeys(Key.F5);
    await content.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'r'));
    // Give a reload time to happen, and see that the page stays the same.
    await holdsFor(async () => (await driver.executeScript('return window.__kxStill')) === 1, 'the page not reloaded', 1000);

    // Zoom keys change the page's zoom and keep it.
    await content.sendKeys(Key.chord(Key.CONTROL, '+'));
    assert.equal(await driver.executeScript('return localStorage.getItem("kx-zoom")'), '1.1');

    mkdirSync(path.join(root, 'e2e', 'out'), { recursive: true });
    await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: true, right: true } }))');
    await pageAtRest(driver, 'the panels slid in');
    await pageShot(driver, path.join(root, 'e2e', 'out', 'textpage.png'));
  } finally {
    await program.stop();
  }
});

test('a close whose save fails offers "Prøv igen" and "Luk alligevel"', async () => {
  const program = await launch([], { KX_SPROG: 'da' });
  const folder = path.join(program.files, 'Mappe');
  mkdirSync(folder, { recursive: true });
  const file = path.join(folder, 'Brev.md');
  writeFileSync(file, 'Brev');
  try {
    const driver = await program.start([file]);
    await driver.executeScript('localStorage.setItem("kx-luk-forklaret", "1")');
    // The folder refuses every change, even to root.
    assert.equal(spawnSync('chattr', ['+i', file, folder]).status, 0, 'chattr +i');
    const content = await editorAtEnd(driver);
    await content.sendKeys(' mere');
    await waitFor(
      () => driver.executeScript('return document.querySelector(".cm-content").textContent === "Brev mere"'),
      'the typing in the editor',
    );
    await invokeFromPage(driver, 'test_close_window', { label: 'main' });
    await waitFor(async () => (await bannerText(driver)).includes('Luk alligevel'), 'the two choices').catch(async (err) => {
      const log = spawnSync('sh', ['-c', `cat ${program.home.dir}/data/*/log/*.log`]).stdout.toString();
      const dbg = await driver.executeScript('return [document.querySelector(".cm-content").textContent, document.visibilityState]');
      const vis = await invokeFromPage(driver, 'test_window_visible', { label: 'main' });
      throw new Error(`${err.message}; dbg ${JSON.stringify(dbg)} visible ${vis} file ${readFileSync(file, 'utf8')}; the banner reads ${JSON.stringify(await bannerText(driver))}; log ${log}`);
    });
    assert.match(await bannerText(driver), /Teksten er ikke gemt i filen endnu\.Prøv igenLuk alligevel/);
    assert.equal(await invokeFromPage(driver, 'test_window_visible', { label: 'main' }), true, 'the window stays');
    const buttons = await driver.findElements(By.css('#banner button'));
    for (const b of buttons) if ((await b.getText()) === 'Luk alligevel') await b.click();
    await waitFor(
      async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === false,
      'main hidden after "Luk alligevel"',
    );
    assert.equal(readFileSync(file, 'utf8'), 'Brev', 'the file is untouched');
  } finally {
    spawnSync('chattr', ['-i', file, folder]);
    await program.stop();
  }
});

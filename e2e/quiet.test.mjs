import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { pageShot, root, startWithText, waitFor } from './helpers.mjs';

test('F11 makes a quiet, full-screen window; Escape brings everything back; Wi-Fi is only a dry run', async () => {
  const program = await startWithText('Ro.md', 'Kun teksten\n', { roWifi: true });
  const { driver, home } = program;
  try {
    const content = await driver.findElement(By.css('.cm-content'));
    await content.click();
    await content.sendKeys(Key.F11);
    await waitFor(() => driver.executeScript('return document.body.classList.contains("ro")'), 'quiet mode');
    await waitFor(async () => {
      const { width, height } = await driver.executeScript('return { width: innerWidth, height: innerHeight }');
      return width >= 1200 && height >= 700;
    }, 'the window full screen');
    assert.equal(await driver.executeScript('return getComputedStyle(document.getElementById("titlebar")).display'), 'none');
    assert.equal(await driver.executeScript('return getComputedStyle(document.getElementById("ro-wifi")).display') !== 'none', true);
    assert.equal(await driver.findElement(By.id('ro-wifi')).getAttribute('aria-pressed'), 'true');
    await content.sendKeys('x');
    assert.equal(await driver.executeScript('return document.body.classList.contains("ro-typing")'), true);
    mkdirSync(path.join(root, 'e2e', 'out'), { recursive: true });
    await pageShot(driver, path.join(root, 'e2e', 'out', 'quiet.png'));

    const log = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
    await waitFor(() => readFileSync(log, 'utf8').includes('ro: wifi ville være slukket (testkørsel)'), 'the dry-run line');
    assert.doesNotMatch(readFileSync(log, 'utf8'), /ro: wifi slukket/);

    await content.sendKeys(Key.ESCAPE);
    await waitFor(() => driver.executeScript('return !document.body.classList.contains("ro")'), 'quiet mode left');
    assert.equal(await driver.executeScript('return getComputedStyle(document.getElementById("titlebar")).display') !== 'none', true);
  } finally {
    await program.stop();
  }
});

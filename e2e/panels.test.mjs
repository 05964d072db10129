// The side panels end to end: the right panel slides in from the edge, pins,
// keeps its pin after a restart, and its clippings and footnotes tabs work on
// the open text.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { driverFor, programsIn, testHome, waitFor } from './helpers.mjs';

const bodyHas = (driver, cls) => driver.executeScript(`return document.body.classList.contains(${JSON.stringify(cls)})`);

const TEXT =
  'Første afsnit med en note[^1].\n\nAndet afsnit.\n\n[^1]: Noten\n\n<!-- kx:parkeret id=p1 dato=2026-05-01 farve=gul\nEt gemt stykke\n-->\n';

test('the right panel opens at the edge, pins, and keeps its pin after a restart', async () => {
  const home = testHome();
  Object.assign(home.env, { KX_SPROG: 'da' });
  const folder = path.join(home.dir, 'Tekster');
  mkdirSync(folder, { recursive: true });
  const file = path.join(folder, 'Panel.md');
  writeFileSync(file, TEXT);
  const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
  const wd = await driverFor(home);
  try {
    let driver = await wd.start([file]);
    await waitFor(
      () => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("Andet afsnit")'),
      'the text in the editor',
    );
    assert.equal(await bodyHas(driver, 'right-open'), false);
    assert.equal(await driver.executeScript('return document.getElementById("right").inert'), true, 'a hidden panel is inert');

    // Rest the pointer at the right edge, coming from the text.
    const content = await driver.findElement(By.css('.cm-content'));
    const zone = await driver.findElement(By.id('zone-right'));
    await waitFor(async () => {
      await driver.actions().move({ origin: content }).pause(50).move({ origin: zone }).perform();
      // The panel opens once the pointer has rested there; moving again too
      // soon would start the wait over.
      return waitFor(() => bodyHas(driver, 'right-open'), 'the panel to open for the resting pointer', 2000).catch(() => false);
    }, 'the right panel to slide in');
    assert.equal(await driver.executeScript('return document.getElementById("right").inert'), false);

    // The clippings tab shows the parked item as a card; the footnotes tab its note.
    assert.equal(await driver.executeScript('return document.querySelector("#right .rp-title").textContent'), 'Fraklip · 1');
    assert.equal(await driver.executeScript('return document.querySelector("#right .rp-card").dataset.color'), 'gul');
    assert.equal(await driver.executeScript('return document.querySelector("#right .rp-card-text").textContent'), 'Et gemt stykke');

    // Pin it with its button: docked, stored.
    const pin = () => driver.findElement(By.css('#right .panel-foot .pin'));
    // A click while the panel still slides in can miss the button: click again
    // only after a while without the pin taking.
    await waitFor(async () => {
      if (await bodyHas(driver, 'right-pinned')) return true;
      await (await pin()).click();
      return waitFor(() => bodyHas(driver, 'right-pinned'), 'the pin to take', 2000).catch(() => false);
    }, 'the panel to be pinned');
    assert.equal(await (await pin()).getAttribute('aria-pressed'), 'true');
    assert.equal(await (await pin()).getAttribute('title'), 'Frigør');
    assert.equal(await driver.executeScript('return localStorage.getItem("kx-pin-right")'), '1');

    // The footnotes tab: the note's field; a change is stored on one line.
    await driver.findElement(By.id('rp-tab-noter')).click();
    const field = await driver.findElement(By.css('#right textarea[aria-label="Fodnote 1"]'));
    assert.equal(await field.getAttribute('value'), 'Noten');
    await field.click();
    await field.sendKeys(' og mere');
    await driver.executeScript('document.querySelector("#right textarea").blur()');
    await waitFor(() => readFileSync(file, 'utf8').includes('[^1]: Noten og mere\n'), 'the note saved in the file');

    // Back into the text from the card's tool.
    await driver.findElement(By.id('rp-tab-fraklip')).click();
    // The card's tools show on hover; the button is pressed from the page.
    await driver.executeScript('document.querySelector(\'#right .rp-card [aria-label="Tilbage i teksten"]\').click()');
    await waitFor(() => !readFileSync(file, 'utf8').includes('kx:parkeret'), 'the clipping back in the text');
    assert.ok(readFileSync(file, 'utf8').includes('Et gemt stykke'));

    // Quit and start again: the pin is back and the panel docked.
    await driver
      .executeScript('window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({cmd: "request_quit", args: {}}));')
      .catch(() => {});
    await waitFor(() => programsIn(home).length === 0, 'the program to end');
    await driver.quit().catch(() => {});

    driver = await wd.start([file]);
    await waitFor(
      () => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("Andet afsnit")'),
      'the text in the editor again',
    );
    await waitFor(() => bodyHas(driver, 'right-pinned'), 'the pin after the restart');
    assert.equal(await driver.executeScript('return document.getElementById("right").inert'), false, 'docked: shown without hovering');
    assert.equal(await driver.findElement(By.css('#right .panel-foot .pin')).getAttribute('aria-pressed'), 'true');
    await driver.quit().catch(() => {});
  } finally {
    await wd.stop();
    for (const pid of programsIn(home)) {
      try {
        process.kill(Number(pid));
      } catch {
        // gone already
      }
    }
    home.cleanup();
  }
});

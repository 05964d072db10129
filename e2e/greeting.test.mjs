// The greeting fourteen days after the first start, in the real window: with
// no mail program on the machine, "Skriv til Morvela" tells the writer the
// address to write to instead of doing nothing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { startWithText, waitFor } from './helpers.mjs';

const DAY_MS = 24 * 60 * 60 * 1000;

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

test('"Skriv til Morvela" without a mail program shows the address', async () => {
  const program = await startWithText('Hilsen.md', 'Et afsnit.\n', { firstStart: Date.now() - 15 * DAY_MS, greetingShown: false });
  const { driver } = program;
  try {
    await waitFor(async () => (await bannerText(driver)).includes('Penvik er lavet af Morvela'), 'the greeting');
    await clickBannerButton(driver, 'Skriv til Morvela');
    await waitFor(async () => (await bannerText(driver)).includes('Mailprogrammet kunne ikke åbnes. Skriv til feedback@penvik.dk.'), 'the address');
    // Its OK gives the greeting back.
    await clickBannerButton(driver, 'OK');
    await waitFor(async () => (await bannerText(driver)).includes('Penvik er lavet af Morvela'), 'the greeting again');
    assert.doesNotMatch(await bannerText(driver), /Mailprogrammet/);
  } finally {
    await program.stop();
  }
});

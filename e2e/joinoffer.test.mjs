// The offer to join broken lines in the real window: a hard-wrapped text is
// offered it, "Saml linjerne" joins only where the rules allow (front matter,
// code, tables and list items keep their lines) and Ctrl+Z takes it back; a
// text the offer was declined for is not asked about again after a restart,
// while another text still is.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { driverFor, limitFor, programsIn, savedText, shootPage, startWithText, testHome, waitFor } from './helpers.mjs';

const WRAPPED = [
  '---',
  'titel: Brev',
  'forfatter: Ane',
  '---',
  'Det var en lang dag',
  'i byen, og hun',
  'gik hjem ad',
  'den smalle vej,',
  'mens regnen',
  'faldt over',
  'tagene.',
  '',
  '```js',
  'const a = 1;',
  'const b = 2;',
  '```',
  '',
  '| a | b |',
  '|---|---|',
  '| 1 | 2 |',
  '',
  '- et punkt',
  '- et andet punkt,',
  '  som fortsætter',
  '',
].join('\n');

const JOINED = [
  '---',
  'titel: Brev',
  'forfatter: Ane',
  '---',
  'Det var en lang dag i byen, og hun gik hjem ad den smalle vej, mens regnen faldt over tagene.',
  '',
  '```js',
  'const a = 1;',
  'const b = 2;',
  '```',
  '',
  '| a | b |',
  '|---|---|',
  '| 1 | 2 |',
  '',
  '- et punkt',
  '- et andet punkt, som fortsætter',
  '',
].join('\n');

const OFFER = 'Teksten har 7 linjeskift midt i afsnittene. Skal de samles, så hvert afsnit er én linje?';

const bannerText = (driver) => driver.executeScript('const b = document.getElementById("banner"); return b && !b.hidden ? b.querySelector(".banner-bar span")?.textContent ?? "" : "";');

async function clickBannerButton(driver, label) {
  for (const b of await driver.findElements(By.css('#banner button'))) {
    if ((await b.getText()) === label) {
      await b.click();
      return;
    }
  }
  throw new Error(`no banner button ${label}; the banner reads ${JSON.stringify(await bannerText(driver))}`);
}

test('a hard-wrapped text is offered the join; "Saml linjerne" joins per the rules and Ctrl+Z undoes it', async () => {
  const program = await startWithText('Brev.md', WRAPPED);
  const { driver, file } = program;
  try {
    await waitFor(async () => (await bannerText(driver)) === OFFER, 'the offer');
    assert.deepEqual(
      await driver.executeScript('return [...document.querySelectorAll("#banner button")].map((b) => b.getAttribute("aria-label") ?? b.textContent)'),
      ['Saml linjerne', 'Nej tak', 'Luk beskeden'],
    );
    await shootPage(driver, 'join-offer-da.png');
    await clickBannerButton(driver, 'Saml linjerne');
    await savedText(file, 'the joined text saved', (t) => t === JOINED);
    assert.equal(await bannerText(driver), 'Hele teksten er omformet. Ctrl+Z fortryder.', 'the offer went with the click');

    await (await driver.switchTo().activeElement()).sendKeys(Key.chord(Key.CONTROL, 'z'));
    await savedText(file, 'one Ctrl+Z to bring every line back', (t) => t === WRAPPED);
  } finally {
    await program.stop();
  }
});

// The page's own record of every offer the banner showed, from the moment it is installed.
const WATCH = `
  window.__offers = [];
  const note = () => {
    const t = document.querySelector('#banner .banner-bar span')?.textContent ?? '';
    if (t.includes('linjeskift') && window.__offers.at(-1) !== t) window.__offers.push(t);
  };
  note();
  new MutationObserver(note).observe(document.getElementById('banner'), { childList: true, subtree: true, characterData: true });`;

test('"Nej tak" is kept across a restart for that text only', async () => {
  const home = testHome();
  Object.assign(home.env, { KX_SPROG: 'da' });
  const folder = path.join(home.dir, 'Tekster');
  mkdirSync(folder, { recursive: true });
  const brev = path.join(folder, 'Brev.md');
  const andet = path.join(folder, 'Andet.md');
  writeFileSync(brev, WRAPPED);
  writeFileSync(andet, WRAPPED.replace('Det var', 'Nu var'));
  const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
  const shows = (driver, words) =>
    waitFor(() => driver.executeScript('return document.querySelector(".cm-content")?.textContent.includes(arguments[0])', words), `"${words}" in the editor`);
  const wd = await driverFor(home);
  try {
    let driver = await wd.start([brev]);
    await shows(driver, 'Det var');
    await waitFor(async () => (await bannerText(driver)) === OFFER, 'the offer');
    await clickBannerButton(driver, 'Nej tak');
    assert.equal(await bannerText(driver), '');
    assert.deepEqual(JSON.parse(await driver.executeScript('return localStorage.getItem("kx-saml-linjer-nej")')), [brev.toLowerCase()]);
    assert.equal(readFileSync(brev, 'utf8'), WRAPPED, 'declining changes nothing');

    await driver
      .executeScript('window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({cmd: "request_quit", args: {}}));')
      .catch(() => {});
    await waitFor(() => programsIn(home).length === 0, 'the program to end');
    await driver.quit().catch(() => {});

    driver = await wd.start([brev]);
    await shows(driver, 'Det var');
    await driver.executeScript(WATCH);
    // Long enough for the offer to have been asked: its 400 ms, and more.
    const shownAt = await driver.executeScript('return performance.now()');
    await waitFor(() => driver.executeScript('return performance.now() - arguments[0] > arguments[1]', shownAt, limitFor(2000)), 'two seconds of the declined text');
    // The other text, opened in the same window, is still asked about.
    await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-open-at", { detail: { path: arguments[0], pos: 0 } }))', andet);
    await shows(driver, 'Nu var');
    await waitFor(async () => (await bannerText(driver)) === OFFER, 'the offer for the other text');
    assert.deepEqual(await driver.executeScript('return window.__offers'), [OFFER], 'one offer, for the other text');
    await driver.quit().catch(() => {});
  } finally {
    await wd.stop();
    home.cleanup();
  }
});

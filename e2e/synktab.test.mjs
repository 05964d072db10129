// The sync tab of the settings in the real program: the connect form, a
// connect the backend refuses, and the status events the backend sends to
// every window (the tab's views, the conflict banners and the share item of
// the editor's menu all follow them). Screenshots go to e2e/out.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { invokeFromPage, nativeMenuAt, shootScreen, startWithText, waitFor } from './helpers.mjs';

const STARTED = {
  connected: true,
  owner: true,
  started: true,
  server: 'http://127.0.0.1:8123',
  device: 'Pc',
  root: '/home/ida/Dokumenter',
  running: false,
  lastSync: '2026-01-02 09.15',
  last: null,
  error: null,
  heldDeletes: 0,
  log: ['2026-01-02 09.15  Sendt: 1', '2026-01-02 09.14  Forbundet til http://127.0.0.1:8123 som »Pc«'],
};
const EMPTY = {
  connected: false,
  owner: false,
  started: false,
  server: null,
  device: null,
  root: null,
  running: false,
  lastSync: null,
  last: null,
  error: null,
  heldDeletes: 0,
  log: [],
};

const bannerText = (driver) =>
  driver.executeScript('const b = document.getElementById("banner"); return b && !b.hidden ? b.querySelector(".banner-bar span").textContent : "";');
const panelText = (driver) => driver.executeScript('return document.getElementById("st-panel-synk")?.textContent ?? ""');
const headings = (driver) =>
  driver.executeScript('return [...document.querySelectorAll("#st-panel-synk h3")].map((h) => h.textContent)');
const emit = (driver, name, payload) => invokeFromPage(driver, 'test_emit', { name, payload });

// Presses the sync tab's button with this text.
async function press(driver, text) {
  const found = await driver.executeScript(
    `const b = [...document.querySelectorAll("#st-panel-synk button")].find((b) => b.textContent === arguments[0]);
     if (b) b.click();
     return !!b;`,
    text,
  );
  assert.ok(found, `the button "${text}"`);
}

// Clicks away every banner up to now.
const closeBanners = (driver) =>
  driver.executeScript(
    'const b = document.getElementById("banner"); for (let i = 0; i < 20 && !b.hidden; i++) b.querySelector("button").click();',
  );

async function openSyncTab(driver, label) {
  const content = await driver.findElement(By.css('.cm-content'));
  await content.click();
  await content.sendKeys(Key.chord(Key.CONTROL, ','));
  await waitFor(() => driver.executeScript('return !!document.querySelector(".settings.open")'), 'the settings to open');
  assert.equal(await driver.executeScript('return document.getElementById("st-tab-synk")?.textContent'), label);
  // It comes after the tabs that were there before it.
  const tabs = await driver.executeScript('return [...document.querySelectorAll(".st-tabs [role=tab]")].map((t) => t.id)');
  assert.deepEqual(tabs.slice(0, 4), ['st-tab-generelt', 'st-tab-tekst', 'st-tab-ai', 'st-tab-tags']);
  await driver.executeScript('document.getElementById("st-tab-synk").click()');
  await waitFor(async () => (await headings(driver)).length > 0, 'the sync tab drawn');
}

test('the sync tab in Danish: the folded form, a refused connect, then the status events', async () => {
  const program = await startWithText('brev.md', '# Brev\n\nKære Ida, her er teksten.\n');
  const { driver } = program;
  try {
    await openSyncTab(driver, 'Synkronisering');
    assert.deepEqual(await headings(driver), ['Dine tekster på flere computere', 'Synkserver']);
    await closeBanners(driver);
    shootScreen('synk-folded-da.png');

    await press(driver, 'Forbind til en synkserver …');
    const server = await driver.findElement(By.css('#st-panel-synk input[aria-label="Serverens adresse"]'));
    assert.match(await server.getAttribute('value'), /^https:\/\//);
    const name = await driver.findElement(By.css('#st-panel-synk input[aria-label="Enhedens navn"]'));
    assert.equal(await name.getAttribute('value'), 'Pc');
    const key = await driver.findElement(By.css('#st-panel-synk input[aria-label="Ejernøgle"]'));
    assert.equal(await key.getAttribute('type'), 'password');
    shootScreen('synk-connect-da.png');

    // An address the backend refuses: its message shows, and what was typed stays.
    await server.clear();
    await server.sendKeys('ftp://ingen-steder');
    await key.sendKeys('ejer-nøgle');
    await press(driver, 'Forbind');
    const message = await waitFor(async () => (await bannerText(driver)) || null, 'the refusal in the banner');
    assert.ok(
      ['Denne funktion er ikke tilgængelig endnu.', 'Serverens adresse skal begynde med https://'].includes(message),
      message,
    );
    await waitFor(async () => (await panelText(driver)).includes('Forbind'), 'the form drawn again');
    const values = await driver.executeScript(
      'return [...document.querySelectorAll("#st-panel-synk input")].map((i) => i.value)',
    );
    assert.deepEqual(values, ['ftp://ingen-steder', 'Pc', '', 'ejer-nøgle']);
    shootScreen('synk-refused-da.png');
    await closeBanners(driver);

    // The backend's status reaches the open tab, and a held deletion shows the brake.
    await emit(driver, 'synk-status', { ...STARTED, heldDeletes: 26 });
    await waitFor(async () => (await headings(driver)).includes('Synkronisering af Dokumenter'), 'the status view');
    assert.deepEqual(await headings(driver), ['Synkronisering af Dokumenter', 'Ny enhed', 'Sidst', 'Papirkurv på serveren']);
    assert.ok((await panelText(driver)).includes('26 filer er slettet på én gang.'));
    await press(driver, 'Slet dem');
    await waitFor(async () => (await panelText(driver)).includes('Ja, slet på alle enheder'), 'the brake asks');
    shootScreen('synk-brake-da.png');

    // Conflict copies: one banner each, the latest on top.
    await emit(driver, 'synk-konflikt', ['Breve/brev (konflikt Pc).md', 'note (konflikt Pc).md']);
    await waitFor(async () => (await bannerText(driver)).includes('»note (konflikt Pc).md«'), 'the conflict banner');
    await driver.executeScript('document.querySelector("#banner .banner-bar button").click()');
    assert.equal(
      await bannerText(driver),
      'To udgaver af samme tekst. Din udgave ligger nu i »Breve/brev (konflikt Pc).md«, og filen har den nyeste fra serveren.',
    );
    await closeBanners(driver);

    // The editor's menu offers sharing a selection only on a connected owner.
    await driver.executeScript('document.querySelector(".settings-head button").click()');
    await waitFor(() => driver.executeScript('return document.querySelector(".settings").hidden'), 'the settings closed');
    const content = await driver.findElement(By.css('.cm-content'));
    await content.click();
    await content.sendKeys(Key.chord(Key.CONTROL, 'a'));
    assert.ok((await nativeMenuAt(driver, 'teksten')).includes('Del det markerede …'));
    await emit(driver, 'synk-status', EMPTY);
    await content.click();
    await content.sendKeys(Key.chord(Key.CONTROL, 'a'));
    assert.ok(!(await nativeMenuAt(driver, 'teksten')).includes('Del det markerede …'));
  } finally {
    await program.stop();
  }
});

test('the sync tab in English: the connect form and the dry-run view', async () => {
  const program = await startWithText('letter.md', '# Letter\n\nDear Ida.\n', { language: 'en' }, { KX_SPROG: 'en' });
  const { driver } = program;
  try {
    await openSyncTab(driver, 'Sync');
    await closeBanners(driver);
    await press(driver, 'Connect to a sync server …');
    const name = await driver.findElement(By.css('#st-panel-synk input[aria-label="Device name"]'));
    assert.equal(await name.getAttribute('value'), 'PC');
    assert.ok((await panelText(driver)).includes('Only for the first device.'));
    shootScreen('synk-connect-en.png');

    await emit(driver, 'synk-status', { ...STARTED, started: false, log: [] });
    await waitFor(async () => (await headings(driver)).includes('Before the first sync'), 'the dry-run view');
    assert.ok((await panelText(driver)).includes('Connected to http://127.0.0.1:8123 as "Pc". Folder: /home/ida/Dokumenter.'));
    shootScreen('synk-preview-en.png');
    await emit(driver, 'synk-status', STARTED);
    await waitFor(async () => (await headings(driver)).includes('Sync Documents'), 'the status view');
    shootScreen('synk-status-en.png');
  } finally {
    await program.stop();
  }
});

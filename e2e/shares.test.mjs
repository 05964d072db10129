// Sharing a passage with guests against our sync test server on loopback:
// the program connects as the owner, shares a selection through the
// editor's context menu, the server's control API saves a guest's version,
// and the shares tab fetches it back into the text, with the writer's notes,
// dimmed text and comments in place; a line both changed gives the conflict
// banner with the guest's part on the clipboard. Screenshots go to e2e/out.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import {
  editorAtEnd,
  invokeFromPage,
  savedText,
  shootPage,
  startSynkServer,
  startWithText,
  synkSkip,
  waitFor,
  wordCentre,
} from './helpers.mjs';

const OWNER_KEY = 'e2e-ejer-noegle-deling';
const skip = synkSkip();

let server;
let base;
let program;

before(async () => {
  if (skip) return;
  server = await startSynkServer(OWNER_KEY);
  base = server.base;
});

after(async () => {
  await program?.stop();
  server?.stop();
});

const TEXT = [
  '# Bogen',
  '',
  'Første afsnit med en note {>>husk kilden<<}.',
  '',
  'Andet afsnit {--måske for meget--} slutter her.',
  '',
  '<!-- min egen kommentar -->',
  'Tredje afsnit.',
].join('\n');

const bannerText = (driver) =>
  driver.executeScript('const b = document.getElementById("banner"); return b && !b.hidden ? b.querySelector(".banner-bar span").textContent : "";');
const closeBanners = (driver) =>
  driver.executeScript('const b = document.getElementById("banner"); for (let i = 0; i < 20 && b && !b.hidden; i++) b.querySelector("button").click();');
const shares = async () => (await fetch(`${base}/_test/shares`)).json();
const guestSaves = (share, link, text) =>
  fetch(`${base}/_test/share_text`, { method: 'POST', body: JSON.stringify({ share, link, text }) }).then((r) => assert.ok(r.ok));

// What the clipboard holds, pasted into a field of the page.
async function clipboardText(driver) {
  await driver.executeScript(
    'const t = document.createElement("textarea"); t.id = "clip-probe"; t.style.position = "fixed"; t.style.top = "0"; document.body.append(t); t.focus();',
  );
  await driver.findElement(By.id('clip-probe')).sendKeys(Key.chord(Key.CONTROL, 'v'));
  const text = await waitFor(() => driver.executeScript('return document.getElementById("clip-probe").value || null'), 'the clipboard pasted');
  await driver.executeScript('document.getElementById("clip-probe").remove()');
  return text;
}

// The list is read again when the tab is drawn and older than 30 seconds:
// the page is told to take it for that old.
async function showFreshList(driver) {
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-shares-stale"))');
  await driver.findElement(By.id('rp-tab-fraklip')).click();
  await driver.findElement(By.id('rp-tab-deling')).click();
}

test('a selection shared with two guests; their suggestions fetched back in place; a conflict', { skip, timeout: 300000 }, async () => {
  program = await startWithText('Bog.md', TEXT);
  const { driver, file } = program;

  const status = await invokeFromPage(driver, 'synk_connect', { server: base, name: 'Pc', code: null, admin: OWNER_KEY });
  assert.ok(status?.connected && status?.owner, JSON.stringify(status));
  await waitFor(() => driver.executeScript('return !!document.getElementById("rp-tab-deling")'), 'the sharing tab in the rail');
  // Pinned open, so the rail and its badges show throughout.
  const content = await driver.findElement(By.css('.cm-content'));
  await content.sendKeys(Key.chord(Key.CONTROL, 'e'));
  await waitFor(() => driver.findElement(By.id('rp-tab-deling')).isDisplayed(), 'the sharing tab shown in the rail');
  const rail = await driver.executeScript('return [...document.querySelectorAll(".rp-tab")].map((b) => b.dataset.tab)');
  assert.equal(rail.indexOf('deling') + 1, rail.indexOf('lyd'), rail.join(' '));

  // Select from "Første" to the end and share through the context menu.
  const origin = await driver.executeScript('return [window.screenX, window.screenY]');
  const first = await waitFor(() => wordCentre(driver, 'Første'), 'the first paragraph on screen');
  execFileSync('xdotool', ['mousemove', String(origin[0] + first.x), String(origin[1] + first.y), 'click', '1']);
  await content.sendKeys(Key.HOME, Key.chord(Key.CONTROL, Key.SHIFT, Key.END));
  const at = await waitFor(() => wordCentre(driver, 'afsnit'), 'the word on screen');
  execFileSync('xdotool', ['mousemove', String(origin[0] + at.x), String(origin[1] + at.y), 'click', '3']);
  const menu = await waitFor(() => invokeFromPage(driver, 'test_context_menu', { label: 'main' }), 'the context menu');
  assert.ok(JSON.stringify(menu).includes('Del det markerede …'), JSON.stringify(menu));
  await invokeFromPage(driver, 'test_context_menu_choose', { label: 'main', item: 'Del det markerede …' });
  // The native menu keeps its grab until it is closed.
  execFileSync('xdotool', ['key', 'Escape']);
  await waitFor(() => driver.executeScript('return !!document.querySelector(".share-dialog")'), 'the share dialog');
  assert.equal(await driver.executeScript('return document.querySelector(".share-dialog .dialog-head").textContent'), 'Del det markerede');
  const names = await driver.findElement(By.css('.share-dialog .share-names'));
  await names.sendKeys('Ane, Lars');
  await shootPage(driver, 'shares-dialog-da.png');
  // A real Return through the X server, as the writer presses it. (The
  // driver's own key waits for every key event to be taken back by the page,
  // and under a desktop portal it never learns that the last one was, as the
  // field it was sent to is gone.)
  execFileSync('xdotool', ['key', 'Return']);
  await waitFor(() => driver.executeScript('return document.querySelectorAll(".share-dialog .share-link").length === 2'), 'the two links');
  await shootPage(driver, 'shares-links-da.png');

  const [share] = await shares();
  assert.equal(share.links.length, 2);
  const url = await driver.executeScript('return document.querySelector(".share-dialog .share-url").value');
  assert.ok(url.startsWith(`${base}/del#`), url);
  await driver.findElement(By.css('.share-dialog .share-copy')).click();
  await waitFor(() => driver.executeScript('return document.querySelector(".share-dialog .share-copy").textContent === "Kopieret"'), 'Kopieret');
  await driver.executeScript('document.querySelector(".share-dialog .share-done").click()');
  assert.equal(await clipboardText(driver), url);

  // The guests received the part without the writer's note, dimmed text and comment.
  assert.equal(share.base, 'Første afsnit med en note.\n\nAndet afsnit slutter her.\n\nTredje afsnit.');
  assert.equal(share.title, 'Bog');
  assert.equal(share.days, 30);

  const lars = share.links.find((l) => l.name === 'Lars');
  const guest = 'Første {++gode ++}afsnit med en note.\n\nAndet afsnit slutter her. {>>Godt!<<} <!-- kx:farve gul -->\n\nTredje afsnit.';
  await guestSaves(share.id, lars.id, guest);
  await showFreshList(driver);
  await waitFor(() => driver.executeScript('return document.querySelector("#rp-tab-deling .rp-badge")?.textContent === "1"'), 'the badge');
  const row = () => `.share-person[data-link="${lars.id}"]`;
  await waitFor(() => driver.executeScript(`return document.querySelector('${row()} .share-fresh')?.textContent === 'Har nye forslag'`), 'new suggestions');
  await shootPage(driver, 'shares-card-da.png');

  await driver.findElement(By.css(`${row()} .share-get`)).click();
  const fetched = await savedText(file, 'the suggestions in the text', (t) => t.includes('{++gode ++}'));
  assert.equal(
    fetched.trimEnd(),
    [
      '# Bogen',
      '',
      'Første {++gode ++}afsnit med en note {>>husk kilden<<}.',
      '',
      'Andet afsnit {--måske for meget--} slutter her. {>>Godt!<<} <!-- gæst:farve gul -->',
      '',
      '<!-- min egen kommentar -->',
      'Tredje afsnit.',
    ].join('\n'),
  );
  await waitFor(async () => (await bannerText(driver)).startsWith('Lars\' forslag er hentet ind.'), 'the fetched note');
  await closeBanners(driver);

  // The writer and the guest both change the last line.
  await (await editorAtEnd(driver)).sendKeys(' Her.');
  await waitFor(() => driver.executeScript('return document.querySelector(".cm-content").textContent.includes("Tredje afsnit. Her.")'), 'the typing in the editor');
  await savedText(file, 'the writer\'s change saved', (t) => t.trimEnd().endsWith('Tredje afsnit. Her.'));
  await guestSaves(share.id, lars.id, guest.replace('Tredje afsnit.', 'Tredje afsnit.{++ Gæstens.++}'));
  await showFreshList(driver);
  await waitFor(() => driver.executeScript(`return !!document.querySelector('${row()} .share-get')`), 'the fetch button again');
  await driver.findElement(By.css(`${row()} .share-get`)).click();
  const conflict = await waitFor(async () => {
    const t = await bannerText(driver);
    return t.startsWith('Du har rettet de samme steder') ? t : null;
  }, 'the conflict banner');
  assert.ok(conflict.includes('Lars\' udgave af delen ligger på udklipsholderen'), conflict);
  // Without a click the web view may refuse the copy: the banner then offers it.
  const copyButton = await driver.findElements(By.xpath('//*[@id="banner"]//button[text()="Kopiér delen"]'));
  if (copyButton.length > 0) await copyButton[0].click();
  const part = await clipboardText(driver);
  assert.ok(part.includes('Tredje afsnit.{++ Gæstens.++}') && part.includes('{>>husk kilden<<}'), part);
});

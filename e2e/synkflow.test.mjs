// Synchronisation from the settings' sync tab against our sync test server
// on loopback, which plays the other device through its control API:
// connect with the owner key, dry run, start; a saved text reaches the
// server; a line changed on both sides gives the conflict banner and a copy;
// many deletions at once wait for the brake and one comes back from the
// server's trash; disconnecting folds the form and takes the share item away
// again. Screenshots go to e2e/out.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import {
  editorAtEnd,
  invokeFromPage,
  nativeMenuAt,
  savedText,
  shootScreen,
  startProgram,
  startSynkServer,
  synkSkip,
  waitFor,
} from './helpers.mjs';

const OWNER_KEY = 'e2e-ejer-noegle-fane';
const NOTES = 27;
const skip = synkSkip();

let server;
let base;
let program;

const serverState = async () => (await fetch(`${base}/_test/state`)).json();
const entry = async (p) => (await serverState()).entries.find((e) => e.path === p && e.hash);

before(async () => {
  if (skip) return;
  server = await startSynkServer(OWNER_KEY);
  base = server.base;
});

after(async () => {
  await program?.stop();
  server?.stop();
});

const bannerText = (driver) =>
  driver.executeScript('const b = document.getElementById("banner"); return b && !b.hidden ? b.querySelector(".banner-bar span").textContent : "";');
const panelText = (driver) => driver.executeScript('return document.getElementById("st-panel-synk")?.textContent ?? ""');
const headings = (driver) =>
  driver.executeScript('return [...document.querySelectorAll("#st-panel-synk h3")].map((h) => h.textContent)');
const closeBanners = (driver) =>
  driver.executeScript(
    'const b = document.getElementById("banner"); for (let i = 0; i < 20 && !b.hidden; i++) b.querySelector("button").click();',
  );

async function press(driver, text) {
  const found = await waitFor(
    () =>
      driver.executeScript(
        `const b = [...document.querySelectorAll("#st-panel-synk button")].find((b) => b.textContent === arguments[0]);
         if (b) b.click();
         return !!b;`,
        text,
      ),
    `the button "${text}"`,
  );
  assert.ok(found);
}

async function openSyncTab(driver) {
  await closeBanners(driver);
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-open-settings", { detail: "synk" }))');
  await waitFor(() => driver.executeScript('return !!document.querySelector(".settings.open")'), 'the settings to open');
  await waitFor(async () => (await headings(driver)).length > 0, 'the sync tab drawn');
}

async function closeSettings(driver) {
  await driver.executeScript('document.querySelector(".settings-head button").click()');
  await waitFor(() => driver.executeScript('return document.querySelector(".settings").hidden'), 'the settings closed');
}

// The labels of the editor's menu for a right click on `word` inside a selection of everything.
async function menuAt(driver, word) {
  const content = await driver.findElement(By.css('.cm-content'));
  await content.click();
  await content.sendKeys(Key.chord(Key.CONTROL, 'a'));
  return nativeMenuAt(driver, word);
}

test('the sync tab connects, dry-runs and starts; texts, conflicts, the brake and disconnecting', { skip, timeout: 240000 }, async () => {
  let docs;
  let letter;
  program = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => {
      docs = path.join(home.dir, 'Documents');
      mkdirSync(docs, { recursive: true });
      letter = path.join(docs, 'brev.md');
      writeFileSync(letter, '# Brev\n\nKære Ida, her er teksten.\n');
      for (let i = 0; i < NOTES; i++) writeFileSync(path.join(docs, `note ${i}.md`), `Note ${i}\n`);
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [docs] }));
      return [letter];
    },
  });
  const { driver } = program;
  await waitFor(
    () => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("Kære Ida")'),
    'the text in the editor',
  );

  // Connect with the owner key.
  await openSyncTab(driver);
  await press(driver, 'Forbind til en synkserver …');
  const address = await driver.findElement(By.css('#st-panel-synk input[aria-label="Serverens adresse"]'));
  await address.clear();
  await address.sendKeys(base);
  await (await driver.findElement(By.css('#st-panel-synk input[aria-label="Ejernøgle"]'))).sendKeys(OWNER_KEY);
  await press(driver, 'Forbind');
  await waitFor(async () => (await headings(driver)).includes('Før den første synkronisering'), 'the dry-run view');
  assert.ok((await panelText(driver)).includes(`Forbundet til ${base} som »Pc«.`), await panelText(driver));
  assert.equal((await serverState()).devices.length, 1);

  await press(driver, 'Lav en prøvekørsel');
  await waitFor(async () => (await panelText(driver)).includes(`${NOTES + 1} filer sendes herfra.`), 'the dry run\'s count');
  shootScreen('synkflow-preview-da.png');
  await press(driver, 'Start synkroniseringen');
  await waitFor(async () => (await headings(driver)).includes('Synkronisering af Dokumenter'), 'the status view');
  await waitFor(async () => (await serverState()).entries.filter((e) => e.hash).length === NOTES + 1, 'every text on the server');
  await waitFor(async () => (await panelText(driver)).includes('Synkroniseret '), 'the first round done');
  shootScreen('synkflow-status-da.png');
  await closeSettings(driver);

  // Sharing is offered now that this is the connected owner device.
  assert.ok((await menuAt(driver, 'teksten')).includes('Del det markerede …'));

  // A text saved in the window reaches the server.
  const before = (await entry('brev.md')).rev;
  const content = await editorAtEnd(driver);
  await content.sendKeys(' Mere.');
  await waitFor(() => driver.executeScript('return document.querySelector(".cm-content").textContent.includes("Mere.")'), 'the typing in the editor');
  await savedText(letter, 'the text saved', (t) => t.includes('Mere.'));
  await waitFor(async () => {
    const e = await entry('brev.md');
    return e.rev > before && e.size === readFileSync(letter).length;
  }, 'the saved text on the server', 60000);

  // The same line changed on the server and here: a copy and a banner.
  writeFileSync(path.join(docs, 'note 0.md'), 'Note 0, rettet her\n');
  await fetch(`${base}/_test/commit`, {
    method: 'POST',
    body: JSON.stringify({ path: 'note 0.md', text: 'Note 0, rettet på telefonen\n', device: 'Telefon' }),
  });
  // Only the copy itself: while it is written, its hidden temporary sibling
  // (".note 0 (konflikt …).md.….kx.tmp") holds the same text under another name.
  const copies = () => readdirSync(docs).filter((f) => /^note 0 \(konflikt fra Pc [^)]+\)\.md$/.test(f));
  const copy = await waitFor(() => copies()[0], 'the conflict copy', 60000);
  assert.equal(readFileSync(path.join(docs, copy), 'utf8'), 'Note 0, rettet her\n');
  await waitFor(() => readFileSync(path.join(docs, 'note 0.md'), 'utf8') === 'Note 0, rettet på telefonen\n', 'the server\'s version');
  const conflict = await waitFor(async () => {
    const text = await bannerText(driver);
    return text.startsWith('To udgaver af samme tekst.') ? text : null;
  }, 'the conflict banner');
  assert.ok(conflict.includes(`»${copy}«`), conflict);
  // One conflict, one copy.
  assert.deepEqual(copies(), [copy]);
  shootScreen('synkflow-conflict-da.png');

  // 26 synced texts deleted at once wait for the brake.
  for (let i = 1; i <= 26; i++) rmSync(path.join(docs, `note ${i}.md`));
  await openSyncTab(driver);
  await waitFor(async () => (await panelText(driver)).includes('26 filer er slettet på én gang.'), 'the brake row', 60000);
  assert.ok((await entry('note 5.md')), 'not deleted on the server yet');
  await press(driver, 'Slet dem');
  shootScreen('synkflow-brake-da.png');
  await press(driver, 'Ja, slet på alle enheder');
  await waitFor(async () => !(await entry('note 5.md')), 'the deletions on the server', 60000);
  // (The log keeps its line about the brake.)
  await waitFor(async () => !(await panelText(driver)).includes('filer er slettet på én gang.'), 'the brake row gone');
  assert.ok((await serverState()).trash.length >= 26);

  // The server's trash lists them, and one comes back here.
  await press(driver, 'Vis papirkurven');
  await waitFor(
    async () => (await driver.executeScript('return document.querySelectorAll("#st-panel-synk .st-trash li").length')) >= 26,
    'the trash listed',
  );
  const name = await driver.executeScript('return document.querySelector("#st-panel-synk .st-trash-name").textContent');
  assert.match(name, /^note \d+$/);
  await driver.executeScript('document.querySelector("#st-panel-synk .st-trash").scrollIntoView()');
  shootScreen('synkflow-trash-da.png');
  await driver.executeScript('document.querySelector("#st-panel-synk .st-trash li button").click()');
  await waitFor(async () => (await bannerText(driver)) === `»${name}« kommer tilbage ved næste synkronisering.`, 'the restore note');
  await waitFor(() => existsSync(path.join(docs, `${name}.md`)), 'the restored text back here', 60000);
  assert.notEqual(await driver.executeScript('return document.querySelector("#st-panel-synk .st-trash-name").textContent'), name);

  // Disconnecting returns to the folded form, and the share item goes.
  await press(driver, 'Kobl fra');
  await waitFor(async () => (await panelText(driver)).includes('Forbind til en synkserver …'), 'the folded connect form');
  assert.equal(await driver.executeScript('return document.querySelectorAll("#st-panel-synk input").length'), 0);
  await closeSettings(driver);
  await closeBanners(driver);
  assert.ok(!(await menuAt(driver, 'teksten')).includes('Del det markerede …'));
});

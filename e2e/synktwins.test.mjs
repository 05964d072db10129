// Two devices through the sync test server, the other played by its control
// API: a text made on both under names that differ only in case keeps the
// name it has here, with the other device's text in it and this device's in
// a conflict copy; and everything the sync leaves out (a link to a folder,
// a server name no device can hold) is named in the status log.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bin, driverFor, invokeFromPage, startProgram, startSynkServer, synkSkip, testHome, waitFor } from './helpers.mjs';

const OWNER_KEY = 'e2e-ejer-noegle-tvillinger';
const skip = synkSkip({ sqlite: true });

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

const commit = (body) => fetch(`${base}/_test/commit`, { method: 'POST', body: JSON.stringify(body) });

test('a case twin keeps its name here and every file left out is named in the log', { skip, timeout: 120000 }, async () => {
  // The other device was first: its "Note.md", and an entry whose name no device can hold.
  await commit({ path: 'Note.md', text: 'Fra telefonen.\n', device: 'Telefon' });
  await commit({ path: '../ude.md', text: 'udenfor\n', device: 'Telefon' });
  let docs;
  program = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => {
      docs = path.join(home.dir, 'Documents');
      mkdirSync(docs, { recursive: true });
      writeFileSync(path.join(docs, 'note.md'), 'Skrevet her.\n');
      const elsewhere = path.join(home.dir, 'andetsteds');
      mkdirSync(elsewhere);
      writeFileSync(path.join(elsewhere, 'a.md'), 'a\n');
      symlinkSync(elsewhere, path.join(docs, 'Genvej'));
      const out = execFileSync(
        path.join(path.dirname(bin), 'invoke'),
        ['synk_connect', JSON.stringify({ server: base, name: 'Pc', code: null, admin: OWNER_KEY })],
        { env: home.env, encoding: 'utf8' },
      );
      assert.ok(out.includes('"connected":true'), out);
      const db = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'synk.sqlite');
      execFileSync('sqlite3', [db, "UPDATE meta SET v = '1' WHERE k = 'started'"]);
      return [path.join(docs, 'note.md')];
    },
  });
  const { driver } = program;

  const copies = () => readdirSync(docs).filter((f) => /^note \(konflikt fra Pc [^)]+\)\.md$/.test(f));
  const copy = await waitFor(() => copies()[0], 'the conflict copy', 60000);
  assert.equal(readFileSync(path.join(docs, copy), 'utf8'), 'Skrevet her.\n');
  await waitFor(() => readFileSync(path.join(docs, 'note.md'), 'utf8') === 'Fra telefonen.\n', "the other device's text");

  // Further rounds leave the name as it is spelt here.
  const status = () => invokeFromPage(driver, 'synk_status');
  const rounds = async () =>
    (await (await fetch(`${base}/_test/state`)).json()).requests.filter((r) => r.target.startsWith('/v1/aendringer')).length;
  for (let i = 0; i < 2; i++) {
    await waitFor(async () => !(await status()).running, 'the round before done');
    const seen = await rounds();
    assert.equal(await invokeFromPage(driver, 'synk_now'), true);
    await waitFor(async () => (await rounds()) > seen && !(await status()).running, 'a further round');
  }
  const names = readdirSync(docs).filter((f) => !f.startsWith('.'));
  assert.deepEqual(names.sort(), ['Genvej', 'note.md', copy].sort());
  // The server keeps the other device's spelling.
  const entries = (await (await fetch(`${base}/_test/state`)).json()).entries.filter((e) => e.hash);
  assert.ok(entries.some((e) => e.path === 'Note.md'), JSON.stringify(entries));
  assert.ok(!entries.some((e) => e.path === 'note.md'), JSON.stringify(entries));

  // The status log names what stays out, once.
  const log = (await status()).log.map((l) => l.replace(/^\S+ \S+ {2}/, ''));
  const link = 'Kommer ikke med: Genvej. »Genvej« er et symbolsk link her, og synken følger ikke links.';
  const far = 'Kommer ikke med: ../ude.md. Findes på serveren, men kan ikke hentes hertil: Et navn må ikke være ».« eller »..«.';
  assert.deepEqual(log.filter((l) => l === link || l === far).sort(), [far, link].sort(), JSON.stringify(log));
  // Ended here: the next test connects a device of its own with the same keyring.
  await program.stop();
  program = undefined;
});

// The other device renames a text into a folder while it is edited here:
// the sync status the window shows says which text now stands twice and
// which is the newer; a name with a direction mark from the server is never
// written here, and the log names it with the mark visible.
test('a text moved elsewhere while edited here is named as standing twice, and a name with a direction mark stays on the server', { skip, timeout: 180000 }, async () => {
  await fetch(`${base}/_test/reset`, { method: 'POST' });
  await commit({ path: 'Kapitel.md', text: 'Første udgave.\n', device: 'Telefon' });
  await commit({ path: 'Faktura\u202Etxt.md', text: 'x\n', device: 'Telefon' });
  const home = testHome();
  home.env.KX_SPROG = 'da';
  const docs = path.join(home.dir, 'Documents');
  mkdirSync(docs, { recursive: true });
  const out = execFileSync(
    path.join(path.dirname(bin), 'invoke'),
    ['synk_connect', JSON.stringify({ server: base, name: 'Pc', code: null, admin: OWNER_KEY })],
    { env: home.env, encoding: 'utf8' },
  );
  assert.ok(out.includes('"connected":true'), out);
  execFileSync('sqlite3', [path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'synk.sqlite'), "UPDATE meta SET v = '1' WHERE k = 'started'"]);
  const text = path.join(docs, 'Kapitel.md');
  let programs = await driverFor(home);
  try {
    let driver = await programs.start([]);
    const status = () => invokeFromPage(driver, 'synk_status');
    await waitFor(() => existsSync(text) && readFileSync(text, 'utf8') === 'Første udgave.\n', 'the text fetched');
    const refused = 'Kommer ikke med: Faktura\uFFFDtxt.md. Findes på serveren, men kan ikke hentes hertil: Navnet indeholder et usynligt tegn.';
    await waitFor(async () => (await status()).log.some((l) => l.endsWith(refused)), 'the name refused in the log');
    assert.deepEqual(readdirSync(docs).filter((f) => !f.startsWith('.')), ['Kapitel.md']);
    await programs.stop();

    // Meanwhile the other device moves it into a folder, and here it is edited.
    await commit({ path: 'Kapitel.md', delete: true, device: 'Telefon' });
    await commit({ path: 'Arkiv/Kapitel.md', text: 'Første udgave.\n', device: 'Telefon' });
    writeFileSync(text, 'Første udgave.\nRettet her.\n');

    programs = await driverFor(home);
    driver = await programs.start([text]);
    const twice = await waitFor(async () => {
      const s = await status();
      return s.twice?.length ? s.twice : null;
    }, 'the text named as standing twice', 60000);
    assert.deepEqual(twice, [['Arkiv/Kapitel.md', 'Kapitel.md']]);
    assert.equal(readFileSync(text, 'utf8'), 'Første udgave.\nRettet her.\n');
    assert.equal(readFileSync(path.join(docs, 'Arkiv', 'Kapitel.md'), 'utf8'), 'Første udgave.\n');

    // The sync status in the settings says it in the interface language.
    const content = await waitFor(() => driver.findElement(By.css('.cm-content')).catch(() => null), 'the editor');
    await content.click();
    await content.sendKeys(Key.chord(Key.CONTROL, ','));
    await waitFor(() => driver.executeScript('return !!document.querySelector(".settings.open")'), 'the settings to open');
    await driver.executeScript('document.getElementById("st-tab-synk").click()');
    const row = await waitFor(
      () => driver.executeScript('return [...document.querySelectorAll("#st-panel-synk .st-row")].find((r) => r.textContent.startsWith("To steder"))?.textContent ?? null'),
      'the row of the text standing twice',
    );
    assert.ok(
      row.includes('»Kapitel.md« blev flyttet til »Arkiv/Kapitel.md« på én enhed og rettet på en anden, så teksten står nu to steder. »Kapitel.md« er den nyeste udgave.'),
      row,
    );
  } finally {
    await programs.stop();
    home.cleanup();
  }
});

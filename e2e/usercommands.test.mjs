// The writer's own command files in the real program: files written into the
// commands folder named by `commandsDir` show in the slash menu, replace a
// built-in of their name, follow `disabledCommands` and the interface
// language; a folder that cannot be listed leaves the built-ins working.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { editorAtEnd, shootPage, startWithText, waitFor } from './helpers.mjs';

const folders = [];
after(() => folders.forEach((f) => rmSync(f, { recursive: true, force: true })));

function commandsFolder(files) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'penvik-kommandoer-'));
  folders.push(dir);
  for (const [name, text] of Object.entries(files)) writeFileSync(path.join(dir, name), text);
  return dir;
}

const command = (head, body) => `---\n${Object.entries(head).map(([k, v]) => `${k}: ${v}`).join('\n')}\n---\n${body}\n`;

// The menu's rows as [label, description], and its section titles.
const menuRows = (driver) =>
  driver.executeScript(
    'return [...document.querySelectorAll(".kx-cmd-menu li")].map((li) => [li.querySelector(".cm-completionLabel")?.textContent ?? "", li.querySelector(".cm-completionDetail")?.textContent ?? ""])',
  );
const menuSections = (driver) => driver.executeScript('return [...document.querySelectorAll(".kx-cmd-menu completion-section")].map((s) => s.textContent)');

// Types "/" and `query` on a fresh line and waits for the menu's first row to be `label`
// (or for the menu to settle when `label` is null); gives the rows.
async function ask(driver, content, query, label) {
  await content.sendKeys(Key.ENTER, '/' + query);
  let rows = [];
  await waitFor(async () => {
    rows = await menuRows(driver);
    return label === null ? true : rows.length > 0 && rows[0][0] === label;
  }, `the menu for "/${query}" to start with ${label}`).catch((err) => {
    throw new Error(`${err.message}: ${JSON.stringify(rows)}`);
  });
  return rows;
}

async function closeMenu(driver, content) {
  await content.sendKeys(Key.ESCAPE);
  await waitFor(async () => !(await driver.executeScript('return !!document.querySelector(".kx-cmd-menu")')), 'the menu to close');
}

test('user files: a "møde" replaces the built-in, a second file of a name is not offered, recent commands first, a new text from a template', async () => {
  const dir = commandsFolder({
    'møde.md': command({ name: 'møde', kind: 'template', description: 'Mit eget møde' }, 'Eget møde {{dato:iso}}'),
    'a-rettelse.md': command({ name: 'rettelse', kind: 'template', description: 'Den første rettelse' }, 'RETTET-1'),
    'b-rettelse.md': command({ name: 'rettelse', kind: 'template', description: 'Den anden rettelse' }, 'RETTET-2'),
    'notat.md': command({ name: 'notat', kind: 'template', description: 'Et nyt notat', newfile: 'yes' }, '# Notat {{dato:iso}}\n\n{{1:emne}}'),
    'noter.txt': 'ikke en kommando',
  });
  const program = await startWithText('Prøve.md', 'Start\n', { commandsDir: dir });
  try {
    const { driver, file } = program;
    const content = await editorAtEnd(driver);
    const iso = new Date().toLocaleDateString('sv-SE');

    // The user's "møde" in place of the built-in, also under the folded form.
    for (const query of ['moede', 'møde']) {
      const rows = await ask(driver, content, query, '/møde');
      assert.deepEqual(rows[0], ['/møde', 'Mit eget møde'], query);
      assert.equal(rows.filter((r) => r[0] === '/møde').length, 1, query);
      await closeMenu(driver, content);
    }
    // Of two files named "rettelse" the first by file name is offered, once.
    const rows = await ask(driver, content, 'rettelse', '/rettelse');
    assert.deepEqual(rows.filter((r) => r[0] === '/rettelse'), [['/rettelse', 'Den første rettelse']]);
    await shootPage(driver, 'user-commands-menu.png');
    await content.sendKeys(Key.ENTER);
    // Two more used, then the recent list holds the three, newest first.
    await ask(driver, content, 'dato', '/dato');
    await content.sendKeys(Key.ENTER);
    await ask(driver, content, 'møde', '/møde');
    await content.sendKeys(Key.ENTER);
    await waitFor(() => readFileSync(file, 'utf8').includes(`Eget møde ${iso}`), 'the user template saved').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });
    assert.match(readFileSync(file, 'utf8'), /RETTET-1/);
    await ask(driver, content, '', null);
    await waitFor(async () => (await menuSections(driver))[0] === 'Senest brugte', 'the recent section first');
    assert.deepEqual((await menuRows(driver)).slice(0, 3).map((r) => r[0]), ['/møde', '/dato', '/rettelse']);
    assert.deepEqual((await menuSections(driver)).slice(0, 2), ['Senest brugte', 'Egne']);
    await closeMenu(driver, content);

    // A template with "newfile: yes" opens a new text beside this one, filled.
    const folder = path.dirname(file);
    const before = new Set(readdirSync(folder));
    await ask(driver, content, 'notat', '/notat');
    await content.sendKeys(Key.ENTER);
    let made = null;
    await waitFor(() => {
      made = readdirSync(folder).find((n) => !before.has(n) && readFileSync(path.join(folder, n), 'utf8').startsWith(`# Notat ${iso}\n\nemne`));
      return !!made;
    }, 'the new text with the template saved').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(readdirSync(folder))}`);
    });
    // The new text is the one shown, with its fill-in place selected.
    await waitFor(() => driver.executeScript('return window.getSelection().toString() === "emne"'), 'the fill-in place selected');
    assert.doesNotMatch(readFileSync(file, 'utf8'), /\/notat/);
  } finally {
    await program.stop();
  }
});

test('"disabledCommands" hides a name, whichever command carries it', async () => {
  const dir = commandsFolder({ 'møde.md': command({ name: 'møde', kind: 'template', description: 'Mit eget møde' }, 'Eget møde') });
  const program = await startWithText('Prøve.md', 'Start\n', { commandsDir: dir, disabledCommands: ['møde', 'sorter'] });
  try {
    const { driver } = program;
    const content = await editorAtEnd(driver);
    const rows = await ask(driver, content, '', '/dato');
    const labels = rows.map((r) => r[0]);
    assert.ok(!labels.includes('/møde') && !labels.includes('/sorter'), JSON.stringify(labels));
    assert.ok(labels.includes('/brev'));
    await closeMenu(driver, content);
    const found = await ask(driver, content, 'meeting', null);
    assert.ok(!found.some((r) => r[0] === '/møde'), JSON.stringify(found));
  } finally {
    await program.stop();
  }
});

test('with an English interface a "lang: da" command is not offered, one without lang is', async () => {
  const dir = commandsFolder({
    'dansk.md': command({ name: 'kun-dansk', kind: 'template', description: 'Dansk', lang: 'da' }, 'Dansk'),
    'begge.md': command({ name: 'begge', kind: 'template', description: 'Both languages' }, 'Both'),
  });
  const program = await startWithText('Prøve.md', 'Start\n', { commandsDir: dir, language: 'en' }, { KX_SPROG: 'en' });
  try {
    const { driver } = program;
    const content = await editorAtEnd(driver);
    const rows = await ask(driver, content, '', '/begge');
    const labels = rows.map((r) => r[0]);
    assert.ok(labels.includes('/meeting') && !labels.includes('/kun-dansk'), JSON.stringify(labels));
    assert.equal((await menuSections(driver))[0], 'Your own');
  } finally {
    await program.stop();
  }
});

test('a commands folder that cannot be listed leaves the built-ins working', async () => {
  // "commandsDir" names a file, and the default folder does not exist.
  const dir = commandsFolder({ 'ikke-en-mappe': 'x' });
  const program = await startWithText('Prøve.md', 'Start\n', { commandsDir: path.join(dir, 'ikke-en-mappe') });
  try {
    const { driver, file } = program;
    const content = await editorAtEnd(driver);
    // The built-in "møde" answers to the folded form and to its English name.
    for (const query of ['moede', 'meeting']) {
      const found = await ask(driver, content, query, '/møde');
      assert.equal(found[0][1], 'Mødenoter med beslutninger og opgaver', query);
      await closeMenu(driver, content);
    }
    const rows = await ask(driver, content, 'sideskift', '/sideskift');
    assert.equal(rows[0][1], 'Ny side i print, PDF og Word');
    await content.sendKeys(Key.ENTER);
    await waitFor(() => readFileSync(file, 'utf8').includes('+++'), 'the page break saved');
    assert.equal(await driver.executeScript('return document.querySelector("#banner")?.textContent ?? ""').then((t) => /Kommando/i.test(t)), false);
  } finally {
    await program.stop();
  }
});

// One program, no author name, on a system without FFmpeg: the account's
// name signs the print view and the letter template and stands in the name
// field; the audio tab offers only what works without FFmpeg; and links
// written as CommonMark writes them open with a real Ctrl+click.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { ctrlClickLink, editorAtEnd, invokeFromPage, showAudioTab, startWithText, waitFor } from './helpers.mjs';

const TEXT = [
  'Hoved',
  '',
  'Se [Vinkel](<Mit kapitel.md>) først.',
  '',
  'Så [Baglæns](Back\\\\slash.md) bagefter.',
  '',
  'Til [Slutningen](Kapitel.md#slut) sidst.',
  '',
  'Og [Procent](Mit%20kapitel.md) igen.',
  '',
].join('\n');
const CHAPTER = `# Kapitel\n\n${'Et afsnit, der fylder.\n\n'.repeat(60)}## slut\n\nDet sidste.\n`;

// The account's name as the system's password database gives it: the full
// name, else the login name.
function accountName() {
  const entry = execFileSync('getent', ['passwd', String(process.getuid())], { encoding: 'utf8' }).trim().split(':');
  return entry[4].split(',')[0].trim() || entry[0].trim();
}

// A PATH of every program of this system but FFmpeg's two.
function pathWithoutFfmpeg(dir) {
  const bin = path.join(dir, 'bin');
  mkdirSync(bin);
  for (const name of readdirSync('/usr/bin')) {
    if (name !== 'ffmpeg' && name !== 'ffprobe') symlinkSync(path.join('/usr/bin', name), path.join(bin, name));
  }
  return bin;
}

const view = 'document.querySelector(".cm-content").cmTile.root.view';
const editorText = (driver) => driver.executeScript(`return ${view}.state.doc.toString()`);

let program;
let system;
let account;

before(async () => {
  account = accountName();
  assert.ok(account);
  system = mkdtempSync(path.join(os.tmpdir(), 'penvik-uden-ffmpeg-'));
  const bin = pathWithoutFfmpeg(system);
  const empty = path.join(system, 'usr-bin');
  mkdirSync(empty);
  program = await startWithText('Hoved.md', TEXT, {}, { PATH: bin, KX_FFMPEG_SYSTEM_DIR: empty });
  const folder = path.dirname(program.file);
  writeFileSync(path.join(folder, 'Mit kapitel.md'), 'Kapitlet med mellemrum.\n');
  writeFileSync(path.join(folder, 'Back\\slash.md'), 'Kapitlet med skråstreg.\n');
  writeFileSync(path.join(folder, 'Kapitel.md'), CHAPTER);
});

after(async () => {
  await program?.stop();
  if (system) rmSync(system, { recursive: true, force: true });
});

async function setAuthorName(driver, value) {
  const settings = await invokeFromPage(driver, 'get_settings');
  if (value === undefined) delete settings.authorName;
  else settings.authorName = value;
  await invokeFromPage(driver, 'save_settings', { settings });
}

test('with no author name the account name signs the print view and the letter, and is the name field placeholder', async () => {
  const { driver } = program;
  // [the settings' name, the name the print view's head shows]
  const rows = [
    [undefined, account],
    ['', account],
    ['   ', account],
    ['Ida Holm', 'Ida Holm'],
  ];
  for (const [name, shown] of rows) {
    await setAuthorName(driver, name);
    const content = await driver.findElement({ css: '.cm-content' });
    // The settings reach the page through its event; the print view is opened once they have.
    await waitFor(async () => {
      await content.sendKeys(Key.chord(Key.CONTROL, 'p'));
      const head = await waitFor(
        () =>
          driver.executeScript(
            'return document.body.classList.contains("print-preview") && !document.querySelector(".pv-laying") && document.querySelector(".pv-sheet .pv-sheet-head")?.textContent.trim()',
          ),
        'the print view',
      );
      await driver.executeScript('document.getElementById("print-root").dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
      await waitFor(() => driver.executeScript('return !document.body.classList.contains("print-preview")'), 'the print view closed');
      return head.startsWith(shown);
    }, `the byline of ${JSON.stringify(name)} to be ${shown}`);
  }

  // The letter template ends with the account's name.
  await setAuthorName(driver, '');
  const before = await editorText(driver);
  const content = await editorAtEnd(driver);
  await content.sendKeys('/brev');
  await waitFor(
    () => driver.executeScript('const o = document.querySelector(".kx-cmd-menu li[aria-selected]"); return o && o.textContent.startsWith("/brev")'),
    'the letter command first',
  );
  await content.sendKeys(Key.ENTER);
  await waitFor(async () => (await editorText(driver)).endsWith(`Venlig hilsen\n${account}`), 'the letter signed with the account name').catch(
    async (err) => {
      throw new Error(`${err.message}: ${JSON.stringify((await editorText(driver)).slice(-60))}`);
    },
  );
  await driver.executeScript(`${view}.dispatch({ changes: { from: 0, to: ${view}.state.doc.length, insert: arguments[0] } })`, before);

  // The name field of the settings shows the account name in its place.
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-open-settings"))');
  const placeholder = await waitFor(
    () => driver.executeScript('const f = document.querySelector(\'input.st-input[aria-label="Dit navn"]\'); return f && f.placeholder'),
    'the name field',
  );
  assert.equal(placeholder, account);
  assert.equal(await driver.executeScript('return document.querySelector(\'input.st-input[aria-label="Dit navn"]\').value'), '');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await waitFor(() => driver.executeScript('return !document.body.classList.contains("settings-open")'), 'the settings closed');
});

test('without FFmpeg the audio tab shows only the install text and "Prøv igen"', async () => {
  const { driver } = program;
  const panelText = () => driver.executeScript('const p = document.querySelector(".rp-body .audio-panel"); return p ? p.innerText : null;');
  await showAudioTab(driver);
  await waitFor(async () => ((await panelText()) ?? '').includes('FFmpeg mangler.'), 'the missing FFmpeg');
  const buttons = await driver.executeScript('return [...document.querySelectorAll(".rp-body .audio-panel button")].map((b) => b.textContent.trim())');
  assert.deepEqual(buttons, ['Prøv igen']);
  assert.match(await panelText(), /Installér pakken ffmpeg med din pakkehåndtering\./);
  assert.doesNotMatch(await panelText(), /Vælg (en )?optagelse/);
  await driver.executeScript("window.dispatchEvent(new CustomEvent('kx-test-panels', { detail: { right: false } }))");
});

test('Ctrl+click reads link targets as CommonMark does and goes to the heading a link names', async () => {
  const { driver, file } = program;
  // [the link's word, the opened text's start, where the caret is: a text or null]
  const cases = [
    ['Vinkel', 'Kapitlet med mellemrum.', null],
    ['Baglæns', 'Kapitlet med skråstreg.', null],
    ['Slutningen', '# Kapitel', '## slut'],
    ['Procent', 'Kapitlet med mellemrum.', null],
  ];
  for (const [word, start, caretAt] of cases) {
    await waitFor(async () => (await editorText(driver)) === TEXT, 'the main text shown');
    await ctrlClickLink(driver, word);
    await waitFor(async () => (await editorText(driver)).startsWith(start), `${word}: the linked text open`).catch(async (err) => {
      const banner = await driver.executeScript('return document.getElementById("banner")?.textContent ?? ""');
      throw new Error(`${err.message}; the banner: ${JSON.stringify(banner)}`);
    });
    if (caretAt) {
      await waitFor(
        () => driver.executeScript(`const s = ${view}.state; return s.selection.main.head === s.doc.toString().indexOf(arguments[0])`, caretAt),
        `${word}: the caret at ${caretAt}`,
      );
    }
    await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-open-link", { detail: arguments[0] }))', file.replaceAll('%', '%25'));
  }
});

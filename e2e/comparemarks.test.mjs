// "Sammenlign med nu" in the real program, with footnotes, comments, code,
// tables and hidden blocks right at the differences: every mark it writes is
// shown as a suggestion (no raw mark on screen, the footnote definition stays
// hidden), "Godtag alle" gives the text now back exactly and "Afvis alle" the
// version, and neither touches the writer's own suggestions.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const VERSION = 'Slut.[^1] Næste sætning her.\n\nMere <!-- en note --> tekst her.\n\nLinje væk\n[^1]: Noten.\n';
const NOW = 'Slut.[^1]\n\nNæste sætning der.\n\nMere <!-- en anden note --> tekst.\n\n[^1]: Noten.\n';

const visibleText = (driver) => driver.executeScript('return document.querySelector(".cm-content").innerText');

async function clickButton(driver, label) {
  for (const b of await driver.findElements(By.css('.vs-bar button, #banner button'))) {
    if ((await b.getText()) === label) return driver.executeScript('arguments[0].click()', b);
  }
  throw new Error(`no button ${label}`);
}

// The left panel shown and pinned, on whatever tab it keeps.
async function pinLeftPanel(driver) {
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: true } }))');
  await waitFor(() => driver.executeScript('return document.body.classList.contains("left-open")'), 'the left panel');
  await driver.executeScript('[...document.querySelectorAll("#left .panel-foot .icon-btn")].at(-1).click()');
}

// The open text's first version previewed, then "Sammenlign med nu". The row
// is found and clicked in one step: the list is drawn again as the program's
// answers come, and a row looked up before that is gone.
async function compareWithFirst(driver) {
  await waitFor(async () => {
    if (await driver.executeScript('return document.body.classList.contains("previewing")')) return true;
    await driver.executeScript(`document.getElementById("lp-tab-versioner")?.click();
      [...document.querySelectorAll(".lv-versions .vs-row")].find((r) => r.querySelector(".vs-what")?.textContent === "Første udgave")?.click()`);
    return false;
  }, 'the preview of the first version');
  await clickButton(driver, 'Sammenlign med nu');
  await waitFor(() => driver.executeScript('return /forskel/.test(document.getElementById("banner").textContent)'), 'the compare notice');
}

// The caret away from every mark (all of them hidden, as suggestions are),
// and none left raw on screen.
async function noRawMarks(driver, what, extra = '') {
  await driver.executeScript('document.querySelector(".cm-content").cmTile.root.view.dispatch({ selection: { anchor: 0 } })');
  const raw = new RegExp(`\\{~~|~>|~~\\}|\\{\\+\\+|\\+\\+\\}${extra}`);
  await waitFor(async () => !raw.test(await visibleText(driver)), `${what}: no raw mark on screen`).catch(async (err) => {
    throw new Error(`${err.message}: ${JSON.stringify(await visibleText(driver))}`);
  });
}

test('a compare marks every difference near footnotes, comments and blocks as a suggestion; accepting all gives the text now', async () => {
  const program = await startWithText('Sammenlign.md', VERSION);
  const { driver, file } = program;
  try {
    const versions = () => invokeFromPage(driver, 'history_list', { path: file });
    await waitFor(async () => (await versions())?.length === 1, 'the first version');
    writeFileSync(file, NOW);
    await waitFor(async () => (await versions())?.[0]?.source === 'external', 'the text now as a version');
    await waitFor(() => driver.executeScript('return document.querySelector(".cm-content").cmTile.root.view.state.doc.toString() === arguments[0]', NOW), 'the text now in the editor');

    await pinLeftPanel(driver);
    await compareWithFirst(driver);
    await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-rev-new, .kx-rev-old")'), 'the marks shown');
    await noRawMarks(driver, 'the compare');
    const shown = await visibleText(driver);
    assert.doesNotMatch(shown, /\[\^1\]: Noten/, 'the footnote definition stays hidden');
    const banner = await driver.executeScript('return document.getElementById("banner").textContent');
    assert.match(banner, /forskelle fra den udgave er markeret/);

    await waitFor(() => /\{~~|\{\+\+/.test(readFileSync(file, 'utf8')), 'the marks saved');
    await clickButton(driver, 'Godtag alle');
    await waitFor(() => readFileSync(file, 'utf8') === NOW, 'the text now back after accepting all').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });
  } finally {
    await program.stop();
  }
});

// [what, the version, the text now]: each text now holds a suggestion of the
// writer's own where it can, which neither "Godtag alle" nor "Afvis alle" touch.
const CASES = [
  ['the writer\'s own suggestion', 'Forslag {++gammelt++} står. Og mere.\n', 'Forslag {++gammelt++} står. Og mindre.\n'],
  ['table cells', 'Tal {++her++}:\n\n| År | Antal |\n|---|---|\n| 2025 | 12 |\n| `kode` | `a` |\n', 'Tal {++her++}:\n\n| År | Antal |\n|---|---|\n| 2025 | 13 |\n| `kode` | `b` |\n'],
  ['code spans', 'Kør `gammel kommando` og `a` {~~nu~>straks~~}.\n', 'Kør `ny kommando` og `b` {~~nu~>straks~~}.\n'],
  ['a footnote', 'Slut.[^1] Gammel start {++her++}.\n\n[^1]: Noten.\n', 'Slut.[^1] Ny start {++her++}.\n\n[^1]: Noten.\n'],
  ['comments', 'Tekst <!-- en note --> gammel {>>husk<<} ord {++til++}.\n', 'Tekst <!-- en anden note --> ny {>>husk<<} ord {++til++}.\n'],
  ['a hidden block', 'Tekst {++her++} før.\n\n<!-- kx:maal type=hoejst antal=500 enhed=ord -->\n', 'Tekst {++her++} efter.\n\n<!-- kx:maal type=hoejst antal=500 enhed=ord -->\n'],
];

test('accept all gives the text now and reject all the version, in tables, code, footnotes, comments and by hidden blocks; the writer\'s own suggestions stay', async () => {
  const program = await startWithText('Start.md', 'Start.\n');
  const { driver, file } = program;
  const folder = path.dirname(file);
  const view = 'document.querySelector(".cm-content").cmTile.root.view';
  const editorIs = (text) => driver.executeScript(`return ${view}.state.doc.toString() === arguments[0]`, text);
  const versions = (p) => invokeFromPage(driver, 'history_list', { path: p });
  try {
    await pinLeftPanel(driver);
    for (const [i, [what, version, now]] of CASES.entries()) {
      const text = path.join(folder, `Sag ${i + 1}.md`);
      writeFileSync(text, `# Sag\n\n${version}`);
      const want = { version: `# Sag\n\n${version}`, now: `# Sag\n\n${now}` };
      await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-open-at", { detail: { path: arguments[0], pos: 0 } }))', text);
      await waitFor(() => editorIs(want.version), `${what}: the text open`);
      await waitFor(async () => (await versions(text))?.length === 1, `${what}: the first version`);
      writeFileSync(text, want.now);
      await waitFor(async () => (await versions(text))?.[0]?.source === 'external', `${what}: the text now as a version`);
      await waitFor(() => editorIs(want.now), `${what}: the text now in the editor`);

      await compareWithFirst(driver);
      // Every mark shows as a suggestion: none raw, no code's backticks, in the grid too.
      await noRawMarks(driver, what, '|`');
      assert.ok(await driver.executeScript('return document.querySelectorAll(".cm-content .kx-rev-new, .cm-content .kx-rev-old").length > 0'), `${what}: the difference shown`);
      await waitFor(() => readFileSync(text, 'utf8') !== want.now, `${what}: the marks saved`);
      await clickButton(driver, 'Godtag alle');
      await waitFor(() => readFileSync(text, 'utf8') === want.now, `${what}: accepting all gives the text now`).catch((err) => {
        throw new Error(`${err.message}: ${JSON.stringify(readFileSync(text, 'utf8'))}`);
      });

      await compareWithFirst(driver);
      await waitFor(() => readFileSync(text, 'utf8') !== want.now, `${what}: the marks saved again`);
      await clickButton(driver, 'Afvis alle');
      await waitFor(() => readFileSync(text, 'utf8') === want.version, `${what}: rejecting all gives the version`).catch((err) => {
        throw new Error(`${err.message}: ${JSON.stringify(readFileSync(text, 'utf8'))}`);
      });
    }
  } finally {
    await program.stop();
  }
});

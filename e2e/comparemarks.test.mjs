// "Sammenlign med nu" in the real program, with footnotes, comments and
// hidden blocks right at the differences: every mark it writes is shown as a
// suggestion (no raw mark on screen, the footnote definition stays hidden),
// and "Godtag alle" gives the text now back exactly.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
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

test('a compare marks every difference near footnotes, comments and blocks as a suggestion; accepting all gives the text now', async () => {
  const program = await startWithText('Sammenlign.md', VERSION);
  const { driver, file } = program;
  try {
    const versions = () => invokeFromPage(driver, 'history_list', { path: file });
    await waitFor(async () => (await versions())?.length === 1, 'the first version');
    writeFileSync(file, NOW);
    await waitFor(async () => (await versions())?.[0]?.source === 'external', 'the text now as a version');
    await waitFor(() => driver.executeScript('return document.querySelector(".cm-content").cmTile.root.view.state.doc.toString() === arguments[0]', NOW), 'the text now in the editor');

    await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: true } }))');
    await waitFor(() => driver.executeScript('return document.body.classList.contains("left-open")'), 'the left panel');
    await driver.executeScript('[...document.querySelectorAll("#left .panel-foot .icon-btn")].at(-1).click()');
    const first = await waitFor(async () => {
      await driver.executeScript('document.getElementById("lp-tab-versioner")?.click()');
      return driver.executeScript(
        'return [...document.querySelectorAll(".lv-versions .vs-row")].find((r) => r.querySelector(".vs-what")?.textContent === "Første udgave") ?? null',
      );
    }, 'the first version in the list');
    await driver.executeScript('arguments[0].click()', first);
    await waitFor(() => driver.executeScript('return document.body.classList.contains("previewing")'), 'the preview');
    await clickButton(driver, 'Sammenlign med nu');
    await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-rev-new, .kx-rev-old")'), 'the marks shown');
    // The caret away from every mark: all of them hidden, as suggestions are.
    await driver.executeScript('const v = document.querySelector(".cm-content").cmTile.root.view; v.dispatch({ selection: { anchor: 0 } })');
    await waitFor(async () => !/\{~~|~>|~~\}|\{\+\+|\+\+\}/.test(await visibleText(driver)), 'no raw mark on screen').catch(async (err) => {
      throw new Error(`${err.message}: ${JSON.stringify(await visibleText(driver))}`);
    });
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

// The system's file dialogs as the writer meets them: each titled with what
// it does, in the interface language, never with the program's file name,
// and transient for the text's window, which the window manager keeps it
// above and with.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { shootScreen, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const visibleWindows = () => {
  try {
    return new Set(xdotool('search', '--onlyvisible', '--name', '.*').split('\n').filter(Boolean));
  } catch {
    return new Set();
  }
};

// The window a dialog is transient for, by its id; none when it is not.
const transientFor = (id) => {
  const said = execFileSync('xprop', ['-id', id, 'WM_TRANSIENT_FOR'], { encoding: 'utf8' });
  const hex = /window id # (0x[0-9a-f]+)/i.exec(said)?.[1];
  return hex ? String(Number(hex)) : null;
};

// A window's title; none while it has none or once it is gone.
const titleOf = (id) => {
  try {
    return xdotool('getwindowname', id) || null;
  } catch {
    return null;
  }
};

// The title of the window that opened after `before`; the dialog, which
// must be transient for the text's window `owner`, is closed again. A window
// without a title that shows on the way (one of the toolkit's own) is not it.
async function titleOfNewDialog(before, name, owner) {
  const dialog = await waitFor(() => [...visibleWindows()].find((w) => !before.has(w) && titleOf(w)) ?? null, 'the dialog with its title', 60000);
  const title = titleOf(dialog);
  assert.equal(transientFor(dialog), owner, `the dialog "${title}" transient for the text's window`);
  shootScreen(name);
  xdotool('windowfocus', '--sync', dialog);
  xdotool('key', 'Escape');
  await waitFor(() => !visibleWindows().has(dialog), 'the dialog to close');
  return title;
}

for (const [lang, pdf, word, open, folder] of [
  ['da', 'Gem som PDF', 'Gem som Word', 'Åbn en tekst', 'Vælg en mappe til biblioteket'],
  ['en', 'Save as PDF', 'Save as Word', 'Open a text', 'Choose a folder for the library'],
]) {
  test(`the file dialogs are titled in ${lang === 'da' ? 'Danish' : 'English'}`, async () => {
    const program = await startWithText('Titler.md', '# Titler\n\nEn kort tekst.\n', { language: lang }, { KX_SPROG: lang });
    const { driver } = program;
    try {
      const owner = await waitFor(() => [...visibleWindows()].find((w) => xdotool('getwindowname', w).includes('Titler')), "the text's window");
      await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, 'p'));
      await waitFor(
        () => driver.executeScript('return document.body.classList.contains("print-preview") && !!document.querySelector(\'.pv-actions [data-pv="pdf"]\') && !document.querySelector(".pv-laying")'),
        'the print view',
        180000,
      );
      for (const [button, expected] of [
        ['pdf', pdf],
        ['word', word],
      ]) {
        const before = visibleWindows();
        await driver.executeScript(`document.querySelector('.pv-actions [data-pv="${button}"]').click()`);
        assert.equal(await titleOfNewDialog(before, `dialog-${button}-${lang}.png`, owner), expected);
      }
      await driver.executeScript('document.querySelector(".pv-close")?.click()');
      await waitFor(() => driver.executeScript('return !document.body.classList.contains("print-preview")'), 'the print view to close');

      const before = visibleWindows();
      await driver.findElement({ css: '.cm-content' }).sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'o'));
      assert.equal(await titleOfNewDialog(before, `dialog-open-${lang}.png`, owner), open);

      // The library's "Tilføj mappe …", from the panel's list of libraries.
      await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: true } }))');
      await waitFor(() => driver.executeScript('return document.body.classList.contains("left-open")'), 'the left panel');
      await driver.executeScript('document.getElementById("lp-tab-bibliotek").click()');
      // Up from the text's folder to the list of libraries, where the button is.
      const add = await waitFor(
        () =>
          driver.executeScript(`const add = document.querySelector("#lv-bibliotek .lib-add");
            if (!add) document.querySelector("#lv-bibliotek .lib-up:not([hidden])")?.click();
            return add;`),
        'the add-folder button',
      );
      const beforeFolder = visibleWindows();
      await driver.executeScript('arguments[0].click()', add);
      assert.equal(await titleOfNewDialog(beforeFolder, `dialog-folder-${lang}.png`, owner), folder);
    } finally {
      await program.stop();
    }
  });
}

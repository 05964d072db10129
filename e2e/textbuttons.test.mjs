// Buttons of the text window reached with the mouse alone: the rail's print
// action opens the print view, "Bygget af Morvela" opens the maker's site in
// the desktop's browser, and the selection toolbar's "more" menu moves a word
// to the clippings and inserts an image through the real file dialog.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Origin } from 'selenium-webdriver';
import { invokeFromPage, shootPage, shootScreen, startProgram, startWithText, waitFor, wordCentre } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim();
const script = (driver, code, ...args) => driver.executeScript(code, ...args);

// Side panels slide in after a start; a click while they move can land beside the button.
const stillPanels = (driver) =>
  waitFor(
    () => script(driver, 'return !document.getAnimations().some((a) => a.playState === "running" && a.effect?.getComputedTiming().iterations !== Infinity)'),
    'the panels to stand still',
  );

async function clickAt(driver, at) {
  await driver.actions({ async: true }).move({ x: at.x, y: at.y, origin: Origin.VIEWPORT }).click().perform();
}

const centreOf = (driver, css) =>
  script(
    driver,
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     const r = el.getBoundingClientRect();
     if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return null;
     return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
    css,
  );

const TEXT = '# Rejsen\n\nVi tog toget nordpå en tidlig morgen.\n\nDet regnede hele vejen.\n';

// The program with the text, and a browser of the test's own chosen before
// any of the system's: it notes the address it was given in `opened`.
async function startWithBrowser(opened) {
  let file = null;
  const program = await startProgram({
    env: { KX_SPROG: 'da', KX_TEST_PANELS: '1' },
    args: (home) => {
      const folder = path.join(home.dir, 'Tekster');
      mkdirSync(folder, { recursive: true });
      file = path.join(folder, 'Rejsen.md');
      writeFileSync(file, TEXT);
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
      const apps = path.join(home.env.XDG_DATA_HOME, 'applications');
      mkdirSync(apps, { recursive: true });
      mkdirSync(home.env.XDG_CONFIG_HOME, { recursive: true });
      const browser = path.join(home.dir, 'browser.sh');
      writeFileSync(browser, `#!/bin/sh\nprintf '%s' "$1" > '${opened(home)}.part' && mv '${opened(home)}.part' '${opened(home)}'\n`, { mode: 0o755 });
      writeFileSync(
        path.join(apps, 'fakebrowser.desktop'),
        `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
      );
      writeFileSync(
        path.join(home.env.XDG_CONFIG_HOME, 'mimeapps.list'),
        '[Default Applications]\nx-scheme-handler/http=fakebrowser.desktop\nx-scheme-handler/https=fakebrowser.desktop\n',
      );
      return [file];
    },
  });
  await waitFor(() => program.driver.executeScript('return document.querySelector(".cm-content")?.textContent.includes("Rejsen")'), 'the text in the editor');
  return { ...program, file };
}

test('the rail\'s print action opens the print view; "Bygget af Morvela" opens the maker\'s site', async () => {
  const browsed = (home) => path.join(home.dir, 'browsed.txt');
  const program = await startWithBrowser(browsed);
  const { driver, home } = program;
  const opened = browsed(home);
  try {
    await stillPanels(driver);
    const action = await waitFor(() => centreOf(driver, '#right .rp-action'), 'the print action on the rail');
    assert.deepEqual(
      await script(driver, `const b = document.querySelector('#right .rp-action');
        return { title: b.title, name: b.getAttribute('aria-label'), labels: [...b.querySelectorAll('.rp-rail-label')].map((l) => l.textContent),
                 icon: !!b.querySelector('svg'), afterTabs: !!b.closest('.rp-actions') };`),
      { title: 'Udskriv, PDF og Word (Ctrl+P)', name: 'Udskriv, PDF og Word (Ctrl+P)', labels: ['Udskriv', 'Eksportér'], icon: true, afterTabs: true },
    );
    await shootPage(driver, 'rail-print-action-da.png');
    await clickAt(driver, action);
    await waitFor(
      () => script(driver, 'return document.body.classList.contains("print-preview") && document.querySelectorAll(".pv-sheet").length > 0 && !document.querySelector(".pv-laying")'),
      'the print view',
      120000,
    );
    assert.match(await script(driver, 'return document.querySelector(".pv-article")?.textContent ?? ""'), /Vi tog toget nordpå/);
    await script(driver, 'document.querySelector(".pv-close").click()');
    await waitFor(() => script(driver, 'return !document.body.classList.contains("print-preview")'), 'the print view to close');

    // The maker's button sits above the update line, both above the foot.
    assert.deepEqual(
      await script(driver, `const left = document.getElementById('left');
        const order = [...left.children].map((e) => e.className).filter((c) => /kx-maker|kx-update|panel-foot/.test(c));
        return { order, text: left.querySelector('.kx-maker').textContent };`),
      { order: ['kx-maker', 'kx-update', 'panel-foot'], text: 'Bygget af Morvela' },
    );
    await clickAt(driver, await waitFor(() => centreOf(driver, '#left .kx-maker'), 'the maker\'s button'));
    await waitFor(() => existsSync(opened), 'the browser to be started');
    assert.equal(readFileSync(opened, 'utf8'), 'https://morvela.dk');
  } finally {
    await program.stop();
  }
});

// A word selected with the mouse, then the toolbar's "···" and one item of its menu.
async function moreItem(driver, word, label) {
  const at = await waitFor(() => wordCentre(driver, word), `"${word}" in the editor`);
  const selected = () => script(driver, 'const s = document.querySelector(".cm-content").cmTile.root.view.state; return s.sliceDoc(s.selection.main.from, s.selection.main.to)');
  // On a loaded machine a double click can reach the page as two single
  // ones: clicked again (well apart, so never as a third click) until the word is selected.
  await waitFor(async () => {
    await driver.actions({ async: true }).move({ x: at.x, y: at.y, origin: Origin.VIEWPORT }).doubleClick().perform();
    return waitFor(async () => (await selected()) === word, `"${word}" selected by the double click`, 5000).catch(() => false);
  }, `"${word}" selected`);
  await clickAt(driver, await waitFor(() => centreOf(driver, '.sel-bar [aria-label="Mere"]'), 'the toolbar\'s "more" button'));
  const item = await waitFor(
    () => script(
      driver,
      `const item = [...document.querySelectorAll('.menu [role=menuitem]')].find((b) => b.textContent === arguments[0]);
       if (!item) return null;
       const r = item.getBoundingClientRect();
       return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
      label,
    ),
    `"${label}" in the menu`,
  );
  await clickAt(driver, item);
}

const PNG64 =
  'iVBORw0KGgoAAAANSUhEUgAAAKAAAABkCAIAAACO1KzYAAACn0lEQVR42uXC1RUQBhREwa3kfW8RQAgOwZ0ESHB3C8Hd3b2drWTrSCF3zigLjDoLiqosNOosLKqyyKizqKjKb0ad34qqLDbqLC6q8rtR5/eiKkuMOkuKqiw16iwtqrLMqLOsqMpyo87yoiorjDoriqqsNOqsLKqyyqizqqjKaqPO6qIqa4w6a4qq/GHU+aOoylqjztqiKuuMOuuKqqw36qwvqrLBqLOhqMpGo87GoiqbjDqbiqpsNupsLqqyxaizpajKVqPO1qIq24w624qqbDfqbC+qssOos6Ooyk6jzs6iKruMOruKqvxp1PmzqMpfRp2/iqrsNursLqqyx6izp6jKXqPO3qIqfxt1/i6q8o9R55+iKvuMOvuKquw36uwvqnLAqHOgqMpBo87BoiqHjDqHiqocNuocLqpyxKhzpKjKUaPO0aIqx4w6x4qqHDfqHC+qcsKoc6KoykmjzsmiKqeMOqeKqpw26pwuqnLGqHOmqMpZo87ZoirnjDrniqqcN+qcL6pywahzoajKRaPOxaIql4w6l4qqXDbqXC6qcsWoc6Woyr9GnX+Lqlw16lwtqvKfUee/oirXjDrXiqpcN+pcL6pyw6hzo6jKTaPOzaIqt4w6t4qq3Dbq3C6qcseoc6eoyl2jzt2iKveMOveKqtw36twvqvLAqPOgqMpDo87DoiqPjDqPiqo8Nuo8LqryxKjzpKjKU6PO06Iqz4w6z4qqPDfqPC+q8sKo86KoykujzsuiKq+MOq+Kqrw26rwuqvLGqPOmqMpbo87boirvjDrviqq8N+q8L6rywajzoajKR6POx6Iqn4w6n4qqfDbqfC6q8sWo86WoylejzteiKt+MOt+Kqnw36nwvqvLDqPOjqMpPo87Poiq/jDq/ivo/exnJ2p+d20cAAAAASUVORK5CYII=';

test('the "more" menu moves a word to the clippings and inserts an image picked in the file dialog', async () => {
  const program = await startWithText('Rejsen.md', TEXT);
  const { driver, file } = program;
  try {
    await moreItem(driver, 'tidlig', 'Flyt til Fraklip');
    const parked = await waitFor(() => {
      const t = readFileSync(file, 'utf8');
      return /<!-- kx:parkeret id=\S+ dato=\S+\ntidlig\n-->/.test(t) ? t : null;
    }, 'the word parked in the file');
    assert.match(parked, /Vi tog toget nordpå en\s+morgen\./, 'the word left the sentence');
    // The clippings tab came forward with the parked word (the panel shows it for a moment only).
    await waitFor(() => script(driver, 'return document.getElementById("rp-tab-fraklip")?.getAttribute("aria-selected") === "true"'), 'the clippings tab');

    // Beside the text, where the dialog opens, the only entry its image filter
    // lists: chosen from the list (the location field completes while it is
    // typed into, and a typed name comes out garbled).
    const picture = path.join(path.dirname(file), 'kort.png');
    writeFileSync(picture, Buffer.from(PNG64, 'base64'));
    const before = xdotool('search', '--onlyvisible', '--name', '.*').split('\n');
    await moreItem(driver, 'regnede', 'Indsæt billede …');
    const dialog = await waitFor(() => {
      try {
        return xdotool('search', '--onlyvisible', '--name', 'Vælg et billede').split('\n').find((w) => w && !before.includes(w));
      } catch {
        return null;
      }
    }, 'the file dialog', 60000);
    xdotool('windowfocus', '--sync', dialog);
    shootScreen('more-menu-image-dialog.png');
    // The list fills a moment after the dialog shows: the keys again until it takes them.
    const open = () => {
      try {
        return xdotool('search', '--onlyvisible', '--name', 'Vælg et billede').split('\n').includes(dialog);
      } catch {
        return false;
      }
    };
    for (let round = 0; open(); round++) {
      assert.ok(round < 30, 'the dialog took the chosen file');
      xdotool('key', 'Home');
      xdotool('key', 'Return');
      await waitFor(() => !open(), 'the dialog to take the keys', 2000).catch(() => {});
    }
    const saved = await waitFor(() => {
      const t = readFileSync(file, 'utf8');
      return /!\[\]\(medier\/[^)]*kort\.png\)/.test(t) ? t : null;
    }, 'the image line in the file', 60000);
    assert.match(saved, /Det regnede hele vejen\.\n\n!\[\]\(medier\/[^)]*kort\.png\)/, 'the image goes under the paragraph');
    const link = /!\[\]\((medier\/[^)]*)\)/.exec(saved)[1];
    assert.deepEqual(readFileSync(path.join(path.dirname(file), link)), Buffer.from(PNG64, 'base64'));
    assert.equal(await invokeFromPage(driver, 'test_window_visible', { label: 'main' }), true);
  } finally {
    await program.stop();
  }
});

// The native context menu in the real window: a right click on a misspelt
// word brings the speller's suggestions, and choosing one replaces the word
// in the text.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeFromPage, openTestPage, shootScreen, startProgram, startWithText, waitFor, wordCentre } from './helpers.mjs';

// WebDriver's right click does not open the native menu; the X server's does.
async function rightClick(driver, at) {
  const origin = await driver.executeScript('return [window.screenX, window.screenY]');
  execFileSync('xdotool', ['mousemove', String(origin[0] + at.x), String(origin[1] + at.y), 'click', '3']);
}

function menuLog(home) {
  const log = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
  if (!existsSync(log)) return [];
  return readFileSync(log, 'utf8').split('\n').filter((l) => l.includes('højreklik'));
}

const labels = (items) => items.map((i) => (i.sep ? '-' : i.name ?? i.label));

test('a right click on a misspelt word offers suggestions; choosing one replaces the word', async () => {
  const program = await startWithText('Stave.md', '# Prøve\n\nMin hundd løber hjemm.\n');
  const { driver, file } = program;
  try {
    // The dictionary is loaded in the background; the menu never waits for it.
    assert.deepEqual(await invokeFromPage(driver, 'spell_check_words', { words: ['hundd', 'hund'] }), [false, true]);
    const at = await waitFor(() => wordCentre(driver, 'hundd'), 'the word on screen');
    await rightClick(driver, at);

    let menu;
    try {
      menu = await waitFor(() => invokeFromPage(driver, 'test_context_menu', { label: 'main' }), 'the context menu');
    } catch (err) {
      throw new Error(`${err.message}; menu log: ${menuLog(program.home).join(' / ') || 'none'}`);
    }
    const shown = labels(menu);
    if (process.env.PENVIK_SHOT) execFileSync('import', ['-window', 'root', process.env.PENVIK_SHOT]);
    assert.equal(shown[0], 'hund', shown.join(' | '));
    const add = shown.indexOf('Tilføj til ordbog');
    assert.ok(add > 0 && shown[add + 1] === '-', shown.join(' | '));
    // The built-in items the program keeps, and its own submenus above "selectAll".
    for (const kept of ['copy', 'paste', 'selectAll', 'Formatér', 'Tilføj', 'Foreslå rettelser']) {
      assert.ok(shown.includes(kept), `${kept} in ${shown.join(' | ')}`);
    }
    assert.ok(shown.indexOf('Tilføj') < shown.indexOf('selectAll'));
    // The webview's own items speak the interface language too.
    const labelOf = (name) => menu.find((i) => i.name === name)?.label;
    assert.deepEqual(['cut', 'copy', 'paste', 'selectAll'].map(labelOf), ['Klip', 'Kopiér', 'Indsæt', 'Markér alt']);
    shootScreen('contextmenu-da.png');
    assert.ok(!shown.includes('inputMethods') && !shown.includes('unicode'), shown.join(' | '));
    for (let k = 1; k < shown.length; k++) assert.ok(!(shown[k] === '-' && shown[k - 1] === '-'), 'no doubled separators');
    assert.notEqual(shown[0], '-');
    assert.notEqual(shown.at(-1), '-');
    // Under test every built-in item is logged with its verdict, last item first.
    const logged = menuLog(program.home);
    const selectAll = logged.findIndex((l) => /højreklik: selectAll \| .+ \| beholdes$/.test(l));
    const cut = logged.findIndex((l) => /højreklik: cut \| .+ \| beholdes$/.test(l));
    assert.ok(selectAll >= 0 && cut > selectAll, logged.join(' / '));

    await invokeFromPage(driver, 'test_context_menu_choose', { label: 'main', item: 'hund' });
    await waitFor(
      () => driver.executeScript('return document.querySelector(".cm-content").textContent.includes("Min hund løber")'),
      'the word replaced in the editor',
    );
    await waitFor(() => readFileSync(file, 'utf8').includes('Min hund løber hjemm.'), 'the replacement saved');

    // "Add to dictionary" takes the word as the page reported it.
    execFileSync('xdotool', ['key', 'Escape']);
    const second = await wordCentre(driver, 'hjemm');
    const before = JSON.stringify(await invokeFromPage(driver, 'test_context_menu', { label: 'main' }));
    await rightClick(driver, second);
    const again = await waitFor(async () => {
      const m = await invokeFromPage(driver, 'test_context_menu', { label: 'main' });
      return JSON.stringify(m) !== before ? m : null;
    }, 'the second menu');
    assert.ok(labels(again).includes('Tilføj til ordbog'), labels(again).join(' | '));
    await invokeFromPage(driver, 'test_context_menu_choose', { label: 'main', item: 'Tilføj til ordbog' });
    await waitFor(
      async () => JSON.stringify(await invokeFromPage(driver, 'spell_check_words', { words: ['hjemm'] })) === '[true]',
      'the word in the dictionary',
    );
  } finally {
    await program.stop();
  }
});

test('a page without its own menu keeps only the allowed built-in items', async () => {
  const program = await startProgram();
  const { driver } = program;
  try {
    await openTestPage(driver, 'menu.html');
    const at = await driver.executeScript(
      `const f = document.getElementById('field');
       f.focus();
       f.select();
       const r = f.getBoundingClientRect();
       return { x: Math.round(r.left + 20), y: Math.round(r.top + 10) };`,
    );
    await rightClick(driver, at);
    const menu = await waitFor(() => invokeFromPage(driver, 'test_context_menu', { label: 'main' }), 'the context menu');
    const shown = labels(menu);
    assert.ok(shown.includes('copy') && shown.includes('selectAll'), shown.join(' | '));
    for (const item of menu) {
      assert.ok(item.sep || item.name, `only built-in items: ${shown.join(' | ')}`);
      if (item.name) assert.ok(['cut', 'copy', 'paste', 'pasteAndMatchStyle', 'selectAll', 'emoji', 'undo', 'redo', 'spellCheck', 'copyLinkLocation'].includes(item.name), item.name);
    }
    assert.notEqual(shown[0], '-');
    assert.notEqual(shown.at(-1), '-');
    for (let k = 1; k < shown.length; k++) assert.ok(!(shown[k] === '-' && shown[k - 1] === '-'), 'no doubled separators');
  } finally {
    await program.stop();
  }
});

test('"Add" in the menu: a link to a text opens the text picker, an image the system file chooser', async () => {
  const program = await startWithText('Henvis.md', '# Prøve\n\nEt afsnit med ord.\n');
  const { driver } = program;
  const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
  const chooser = () => {
    try {
      return xdotool('search', '--onlyvisible', '--name', 'Vælg et billede').split('\n').filter(Boolean).pop() ?? null;
    } catch {
      return null; // nothing matches
    }
  };
  // A new menu is known by its log lines: two menus may look alike.
  const shownMenus = () => menuLog(program.home).filter((l) => l.includes('højreklik: selectAll')).length;
  const menuOn = async (word) => {
    const before = shownMenus();
    await rightClick(driver, await waitFor(() => wordCentre(driver, word), 'the word on screen'));
    await waitFor(() => shownMenus() > before, 'the context menu');
    return invokeFromPage(driver, 'test_context_menu', { label: 'main' });
  };
  try {
    await menuOn('afsnit');
    await invokeFromPage(driver, 'test_context_menu_choose', { label: 'main', item: 'Henvisning til en tekst … ([[)' });
    await waitFor(
      () => driver.executeScript('return !!document.querySelector(".quick[role=dialog][aria-label=\\"Henvis til en tekst\\"]")'),
      'the text picker',
    );
    await driver.executeScript('document.querySelector(".quick[role=dialog] input")?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
    execFileSync('xdotool', ['key', 'Escape']);

    await menuOn('ord');
    await invokeFromPage(driver, 'test_context_menu_choose', { label: 'main', item: 'Billede …' });
    const win = await waitFor(chooser, 'the image chooser');
    xdotool('windowfocus', '--sync', win);
    xdotool('key', 'Escape');
    await waitFor(() => chooser() === null, 'the chooser closed');
    assert.equal(await driver.executeScript('return document.querySelector(".cm-content").textContent'), '# PrøveEt afsnit med ord.');
  } finally {
    await program.stop();
  }
});

// A second start with a text, against a program that runs: the launcher hands
// it over and the text shows in a window of its own (the prepared one when
// it is ready: made once a second text has shown), or, after a start into
// the tray, in the main window.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Builder } from 'selenium-webdriver';
import { bin, endProgramsIn, freePort, holdsFor, invokeFromPage, LIMIT_MS, limitFor, logLines, secondStart, startWithText, testHome, waitFor } from './helpers.mjs';

// The editor's text in the window `label`, or null while its page is not there.
async function editorText(driver, label) {
  return invokeFromPage(driver, 'test_eval', {
    label,
    script: 'const c = document.querySelector(".cm-content"); return c ? c.textContent : null;',
  });
}

// After a text window of its own shows, the prepared one is made this long
// later (kTextSpareFirstDelayMs), and its window at once.
const PREPARE_DELAY_MS = 3000;
const readyLines = (home) => logLines(home).filter((l) => l.startsWith('tekstark klar efter ')).length;

test('one text keeps no prepared window; a second start opens a new one, which has the next prepared for the third', async () => {
  process.env.KX_TEKSTARK = '1';
  const program = await startWithText('Først.md', '# Først\n\nDen første tekst.\n');
  delete process.env.KX_TEKSTARK;
  try {
    const { driver, home } = program;
    // Well past the moment one would have been made beside the first text.
    await holdsFor(
      async () => JSON.stringify(await invokeFromPage(driver, 'test_windows')) === '["main"]',
      'one text, no prepared window',
      PREPARE_DELAY_MS + 2000,
    );
    assert.equal(readyLines(home), 0);

    const folder = path.join(home.dir, 'Andet');
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, 'Kapitel to.md'), '# Kapitel to\n\nRegnen faldt over havnen.\n');
    writeFileSync(path.join(folder, 'Kapitel tre.md'), '# Kapitel tre\n\nDet var en mørk og stormfuld nat.\n');
    const second = await secondStart(['Kapitel to.md'], home.env, folder);
    assert.equal(second.code, 0, second.stderr);
    let own = null;
    await waitFor(async () => {
      own = (await invokeFromPage(driver, 'test_windows')).find((l) => l !== 'main') ?? null;
      return own !== null && (await invokeFromPage(driver, 'test_window_visible', { label: own })) === true;
    }, 'the second text in a window of its own');
    assert.match(await editorText(driver, own), /Regnen faldt over havnen\./);
    // Its steps from the hand-over to the show are logged, in the order taken,
    // the page's own among them.
    let steps = null;
    await waitFor(() => {
      const line = logLines(home).find((l) => l.startsWith(`tekstvindue ${own} (ms fra bestillingen): `));
      steps = line && line.slice(line.indexOf('): ') + 3).split(', ').map((part) => /^(.*) (-?\d+)$/.exec(part).slice(1));
      return steps !== undefined && steps !== null;
    }, 'the window\'s steps in the log');
    const names = steps.map(([name]) => name);
    for (const name of ['bestilt', 'side bedt om', 'navigation', 'moduler kørt', 'tekst i editoren', 'klar', 'vist']) {
      assert.ok(names.includes(name), `${name} in ${names}`);
    }
    const at = Object.fromEntries(steps.map(([name, ms]) => [name, Number(ms)]));
    assert.equal(at['bestilt'], 0);
    assert.ok(at['side bedt om'] <= at['navigation'] && at['navigation'] <= at['tekst i editoren'] && at['tekst i editoren'] <= at['vist'], names.join(', '));

    // The second text has the next window prepared.
    await waitFor(() => readyLines(home) === 1, 'the prepared window');
    const spare = (await invokeFromPage(driver, 'test_windows')).filter((l) => l !== 'main' && l !== own);
    assert.equal(spare.length, 1, `one prepared window: ${spare}`);
    assert.equal(await invokeFromPage(driver, 'test_window_visible', { label: spare[0] }), false, 'it waits hidden');

    const third = await secondStart(['Kapitel tre.md'], home.env, folder);
    assert.equal(third.code, 0, third.stderr);
    await waitFor(
      async () => (await invokeFromPage(driver, 'test_window_visible', { label: spare[0] })) === true,
      'the prepared window to be shown',
    );
    assert.match(await editorText(driver, spare[0]), /Det var en mørk og stormfuld nat\./);
    assert.equal(await invokeFromPage(driver, 'test_window_title', { label: spare[0] }), 'Kapitel tre');
    const windows = await invokeFromPage(driver, 'test_windows');
    assert.deepEqual([...windows].sort(), ['main', own, spare[0]].sort(), 'no window made for the third text');
    assert.match(await editorText(driver, 'main'), /Den første tekst\./, 'main keeps its text');
    assert.match(await editorText(driver, own), /Regnen faldt over havnen\./);
    // The next one is prepared for the next text.
    await waitFor(() => readyLines(home) === 2, 'the next prepared window');
  } finally {
    await program.stop();
  }
});

test('started hidden, the first text handed over shows in the main window', async () => {
  const home = testHome();
  home.env.KX_SPROG = 'da';
  const folder = path.join(home.dir, 'Tekster');
  mkdirSync(folder, { recursive: true });
  const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
  const file = path.join(folder, 'Dagbog.md');
  writeFileSync(file, '# Dagbog\n\nI dag skinnede solen over fjorden.\n');

  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env: home.env, stdio: ['ignore', 'ignore', 'inherit'] });
  let driver = null;
  try {
    const url = `http://127.0.0.1:${port}`;
    await waitFor(async () => (await fetch(`${url}/status`)).ok, 'WebKitWebDriver');
    driver = await new Builder()
      .usingServer(url)
      .withCapabilities({
        browserName: 'penvik',
        'webkitgtk:browserOptions': { binary: bin, args: ['--automation', '--skjult'] },
      })
      .build();
    await driver.manage().setTimeouts({ script: limitFor(LIMIT_MS), pageLoad: limitFor(LIMIT_MS) });
    // Started with the computer: the page is ready, no window shows.
    await waitFor(() => logLines(home).some((l) => l.startsWith('klar efter ')), 'the hidden start to be ready');
    assert.equal(await invokeFromPage(driver, 'test_window_visible', { label: 'main' }), false);

    const second = await secondStart([file], home.env, home.dir);
    assert.equal(second.code, 0, second.stderr);
    await waitFor(
      async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === true,
      'the main window to be shown',
    );
    await waitFor(
      async () => /I dag skinnede solen over fjorden\./.test((await editorText(driver, 'main')) ?? ''),
      'the text in the main window',
    );
    await waitFor(
      async () => (await invokeFromPage(driver, 'test_window_title', { label: 'main' })) === 'Dagbog',
      'the window named after the text',
    );
  } finally {
    try {
      if (driver) await driver.quit();
    } finally {
      driverProcess.kill();
      await endProgramsIn(home, 5000);
      home.cleanup();
    }
  }
});

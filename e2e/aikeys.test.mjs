// Keys for the web providers in the real program, against the fake web
// services and a real Secret Service: a key typed in the settings' AI tab is
// tested, stored and shows its provider ready; "Fjern nøglen" takes it away.
// A fake `claude` whose status never answers keeps every probe busy for the
// whole limit, and clearing a key then must not hold up other calls.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { bin, invokeFromPage, keyringReady, limitFor, shootScreen, startFakeServices, startProgram, waitFor } from './helpers.mjs';

const build = path.dirname(bin);

const skip = keyringReady() ?? false;

// The fake tool as `claude` in a bin folder of the test's own, its status hanging.
function hangingClaude(dir) {
  const binDir = path.join(dir, 'bin');
  mkdirSync(binDir, { recursive: true });
  symlinkSync(path.join(build, 'fake_cli'), path.join(binDir, 'claude'));
  const scenario = path.join(dir, 'cli.json');
  writeFileSync(scenario, JSON.stringify({ claude: { auth: { hang: true } } }));
  return { binDir, scenario, record: path.join(dir, 'cli-record') };
}

async function startWithServices(extraEnv) {
  const dir = path.join(process.env.TMPDIR ?? '/tmp', `penvik-aikeys-${process.pid}-${Date.now()}`);
  mkdirSync(dir, { recursive: true });
  const services = await startFakeServices(dir, {
    gemini: [{ status: 200, json: { candidates: [{ content: { parts: [{ text: 'ja' }] } }] } }],
  });
  const program = await startProgram({
    env: { KX_SPROG: 'da', KX_GEMINI_URL: services.base, KX_TEST_CA: services.ca, ...extraEnv(dir) },
    args: (home) => {
      const folder = path.join(home.dir, 'Tekster');
      mkdirSync(folder, { recursive: true });
      const file = path.join(folder, 'brev.md');
      writeFileSync(file, '# Brev\n');
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
      return [file];
    },
  });
  return {
    ...program,
    async stop() {
      try {
        await program.stop();
      } finally {
        services.stop();
      }
    },
  };
}

test('a key typed in the AI tab is tested, stored, and removed again', { skip }, async () => {
  const program = await startWithServices(() => ({}));
  const { driver } = program;
  const row = (state) =>
    driver.executeScript(
      `const r = document.querySelector('.settings [data-provider="gemini"]');
       if (!r) return null;
       return ${state === 'ready' ? '!r.querySelector("input.st-key")' : '!!r.querySelector("input.st-key")'};`,
    );
  try {
    await waitFor(() => driver.executeScript('return !!document.querySelector(".settings-btn")'), 'the gear');
    await driver.executeScript('document.querySelector(".settings-btn").click()');
    await waitFor(() => driver.executeScript('return !!document.getElementById("st-tab-ai")'), 'the sheet');
    await driver.executeScript('document.getElementById("st-tab-ai").click()');
    await waitFor(async () => (await row('not ready')) === true, 'the Gemini row asking for a key');

    const input = await driver.findElement(By.css('.settings [data-provider="gemini"] input.st-key'));
    await input.sendKeys('  AIzaSy-typed-in-the-tab-0123456789 ');
    await driver.executeScript('document.querySelector(\'.settings [data-provider="gemini"] .st-keyform button\').click()');
    await waitFor(async () => (await row('ready')) === true, 'the Gemini row ready', 60000);
    const stored = spawnSync('secret-tool', ['lookup', 'target', 'Penvik/Gemini']);
    assert.equal(String(stored.stdout), 'AIzaSy-typed-in-the-tab-0123456789');
    shootScreen('settings-ai-key-ready.png');

    await driver.executeScript(
      `const links = [...document.querySelectorAll('.settings [data-provider="gemini"] .st-provider-actions *')];
       links.find((l) => l.textContent.trim() === 'Fjern nøglen').click();`,
    );
    await waitFor(async () => (await row('not ready')) === true, 'the Gemini row asking for a key again', 60000);
    assert.notEqual(spawnSync('secret-tool', ['lookup', 'target', 'Penvik/Gemini']).status, 0);
  } finally {
    spawnSync('secret-tool', ['clear', 'target', 'Penvik/Gemini']);
    await program.stop();
  }
});

test('clearing a key while a status tool hangs does not hold up other calls', { skip }, async () => {
  const program = await startWithServices((dir) => {
    const cli = hangingClaude(dir);
    mkdirSync(cli.record, { recursive: true });
    return {
      PATH: `${cli.binDir}:${process.env.PATH}`,
      PENVIK_FAKE_CLI: cli.scenario,
      PENVIK_FAKE_RECORD: cli.record,
    };
  });
  const { driver } = program;
  try {
    // Clearing waits out the hanging status tool (20 s) before it answers.
    await driver.manage().setTimeouts({ script: limitFor(120000) });
    const order = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const order = [];
       const call = (cmd) => window.webkit.messageHandlers.penvik
         .postMessage(JSON.stringify({ cmd, args: {} }))
         .then(() => order.push(cmd), () => order.push(cmd + ' failed'));
       Promise.all([call('gemini_clear_key'), call('app_info')]).then(() => done(order));`,
    );
    assert.deepEqual(order, ['app_info', 'gemini_clear_key']);
    assert.notEqual(await invokeFromPage(driver, 'app_info'), null);
  } finally {
    await program.stop();
  }
});

// The program's main job end to end: open a text given on the command line,
// write, find the text saved in its file, see another program's change merged
// into unsaved typing, and the welcome texts of a first start.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Builder, By, Key } from 'selenium-webdriver';
import { bin, freePort, LIMIT_MS, limitFor, pageShot, root, testHome, waitFor } from './helpers.mjs';

// The program under WebKitWebDriver with extra command-line arguments and
// environment; the session's view is the main window's.
async function launch({ args = [], env = {}, unset = [] } = {}) {
  const home = testHome();
  Object.assign(home.env, env);
  for (const name of unset) delete home.env[name];
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: home.env,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/status`)).ok, 'WebKitWebDriver');
  const capabilities = (extra) => ({
    browserName: 'penvik',
    'webkitgtk:browserOptions': { binary: bin, args: ['--automation', ...extra] },
  });
  return {
    home,
    async start(extraArgs = args) {
      const driver = await new Builder().usingServer(url).withCapabilities(capabilities(extraArgs)).build();
      await driver.manage().setTimeouts({ script: limitFor(LIMIT_MS), pageLoad: limitFor(LIMIT_MS) });
      this.driver = driver;
      return driver;
    },
    async stop() {
      try {
        if (this.driver) await this.driver.quit();
      } finally {
        driverProcess.kill();
        home.cleanup();
      }
    },
  };
}

const editorText = (driver) =>
  driver.executeScript(
    'const v = document.querySelector(".cm-content"); return v ? [...v.querySelectorAll(".cm-line")].map((l) => l.textContent).join("\\n") : null;',
  );

const bannerText = (driver) =>
  driver.executeScript('const b = document.getElementById("banner"); return b && !b.hidden ? b.textContent : "";');

async function typeAt(driver, where, text) {
  // The window is shown once the page reports ready; only then can it be typed in.
  await waitFor(
    async () => (await driver.executeScript('return document.visibilityState')) === 'visible',
    'the window to be shown',
  );
  const content = await driver.findElement(By.css('.cm-content'));
  await waitFor(async () => {
    await content.click();
    return true;
  }, 'the editor to take a click');
  await content.sendKeys(Key.chord(Key.CONTROL, where));
  await content.sendKeys(text);
}

test('a CRLF text from the command line opens, saves with CRLF kept, and takes in an outside change', async (t) => {
  const program = await launch({ env: { KX_SPROG: 'da' } });
  const folder = path.join(program.home.dir, 'Tekster');
  mkdirSync(folder, { recursive: true });
  const file = path.join(folder, 'Brev til Ann.md');
  writeFileSync(file, 'Kære Ann\r\n\r\nTak for sidst.\r\n');
  try {
    const driver = await program.start([file]);
    await waitFor(async () => (await editorText(driver))?.includes('Tak for sidst.'), 'the text in the editor');
    await waitFor(() => driver.executeScript('return document.visibilityState === "visible" && innerWidth > 0'), 'the window shown');
    assert.equal(await driver.getTitle(), 'Penvik');

    // Typing: the file holds the new text about 1.5 s later, CRLF kept.
    await typeAt(driver, Key.END, 'Vi ses.');
    const typed = Date.now();
    const want = 'Kære Ann\r\n\r\nTak for sidst.\r\nVi ses.';
    await waitFor(() => readFileSync(file, 'utf8') === want, 'the typing saved to the file');
    t.diagnostic(`saved ${Date.now() - typed} ms after the last key`);

    // Unsaved typing at the top, then another program appends a line.
    await typeAt(driver, Key.HOME, 'Hej! ');
    appendFileSync(file, '\r\nTilføjet udefra.\r\n');
    await waitFor(async () => {
      const text = await editorText(driver);
      return text.startsWith('Hej! Kære Ann') && text.includes('Tilføjet udefra.');
    }, 'the outside line merged with the typing');
    await waitFor(
      async () => (await bannerText(driver)).includes('Teksten er rettet udefra'),
      'the notice about the outside change',
    ).catch(async (err) => {
      throw new Error(`${err.message}; the banner reads ${JSON.stringify(await bannerText(driver))}`);
    });
    // Both end up in the file, still with CRLF.
    await waitFor(() => {
      const disk = readFileSync(file, 'utf8');
      return disk.startsWith('Hej! Kære Ann') && disk.includes('Tilføjet udefra.');
    }, 'the merged text saved');
    const disk = readFileSync(file, 'utf8');
    assert.equal(disk.replace(/\r\n/g, '').includes('\n'), false, `only CRLF line ends: ${JSON.stringify(disk)}`);

    mkdirSync(path.join(root, 'e2e', 'out'), { recursive: true });
    const shot = path.join(root, 'e2e', 'out', 'mainroad.png');
    await pageShot(driver, shot);
    if (process.env.DISPLAY) spawnSync('import', ['-window', 'root', path.join(root, 'e2e', 'out', 'mainroad-screen.png')]);
  } finally {
    await program.stop();
  }
});

test('a large text with any characters reaches the editor unchanged', async () => {
  const program = await launch({ env: { KX_SPROG: 'da' } });
  const folder = path.join(program.home.dir, 'Tekster');
  mkdirSync(folder, { recursive: true });
  const file = path.join(folder, 'Stor.md');
  // Large enough to come across the bridge as JSON text.
  const line = 'Æble, øl og å – "citat" \\ sti\ttab 😀 𝄞 \u2028 <b>&amp;</b> ĳ ñ 中文\n';
  const text = `# Stor\n\n${line.repeat(3000)}SLUT`;
  writeFileSync(file, text);
  try {
    const driver = await program.start([file]);
    await waitFor(async () => (await editorText(driver))?.includes('Stor'), 'the text in the editor');
    await typeAt(driver, Key.END, '!');
    await waitFor(() => readFileSync(file, 'utf8') !== text, 'the typing saved to the file');
    assert.equal(readFileSync(file, 'utf8'), `${text}!`);
  } finally {
    await program.stop();
  }
});

test('a first start without KX_TEST writes the welcome texts into Documents/Penvik and opens the welcome', async () => {
  const program = await launch({ unset: ['KX_TEST'], env: { LANG: 'da_DK.UTF-8', LANGUAGE: 'da' } });
  try {
    const driver = await program.start([]);
    const folder = path.join(program.home.dir, 'Documents', 'Penvik');
    // Both texts are written one after the other; wait for the second too.
    await waitFor(
      () => existsSync(folder) && readdirSync(folder).sort().join('|') === 'Sådan virker Penvik.md|Velkommen.md',
      'the welcome texts',
    ).catch((err) => {
      throw new Error(`${err.message}; the folder holds ${JSON.stringify(existsSync(folder) ? readdirSync(folder) : null)}`);
    });
    const welcome = readFileSync(path.join(folder, 'Velkommen.md'), 'utf8');
    assert.match(welcome, /^# Velkommen til Penvik\r\n/);
    assert.equal(welcome.replace(/\r\n/g, '').includes('\n'), false, 'written with CRLF');
    await waitFor(async () => (await editorText(driver))?.includes('Velkommen til Penvik'), 'the welcome in the editor');
    const settings = JSON.parse(readFileSync(path.join(program.home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'settings.json'), 'utf8'));
    assert.ok(settings.libraries.some((l) => l.endsWith('/Documents/Penvik')), 'the folder is a library');
  } finally {
    await program.stop();
  }
});

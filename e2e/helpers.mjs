// Starts the real program under WebKitWebDriver for one test file: its own HOME,
// XDG folders and test pages (e2e/pages plus ui/shared/ipc.js, served as app://localhost/e2e/).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, closeSync, copyFileSync, cpSync, existsSync, mkdtempSync, mkdirSync, openSync, readFileSync, readdirSync, rmSync, symlinkSync, utimesSync, writeFileSync, writeSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder, By, Key } from 'selenium-webdriver';
import { limitFor, slowness } from './limits.mjs';

export { limitFor, slowness };

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const bin = process.env.PENVIK_BIN ?? path.join(root, 'build', 'penvik');

// A generous limit for every wait on a quiet machine. Every limit given to
// waitFor (this one or a caller's own) is stretched by the machine's load
// when the wait starts (limitFor); so is any other time limit a test sets.
export const LIMIT_MS = 30000;

export function testHome() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'penvik-e2e-'));
  const env = {
    ...process.env,
    HOME: dir,
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_STATE_HOME: path.join(dir, 'state'),
    KX_TEST: '1',
  };
  // The web process may still be writing its caches as it ends; a folder left
  // behind in /tmp is no test failure.
  const cleanup = () => {
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch {
      // left for the system's /tmp cleaning
    }
  };
  return { dir, env, cleanup };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const TIMED_OUT = Symbol('timed out');

// A driver session that never starts (seen on a loaded machine: the driver
// waits forever for the browser) fails the test after a limit instead of
// running into the file's ten minutes; the driver is stopped with it.
export async function sessionWithin(building, driverProcess, base = 4 * LIMIT_MS) {
  const limit = limitFor(base);
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(TIMED_OUT), limit);
  });
  const value = await Promise.race([building, late]);
  clearTimeout(timer);
  if (value === TIMED_OUT) {
    driverProcess.kill();
    throw new Error(`the driver session did not start within ${limit / 1000} s`);
  }
  return value;
}

// What a check last gave, for the message when its wait runs out.
function shown(value) {
  if (value instanceof Error) return `${value.name}: ${String(value.message).split('\n')[0]}`;
  const text = typeof value === 'string' ? JSON.stringify(value) : String(JSON.stringify(value) ?? value);
  return text.length > 2000 ? `${text.slice(0, 2000)} …` : text;
}

// Polls `check` until it gives a true value, which it answers. A check that
// throws means "not yet". The limit is `limit` on a quiet machine, stretched
// by the load when the wait starts; once it is reached, the error names what
// was waited for and what was seen last: `seen()` when given (the state
// worth showing, say the text of a file), else the check's last answer.
export async function waitFor(check, what, limit = LIMIT_MS, seen = null) {
  const allowed = limitFor(limit);
  const end = Date.now() + allowed;
  let last;
  const late = async (how) => {
    let saw = shown(last);
    if (seen) {
      try {
        saw = shown(await seen());
      } catch (err) {
        saw = `(${shown(err)})`;
      }
    }
    const stretched = allowed === limit ? '' : ` (${limit / 1000} s on a quiet machine, × ${slowness().toFixed(1)} now)`;
    return new Error(`timed out after ${allowed / 1000} s${stretched} waiting for ${what}${how}; last seen: ${saw}`);
  };
  for (;;) {
    // A check that never answers (a stuck driver call) fails the wait at its
    // limit too, with the step's name, instead of running into the file's.
    let timer;
    const never = new Promise((resolve) => {
      timer = setTimeout(() => resolve(TIMED_OUT), Math.max(0, end - Date.now()) + 1000);
    });
    const attempt = Promise.resolve()
      .then(check)
      .catch((err) => err instanceof Error ? err : new Error(String(err)));
    const value = await Promise.race([attempt, never]);
    clearTimeout(timer);
    if (value === TIMED_OUT) throw await late(' (the check never answered)');
    if (value && !(value instanceof Error)) return value;
    last = value;
    if (Date.now() > end) throw await late('');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// { driver, home, stop() }: the program runs with --automation and `args` (a
// list, or a function of the test home that prepares it and gives the list);
// the main window's view is the session's view. `binary` runs another copy.
// Answers once the main page has finished its start (`started`; false for a
// start the test holds back itself, as with KX_TEST_START_DELAY_MS): on a
// loaded machine the window may be shown before, by the fallback timer.
export async function startProgram({ args = [], env = {}, binary = bin, started = !env.KX_TEST_START_DELAY_MS } = {}) {
  const home = testHome();
  Object.assign(home.env, env);
  const argv = typeof args === 'function' ? args(home) : args;
  const pages = path.join(home.dir, 'pages');
  mkdirSync(pages, { recursive: true });
  cpSync(path.join(root, 'e2e', 'pages'), pages, { recursive: true });
  cpSync(path.join(root, 'ui', 'shared', 'ipc.js'), path.join(pages, 'ipc.js'));
  home.env.KX_TEST_PAGES = pages;

  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: home.env,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/status`)).ok, 'WebKitWebDriver');

  let driver;
  try {
    driver = await sessionWithin(
      new Builder()
        .usingServer(url)
        .withCapabilities({
          browserName: 'penvik',
          'webkitgtk:browserOptions': { binary, args: ['--automation', ...argv] },
        })
        .build(),
      driverProcess,
    );
  } catch (err) {
    await endProgramsIn(home, 5000);
    throw err;
  }
  await driver.manage().setTimeouts({ script: limitFor(LIMIT_MS), pageLoad: limitFor(LIMIT_MS) });
  const program = {
    driver,
    home,
    async stop() {
      try {
        await driver.quit();
      } finally {
        if (driverProcess.exitCode === null) {
          const ended = new Promise((resolve) => driverProcess.once('exit', resolve));
          driverProcess.kill();
          await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, limitFor(5000)))]);
        }
        // The next test may need what this program holds (the global hot-key,
        // the single-instance name): let it end first.
        await endProgramsIn(home, 5000);
        home.cleanup();
      }
    },
  };
  try {
    // The main page shows its window once its editor is ready; tests start from there.
    await waitFor(
      async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === true,
      'the main window to be shown',
    );
    if (started) await waitFor(() => driver.executeScript('return window.__kxStarted === true'), 'the main page to finish its start');
  } catch (err) {
    await program.stop().catch(() => {});
    throw err;
  }
  return program;
}

// { driver, file, home, stop() }: the program with one text, "Tekster/<name>",
// given on the command line; that folder is the library and `settings` go
// into settings.json beside it, `env` into its environment, and `binary` is
// the program started (this build's by default). Waits until the editor
// shows the text.
export async function startWithText(name, text, settings = {}, env = {}, { binary = bin } = {}) {
  let file = null;
  const program = await startProgram({
    binary,
    env: { KX_SPROG: 'da', ...env },
    args: (home) => {
      const folder = path.join(home.dir, 'Tekster');
      mkdirSync(folder, { recursive: true });
      file = path.join(folder, name);
      writeFileSync(file, text);
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder], ...settings }));
      return [file];
    },
  });
  const { driver } = program;
  try {
    await waitFor(
      () => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.trim().length > 0'),
      'the text in the editor',
    );
  } catch (err) {
    await program.stop();
    throw err;
  }
  return { driver, file, home: program.home, stop: () => program.stop() };
}

// Calls a command through the bridge of the page the session shows; the
// answer, or null when the call failed.
export async function invokeFromPage(driver, name, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.penvik
       .postMessage(JSON.stringify({ cmd: arguments[0], args: arguments[1] }))
       .then((reply) => {
         const answer = typeof reply === 'string' ? JSON.parse(reply) : reply;
         done(answer && 'ok' in answer ? answer.ok : null);
       }, () => done(null));`,
    name,
    args,
  );
}

// Loads a test page and waits until its script has set window.results.done.
export async function openTestPage(driver, page) {
  await driver.get(`app://localhost/e2e/${page}`);
  return waitFor(
    () => driver.executeScript('return window.results && window.results.done ? window.results : null'),
    `${page} to finish`,
  );
}

// Clicks into the editor (retried until the page takes the click) and puts
// the caret at the end of the text; the editor's content element.
export async function editorAtEnd(driver) {
  const content = await driver.findElement(By.css('.cm-content'));
  await waitFor(async () => {
    await content.click();
    return true;
  }, 'the editor to take a click');
  await content.sendKeys(Key.chord(Key.CONTROL, Key.END));
  return content;
}

// The middle of a word's first occurrence in the editor, in viewport pixels.
export function wordCentre(driver, word) {
  return driver.executeScript(
    `const word = arguments[0];
     for (const line of document.querySelectorAll('.cm-line')) {
       const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
       for (let node = walker.nextNode(); node; node = walker.nextNode()) {
         const at = node.data.indexOf(word);
         if (at < 0) continue;
         const range = document.createRange();
         range.setStart(node, at);
         range.setEnd(node, at + word.length);
         const r = range.getBoundingClientRect();
         return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
       }
     }
     return null;`,
    word,
  );
}

// One WebKitWebDriver for several runs of the program in the same HOME.
export async function driverFor(home, binary = bin) {
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: home.env,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/status`)).ok, 'WebKitWebDriver');
  return {
    async start(args) {
      const driver = await sessionWithin(
        new Builder()
          .usingServer(url)
          .withCapabilities({
            browserName: 'penvik',
            'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
          })
          .build(),
        driverProcess,
      );
      await driver.manage().setTimeouts({ script: limitFor(LIMIT_MS), pageLoad: limitFor(LIMIT_MS) });
      return driver;
    },
    // The driver, then the programs of this home once they have ended.
    async stop() {
      driverProcess.kill();
      await endProgramsIn(home, 10_000);
    },
  };
}

// The processes run with this HOME whose executable `matches`.
function processesIn(home, matches) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const exe = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
      if (!matches(exe)) continue;
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (env.includes(`HOME=${home.dir}`)) found.push(pid);
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return found;
}

// The program's processes that run with this HOME.
export function programsIn(home) {
  return processesIn(home, (exe) => path.resolve(exe) === path.resolve(bin));
}

// The program's web processes, found by the HOME they were started with.
export function webProcessesIn(home) {
  return processesIn(home, (exe) => exe.endsWith('/WebKitWebProcess'));
}

// Waits up to `ms` for the programs of this home to end, then kills those
// left: one the driver's session left running (a window the driver did not
// open keeps it) holds the test's output open, and the test file never ends.
export async function endProgramsIn(home, ms) {
  const end = Date.now() + limitFor(ms);
  while (programsIn(home).length > 0 && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  for (const pid of programsIn(home)) {
    try {
      process.kill(Number(pid), 'SIGKILL');
    } catch {
      // ended meanwhile
    }
  }
}

// The text of `file` once `check` accepts it; the timeout names what the file held.
export function savedText(file, what, check) {
  return waitFor(() => check(readFileSync(file, 'utf8')), what).then(
    () => readFileSync(file, 'utf8'),
    (err) => {
      throw new Error(`${err.message}: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    },
  );
}

// The tool rail draws the shown tab again a moment after each change of the
// text; a click landing in that redraw hits a button that is being replaced.
// Waits until the tab has kept still for half a second (longer on a loaded
// machine, whose redraws come later).
export async function panelSettled(driver) {
  await driver.executeScript(`
    const body = document.querySelector('.rp-body');
    window.__rpQuietSince = performance.now();
    if (!window.__rpWatch) {
      window.__rpWatch = new MutationObserver(() => { window.__rpQuietSince = performance.now(); });
      window.__rpWatch.observe(body, { childList: true, subtree: true });
    }`);
  await waitFor(
    () => driver.executeScript('return performance.now() - window.__rpQuietSince > arguments[0]', limitFor(500)),
    'the tool tab to keep still',
  );
}

// The whole screen into e2e/out/<name> (and KX_SHOTS when that folder exists).
export function shootScreen(name) {
  const dir = path.join(root, 'e2e', 'out');
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  execFileSync('import', ['-window', 'root', file]);
  if (process.env.KX_SHOTS && existsSync(process.env.KX_SHOTS)) copyFileSync(file, path.join(process.env.KX_SHOTS, name));
}

// The complete lines a stream has given so far, in a list that grows.
export function lineReader(stream) {
  const lines = [];
  let rest = '';
  stream.on('data', (d) => {
    rest += d;
    let i;
    while ((i = rest.indexOf('\n')) >= 0) {
      lines.push(rest.slice(0, i));
      rest = rest.slice(i + 1);
    }
  });
  return lines;
}

// The program with a notes folder "Noter" in its home (KX_NOTER_DIR), empty
// or holding `files` ([name, text, age in seconds] each, written before the
// start and dated that long ago), run from `binary`:
// { program, notes, call(name, args), log } with `log` the log file's path.
export async function startWithNotes(env = {}, { files = [], binary = bin } = {}) {
  let notes = null;
  const program = await startProgram({
    binary,
    env: { KX_SPROG: 'da', ...env },
    args: (home) => {
      notes = path.join(home.dir, 'Noter');
      mkdirSync(notes, { recursive: true });
      home.env.KX_NOTER_DIR = notes;
      const now = Date.now() / 1000;
      for (const [name, text, age] of files) {
        writeFileSync(path.join(notes, name), text);
        utimesSync(path.join(notes, name), now - age, now - age);
      }
      return [];
    },
  });
  const call = (name, args) => invokeFromPage(program.driver, name, args);
  const log = path.join(program.home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
  return { program, notes, call, log };
}

// The page as the web view draws it, written to `file`.
// WebKit's driver now and then never answers a picture (right after a key
// from the X server, or on a loaded machine), while every later command still
// runs: after 15 s (more on a loaded machine) the screen's own picture stands in.
export async function pageShot(driver, file) {
  mkdirSync(path.dirname(file), { recursive: true });
  const shot = driver.takeScreenshot();
  let timer;
  const data = await Promise.race([shot, new Promise((resolve) => (timer = setTimeout(() => resolve(null), limitFor(15000))))]);
  clearTimeout(timer);
  if (data === null) {
    shot.catch(() => {});
    execFileSync('import', ['-window', 'root', file]);
    return;
  }
  writeFileSync(file, data, 'base64');
}

// The editor page as the web view draws it, into e2e/out/<name> (and KX_SHOTS
// when that folder exists).
export async function shootPage(driver, name) {
  const file = path.join(root, 'e2e', 'out', name);
  await pageShot(driver, file);
  if (process.env.KX_SHOTS && existsSync(process.env.KX_SHOTS)) copyFileSync(file, path.join(process.env.KX_SHOTS, name));
}

// The page's menu description of the finding under a right click on `word`.
export async function menuFindingAt(driver, word) {
  const at = await waitFor(() => wordCentre(driver, word), `${word} on screen`);
  return driver.executeScript(
    `const [x, y] = arguments;
     const target = document.elementFromPoint(x, y);
     target.dispatchEvent(new MouseEvent('contextmenu', { clientX: x, clientY: y, bubbles: true, cancelable: true }));
     return JSON.parse(window.__kxMenu.context()).finding;`,
    at.x,
    at.y,
  );
}

// The fake web services (tools/fake_provider) on loopback, in `dir`:
// { child, scenario, record, ca, base, requests(route) }. It ends when the
// test file does (or when `child.stdin` is closed).
export async function startFakeService(dir) {
  const scenario = path.join(dir, 'scenario.json');
  writeFileSync(scenario, '{}');
  const record = path.join(dir, 'record.jsonl');
  const ca = path.join(dir, 'ca.pem');
  const child = spawn(path.join(path.dirname(bin), 'fake_provider'), ['--scenario', scenario, '--record', record, '--ca', ca, '--lifeline'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = lineReader(child.stdout);
  const port = await waitFor(() => Number(lines[0]), 'the fake service to print its port');
  const requests = (route) =>
    existsSync(record)
      ? readFileSync(record, 'utf8')
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l))
          .filter((r) => route === undefined || r.route === route)
      : [];
  return { child, scenario, record, ca, base: `https://127.0.0.1:${port}`, requests };
}

// A copy of the built program in the new folder `dir`, which makes it the
// portable edition; answers the launcher's path.
export function portableCopy(dir) {
  const built = path.dirname(bin);
  mkdirSync(dir);
  for (const name of ['penvik', 'penvik-app']) {
    copyFileSync(path.join(built, name), path.join(dir, name));
    chmodSync(path.join(dir, name), 0o755);
  }
  if (existsSync(path.join(built, 'webext'))) cpSync(path.join(built, 'webext'), path.join(dir, 'webext'), { recursive: true });
  return path.join(dir, 'penvik');
}

// Signs `file` with a key pair made for the test (named after the file) as
// `version` of the portable edition, and has the fake service offer it:
// answers the public key in base64, for KX_UPDATE_KEY.
export function offerUpdate(fake, file, version) {
  const pub = `${file}.pub`;
  const sec = `${file}.key`;
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', sec], { stdio: 'ignore' });
  execFileSync('minisign', ['-S', '-s', sec, '-m', file, '-t', `timestamp:1\tfile:Penvik_${version}_x64-portable`], {
    stdio: 'ignore',
  });
  const signature = readFileSync(`${file}.minisig`).toString('base64');
  const url = `${fake.base}/filer/${path.basename(file)}`;
  writeFileSync(
    fake.scenario,
    JSON.stringify({
      manifest: [{ json: { version, platforms: { 'linux-x86_64-portable': { signature, url } } } }],
      download: [{ file }],
    }),
  );
  return readFileSync(pub).toString('base64');
}

// The processes started from `file` (the full program keeps its argv).
export function runningFrom(file) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === file) found.push(pid);
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// Whether the session bus has a Secret Service and its keyring holds no
// Gemini key of someone else's (a developer's own keyring is left alone).
export function keyringReady() {
  const owner = spawnSync('gdbus', [
    'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets',
  ]);
  if (owner.status !== 0 || !String(owner.stdout).includes('true')) return 'no Secret Service on the session bus (make test-e2e starts one)';
  const held = spawnSync('secret-tool', ['lookup', 'target', 'Penvik/Gemini']);
  if (held.status === 0) return 'this keyring already holds a Gemini key; leaving it alone';
  return null;
}

// The fake web services on loopback: { base, ca, stop(), scenario, record }
// with `scenario` the file it reads its answers from at every request and
// `record` the file of the requests it has had.
export async function startFakeServices(dir, scenario) {
  const scenarioFile = path.join(dir, 'scenario.json');
  writeFileSync(scenarioFile, JSON.stringify(scenario));
  const ca = path.join(dir, 'ca.pem');
  const record = path.join(dir, 'record.jsonl');
  const child = spawn(path.join(path.dirname(bin), 'fake_provider'), [
    '--scenario', scenarioFile, '--record', record, '--ca', ca, '--lifeline',
  ], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = lineReader(child.stdout);
  await waitFor(() => lines.length > 0, 'the fake services to start');
  const port = Number(lines[0]);
  if (!(port > 0)) throw new Error('the fake services printed no port');
  return { base: `https://127.0.0.1:${port}`, ca, stop: () => child.stdin.end(), scenario: scenarioFile, record };
}

function succeeds(cmd, args) {
  try {
    execFileSync(cmd, args, { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Why a file of sync tests cannot run here, or false. A token already in the
// keyring belongs to someone else: the tests would overwrite and clear it.
export function synkSkip({ sqlite = false } = {}) {
  if (!existsSync(path.join(path.dirname(bin), 'synk_testserver'))) return 'synk_testserver not built (make deps-test)';
  if (sqlite && !succeeds('sqlite3', ['-version'])) return 'the sqlite3 tool is missing';
  return (
    keyringReady() ??
    (succeeds('secret-tool', ['lookup', 'target', 'Penvik/Synk']) ? 'this keyring already holds a sync token; leaving it alone' : false)
  );
}

// The sync test server on a free loopback port; `stop` ends it and clears the
// token the program stored, so the session's keyring is left as it was.
export async function startSynkServer(ownerKey) {
  const server = spawn(path.join(path.dirname(bin), 'synk_testserver'), ['--owner-key', ownerKey, '--port', '0', '--lifeline'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = lineReader(server.stdout);
  const port = await waitFor(() => Number(lines[0]), 'the sync test server to print its port');
  return {
    base: `http://127.0.0.1:${port}`,
    stop() {
      succeeds('secret-tool', ['clear', 'target', 'Penvik/Synk']);
      server.stdin.end();
    },
  };
}

// The program's own context menu, as JSON text, for a real right click
// (xdotool) on `word`; the menu is closed again before this returns.
export async function nativeMenuAt(driver, word) {
  const origin = await driver.executeScript('return [window.screenX, window.screenY]');
  const at = await waitFor(() => wordCentre(driver, word), 'the word on screen');
  const shown = () => invokeFromPage(driver, 'test_context_menu', { label: 'main' }).catch(() => null);
  const before = JSON.stringify(await shown());
  execFileSync('xdotool', ['mousemove', String(origin[0] + at.x), String(origin[1] + at.y), 'click', '3']);
  const menu = await waitFor(async () => {
    const m = await shown();
    return m && JSON.stringify(m) !== before ? m : null;
  }, 'the context menu');
  execFileSync('xdotool', ['key', 'Escape']);
  return JSON.stringify(menu);
}

// The program's log lines in `home`, each without its time stamp; none while
// there is no log yet.
export function logLines(home) {
  try {
    const log = readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
    return log.split('\n').filter(Boolean).map((l) => l.slice(l.indexOf(' ') + 1));
  } catch {
    return [];
  }
}

// A second start as a user makes it: the installed name, its arguments, from
// a folder; resolves with its exit code and what it wrote to stderr.
export function secondStart(args, env, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { env, cwd, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stderr }));
  });
}

// Finds the element `locator` and runs `act(element)` on it; when the page
// drew it anew in between (a stale reference) or has not drawn it yet, it is
// looked up again. Any other error fails at once. Answers what `act` gave.
export async function actOn(driver, locator, act, what = JSON.stringify(locator)) {
  const outcome = await waitFor(async () => {
    try {
      return { value: await act(await driver.findElement(locator)) };
    } catch (err) {
      if (err.name === 'StaleElementReferenceError' || err.name === 'NoSuchElementError') throw err;
      return { err };
    }
  }, what);
  if (outcome.err) throw outcome.err;
  return outcome.value;
}

// A page started with KX_TEST_START_DELAY_MS=hold waits before it takes up
// its start text; this lets it go on once it has come to that point.
export function releaseStart(driver) {
  return waitFor(
    () => driver.executeScript('if (!window.__kxReleaseStart) return false; window.__kxReleaseStart(); return true;'),
    'the page to wait for its start text',
  );
}

// For a thing that must not happen where nothing the program does says that
// it never will: checks that `check` stays true for `ms` (stretched by the
// load like every limit, as the thing would come later on a loaded machine),
// and fails as soon as it turns false, naming `what` and what was seen.
export async function holdsFor(check, what, ms) {
  const end = Date.now() + limitFor(ms);
  for (;;) {
    const value = await Promise.resolve().then(check).catch((err) => err);
    if (!value || value instanceof Error) throw new Error(`${what} no longer held; last seen: ${shown(value)}`);
    if (Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A small tmpfs of its own at `dir` (root only), to fill up on purpose.
export function mountSmallDisk(dir) {
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=32m,mode=0700', 'tmpfs', dir], { stdio: 'pipe' });
}

export function unmountSmallDisk(dir) {
  try {
    execFileSync('umount', ['-l', dir], { stdio: 'pipe' });
  } catch {
    // not mounted
  }
}

// Whether this machine lets a test mount a tmpfs (root, no container rule against it).
export function canMountSmallDisk() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'penvik-mount-'));
  try {
    mountSmallDisk(dir);
    unmountSmallDisk(dir);
    return true;
  } catch {
    return false;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Fills the file system that holds `dir` to the last byte, in the file
// "fyld" there.
export function fillDisk(dir) {
  const fd = openSync(path.join(dir, 'fyld'), 'w');
  try {
    for (const size of [1 << 20, 1 << 16, 4096, 1]) {
      const chunk = Buffer.alloc(size, 0x61);
      for (;;) {
        try {
          writeSync(fd, chunk);
        } catch (err) {
          if (err.code === 'ENOSPC') break;
          throw err;
        }
      }
    }
  } finally {
    closeSync(fd);
  }
}

// The library panel's list shown in the left panel, opened for the test.
export async function showLibrary(driver) {
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: true } }))');
  await waitFor(() => driver.executeScript('return document.body.classList.contains("left-open")'), 'the left panel');
  await driver.executeScript('[...document.querySelectorAll("#left .panel-foot .icon-btn")].at(-1).click()');
  await driver.executeScript('document.getElementById("lp-tab-bibliotek").click()');
}

// A drag of the library panel's row `name` onto the row `folder`, as the
// page's events (WebKitGTK's own drag cannot be driven here). The rows are
// looked up in the same script: the list may be drawn again meanwhile.
export async function dropOnRow(driver, name, folder) {
  await driver.executeScript(
    `const rowOf = (n) => [...document.querySelectorAll("#lv-bibliotek .lib-list .lib-row")].find((r) => r.querySelector(".lib-name")?.textContent === n);
     const from = rowOf(arguments[0]);
     const to = rowOf(arguments[1]);
     const data = new DataTransfer();
     const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
     fire(from, 'dragstart');
     fire(to, 'dragenter');
     fire(to, 'dragover');
     fire(to, 'drop');
     fire(from, 'dragend');`,
    name,
    folder,
  );
}

// The program's web processes stopped `stopMs` of every `stopMs + runMs` (40
// of 50 unless told) until `stop` is called (or the program ends), as on a
// heavily loaded machine; a process of its own, so that it keeps its beat
// while the test waits.
export function slowPages(pid, { stopMs = 40, runMs = 10 } = {}) {
  const script = `
const fs = require('fs');
const root = Number(process.argv[1]);
const parent = (p) => { try { const s = fs.readFileSync('/proc/' + p + '/stat', 'utf8'); return Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]); } catch { return 0; } };
const pages = () => fs.readdirSync('/proc').filter((n) => /^\\d+$/.test(n)).filter((n) => {
  try { if (!fs.readFileSync('/proc/' + n + '/comm', 'utf8').startsWith('WebKitWebProc')) return false; } catch { return false; }
  for (let p = Number(n), hops = 0; p > 1 && hops < 6; p = parent(p), hops++) if (p === root) return true;
  return false;
}).map(Number);
const found = pages();
const send = (sig) => { for (const p of found) { try { process.kill(p, sig); } catch {} } };
const alive = () => { try { return fs.readFileSync('/proc/' + root + '/stat', 'utf8').split(') ')[1][0] !== 'Z'; } catch { return false; } };
let stopped = false;
process.stdin.on('end', () => { stopped = true; });
process.stdin.resume();
const beat = () => {
  if (stopped || !alive()) { send('SIGCONT'); process.exit(0); }
  send('SIGSTOP');
  setTimeout(() => { send('SIGCONT'); setTimeout(beat, ${runMs}); }, ${stopMs});
};
process.stdout.write(found.length + '\\n');
beat();
`;
  const child = spawn(process.execPath, ['-e', script, String(pid)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = lineReader(child.stdout);
  const done = new Promise((resolve) => child.on('close', resolve));
  return {
    pages: waitFor(() => (lines.length ? Number(lines[0]) : null), 'the slowing to start'),
    stop: () => {
      child.stdin.end();
      return done;
    },
  };
}

// A busy loop per CPU until the returned `stop`, which a test always calls
// (also when it fails); they end with the test process at the latest.
export function busyMachine() {
  const loops = [];
  for (let i = 0; i < os.availableParallelism(); i++) {
    loops.push(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
  }
  const stop = () => {
    for (const p of loops) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
  };
  process.once('exit', stop);
  return stop;
}

// Gives a window of the program the X keyboard focus, so that xdotool's
// keys reach it as a writer's keys would.
export async function focusWindowForKeys(driver, label = 'main') {
  const xid = await invokeFromPage(driver, 'test_x11_window', { label });
  if (!xid) throw new Error(`the window ${label} has no X window`);
  execFileSync('xdotool', ['windowfocus', '--sync', String(xid)]);
}

// Why a test that needs the session's Secret Service (a seal, a key) cannot
// run here, or false when it can.
export function noSecretService() {
  const owner = spawnSync('gdbus', [
    'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets',
  ]);
  return owner.status === 0 && String(owner.stdout).includes('true') ? false : 'no Secret Service on the session bus (make test-e2e starts one)';
}

// The program with one text (as startWithText) and the AI help on fakes: the
// fake `claude` (signed in to a subscription, consent given) answering
// `claude`, and the fake page server serving `pages` ({"host/path": answers})
// for the hosts in them. Also: setClaude(scenario), prompt() (what the last
// request sent) and record (the fake's folder of what it received).
export async function startWithFakeClaude(name, text, claude, pages = {}) {
  const build = path.dirname(bin);
  const dir = mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'penvik-fakeclaude-'));
  const binDir = path.join(dir, 'bin');
  const record = path.join(dir, 'record');
  mkdirSync(binDir);
  mkdirSync(record);
  symlinkSync(path.join(build, 'fake_cli'), path.join(binDir, 'claude'));
  const cli = path.join(dir, 'cli.json');
  const auth = { text: JSON.stringify({ loggedIn: true, authMethod: 'claude.ai' }) };
  const setClaude = (scenario) => writeFileSync(cli, JSON.stringify({ claude: { auth, ...scenario } }));
  setClaude(claude);
  const scenarioFile = path.join(dir, 'server.json');
  writeFileSync(scenarioFile, JSON.stringify({ pages }));
  const ca = path.join(dir, 'ca.pem');
  const hosts = [...new Set(Object.keys(pages).map((k) => k.split('/')[0]))];
  const server = spawn(path.join(build, 'fake_provider'), [
    '--scenario', scenarioFile, '--record', path.join(dir, 'server.jsonl'), '--ca', ca,
    ...hosts.flatMap((h) => ['--name', h]), '--lifeline',
  ], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = lineReader(server.stdout);
  try {
    await waitFor(() => lines.length > 0, 'the fake server to start');
    const program = await startWithText(name, text, {}, {
      PATH: `${binDir}:${process.env.PATH}`,
      PENVIK_FAKE_CLI: cli,
      PENVIK_FAKE_RECORD: record,
      KX_AI: 'claude',
      KX_TEST_CA: ca,
      KX_TEST_CONNECT: String(Number(lines[0])),
      KX_TEST_HOSTS: JSON.stringify(Object.fromEntries(hosts.map((h, i) => [h, [`192.0.0.${10 + i}`]]))),
    });
    await program.driver.executeScript('localStorage.setItem("kx-ai-ok-claude", "1")');
    const prompt = () => readFileSync(path.join(record, 'claude.stdin'), 'utf8');
    return { ...program, setClaude, prompt, record, async stop() {
      try {
        await program.stop();
      } finally {
        server.stdin.end();
      }
    } };
  } catch (err) {
    server.stdin.end();
    throw err;
  }
}

// Shows the AI help tab of the right panel and waits for its actions.
export async function showAiTab(driver) {
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-claude", { detail: "vis" }))');
  await waitFor(
    () => driver.executeScript('return document.querySelector(".rp-body")?.dataset.tab === "claude" && !!document.querySelector(".cl-actions")'),
    'the AI help tab',
  );
}

// Shows the audio tab of the right panel, asked again until the page has drawn it.
export async function showAudioTab(driver) {
  await waitFor(
    () =>
      driver.executeScript(
        `window.dispatchEvent(new CustomEvent('kx-test-panels', { detail: { right: true } }));
         window.dispatchEvent(new CustomEvent('kx-test-tab', { detail: 'lyd' }));
         return !!document.querySelector('.rp-body .audio-panel');`,
      ),
    'the audio tab',
  );
}

// A real Ctrl+click (X keys and pointer) on the link in the editor line that holds `word`.
export async function ctrlClickLink(driver, word) {
  await focusWindowForKeys(driver);
  // The label is drawn in pieces; its first piece is on the link.
  const at = await waitFor(
    () =>
      driver.executeScript(
        `const line = [...document.querySelectorAll('.cm-line')].find((l) => l.textContent.includes(arguments[0]));
         const r = line?.querySelector('.kx-link')?.getBoundingClientRect();
         return r ? { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) } : null;`,
        word,
      ),
    `the link ${word} on screen`,
  );
  const origin = await driver.executeScript(
    'return { x: window.screenX + (window.outerWidth - window.innerWidth), y: window.screenY + (window.outerHeight - window.innerHeight) }',
  );
  execFileSync('xdotool', ['mousemove', '--sync', String(origin.x + at.x), String(origin.y + at.y)]);
  execFileSync('xdotool', ['keydown', 'ctrl', 'click', '1', 'keyup', 'ctrl']);
}

// Waits until the page has no transition or animation under way (endless
// ones, as a spinner's, aside) and has drawn a frame since: what a
// screenshot or a measure of where things are needs after a change.
export function pageAtRest(driver, what = 'the page to finish its transitions') {
  return waitFor(
    () => driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() => done(document.getAnimations().every(
        (a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity))));`),
    what,
  );
}

// The program as an install lays it out (its files and the mark of the
// installed edition, in `folder`), copied from the build under test without
// running its install: what only an installed program does (the launcher's
// entry) then happens. The copy's launcher.
export function installedCopy(folder) {
  const build = path.dirname(bin);
  mkdirSync(folder, { recursive: true });
  for (const name of ['penvik', 'penvik-app', 'webext', 'resources']) {
    cpSync(path.join(build, name), path.join(folder, name), { recursive: true });
  }
  writeFileSync(path.join(folder, 'installed-edition'), 'installed\n');
  return path.join(folder, 'penvik');
}

// The X windows on screen now, by id.
export function visibleWindows() {
  try {
    return new Set(execFileSync('xdotool', ['search', '--onlyvisible', '--name', '.*'], { encoding: 'utf8' }).trim().split('\n').filter(Boolean));
  } catch {
    return new Set();
  }
}

// Answers the save dialog that opened after `windowsBefore` (a set from
// visibleWindows) with `target`: typed with real X keys, then Return.
export async function answerSaveDialog(driver, windowsBefore, target) {
  const dialog = await waitFor(() => [...visibleWindows()].find((w) => !windowsBefore.has(w)), 'the save dialog', 60000);
  execFileSync('xdotool', ['windowfocus', '--sync', dialog]);
  execFileSync('xdotool', ['key', 'ctrl+a']);
  execFileSync('xdotool', ['type', '--delay', '10', target]);
  execFileSync('xdotool', ['key', 'Return']);
}

// The page's garbage is released while the writer pauses, once the web
// process has grown a step: WebKit keeps old garbage for half an hour or
// more, and with it the native memory of removed nodes. The web process
// extension reports each release to the window.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { driverFor, editorAtEnd, holdsFor, invokeFromPage, limitFor, logLines, programsIn, secondStart, startWithText, testHome, waitFor, webProcessesIn } from './helpers.mjs';

// The writer's pace between keys: the input itself, not a wait for the program.
const between = (ms) => new Promise((r) => setTimeout(r, ms));

// Native memory the script heap does not see: paragraphs made from markup,
// laid out off screen.
const grow = (paragraphs) => `
  const host = document.createElement('div');
  host.style.cssText = 'position:absolute;left:-100000px;top:0';
  host.innerHTML = '<p class="x">Et ord og et ord mere.</p>'.repeat(${paragraphs});
  document.body.append(host);
  (window.__grown ??= []).push(host);`;

test('a page that grew a step is collected once the writer pauses, not while typing', async () => {
  const program = await startWithText('Hukommelse.md', 'Et kort afsnit.\n');
  const { driver } = program;
  const collections = () => invokeFromPage(driver, 'test_page_collections', { label: 'main' });
  try {
    const content = await editorAtEnd(driver);
    // The extension's first reading of the memory, five seconds after the
    // web process started, is where growth is counted from. Nothing tells
    // when it was taken; its timer runs late on a loaded machine, as this does.
    await between(limitFor(6000));
    const before = (await collections()).count;
    // Keys every 200 ms for 12 s: more than two polls, never a pause. The
    // page grows between the first keys, a step at a time (grown all at once
    // it held the page long enough to look like a pause), by less than what
    // is collected even mid-typing.
    const typed = Date.now();
    for (let step = 0; Date.now() - typed < 12000; step++) {
      await content.sendKeys('a');
      if (step < 6) await driver.executeScript(grow(1000));
      await between(200);
    }
    assert.equal((await collections()).count, before, 'no collection while the writer types');
    const after = await waitFor(async () => {
      const c = await collections();
      return c.count > before ? c : null;
    }, 'a collection in the pause', 15000);
    assert.ok(after.before_mb >= 16 && after.took_ms > 0, JSON.stringify(after));
    // Idle and no longer growing: no more collections.
    await holdsFor(async () => (await collections()).count === after.count, 'no more collections', 12000);
  } finally {
    await program.stop();
  }
});

test('started into the tray, the hidden page gives everything back once it is quiet, and a text still opens in it', async () => {
  const home = testHome();
  home.env.KX_SPROG = 'da';
  const folder = path.join(home.dir, 'Tekster');
  mkdirSync(folder, { recursive: true });
  const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
  const file = path.join(folder, 'Bakken.md');
  writeFileSync(file, '# Bakken\n\nSneen lå endnu på bakken bag huset.\n');
  const programs = await driverFor(home);
  try {
    const driver = await programs.start(['--skjult']);
    const collections = () => invokeFromPage(driver, 'test_page_collections', { label: 'main' });
    await waitFor(() => logLines(home).some((l) => l.startsWith('klar efter ')), 'the hidden start to be ready');
    assert.equal(await invokeFromPage(driver, 'test_window_visible', { label: 'main' }), false);
    // No key and no growth: only being out of sight releases it.
    const released = await waitFor(async () => {
      const c = await collections();
      return c.count > 0 ? c : null;
    }, 'a release of the hidden page', 20000);
    assert.ok(released.after_mb < released.before_mb && released.took_ms > 0, JSON.stringify(released));
    await holdsFor(async () => (await collections()).count === released.count, 'one release, then rest', 6000);

    const second = await secondStart([file], home.env, home.dir);
    assert.equal(second.code, 0, second.stderr);
    await waitFor(async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === true, 'the main window shown');
    await waitFor(
      async () =>
        /Sneen lå endnu på bakken bag huset\./.test(
          (await invokeFromPage(driver, 'test_eval', { label: 'main', script: 'return document.querySelector(".cm-content")?.textContent ?? null;' })) ?? '',
        ),
      'the text in the main window',
    );
  } finally {
    await programs.stop();
    home.cleanup();
  }
});

test('the free heap goes back once the page is quiet: never while typing, nor anything with the print view open', async () => {
  const program = await startWithText('Frigivet.md', 'Et kort afsnit.\n\nEt andet afsnit.\n');
  const { driver } = program;
  const trims = () => invokeFromPage(driver, 'test_page_trims', { label: 'main' });
  // The count stays at `count` for `ms`.
  const holds = (count, ms, why) => holdsFor(async () => (await trims()).count === count, why, ms);
  try {
    const content = await editorAtEnd(driver);
    const first = await waitFor(async () => {
      const t = await trims();
      return t.count > 0 ? t : null;
    }, 'the heap handed back once the page settled', 20000);
    assert.ok(first.after_mb <= first.before_mb + 1 && first.took_ms >= 0, JSON.stringify(first));
    // Once per quiet spell.
    await holds(first.count, 7000, 'a second release with nothing new');
    // Keys every 200 ms for 8 s wake it, but nothing goes back mid-typing.
    const typed = Date.now();
    while (Date.now() - typed < 8000) {
      await content.sendKeys('a');
      await between(200);
    }
    assert.equal((await trims()).count, first.count, 'no release while the writer types');
    const paused = await waitFor(async () => {
      const t = await trims();
      return t.count > first.count ? t : null;
    }, 'a release in the pause', 15000);
    // The print view open: the page lays out its sheets and its growth wakes
    // the release, but none comes while it is open.
    await content.sendKeys(Key.chord(Key.CONTROL, 'p'));
    await waitFor(
      () => driver.executeScript('return document.body.classList.contains("print-preview") && document.querySelectorAll(".pv-sheet").length > 0 && !document.querySelector(".pv-laying")'),
      'the print view with its sheets',
      20000,
    );
    const collected = (await invokeFromPage(driver, 'test_page_collections', { label: 'main' })).count;
    await holds(paused.count, 12000, 'no release with the print view open');
    assert.equal((await invokeFromPage(driver, 'test_page_collections', { label: 'main' })).count, collected, 'no collection with the print view open');
    await driver.executeScript('document.querySelector(".pv-close")?.click()');
    await waitFor(() => driver.executeScript('return !document.body.classList.contains("print-preview")'), 'the print view closed', 10000);
    // A key wakes it. The view's growth may be collected instead, before or
    // after the key, and a collection hands the heap back too (it stands for
    // the release then): either is the release the page owes.
    await content.sendKeys('b');
    await waitFor(
      async () => (await trims()).count > paused.count || (await invokeFromPage(driver, 'test_page_collections', { label: 'main' })).count > collected,
      'a release once it closed',
    );
  } finally {
    await program.stop();
  }
});

// WebKit's own memory monitor read /proc/self/smaps on the page's thread at
// every poll, which holds a large page for half a second and more; the
// extension's own readings replace it.
test("the page's web processes never read their memory maps while the writer works", async () => {
  const program = await startWithText('Kort.md', 'Et kort afsnit.\n');
  const { driver, home } = program;
  const tracers = [];
  try {
    const content = await editorAtEnd(driver);
    const pids = await waitFor(() => {
      const found = webProcessesIn(home);
      return found.length ? found : null;
    }, 'the web processes', 20000);
    for (const pid of pids) {
      const out = [];
      const tracer = spawn('strace', ['-f', '-qq', '-e', 'trace=openat,open', '-p', pid], { stdio: ['ignore', 'ignore', 'pipe'] });
      tracer.stderr.on('data', (d) => out.push(d.toString()));
      tracers.push({ pid, tracer, out });
    }
    // Longer than the monitor's poll, with keys typed meanwhile.
    const until = Date.now() + 14000;
    while (Date.now() < until) {
      await content.sendKeys('a');
      await between(500);
    }
    for (const { pid, out } of tracers) {
      const reads = out.join('').split('\n').filter((line) => line.includes('smaps'));
      assert.deepEqual(reads, [], `web process ${pid} read its memory map`);
    }
    assert.ok(tracers.some(({ out }) => out.join('').includes('openat')), 'the tracer saw the processes at work');
  } finally {
    for (const { tracer } of tracers) tracer.kill('SIGINT');
    await program.stop();
  }
});

const gpuPresent = () => existsSync('/dev/dri') && readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
const glDriver = /\/(libLLVM[^/]*|[a-z0-9_]+_dri\.so|libgallium[^/]*)$/m;
const environOf = (pid) => readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');

// With nothing composited, the program's own process draws nothing with GL.
// A writer who turned compositing on keeps the driver.
for (const { env, kept, name } of [
  { env: {}, kept: false, name: 'with no GPU the program keeps the GL emulator out of its own process; the page still draws with its own' },
  { env: { WEBKIT_DISABLE_COMPOSITING_MODE: '0' }, kept: true, name: 'with compositing turned on by the writer the program keeps its GL driver' },
]) {
  test(name, { skip: gpuPresent() && 'this machine has a GPU' }, async () => {
    const program = await startWithText('Tegning.md', '# Tegning\n\nEt afsnit om streger.\n', {}, env);
    try {
      const programs = programsIn(program.home);
      assert.ok(programs.length > 0, 'the program process');
      for (const pid of programs) {
        const lib = readFileSync(`/proc/${pid}/maps`, 'utf8').match(glDriver);
        assert.equal(lib !== null, kept, `the program process ${pid}: ${lib?.[1] ?? 'no GL driver'}`);
      }
      // The variables that kept it out are gone before the web process starts:
      // it needs its EGL, as every program started later needs its GL.
      const web = webProcessesIn(program.home);
      assert.ok(web.length > 0, 'a web process');
      for (const pid of web) {
        assert.match(readFileSync(`/proc/${pid}/maps`, 'utf8'), /libEGL_mesa/);
        const vars = environOf(pid);
        assert.ok(!vars.some((v) => v.startsWith('GDK_GL=') || v.startsWith('__EGL_VENDOR_LIBRARY_DIRS=')), vars.join(' '));
      }
      const content = await editorAtEnd(program.driver);
      await content.sendKeys(' Og et ord mere.');
      await waitFor(() => program.driver.executeScript('return document.querySelector(".cm-content").textContent.includes("Og et ord mere.")'), 'the typed words');
    } finally {
      await program.stop();
    }
  });
}

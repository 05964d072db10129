// The other ways the program is ended from outside, with typing not yet
// saved: SIGQUIT (Ctrl+\ in a terminal), SIGUSR1 and SIGUSR2 end it as
// SIGTERM does, the windows saving first; a lost X display leaves what the
// pages had typed as emergency copies, the last keys of fast typing too, and
// says in the log why the program ended.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { busyMachine, invokeFromPage, programsIn, startWithText, waitFor, webProcessesIn } from './helpers.mjs';

const QUIT_LIMIT_MS = 15000;

function logOf(home) {
  return readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
}

async function stopQuietly(program) {
  try {
    await program.stop();
  } catch {
    // the session's browser ended with the program
  }
}

// Real keys into one window, on the display `env` names.
async function typeInto(driver, label, keys, env = process.env) {
  const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8', env }).trim();
  const xid = await invokeFromPage(driver, 'test_x11_window', { label });
  assert.ok(xid, `${label} has an X window`);
  xdotool('windowfocus', '--sync', String(xid));
  xdotool('key', 'ctrl+End');
  xdotool('type', '--delay', '30', keys);
}

for (const signal of ['SIGQUIT', 'SIGUSR1', 'SIGUSR2']) {
  test(`${signal} right after typing: the windows save first, and every typed key is in the file`, async () => {
    const program = await startWithText('a.md', 'Første linje.\n');
    try {
      const [pid] = programsIn(program.home).map(Number);
      assert.ok(pid, 'the program runs');
      await waitFor(() => /klar efter/.test(logOf(program.home)), 'the window to be ready');
      await typeInto(program.driver, 'main', 'ORDET');
      process.kill(pid, signal);
      await waitFor(() => programsIn(program.home).length === 0, 'the program to end', QUIT_LIMIT_MS);
      const log = logOf(program.home);
      assert.equal(readFileSync(program.file, 'utf8'), 'Første linje.\nORDET', log);
      assert.match(log, new RegExp(`nedlukning: signal ${signal} modtaget`));
      assert.match(log, /nedlukning: 1 af 1 vinduer gemt/);
      assert.doesNotMatch(log, /FEJL panic/);
    } finally {
      await stopQuietly(program);
    }
  });
}

// An X server of the test's own, to be ended under the program: { display, stop() }.
async function ownDisplay() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let number = '';
  server.stdio[3].on('data', (d) => (number += d));
  await waitFor(() => /\d+\n/.test(number), 'the X server to start');
  const ended = new Promise((resolve) => server.once('exit', resolve));
  return {
    display: `:${number.trim()}`,
    stop: () => {
      if (server.exitCode === null && server.signalCode === null) server.kill('SIGTERM');
      return ended;
    },
  };
}

test('the X display going away: what the page handed over is kept as an emergency copy, and the log says why', async () => {
  const x = await ownDisplay();
  let program = null;
  let pages = [];
  try {
    program = await startWithText('a.md', 'Første linje.\n', {}, { DISPLAY: x.display });
    const { driver, home } = program;
    await waitFor(() => /klar efter/.test(logOf(home)), 'the window to be ready');
    await typeInto(driver, 'main', 'SKREVETLIGEINDEN', { ...process.env, DISPLAY: x.display });
    // The keys have reached the backend's copy; the page's save is still to come.
    await waitFor(
      async () => String((await invokeFromPage(driver, 'test_draft', { label: 'main' })) ?? '').endsWith('SKREVETLIGEINDEN'),
      "the keys in the backend's copy",
    );
    // The pages can save no more: what is kept is the backend's copy.
    pages = webProcessesIn(home).map(Number);
    for (const p of pages) process.kill(p, 'SIGSTOP');
    assert.equal(readFileSync(program.file, 'utf8'), 'Første linje.\n', 'not saved yet');
    await x.stop();
    await waitFor(() => programsIn(home).length === 0, 'the program to end', QUIT_LIMIT_MS);

    const log = logOf(home);
    assert.match(log, /nedlukning: forbindelsen til skærmen er tabt/);
    const backup = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'backup');
    const copies = existsSync(backup) ? readdirSync(backup).filter((n) => n.startsWith('ikke-gemt-') && n.endsWith('a.md')) : [];
    assert.equal(copies.length, 1, `one emergency copy of a.md: ${copies}`);
    assert.equal(readFileSync(path.join(backup, copies[0]), 'utf8'), 'Første linje.\nSKREVETLIGEINDEN');
  } finally {
    for (const p of pages) {
      try {
        process.kill(p, 'SIGKILL');
      } catch {
        // gone with the program
      }
    }
    if (program) await stopQuietly(program);
    await x.stop();
  }
});

// Typing at 20 ms a key in a 5 MB text on a machine busy on every CPU, while
// the text is being saved: the X server ended a second after the page has
// shown the last key, every key is kept, in the file or the emergency copy.
test('the X display going away while a large text is being saved, after fast typing: every key the page had is kept', async () => {
  const x = await ownDisplay();
  const para = 'Det var sidst på eftermiddagen, og lyset faldt skråt hen over tagene ved havnen.\n\n';
  const body = `# Lang tekst\n\n${para.repeat(Math.ceil(5_000_000 / para.length))}`;
  let program = null;
  let stopBusy = () => {};
  try {
    program = await startWithText('stor.md', body, {}, { DISPLAY: x.display });
    const { driver, home, file } = program;
    await waitFor(() => /klar efter/.test(logOf(home)), 'the window to be ready');
    const env = { ...process.env, DISPLAY: x.display };
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    execFileSync('xdotool', ['windowfocus', '--sync', String(xid)], { env });
    execFileSync('xdotool', ['key', 'ctrl+End'], { env });
    stopBusy = busyMachine();
    const lastLine = () =>
      driver.executeScript('const l = document.querySelectorAll(".cm-line"); return l[l.length - 1].textContent');
    const first = 'forsteord';
    execFileSync('xdotool', ['type', '--delay', '20', first], { env });
    await waitFor(async () => (await lastLine()) === first, 'the first word on the page', 60_000);
    // The save of the whole text starts; the typing goes on meanwhile.
    await invokeFromPage(driver, 'test_eval', { label: 'main', script: 'window.dispatchEvent(new CustomEvent("kx-save-now")); return true;' });
    const second = 'mensdetgemmes';
    execFileSync('xdotool', ['type', '--delay', '20', second], { env });
    const all = await waitFor(async () => ((await lastLine()) === first + second ? Date.now() : null), 'every key on the page', 60_000);
    // Well past 0.3 s since the last key reached the page.
    await waitFor(() => Date.now() - all >= 1000, 'a second after the last key');
    await x.stop();
    await waitFor(() => programsIn(home).length === 0, 'the program to end', QUIT_LIMIT_MS);
    stopBusy();

    const log = logOf(home);
    assert.match(log, /nedlukning: forbindelsen til skærmen er tabt/);
    const backup = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'backup');
    const copies = existsSync(backup) ? readdirSync(backup).filter((n) => n.startsWith('ikke-gemt-') && n.endsWith('stor.md')) : [];
    const kept = [readFileSync(file, 'utf8'), ...copies.map((n) => readFileSync(path.join(backup, n), 'utf8'))];
    assert.ok(
      kept.some((t) => t === body + first + second),
      `every key in the file or a copy; they end in ${JSON.stringify(kept.map((t) => t.slice(-40)))}`,
    );
  } finally {
    stopBusy();
    if (program) await stopQuietly(program);
    await x.stop();
  }
});

// Typing at 20 ms a key that goes on until the X server is gone: every key
// the page showed more than 0.3 s before the display went is in the
// emergency copy, though the typing never paused.
test('the X display going away during fast typing: every key the page showed 0.3 s before is in the emergency copy', async () => {
  const x = await ownDisplay();
  let program = null;
  let typing = null;
  try {
    program = await startWithText('fart.md', 'Start.\n', {}, { DISPLAY: x.display });
    const { driver, home, file } = program;
    await waitFor(() => /klar efter/.test(logOf(home)), 'the window to be ready');
    const env = { ...process.env, DISPLAY: x.display };
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    execFileSync('xdotool', ['windowfocus', '--sync', String(xid)], { env });
    execFileSync('xdotool', ['key', 'ctrl+End'], { env });
    const shown = 'abcdefghijklmnopqrstuvwxyzabcdefghij';
    const more = 'klmnopqrstuvwxyz'.repeat(16);
    typing = spawn('xdotool', ['type', '--delay', '20', shown + more], { env, stdio: 'ignore' });
    const lastLine = () => driver.executeScript('const l = document.querySelectorAll(".cm-line"); return l[l.length - 1].textContent');
    // When the page showed the first 36 keys (or later: the look takes a while).
    const seen = await waitFor(async () => ((await lastLine()).startsWith(shown) ? Date.now() : null), 'the first keys on the page');
    await waitFor(() => Date.now() - seen >= 300, '0.3 s after the page showed them');
    await x.stop();
    await waitFor(() => programsIn(home).length === 0, 'the program to end', QUIT_LIMIT_MS);

    assert.match(logOf(home), /nedlukning: forbindelsen til skærmen er tabt/);
    const backup = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'backup');
    const copies = existsSync(backup) ? readdirSync(backup).filter((n) => n.startsWith('ikke-gemt-') && n.endsWith('fart.md')) : [];
    const kept = [readFileSync(file, 'utf8'), ...copies.map((n) => readFileSync(path.join(backup, n), 'utf8'))];
    assert.ok(
      kept.some((t) => t.startsWith(`Start.\n${shown}`) && (`Start.\n${shown}${more}`).startsWith(t)),
      `the first keys in the file or a copy; they hold ${JSON.stringify(kept)}`,
    );
  } finally {
    typing?.kill();
    if (program) await stopQuietly(program);
    await x.stop();
  }
});

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { bin, limitFor, lineReader, testHome, waitFor } from './helpers.mjs';

function runProgram(env) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stderr }));
  });
}

test('a shell that cannot be built reports on standard error and exits with 1', async () => {
  const home = testHome();
  try {
    const r = await runProgram({ ...home.env, KX_TEST_SHELL_FAIL: '1' });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Penvik kunne ikke starte: the shell was told to fail (KX_TEST_SHELL_FAIL)\n');
  } finally {
    home.cleanup();
  }
});

test('without a display the start fails the same way; the test switch needs KX_TEST', async () => {
  const home = testHome();
  try {
    const env = { ...home.env, KX_TEST_SHELL_FAIL: '1' };
    delete env.KX_TEST;
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const r = await runProgram(env);
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^Penvik kunne ikke starte: cannot open display .*\n$/);
  } finally {
    home.cleanup();
  }
});

// A session bus of the test's own whose desktop portal can be started but
// never answers: the service's process takes the name's place and sleeps.
async function busWithSilentPortal(dir) {
  const services = path.join(dir, 'dbus-services');
  mkdirSync(services, { recursive: true });
  const pidFile = path.join(dir, 'portal.pid');
  const script = path.join(dir, 'silent-portal.sh');
  writeFileSync(script, `echo $$ > '${pidFile}'\nexec sleep 600\n`);
  writeFileSync(
    path.join(services, 'org.freedesktop.portal.Desktop.service'),
    `[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/sh ${script}\n`,
  );
  const config = path.join(dir, 'bus.conf');
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${services}</servicedir>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`,
  );
  const daemon = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = lineReader(daemon.stdout);
  const address = await waitFor(() => lines[0] ?? null, 'the test bus');
  const stop = () => {
    if (existsSync(pidFile)) {
      try {
        process.kill(Number(readFileSync(pidFile, 'utf8').trim()), 'SIGTERM');
      } catch {
        // ended already
      }
    }
    daemon.kill();
  };
  return { address, stop };
}

test('a desktop portal that never answers holds the start up only briefly, and is logged once', async () => {
  const home = testHome();
  const bus = await busWithSilentPortal(home.dir);
  const folder = path.join(home.dir, 'Tekster');
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, 'a.md'), 'Hej.\n');
  const log = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
  const started = Date.now();
  const child = spawn(bin, [path.join(folder, 'a.md')], {
    env: { ...home.env, KX_SPROG: 'da', DBUS_SESSION_BUS_ADDRESS: bus.address },
    stdio: 'ignore',
  });
  try {
    // A portal that never answers cost GTK's start 25 s at each of several
    // calls; a loaded machine starts in well under a minute.
    await waitFor(() => existsSync(log) && /klar efter \d+ ms/.test(readFileSync(log, 'utf8')), 'the window to be ready', 75_000);
    const text = readFileSync(log, 'utf8');
    assert.equal(text.match(/skrivebordsportal:/g)?.length, 1, text);
    console.log(`ready ${Date.now() - started} ms after the start`);
  } finally {
    // A start held up in GTK answers the signal only once GTK lets go: it is
    // given a while, then ended outright.
    const ended = new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    child.kill();
    await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, limitFor(20_000)))]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await ended;
    bus.stop();
    home.cleanup();
  }
});

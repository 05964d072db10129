// The tray icon as a panel sees it: a fake StatusNotifierWatcher on the test's
// session bus takes the program's registration; the icon's tooltip is read
// and a left click ("Activate") opens the note overview beside it on a
// 1920 × 1080 screen of its own; the menu's last item quits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { bin, invokeFromPage, lineReader, root, startProgram, waitFor } from './helpers.mjs';

const watcherBin = path.join(path.dirname(bin), 'fake_tray_watcher');

// An X server of the test's own with a screen the size the click needs.
async function startScreen() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const lines = lineReader(child.stdio[3]);
  const number = await waitFor(() => lines[0], 'the X server');
  return { display: `:${number.trim()}`, stop: () => child.kill('SIGTERM') };
}

function gdbus(...args) {
  return gdbusOn(process.env, ...args);
}
function gdbusOn(env, ...args) {
  return new Promise((resolve, reject) => {
    execFile('gdbus', ['call', '--session', ...args], { env }, (err, stdout, stderr) => (err ? reject(new Error(stderr || err.message)) : resolve(stdout)));
  });
}

// A session bus of the test's own: the desktop portal that a run before may
// have started on the shared bus would keep the fake portal from its name.
async function privateBus() {
  const child = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const lines = lineReader(child.stdout);
  const address = await waitFor(() => lines[0]?.trim(), 'a session bus');
  return { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stop: () => child.kill('SIGTERM') };
}

function programPid(home) {
  const want = `HOME=${home.dir}`;
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0] !== bin) continue;
      if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(want)) return Number(name);
    } catch {
      // gone, or not ours
    }
  }
  return null;
}

function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

test('the tray icon registers, opens the overview beside a click and quits from its menu', async () => {
  const screen = await startScreen();
  const watcher = spawn(watcherBin, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const said = lineReader(watcher.stdout);
  let program = null;
  try {
    await waitFor(() => said.includes('ready'), 'the fake watcher');
    program = await startProgram({ env: { DISPLAY: screen.display, KX_SPROG: 'da' } });
    const item = await waitFor(() => said.find((l) => l.startsWith('item '))?.slice(5), 'the registration');
    assert.match(item, /^org\.kde\.StatusNotifierItem-\d+-1$/);

    const tooltip = await gdbus('--dest', item, '--object-path', '/StatusNotifierItem', '--method',
      'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'ToolTip');
    assert.match(tooltip, /'Penvik'/);
    const id = await gdbus('--dest', item, '--object-path', '/StatusNotifierItem', '--method',
      'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Id');
    assert.match(id, /'penvik'/);

    await gdbus('--dest', item, '--object-path', '/StatusNotifierItem', '--method',
      'org.kde.StatusNotifierItem.Activate', '1900', '1060');
    const { driver } = program;
    await waitFor(async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'noteoversigt' })) === true,
      'the note overview to be shown');
    // No panel on this screen: the work area is the whole screen.
    assert.deepEqual(await invokeFromPage(driver, 'test_window_position', { label: 'noteoversigt' }), [1920 - 340 - 12, 1080 - 460 - 12]);
    assert.equal(await invokeFromPage(driver, 'test_window_title', { label: 'noteoversigt' }), 'Noter');

    const layout = await gdbus('--dest', item, '--object-path', '/MenuBar', '--method',
      'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]');
    assert.match(layout, /'Afslut'/);
    const pid = programPid(program.home);
    assert.ok(pid, 'the program runs');
    await gdbus('--dest', item, '--object-path', '/MenuBar', '--method',
      'com.canonical.dbusmenu.Event', '7', 'clicked', '<0>', '0');
    await waitFor(() => !alive(pid), 'the program to end after the quit handshake', 15000);
  } finally {
    if (program) {
      try {
        await program.stop();
      } catch {
        // the session's browser ended with the program
      }
    }
    watcher.kill('SIGTERM');
    screen.stop();
  }
});

// The glyph's colour: the red byte of its first solid pixel (ARGB32, as the
// item sends it), from gdbus's print of IconPixmap.
function pixmapsOf(printed) {
  const out = [];
  const re = /\((\d+), (\d+), \[([^\]]*)\]\)/g;
  for (let m; (m = re.exec(printed)); ) {
    const bytes = m[3].split(',').map((b) => Number(b.trim().replace(/^byte /, '')));
    out.push({ width: Number(m[1]), height: Number(m[2]), bytes });
  }
  return out;
}
function glyphLevel(pixmap) {
  for (let i = 0; i + 3 < pixmap.bytes.length; i += 4) if (pixmap.bytes[i] > 0x80) return pixmap.bytes[i + 1];
  return null;
}

test("the tray shows the program's icon, and the note glyph follows a switch of the desktop's colour scheme", async () => {
  const screen = await startScreen();
  const bus = await privateBus();
  const watcher = spawn(watcherBin, [], { stdio: ['ignore', 'pipe', 'inherit'], env: bus.env });
  const said = lineReader(watcher.stdout);
  const portal = spawn('/usr/bin/python3', [path.join(root, 'e2e', 'fake_portal.py')], { stdio: ['pipe', 'pipe', 'inherit'], env: bus.env });
  const portalSaid = lineReader(portal.stdout);
  let program = null;
  try {
    await waitFor(() => said.includes('ready'), 'the fake watcher');
    await waitFor(() => portalSaid.includes('ready'), 'the fake portal');
    program = await startProgram({ env: { DISPLAY: screen.display, KX_SPROG: 'da', DBUS_SESSION_BUS_ADDRESS: bus.env.DBUS_SESSION_BUS_ADDRESS } });
    const item = await waitFor(() => said.find((l) => l.startsWith('item '))?.slice(5), 'the registration');
    const pixmaps = async () =>
      pixmapsOf(await gdbusOn(bus.env, '--dest', item, '--object-path', '/StatusNotifierItem', '--method',
        'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'IconPixmap'));

    // No note open: the program's own icon, by name and as pixels for a host
    // whose theme lacks the name.
    const own = await pixmaps();
    assert.deepEqual(own.map((p) => p.width), [16, 24, 32, 48]);
    for (const p of own) assert.equal(p.bytes.length, p.width * p.height * 4);

    // A note open on a dark desktop: a white glyph.
    await invokeFromPage(program.driver, 'note_new', {});
    await waitFor(async () => (await pixmaps()).length === 1, 'the note glyph');
    assert.equal(glyphLevel((await pixmaps())[0]), 0xff);

    // The desktop switches to light: the glyph turns dark without a restart.
    portal.stdin.write('light\n');
    await waitFor(() => portalSaid.includes('switched light'), 'the switch');
    await waitFor(async () => glyphLevel((await pixmaps())[0]) < 0x40, 'a dark glyph on the light panel');
    portal.stdin.write('dark\n');
    await waitFor(async () => glyphLevel((await pixmaps())[0]) === 0xff, 'a white glyph on the dark panel again');
  } finally {
    if (program) await program.stop().catch(() => {});
    portal.kill('SIGTERM');
    watcher.kill('SIGTERM');
    screen.stop();
    bus.stop();
  }
});

// The tray icon as a panel sees it: a fake StatusNotifierWatcher on the test's
// session bus takes the program's registration; the icon's tooltip is read
// and a left click ("Activate") opens the note overview beside it on a
// 1920 × 1080 screen of its own; the menu's last item quits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { bin, invokeFromPage, lineReader, startProgram, waitFor } from './helpers.mjs';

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
  return new Promise((resolve, reject) => {
    execFile('gdbus', ['call', '--session', ...args], (err, stdout, stderr) => (err ? reject(new Error(stderr || err.message)) : resolve(stdout)));
  });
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

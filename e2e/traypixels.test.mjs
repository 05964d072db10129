// The tray icon in an XEmbed tray (trayer) while no StatusNotifierWatcher
// runs, as from `make run`: the program's own pixels, the nib on its blue,
// and not a name looked up in the icon theme, which a build folder's copy is
// not in (the tray showed the theme's "missing image" there).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { bin, endProgramsIn, lineReader, logLines, root, testHome, waitFor } from './helpers.mjs';

// An X server of the test's own, so that the tray sits where the test knows.
async function startScreen() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '800x600x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const lines = lineReader(child.stdio[3]);
  const number = await waitFor(() => lines[0], 'the X server');
  return { display: `:${number.trim()}`, stop: () => child.kill('SIGTERM') };
}

// A session bus without any watcher: the icon goes to the XEmbed tray. The
// address comes on a descriptor of its own: services the bus starts inherit
// its stdout, and one still holding the pipe kept the test from ending.
async function privateBus() {
  const child = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=3'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const lines = lineReader(child.stdio[3]);
  const address = await waitFor(() => lines[0]?.trim(), 'a session bus');
  return {
    address,
    stop: () => {
      child.stdio[3].destroy();
      child.kill('SIGTERM');
    },
  };
}

// The program's icon embedded in the tray: a small shown window of its class.
function embeddedIcon(env) {
  let ids = [];
  try {
    ids = execFileSync('xdotool', ['search', '--onlyvisible', '--class', 'penvik'], { env, encoding: 'utf8' }).split('\n').filter(Boolean);
  } catch {
    return null;
  }
  for (const id of ids) {
    const info = execFileSync('xwininfo', ['-id', id], { env, encoding: 'utf8' });
    const number = (re) => Number(re.exec(info)?.[1]);
    const box = { x: number(/Absolute upper-left X:\s+(-?\d+)/), y: number(/Absolute upper-left Y:\s+(-?\d+)/), w: number(/Width: (\d+)/), h: number(/Height: (\d+)/) };
    if (box.w > 0 && box.w <= 64 && box.h <= 64) return box;
  }
  return null;
}

// The share of the icon's pixels in the nib's blue (#1F5282).
function blueShare(env, box) {
  const rgb = execFileSync('import', ['-window', 'root', '-crop', `${box.w}x${box.h}+${box.x}+${box.y}`, '-depth', '8', 'rgb:-'], { env, maxBuffer: 1 << 20 });
  let blue = 0;
  for (let i = 0; i + 2 < rgb.length; i += 3) {
    if (Math.abs(rgb[i] - 0x1f) + Math.abs(rgb[i + 1] - 0x52) + Math.abs(rgb[i + 2] - 0x82) < 60) blue += 1;
  }
  return blue / (rgb.length / 3);
}

test("run from the build, an XEmbed tray shows the program's own icon", async () => {
  const screen = await startScreen();
  const bus = await privateBus();
  const home = testHome();
  const env = { ...home.env, DISPLAY: screen.display, DBUS_SESSION_BUS_ADDRESS: bus.address, KX_SPROG: 'da' };
  const tray = spawn('trayer', ['--edge', 'bottom', '--align', 'right', '--widthtype', 'request', '--height', '32', '--transparent', 'false'], {
    env,
    stdio: 'ignore',
  });
  let program = null;
  try {
    program = spawn(bin, ['--skjult'], { env, stdio: 'ignore' });
    await waitFor(() => logLines(home).some((l) => l.startsWith('bakke: intet statusområde')), 'the program to take the older tray');
    const box = await waitFor(() => embeddedIcon(env), 'the icon in the tray');
    // The nib's blue fills most of the icon; the theme's "missing image" has none of it.
    let share = 0;
    await waitFor(() => (share = blueShare(env, box)) > 0.3, `the nib's blue in the tray icon (${box.w}×${box.h})`, 15000).catch((err) => {
      throw new Error(`${err.message}: ${Math.round(share * 100)} % of it`);
    });
    const out = path.join(root, 'e2e', 'out');
    mkdirSync(out, { recursive: true });
    execFileSync('import', ['-window', 'root', path.join(out, 'tray-xembed.png')], { env });
    assert.ok(share > 0.3);
  } finally {
    program?.kill('SIGTERM');
    await endProgramsIn(home, 5000);
    tray.kill('SIGTERM');
    bus.stop();
    screen.stop();
    home.cleanup();
  }
});

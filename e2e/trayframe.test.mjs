// A text opened while the program waits hidden in the tray: the main window's
// first frame on the screen already shows the text, not an empty editor. The
// X server is watched from outside (bench/startup_paint.c) on a screen of the
// test's own with a black root, where a window not drawn yet is black.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bin, endProgramsIn, lineReader, logLines, root, secondStart, testHome, waitFor } from './helpers.mjs';

async function startScreen() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-br', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const lines = lineReader(child.stdio[3]);
  const number = await waitFor(() => lines[0], 'the X server');
  return { display: `:${number.trim()}`, stop: () => child.kill('SIGTERM') };
}

function text() {
  let out = '# Fortælling\n\n';
  while (out.length < 20_000) out += 'Det var en mørk og stormfuld nat, og vinden rev i tagene over byen. '.repeat(4) + '\n\n';
  return out;
}

test("a text opened from the tray is in the main window's first frame", async () => {
  const tools = mkdtempSync(path.join(os.tmpdir(), 'penvik-paint-'));
  const paint = path.join(tools, 'startup_paint');
  execFileSync('gcc', ['-O2', '-o', paint, path.join(root, 'bench', 'startup_paint.c'), '-lX11', '-lXdamage']);
  const screen = await startScreen();
  const home = testHome();
  // The bounded waits before the show, long enough for a loaded machine.
  Object.assign(home.env, { DISPLAY: screen.display, KX_TEST_FIRST_FRAME_MS: '20000' });
  const file = path.join(home.dir, 'tekst.md');
  writeFileSync(file, text());
  let watch = null;
  let tray = null;
  try {
    tray = spawn(bin, ['--skjult'], { env: home.env, stdio: 'ignore' });
    await waitFor(() => logLines(home).some((l) => / klar efter \d+ ms/.test(` ${l}`)), 'the hidden page ready');
    watch = spawn(paint, ['penvik', '30000'], { env: home.env, stdio: ['ignore', 'pipe', 'ignore'] });
    const seen = lineReader(watch.stdout);
    await waitFor(() => seen.includes('ready'), 'the watch of the screen');
    const second = await secondStart([file], home.env, home.dir);
    assert.equal(second.code, 0, second.stderr);
    const painted = await waitFor(() => seen.find((l) => l.startsWith('painted ')), 'the text on the screen');
    const frame = seen.find((l) => l.startsWith('frame '));
    // Both are read at one look at the screen when the first frame drawn
    // holds the text; an empty editor first is a look of its own before.
    assert.equal(frame.split(' ')[1], painted.split(' ')[1], `first frame ${frame}, text ${painted}: ${seen.join(' | ')}`);
  } finally {
    watch?.kill();
    tray?.kill('SIGTERM');
    await endProgramsIn(home, 5000);
    home.cleanup();
    screen.stop();
    rmSync(tools, { recursive: true, force: true });
  }
});

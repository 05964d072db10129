// The installed edition: `cmake --install` into a prefix under DESTDIR puts
// the program, its desktop entry, icon and AppStream data in place; the
// desktop's own validators accept them; the installed copy starts from the
// prefix with a text, its window carries the program's icon, and it writes
// the launcher entry (with the recent text) that a build folder never writes.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { bin, startProgram, waitFor } from './helpers.mjs';

const buildDir = path.dirname(bin);
const prefix = '/opt/penvik-test';

function install() {
  const dest = mkdtempSync(path.join(os.tmpdir(), 'penvik-install-'));
  execFileSync('cmake', ['--install', buildDir, '--prefix', prefix], { env: { ...process.env, DESTDIR: dest }, stdio: 'pipe' });
  return { dest, root: path.join(dest, prefix.slice(1)) };
}

// The shown windows of a process, by _NET_WM_PID (no window manager needed).
function windowsOf(pid) {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' });
  return r.stdout.split('\n').filter(Boolean);
}

test('installed into a prefix: the files where a desktop finds them, valid, and the program runs from there', async () => {
  const { dest, root } = install();
  try {
    const share = path.join(root, 'share');
    const entry = path.join(share, 'applications', 'dk.morvela.penvik.desktop');
    const metainfo = path.join(share, 'metainfo', 'dk.morvela.penvik.metainfo.xml');
    for (const file of [
      entry, metainfo,
      path.join(share, 'icons', 'hicolor', 'scalable', 'apps', 'dk.morvela.penvik.svg'),
      ...[16, 22, 24, 32, 48, 64, 128, 256].map((n) => path.join(share, 'icons', 'hicolor', `${n}x${n}`, 'apps', 'dk.morvela.penvik.png')),
      path.join(root, 'lib', 'penvik', 'penvik-app'),
      path.join(root, 'lib', 'penvik', 'webext', 'penvik-menu.so'),
      path.join(root, 'lib', 'penvik', 'resources', 'ordbog', 'da_DK.dic'),
      path.join(root, 'lib', 'penvik', 'resources', 'LICENSES.txt'),
    ]) {
      assert.ok(existsSync(file), `${file} installed`);
    }
    // bin/penvik leads into the prefix, also under DESTDIR.
    const launcher = path.join(root, 'bin', 'penvik');
    assert.ok(lstatSync(launcher).isSymbolicLink());
    assert.equal(readlinkSync(launcher), '../lib/penvik/penvik');
    assert.match(readFileSync(entry, 'utf8'), /^Icon=dk\.morvela\.penvik$/m);

    const validEntry = spawnSync('desktop-file-validate', [entry], { encoding: 'utf8' });
    assert.equal(validEntry.status, 0, validEntry.stdout + validEntry.stderr);
    const validMeta = spawnSync('appstreamcli', ['validate', '--no-net', metainfo], { encoding: 'utf8' });
    assert.equal(validMeta.status, 0, validMeta.stdout + validMeta.stderr);

    // The installed copy with a text: shown, its window with the icon.
    let text;
    const program = await startProgram({
      binary: launcher,
      env: { KX_SPROG: 'da' },
      args: (home) => {
        const folder = path.join(home.dir, 'Tekster');
        mkdirSync(folder, { recursive: true });
        text = path.join(folder, 'Kapitel.md');
        writeFileSync(text, 'Klitten lå stille.\n');
        home.env.KX_SPRINGLISTE = text;
        return [text];
      },
    });
    try {
      const { driver } = program;
      await waitFor(
        () => driver.executeScript('return document.querySelector(".cm-content")?.textContent.includes("Klitten lå stille.")'),
        'the text shown by the installed copy',
      );
      // Nothing of the build folder is mapped into the program.
      const maps = readFileSync(`/proc/${processOf(program.home, root)}/maps`, 'utf8');
      assert.equal(maps.includes(buildDir + '/'), false, 'a file of the build folder in use');

      const windows = await waitFor(() => {
        const w = windowsOf(processOf(program.home, root));
        return w.length ? w : null;
      }, 'the program window on the screen');
      for (const id of windows) {
        const icon = execFileSync('xprop', ['-id', id, '_NET_WM_ICON'], { encoding: 'utf8', maxBuffer: 16 << 20 });
        // xprop draws each size it finds.
        for (const size of [16, 32, 48, 128]) assert.ok(icon.includes(`Icon (${size} x ${size})`), `window ${id}: no ${size} px icon`);
      }

      // The installed edition writes the launcher entry naming the text and itself.
      const jump = path.join(program.home.env.XDG_DATA_HOME, 'applications', 'dk.morvela.penvik.desktop');
      await waitFor(() => existsSync(jump) && readFileSync(jump, 'utf8').includes(text), 'the launcher entry');
      const written = readFileSync(jump, 'utf8');
      assert.match(written, /^Icon=dk\.morvela\.penvik$/m);
      assert.ok(written.includes(path.join(root, 'lib', 'penvik', 'penvik')), written);
      const validJump = spawnSync('desktop-file-validate', [jump], { encoding: 'utf8' });
      assert.equal(validJump.status, 0, validJump.stdout + validJump.stderr);
    } finally {
      await program.stop();
    }
  } finally {
    rmSync(dest, { recursive: true, force: true });
  }
});

// The program's own process (penvik-app from the prefix, nothing else) with this HOME.
function processOf(home, root) {
  const want = path.join(root, 'lib', 'penvik', 'penvik-app');
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== want) continue;
      if (readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home.dir}`)) return pid;
    } catch {
      // ended meanwhile
    }
  }
  throw new Error('the installed program is not running');
}

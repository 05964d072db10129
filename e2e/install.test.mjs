// The installed edition: `cmake --install` into a prefix under DESTDIR puts
// the program, its desktop entry, icon and AppStream data in place; the
// desktop's own validators accept them; the installed copy starts from the
// prefix with a text, its window carries the program's icon, and it writes
// the launcher entry (with the recent text) that a build folder never writes.
// Installed into the live system (a prefix of the test's own, no DESTDIR),
// it is found at once, is one program with its launcher, and `make
// uninstall` leaves no entry behind that starts it.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { LIMIT_MS, bin, driverFor, invokeFromPage, logLines, root, startProgram, testHome, waitFor } from './helpers.mjs';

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

// The installed copy started with a text, which its launcher entry names.
async function startInstalled(launcher, env = {}) {
  let text;
  const program = await startProgram({
    binary: launcher,
    env: { KX_SPROG: 'da', ...env },
    args: (home) => {
      const folder = path.join(home.dir, 'Tekster');
      mkdirSync(folder, { recursive: true });
      text = path.join(folder, 'Kapitel.md');
      writeFileSync(text, 'Klitten lå stille.\n');
      home.env.KX_SPRINGLISTE = text;
      return [text];
    },
  });
  return { program, text };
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
    const { program, text } = await startInstalled(launcher);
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

const ID = 'dk.morvela.penvik';

// Every window of a process, shown or not.
function allWindowsOf(pid) {
  const r = spawnSync('xdotool', ['search', '--pid', String(pid)], { encoding: 'utf8' });
  return r.stdout.split('\n').filter(Boolean);
}
function xprop(id, name) {
  return spawnSync('xprop', ['-id', id, name], { encoding: 'utf8' }).stdout.trim();
}
const startupIdOf = (id) => /= "(.*)"$/.exec(xprop(id, '_NET_STARTUP_ID'))?.[1] ?? null;

// What GIO (the desktop's own library) makes of the entries with the
// prefix among the data folders: the programs for Markdown, and the entry
// that the desktop ID names.
function gioView(env, share) {
  const script = `
import json, gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio
try:
    info = Gio.DesktopAppInfo.new('${ID}.desktop')
except TypeError:
    info = None
print(json.dumps({
  'markdown': [a.get_id() for a in Gio.AppInfo.get_all_for_type('text/markdown')],
  'file': info.get_filename() if info else None,
  'wmclass': info.get_startup_wm_class() if info else None,
}))`;
  const out = execFileSync('/usr/bin/python3', ['-c', script], {
    env: { ...env, XDG_DATA_DIRS: `${share}:/usr/share` },
    encoding: 'utf8',
  });
  return JSON.parse(out);
}

// The desktop entries in these folders that name `prefix`.
function entriesNaming(prefix, folders) {
  const found = [];
  for (const folder of folders) {
    if (!existsSync(folder)) continue;
    for (const name of readdirSync(folder)) {
      const file = path.join(folder, name);
      if (name.endsWith('.desktop') && readFileSync(file, 'utf8').includes(prefix)) found.push(file);
    }
  }
  return found;
}

test('installed live into a prefix off the PATH: found at once, one program with its launcher, no entry left after make uninstall', async () => {
  const prefix = mkdtempSync(path.join(os.tmpdir(), 'penvik-prefix-'));
  const manifest = `${prefix}.manifest`;
  execFileSync('cmake', ['--install', buildDir, '--prefix', prefix], { stdio: 'pipe' });
  // What this install put in place, kept apart from the build folder's copy.
  copyFileSync(path.join(buildDir, 'install_manifest.txt'), manifest);
  const installedFiles = readFileSync(manifest, 'utf8');
  try {
    const share = path.join(prefix, 'share');
    const launcher = path.join(prefix, 'bin', 'penvik');
    const installed = readFileSync(path.join(share, 'applications', `${ID}.desktop`), 'utf8');
    assert.ok(installedFiles.includes(prefix), 'the manifest of this install');

    // Found at once: the prefix's desktop database knows the MIME types, its
    // icon cache the icon; the entry starts the program by its path, since
    // the prefix's bin is on no session's PATH.
    assert.match(readFileSync(path.join(share, 'applications', 'mimeinfo.cache'), 'utf8'), new RegExp(`^text/markdown=.*${ID}\\.desktop;`, 'm'));
    assert.ok(existsSync(path.join(share, 'icons', 'hicolor', 'icon-theme.cache')), 'the icon cache');
    assert.match(installed, new RegExp(`^Exec=${launcher.replace(/[.+]/g, '\\$&')} %F$`, 'm'));
    assert.match(installed, new RegExp(`^StartupWMClass=${ID.replace(/\./g, '\\.')}$`, 'm'));

    const { program, text } = await startInstalled(launcher, { DESKTOP_STARTUP_ID: 'penvik-e2e-start_TIME1000' });
    try {
      const { driver, home } = program;
      const pid = processOf(home, prefix);
      // One identity: every window's WM_CLASS is the desktop ID, which the
      // entry names as its StartupWMClass (GTK's clipboard window, never
      // shown, has none).
      const shown = windowsOf(pid);
      assert.ok(shown.length > 0, 'the program shows a window');
      for (const id of allWindowsOf(pid)) {
        const wmClass = xprop(id, 'WM_CLASS');
        if (!shown.includes(id) && !wmClass.includes('=')) continue;
        assert.equal(wmClass, `WM_CLASS(STRING) = "${ID}", "${ID}"`, `window ${id}`);
      }
      // The window the start shows ends the launcher's startup notification.
      await waitFor(() => windowsOf(pid).some((id) => startupIdOf(id) === 'penvik-e2e-start_TIME1000'), 'the start\'s id on the shown window');

      // Once the program has run, its launcher entry (with the text) stands
      // before the installed one, and GIO still finds the program for Markdown.
      const user = path.join(home.env.XDG_DATA_HOME, 'applications', `${ID}.desktop`);
      await waitFor(() => existsSync(user) && readFileSync(user, 'utf8').includes(text), 'the launcher entry');
      const seen = gioView(home.env, share);
      assert.equal(seen.file, user);
      assert.ok(seen.markdown.includes(`${ID}.desktop`), JSON.stringify(seen));
      assert.equal(seen.wmclass, ID);

      // A start through the launcher while the program runs hands its
      // startup notification over with it.
      const again = spawnSync(launcher, [], { env: { ...home.env, DESKTOP_STARTUP_ID: 'penvik-e2e-again_TIME2000' }, encoding: 'utf8', timeout: LIMIT_MS });
      assert.equal(again.status, 0, again.stderr);
      await waitFor(() => windowsOf(pid).some((id) => startupIdOf(id) === 'penvik-e2e-again_TIME2000'), 'the second start\'s id on the window it showed');

      // `make uninstall` while it runs: no entry names the prefix any more,
      // and GIO knows the program no longer.
      execFileSync('make', ['-s', '-C', root, 'uninstall', `BUILD=${buildDir}`, `MANIFEST=${manifest}`], { env: home.env, stdio: 'pipe' });
      const folders = [path.join(share, 'applications'), path.join(home.env.XDG_DATA_HOME, 'applications'), path.join(home.env.XDG_CONFIG_HOME, 'autostart')];
      assert.deepEqual(entriesNaming(prefix, folders), []);
      const after = gioView(home.env, share);
      assert.equal(after.file, null);
      assert.equal(after.markdown.includes(`${ID}.desktop`), false, JSON.stringify(after));

      // The program, still running, writes none back when it next would.
      const settings = await invokeFromPage(driver, 'get_settings');
      assert.ok(settings, 'the settings');
      await invokeFromPage(driver, 'save_settings', { settings });
      await waitFor(
        () => existsSync(user) || logLines(home).some((l) => l.startsWith('springliste: programmets fil er væk')),
        'the program to pass over its launcher entry',
      );
      assert.deepEqual(entriesNaming(prefix, folders), []);
    } finally {
      await program.stop();
    }
  } finally {
    // The build folder's manifest, when it is still this install's.
    const kept = path.join(buildDir, 'install_manifest.txt');
    try {
      if (readFileSync(kept, 'utf8') === installedFiles) rmSync(kept);
    } catch {
      // another install's, or gone
    }
    rmSync(manifest, { force: true });
    rmSync(prefix, { recursive: true, force: true });
  }
});

// The installs of the two-installs case are made by the install rules and
// `make uninstall` of one source tree with its build folder `build`: this
// tree, or E2E_INSTALL_FROM (an older tree, built, to show its install
// against the same case). A PENVIK_BIN of yet another build has its program
// files laid over each install, so that build's folder is never written to.
const installFrom = path.resolve(process.env.E2E_INSTALL_FROM ?? root);
const installBuild = path.join(installFrom, 'build');
function installInto(prefix, env = process.env) {
  execFileSync('cmake', ['--install', installBuild, '--prefix', prefix], { env, stdio: 'pipe' });
  const manifest = readFileSync(path.join(installBuild, 'install_manifest.txt'), 'utf8');
  rmSync(path.join(installBuild, 'install_manifest.txt'));
  if (path.resolve(buildDir) !== installBuild) {
    for (const name of ['penvik', 'penvik-app', 'webext']) {
      cpSync(path.join(buildDir, name), path.join(prefix, 'lib', 'penvik', name), { recursive: true });
    }
  }
  return manifest;
}

// Ends the copy of the program from `prefix` running with this HOME, by its id.
async function endCopy(home, prefix) {
  const pid = processOf(home, prefix);
  process.kill(Number(pid), 'SIGTERM');
  await waitFor(() => !existsSync(`/proc/${pid}`) || /^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8')), `the copy in ${prefix} to end`);
}

// Kills the copies from these prefixes still running with this HOME (a case
// that failed midway): the driver's stop knows only the program under test.
function killCopiesLeft(home, prefixes) {
  for (const prefix of prefixes) {
    try {
      process.kill(Number(processOf(home, prefix)), 'SIGKILL');
    } catch {
      // none running
    }
  }
}

test('two installs, one launcher entry: a prefix copy leaves the ~/.local install its entry, which still starts Penvik once the prefix is gone, and each uninstall removes only its own', async () => {
  const home = testHome();
  home.env.KX_SPROG = 'da';
  // The user's own install: its entry is the launcher entry of this HOME.
  const local = path.join(home.dir, '.local');
  home.env.XDG_DATA_HOME = path.join(local, 'share');
  const prefix = mkdtempSync(path.join(os.tmpdir(), 'penvik-opt-'));
  const prefixManifest = path.join(home.dir, 'prefix.manifest');
  const localManifest = path.join(home.dir, 'local.manifest');
  writeFileSync(prefixManifest, installInto(prefix));
  writeFileSync(localManifest, installInto(local, home.env));
  const entry = path.join(local, 'share', 'applications', `${ID}.desktop`);
  const installed = readFileSync(entry, 'utf8');
  const folder = path.join(home.dir, 'Tekster');
  mkdirSync(folder, { recursive: true });
  const text = path.join(folder, 'Kapitel.md');
  writeFileSync(text, 'Klitten lå stille.\n');
  home.env.KX_SPRINGLISTE = text;
  const uninstall = (manifest) =>
    execFileSync('make', ['-s', '-C', installFrom, 'uninstall', `BUILD=${installBuild}`, `MANIFEST=${manifest}`], { env: home.env, encoding: 'utf8' });
  const folders = [path.join(local, 'share', 'applications'), path.join(home.env.XDG_CONFIG_HOME, 'autostart')];
  const programs = await driverFor(home, path.join(prefix, 'bin', 'penvik'));
  try {
    // The prefix copy runs with a text: the entry stays the ~/.local install's.
    await programs.start([text]);
    // It has dealt with the entry once it passed it over (or wrote it).
    await waitFor(
      () => logLines(home).some((l) => l.startsWith('springliste: genvejen tilhører en anden kopi')) || readFileSync(entry, 'utf8') !== installed,
      'the prefix copy to deal with the launcher entry',
    );
    assert.equal(readFileSync(entry, 'utf8'), installed, 'the ~/.local install\'s entry as it was put in place');
    await endCopy(home, prefix);

    // The prefix removed: nothing names it, and the desktop still finds the
    // ~/.local copy by its ID and for Markdown.
    uninstall(prefixManifest);
    assert.equal(existsSync(prefix + '/lib/penvik/penvik'), false);
    assert.deepEqual(entriesNaming(prefix, folders), []);
    const seen = gioView(home.env, path.join(prefix, 'share'));
    assert.equal(seen.file, entry);
    assert.ok(seen.markdown.includes(`${ID}.desktop`), JSON.stringify(seen));

    // Started by the desktop (gtk-launch, the way a launcher starts it), the
    // ~/.local copy takes its own entry and writes its text into it.
    const launched = spawnSync('gtk-launch', [ID, text], { env: home.env, encoding: 'utf8', timeout: LIMIT_MS });
    assert.equal(launched.status, 0, launched.stderr);
    await waitFor(() => existsSync(entry) && readFileSync(entry, 'utf8').includes(text), 'the ~/.local copy\'s entry with the text');
    assert.match(readFileSync(entry, 'utf8'), new RegExp(`^TryExec=${path.join(local, 'lib', 'penvik', 'penvik').replace(/[.+]/g, '\\$&')}$`, 'm'));
    await endCopy(home, local);

    // Uninstalling ~/.local removes its own entry: nothing names it after.
    uninstall(localManifest);
    assert.equal(existsSync(entry), false);
    assert.deepEqual(entriesNaming(local, folders), []);
    assert.equal(gioView(home.env, path.join(prefix, 'share')).file, null);

    // An entry of the manifest that another copy wrote since is that copy's
    // and stays.
    writeFileSync(localManifest, installInto(local, home.env));
    const other = `[Desktop Entry]\nType=Application\nName=Penvik\nExec="${bin}" %F\nTryExec=${bin}\n`;
    writeFileSync(entry, other);
    const said = uninstall(localManifest);
    assert.equal(readFileSync(entry, 'utf8'), other, said);
    assert.match(said, /keeping .*dk\.morvela\.penvik\.desktop: it starts /);
    assert.equal(existsSync(path.join(local, 'lib', 'penvik', 'penvik-app')), false);
  } finally {
    killCopiesLeft(home, [prefix, local]);
    await programs.stop();
    rmSync(prefix, { recursive: true, force: true });
    home.cleanup();
  }
});

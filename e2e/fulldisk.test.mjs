// A full drive at the final save: the library and the data folder on a small
// file system that fills up while the writer types. Ctrl+Q then cannot save
// the text into its file; the typing goes to a place that has room and the
// message names it, or, with no room anywhere, the message says so plainly
// and never that the text is safe.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { canMountSmallDisk, fillDisk, invokeFromPage, mountSmallDisk, programsIn, startProgram, unmountSmallDisk, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

function copiesIn(folder) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .filter((n) => n.startsWith('ikke-gemt-') && n.endsWith('a.md'))
    .map((n) => readFileSync(path.join(folder, n), 'utf8'));
}

const bannerText = (driver) =>
  driver.executeScript("const b = document.getElementById('banner'); return b && !b.hidden ? b.textContent : '';");

// `room`: where the runtime and temporary folders are, "elsewhere" (with room)
// or "full" (on the full file system too).
const cases = [
  { room: 'elsewhere', name: 'the copy goes to the runtime folder, the message names it, and Quit anyway ends with it there' },
  { room: 'full', name: 'no room anywhere: the message says so plainly, and the program keeps the text open' },
];

for (const { room, name } of cases) {
  test(`the drive fills up before Ctrl+Q: ${name}`, async (t) => {
    if (!canMountSmallDisk()) {
      t.skip('mounting a tmpfs is refused here; this case needs a small file system of its own');
      return;
    }
    let full = null;
    let text = null;
    let runtime = null;
    const program = await startProgram({
      env: { KX_SPROG: 'da' },
      args: (home) => {
        full = path.join(home.dir, 'fuld');
        mkdirSync(full);
        mountSmallDisk(full);
        const folder = path.join(full, 'Tekster');
        mkdirSync(folder);
        text = path.join(folder, 'a.md');
        writeFileSync(text, 'Første linje.\n');
        home.env.XDG_DATA_HOME = path.join(full, 'data');
        const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
        mkdirSync(data, { recursive: true });
        writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
        runtime = room === 'full' ? path.join(full, 'run') : path.join(home.dir, 'run');
        mkdirSync(runtime, { mode: 0o700 });
        home.env.XDG_RUNTIME_DIR = runtime;
        if (room === 'full') {
          const tmp = path.join(full, 'tmp');
          mkdirSync(tmp, { mode: 0o700 });
          home.env.TMPDIR = tmp;
        }
        return [text];
      },
    });
    const { driver, home } = program;
    try {
      await waitFor(
        () => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && /Første/.test(c.textContent)'),
        'the text in the editor',
      );
      fillDisk(full);
      const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
      xdotool('windowfocus', '--sync', String(xid));
      xdotool('key', 'ctrl+End');
      const words = 'Det sidste kapitel slutter her.';
      xdotool('type', '--delay', '30', words);
      xdotool('key', 'ctrl+q');

      // The quit stops: the text is not in its file.
      const shown = await waitFor(async () => {
        const b = await bannerText(driver);
        return /ikke gemt/.test(b) ? b : null;
      }, 'the message that the text is not saved').catch(async (err) => {
        throw new Error(`${err.message}; the window shows ${JSON.stringify(await bannerText(driver))}`);
      });
      assert.equal(readFileSync(text, 'utf8'), 'Første linje.\n');

      if (room === 'elsewhere') {
        const folder = path.join(runtime, 'penvik-backup');
        assert.ok(shown.includes(folder), `the message names ${folder}: ${JSON.stringify(shown)}`);
        assert.deepEqual(copiesIn(folder), [`Første linje.\n${words}`]);
        // Quit anyway, as the banner offers: the program ends, the copy stays.
        await invokeFromPage(driver, 'request_quit', { anyway: true }).catch(() => null);
        await waitFor(() => programsIn(home).length === 0, 'the program to end', 20000);
        assert.deepEqual(copiesIn(folder), [`Første linje.\n${words}`]);
      } else {
        assert.match(shown, /ikke plads til en nødkopi nogen steder/);
        assert.doesNotMatch(shown, /ikke væk/);
        assert.equal(programsIn(home).length > 0, true, 'the program still runs with the text');
        const editor = await driver.executeScript('return document.querySelector(".cm-content").textContent');
        assert.match(editor, new RegExp(words));
      }
    } finally {
      try {
        await program.stop();
      } catch {
        // ended with the quit
      }
      if (full) unmountSmallDisk(full);
    }
  });
}

// Ctrl+Q with a note open and the spare note window prepared behind it: the
// quit destroys the spare, every window saves, and the program ends with the
// typing in the files.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeFromPage, programsIn, startProgram, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

function markdownFiles(dir) {
  return readdirSync(dir)
    .filter((n) => n.endsWith('.md'))
    .map((n) => path.join(dir, n));
}

async function focusWindow(driver, label) {
  const xid = await invokeFromPage(driver, 'test_x11_window', { label });
  assert.ok(xid, `${label} has an X window`);
  xdotool('windowfocus', '--sync', String(xid));
}

{
  test('Ctrl+Q in a text window once the spare note is prepared: the program ends with every word saved', async () => {
    let text = null;
    let notes = null;
    const program = await startProgram({
      env: { KX_SPROG: 'da' },
      args: (home) => {
        const folder = path.join(home.dir, 'Tekster');
        notes = path.join(home.dir, 'Noter');
        mkdirSync(folder, { recursive: true });
        mkdirSync(notes, { recursive: true });
        home.env.KX_NOTER_DIR = notes;
        text = path.join(folder, 'a.md');
        writeFileSync(text, 'Første linje.\n');
        const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
        mkdirSync(data, { recursive: true });
        writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
        return [text];
      },
    });
    const { driver, home } = program;
    const call = (name, args) => invokeFromPage(driver, name, args);
    try {
      const log = () => readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
      await waitFor(() => /klar efter/.test(log()), 'the text window to be ready');
      // A new note, as the hot key makes it; the program prepares the spare
      // note window at its own moment after that note is ready.
      assert.equal(await call('note_new'), null);
      await waitFor(() => / note klar efter \d+ ms/.test(log()), 'the note to be ready');
      const note = (await call('test_windows')).find((l) => l.startsWith('note-'));
      assert.ok(note, 'a note window');
      const spare = await waitFor(async () => {
        const s = await call('test_spare_note');
        return s.label && s.ready ? s.label : null;
      }, 'the spare note window to be prepared and waiting');
      assert.notEqual(spare, note);

      await focusWindow(driver, note);
      xdotool('key', 'ctrl+End');
      xdotool('type', '--delay', '30', 'Husk at ringe til fyrpasseren.');
      await focusWindow(driver, 'main');
      xdotool('key', 'ctrl+End');
      xdotool('type', '--delay', '30', 'Hun gik ned til stranden.');
      xdotool('key', 'ctrl+q');

      await waitFor(() => programsIn(home).length === 0, 'the program to end after Ctrl+Q', 20000).catch((err) => {
        throw new Error(`${err.message}; the log ends: ${log().split('\n').slice(-12).join(' | ')}`);
      });
      assert.equal(readFileSync(text, 'utf8'), 'Første linje.\nHun gik ned til stranden.');
      const kept = markdownFiles(notes).map((f) => readFileSync(f, 'utf8'));
      assert.ok(kept.some((t) => t.includes('Husk at ringe til fyrpasseren.')), `the note's words: ${JSON.stringify(kept)}`);
    } finally {
      // A program that hangs in its quit would hold the driver's session too.
      for (const pid of programsIn(home)) process.kill(Number(pid), 'SIGKILL');
      try {
        await program.stop();
      } catch {
        // the driver's session ended with the program
      }
    }
  });
}

// No empty files left behind: a new note or a new text that was never typed
// into leaves no file, however its window goes (its own key, the window
// manager's close, Ctrl+Q), while one that was typed into keeps its words.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeFromPage, programsIn, startProgram, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

const markdownIn = (dir) => readdirSync(dir).filter((n) => n.endsWith('.md')).sort();

async function withWindowManager(fn) {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  try {
    await waitFor(() => /window id/.test(spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout), 'openbox');
    return await fn();
  } finally {
    wm.kill('SIGTERM');
  }
}

// The program with a library "Tekster" holding `texts` and a notes folder
// "Noter", the first text given on the command line.
async function startWith(texts) {
  let lib = null;
  let notes = null;
  const program = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => {
      lib = path.join(home.dir, 'Tekster');
      notes = path.join(home.dir, 'Noter');
      mkdirSync(lib, { recursive: true });
      mkdirSync(notes, { recursive: true });
      home.env.KX_NOTER_DIR = notes;
      for (const [name, text] of Object.entries(texts)) writeFileSync(path.join(lib, name), text);
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [lib] }));
      return [path.join(lib, Object.keys(texts)[0])];
    },
  });
  const { driver, home } = program;
  const call = (name, args) => invokeFromPage(driver, name, args);
  const log = () => readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
  await waitFor(() => /klar efter/.test(log()), 'the text window to be ready');
  // The window active and its page holding the keyboard focus.
  const focus = async (label) => {
    const xid = await call('test_x11_window', { label });
    assert.ok(xid, `${label} has an X window`);
    // No --sync: a window manager that is slow to answer would hold the check.
    await waitFor(async () => {
      xdotool('windowactivate', String(xid));
      return call('test_eval', { label, script: 'return document.hasFocus() && !!document.querySelector(".cm-content")' });
    }, `${label} to have the focus`);
  };
  const windows = async (prefix) => (await call('test_windows')).filter((l) => l.startsWith(prefix));
  // A new note as the hot key makes it; its label once its page is ready.
  const newNote = async () => {
    const before = await windows('note-');
    const ready = (log().match(/ note klar efter \d+ ms/g) ?? []).length;
    assert.equal(await call('note_new'), null);
    await waitFor(() => (log().match(/ note klar efter \d+ ms/g) ?? []).length > ready, 'the new note to be ready');
    return (await windows('note-')).find((l) => !before.includes(l));
  };
  const ended = () =>
    waitFor(() => programsIn(home).length === 0, 'the program to end').catch((err) => {
      throw new Error(`${err.message}; the log ends: ${log().split('\n').slice(-12).join(' | ')}`);
    });
  const stop = async () => {
    for (const pid of programsIn(home)) process.kill(Number(pid), 'SIGKILL');
    try {
      await program.stop();
    } catch {
      // the driver's session ended with the program
    }
  };
  return { driver, home, call, lib, notes, log, focus, windows, newNote, ended, stop };
}

test('notes never typed into leave no file, by Ctrl+W, the window manager or Ctrl+Q; a note typed into stays', async () => {
  await withWindowManager(async () => {
    const t = await startWith({ 'Start.md': 'Første linje.\n' });
    try {
      // [how the note goes, its keys]
      const closes = [
        ['Ctrl+W', ['ctrl+w']],
        ["the window manager's close", ['alt+F4']],
      ];
      for (const [how, keys] of closes) {
        const note = await t.newNote();
        assert.equal(markdownIn(t.notes).length, 1, `${how}: the new note has its file`);
        await t.focus(note);
        xdotool('key', ...keys);
        await waitFor(async () => !(await t.windows('note-')).includes(note), `${how}: the note to close`);
        await waitFor(() => markdownIn(t.notes).length === 0, `${how}: no file left`).catch((err) => {
          throw new Error(`${err.message}: ${markdownIn(t.notes)}`);
        });
      }

      // Ctrl+Q in the text window with one note typed into and one untouched.
      const kept = await t.newNote();
      await t.focus(kept);
      xdotool('type', '--delay', '30', 'Husk fyret.');
      await waitFor(
        () => t.call('test_eval', { label: kept, script: 'const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("Husk fyret.")' }),
        'the typing in the note',
      );
      await t.newNote();
      await waitFor(() => markdownIn(t.notes).length === 2, 'two note files');
      await t.focus('main');
      xdotool('key', 'ctrl+q');
      await t.ended();
      const left = markdownIn(t.notes).map((n) => readFileSync(path.join(t.notes, n), 'utf8'));
      assert.deepEqual(left, ['Husk fyret.'], `only the note typed into is left; the log ends: ${t.log().split('\n').slice(-25).join(' | ')}`);
      const placements = JSON.parse(readFileSync(path.join(t.notes, 'noter.json'), 'utf8'));
      assert.equal(Object.keys(placements).length, 1, 'no place kept for the note that went');
    } finally {
      await t.stop();
    }
  });
});

test('a new text never typed into leaves no file when its window closes or the program quits; the text typed into stays', async () => {
  await withWindowManager(async () => {
    const t = await startWith({ 'Start.md': 'Første linje.\n', 'Brev.md': 'Kære Ann\n' });
    const untitled = () => markdownIn(t.lib).filter((n) => /^Uden titel/.test(n));
    // Ctrl+N in the text window: a new window with "Uden titel.md".
    const newText = async () => {
      const before = await t.windows('');
      await t.focus('main');
      xdotool('key', 'ctrl+n');
      const label = await waitFor(async () => (await t.windows('')).find((l) => !before.includes(l) && !l.startsWith('note-')), 'the new text window');
      await waitFor(() => untitled().length === 1, 'the new text file');
      return label;
    };
    // Ctrl+O in that window to a text already open in the main window.
    const openOpenText = async (label) => {
      await t.focus(label);
      xdotool('key', 'ctrl+o');
      await waitFor(
        () => t.call('test_eval', { label, script: 'return !!document.querySelector(".quick input")' }),
        'quick open',
      );
      xdotool('type', '--delay', '40', 'Start');
      await waitFor(
        () => t.call('test_eval', { label, script: 'return [...document.querySelectorAll(".quick .q-name")].some((n) => n.textContent.startsWith("Start"))' }),
        'the text among the hits',
      );
      xdotool('key', 'Return');
    };
    try {
      const first = await newText();
      await openOpenText(first);
      await waitFor(() => t.call('test_eval', { label: first, script: 'return !document.querySelector(".quick input")' }), 'quick open closed');
      await t.focus(first);
      xdotool('key', 'alt+F4');
      await waitFor(async () => !(await t.windows('')).includes(first), 'the new text window to close');
      await waitFor(() => untitled().length === 0, 'no empty text left after its window closed').catch((err) => {
        throw new Error(`${err.message}: ${markdownIn(t.lib)}`);
      });

      const second = await newText();
      await openOpenText(second);
      await t.focus('main');
      xdotool('key', 'ctrl+End');
      xdotool('type', '--delay', '30', ' Mere.');
      await waitFor(() => readFileSync(path.join(t.lib, 'Start.md'), 'utf8') === 'Første linje.\n Mere.', 'the typing saved');
      xdotool('key', 'ctrl+q');
      await t.ended();
      assert.deepEqual(untitled(), [], 'no empty text left after Ctrl+Q');
      assert.deepEqual(markdownIn(t.lib), ['Brev.md', 'Start.md']);
    } finally {
      await t.stop();
    }
  });
});

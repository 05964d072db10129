// Managing notes in the real program: the delete question in its real dialog,
// answered with the keyboard and the mouse; a note moved to the freedesktop
// Trash of a private data folder, listed there and put back; a note the user
// holds on top, which the desktop keeper then leaves alone; and the two note
// start arguments, also from a second start.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { bin, driverFor, holdsFor, invokeFromPage, root, shootScreen, startProgram, testHome, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

// The shown dialog of that title, once there.
function dialogNamed(title) {
  return waitFor(() => {
    const out = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8' });
    return out.status === 0 ? out.stdout.trim().split('\n')[0] : null;
  }, `the dialog "${title}"`);
}

function dialogGone(id) {
  return waitFor(() => spawnSync('xdotool', ['getwindowname', id], { stdio: 'ignore' }).status !== 0
    || spawnSync('xwininfo', ['-id', id], { encoding: 'utf8' }).stdout.includes('IsUnMapped'), 'the dialog to close');
}

// A click on the button row at the bottom of the dialog, `across` of its
// width from the left (the refusing button is the left half).
function clickInDialog(id, across) {
  const out = Object.fromEntries(xdotool('getwindowgeometry', '--shell', id).split('\n').map((l) => l.split('=')));
  const [w, h] = [Number(out.WIDTH), Number(out.HEIGHT)];
  xdotool('mousemove', '--window', id, String(Math.round(w * across)), String(h - 18), 'click', '1');
}

// Sends a command from the page of window `label`, as that page would, and
// leaves its answer in window.__svar once it comes (the call may wait on a dialog).
function sendFrom(call, label, cmd, args = {}) {
  return call('test_eval', {
    label,
    script: `window.__svar = undefined;
      window.webkit.messageHandlers.penvik
        .postMessage(JSON.stringify({ cmd: ${JSON.stringify(cmd)}, args: ${JSON.stringify(args)} }))
        .then((reply) => {
          const answer = typeof reply === 'string' ? JSON.parse(reply) : reply;
          window.__svar = answer;
        }, (err) => { window.__svar = { err: String(err) }; });
      return null;`,
  });
}

// The stand-in note page does not hear close requests yet; there the test
// answers one as the note page does: it closes the note (which saves it).
function closeOnRequest(call, label) {
  return call('test_eval', {
    label,
    script: `const heard = window.__kxReceive;
      window.__kxReceive = (m) => heard(m) || (m && m.event === 'close-requested'
        && (window.webkit.messageHandlers.penvik.postMessage(
          JSON.stringify({ cmd: 'note_close', args: { empty: false } })), true));
      return null;`,
  });
}

// The page of `label` has loaded and hears the backend.
function pageReady(call, label) {
  return waitFor(() => call('test_eval', { label, script: 'return document.readyState === "complete" && typeof window.__kxReceive === "function";' }), `the page of ${label}`);
}

function answerIn(call, label) {
  return waitFor(async () => {
    const answer = await call('test_eval', { label, script: 'return window.__svar === undefined ? null : window.__svar;' });
    return answer ?? null;
  }, `the answer in ${label}`);
}

async function shownNotes(call) {
  const shown = [];
  for (const label of await call('test_windows')) {
    if (label.startsWith('note-') && (await call('test_window_visible', { label }))) shown.push(label);
  }
  return shown.sort();
}

const hex = (id) => `0x${Number(id).toString(16)}`;
const above = (id) => /_NET_WM_STATE_ABOVE/.test(execFileSync('xprop', ['-id', hex(id), '_NET_WM_STATE'], { encoding: 'utf8' }));

async function startWindowManager() {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await waitFor(() => /window id/.test(spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout), 'openbox');
  return wm;
}

function trashOf(home) {
  return path.join(home.env.XDG_DATA_HOME, 'Trash');
}

function notesStart(files = {}) {
  let notes = null;
  return {
    get notes() {
      return notes;
    },
    args: (home) => {
      notes = path.join(home.dir, 'Noter');
      mkdirSync(notes, { recursive: true });
      home.env.KX_NOTER_DIR = notes;
      for (const [name, text] of Object.entries(files)) writeFileSync(path.join(notes, name), text);
      return [];
    },
  };
}

test('the delete question: "Behold noten" keeps note and window, the accepting button sends it to the Trash', async () => {
  const start = notesStart({ 'Indkøb.md': 'Mælk\nRugbrød\n' });
  const program = await startProgram({ env: { KX_SPROG: 'da' }, args: start.args });
  const { driver, home } = program;
  const call = (name, args) => invokeFromPage(driver, name, args);
  const note = path.join(start.notes, 'Indkøb.md');
  try {
    assert.equal(await call('test_note_open', { path: note, focus: true }), null);
    await waitFor(async () => (await call('test_window_visible', { label: 'note-1' })) === true, 'the note to be shown');

    // Answered with a click on the refusing button (the left half of the button row).
    await sendFrom(call, 'note-1', 'confirm_note_delete');
    let dialog = await dialogNamed('Slet note');
    shootScreen('notemanage-confirm.png');
    clickInDialog(dialog, 1 / 4);
    assert.deepEqual(await answerIn(call, 'note-1'), { ok: false });
    await dialogGone(dialog);
    assert.equal(readFileSync(note, 'utf8'), 'Mælk\nRugbrød\n');
    assert.equal(await call('test_window_visible', { label: 'note-1' }), true);

    // Escape closes it as the window's own close button would: no.
    await sendFrom(call, 'note-1', 'confirm_note_delete');
    dialog = await dialogNamed('Slet note');
    xdotool('windowfocus', '--sync', dialog);
    xdotool('key', 'Escape');
    assert.deepEqual(await answerIn(call, 'note-1'), { ok: false });
    assert.ok(existsSync(note));

    // The keyboard: from the refusing button (the default) to the accepting one.
    await sendFrom(call, 'note-1', 'confirm_note_delete');
    dialog = await dialogNamed('Slet note');
    xdotool('windowfocus', '--sync', dialog);
    xdotool('key', 'Right', 'Return');
    assert.deepEqual(await answerIn(call, 'note-1'), { ok: true });
    assert.ok(existsSync(note), 'the question alone moves nothing');

    // The page then deletes: the window goes and the note lies in the Trash.
    await sendFrom(call, 'note-1', 'note_delete');
    await waitFor(async () => !(await call('test_windows')).includes('note-1'), 'the note window to close');
    assert.ok(!existsSync(note));
    const trash = trashOf(home);
    assert.equal(readFileSync(path.join(trash, 'files', 'Indkøb.md'), 'utf8'), 'Mælk\nRugbrød\n');
    const info = readFileSync(path.join(trash, 'info', 'Indkøb.md.trashinfo'), 'utf8');
    assert.match(info, /^\[Trash Info\]\nPath=.*\/Noter\/Indk%C3%B8b\.md\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n$/);
    const placements = JSON.parse(readFileSync(path.join(start.notes, 'noter.json'), 'utf8'));
    assert.equal(placements[note], undefined);
  } finally {
    await program.stop();
  }
});

test('"note_trash" closes the open note first, and the note comes back from the Trash into its window', async () => {
  // A window manager, so that the dialog's title shows in the screenshot.
  const wm = await startWindowManager();
  const start = notesStart({ 'Idéer.md': 'En roman om en fyrpasser.\n', 'Andet.md': 'x\n' });
  const program = await startProgram({ env: { KX_SPROG: 'da' }, args: start.args });
  const { driver, home } = program;
  const call = (name, args) => invokeFromPage(driver, name, args);
  const note = path.join(start.notes, 'Idéer.md');
  try {
    assert.equal(await call('test_note_open', { path: note, focus: true }), null);
    await waitFor(async () => (await call('test_window_visible', { label: 'note-1' })) === true, 'the note to be shown');
    await closeOnRequest(call, 'note-1');

    // The list's own question, owned by the window that asks.
    await sendFrom(call, 'main', 'note_trash', { path: note });
    let dialog = await dialogNamed('Slet note');
    shootScreen('notemanage-trash-confirm.png');
    xdotool('windowfocus', '--sync', dialog);
    xdotool('key', 'Return');  // the default button keeps the note
    assert.deepEqual(await answerIn(call, 'main'), { ok: false });
    assert.ok(existsSync(note));
    assert.equal(await call('test_window_visible', { label: 'note-1' }), true);

    await sendFrom(call, 'main', 'note_trash', { path: path.join('/et/andet/sted', 'Idéer.md') });
    dialog = await dialogNamed('Slet note');
    clickInDialog(dialog, 3 / 4);
    assert.deepEqual(await answerIn(call, 'main'), { ok: true });
    assert.ok(!(await call('test_windows')).includes('note-1'), 'the window closed before the move');
    assert.ok(!existsSync(note));
    assert.ok(existsSync(path.join(trashOf(home), 'files', 'Idéer.md')));

    const trashed = await call('notes_trashed');
    assert.equal(trashed.length, 1);
    assert.equal(trashed[0].name, 'Idéer');
    assert.equal(trashed[0].id, path.join(trashOf(home), 'files', 'Idéer.md'));
    assert.ok(Math.abs(trashed[0].deleted - Date.now() / 1000) < 120, `deleted ${trashed[0].deleted}`);

    assert.equal(await call('note_restore', { id: trashed[0].id }), null);
    assert.equal(readFileSync(note, 'utf8'), 'En roman om en fyrpasser.\n');
    await waitFor(async () => (await shownNotes(call)).length === 1, 'the restored note to be shown');
    const [label] = await shownNotes(call);
    assert.equal(await call('test_window_title', { label }), 'Idéer');
    assert.deepEqual(await call('notes_trashed'), []);
  } finally {
    await program.stop();
    wm.kill('SIGTERM');
  }
});

test('a note the user puts on top is taken from the keeper\'s list and keeps its place when the others are let go', async () => {
  const wm = await startWindowManager();
  const program = await startProgram({ env: { KX_SPROG: 'da' } });
  const call = (name, args) => invokeFromPage(program.driver, name, args);
  try {
    const ids = {};
    for (const label of ['note-a', 'note-b']) {
      assert.equal(await call('test_open_note', { label }), null);
      ids[label] = await waitFor(() => call('test_x11_window', { label }), `${label} to be mapped`);
      await pageReady(call, label);
    }
    assert.equal(await call('test_show_desktop', { on: true }), null);
    await waitFor(() => above(ids['note-a']) && above(ids['note-b']), 'both notes raised by the keeper');
    await waitFor(async () => (await call('test_keeper_raised')).length === 2, 'both recorded as raised');

    await sendFrom(call, 'note-a', 'note_on_top', { on: true });
    assert.deepEqual(await answerIn(call, 'note-a'), { ok: null });
    assert.deepEqual(await call('test_keeper_raised'), ['note-b']);

    // A text window in front: the keeper lets go of its own only.
    assert.equal(await call('test_show_desktop', { on: false }), null);
    assert.equal(await call('test_activate_window', { label: 'main' }), null);
    await waitFor(() => !above(ids['note-b']), 'note-b to be let go');
    assert.equal(above(ids['note-a']), true);
  } finally {
    await program.stop();
    wm.kill('SIGTERM');
  }
});

// ---- Start arguments ---------------------------------------------------------------

// A home with a runtime folder of its own, so that a second start reaches this
// program and no other.
function noteHome() {
  const home = testHome();
  const run = mkdtempSync(path.join(os.tmpdir(), 'penvik-run-'));
  home.env.XDG_RUNTIME_DIR = run;
  home.env.KX_SPROG = 'da';
  const notes = path.join(home.dir, 'Noter');
  mkdirSync(notes, { recursive: true });
  home.env.KX_NOTER_DIR = notes;
  const cleanup = home.cleanup;
  home.cleanup = () => {
    cleanup();
    rmSync(run, { recursive: true, force: true });
  };
  return { home, notes };
}

const mdFiles = (notes) => readdirSync(notes).filter((n) => n.endsWith('.md'));

function secondStart(args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stderr }));
  });
}

test('"--ny-note --noteliste" makes a note only; a second start with "--noteliste" brings the list and leaves main hidden', async () => {
  const { home, notes } = noteHome();
  const drivers = await driverFor(home);
  let driver = null;
  try {
    driver = await drivers.start(['--ny-note', '--noteliste']);
    const call = (name, args) => invokeFromPage(driver, name, args);
    await waitFor(async () => (await shownNotes(call)).length === 1, 'the new note to be shown');
    assert.equal(mdFiles(notes).length, 1);
    // Some time for a list that should not come.
    await holdsFor(async () => !(await call('test_windows')).includes('noteliste'), 'no note list', 1500);
    assert.equal(await call('test_window_visible', { label: 'main' }), false);

    const second = await secondStart(['--noteliste'], home.env);
    assert.equal(second.code, 0, second.stderr);
    await waitFor(async () => (await call('test_window_visible', { label: 'noteliste' })) === true, 'the note list');
    assert.equal(await call('test_window_title', { label: 'noteliste' }), 'Noter');
    shootScreen('notemanage-second-start.png');
    // Again, with the note in front: the one list takes the focus, and still
    // no main window and no further note.
    const [noteLabel] = await shownNotes(call);
    xdotool('windowfocus', '--sync', String(await call('test_x11_window', { label: noteLabel })));
    assert.equal((await secondStart(['--noteliste'], home.env)).code, 0);
    const list = String(await call('test_x11_window', { label: 'noteliste' }));
    await waitFor(() => xdotool('getwindowfocus') === list, 'the note list to have the focus');
    assert.equal((await call('test_windows')).filter((l) => l === 'noteliste').length, 1);
    assert.equal(await call('test_window_visible', { label: 'main' }), false);
    assert.equal(mdFiles(notes).length, 1);
  } finally {
    if (driver) await driver.quit().catch(() => {});
    await drivers.stop();
    home.cleanup();
  }
});

test('"--noteliste --ny-note" opens the list only', async () => {
  const { home, notes } = noteHome();
  const drivers = await driverFor(home);
  let driver = null;
  try {
    driver = await drivers.start(['--noteliste', '--ny-note']);
    const call = (name, args) => invokeFromPage(driver, name, args);
    await waitFor(async () => (await call('test_window_visible', { label: 'noteliste' })) === true, 'the note list');
    await holdsFor(() => mdFiles(notes).length === 0, 'no note made', 1500);
    assert.deepEqual(await shownNotes(call), []);
    assert.equal(await call('test_window_visible', { label: 'main' }), false);
  } finally {
    if (driver) await driver.quit().catch(() => {});
    await drivers.stop();
    home.cleanup();
  }
});

test('"--Ny-Note" is no note argument: the program starts as usual', async () => {
  const start = notesStart();
  const program = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => [...start.args(home), '--Ny-Note'],
  });
  const call = (name, args) => invokeFromPage(program.driver, name, args);
  try {
    // startProgram waited for the main window to be shown.
    await holdsFor(() => mdFiles(start.notes).length === 0, 'no note made', 1000);
    assert.ok(!(await call('test_windows')).includes('noteliste'));
    assert.deepEqual(await shownNotes(call), []);
  } finally {
    await program.stop();
  }
});

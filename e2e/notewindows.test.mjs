// Note windows in the real program: two notes open hidden, show once their
// page has loaded the note and reported ready, sit at the cascade places,
// and are recorded as open in noter.json.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { bin, holdsFor, invokeFromPage, root, shootScreen, startProgram, startWithNotes, waitFor } from './helpers.mjs';

// The window's corner on the screen, as the X server has it.
function corner(xid) {
  const out = spawnSync('xwininfo', ['-id', String(xid)], { encoding: 'utf8' }).stdout;
  const x = /Absolute upper-left X:\s+(-?\d+)/.exec(out);
  const y = /Absolute upper-left Y:\s+(-?\d+)/.exec(out);
  return x && y ? [Number(x[1]), Number(y[1])] : null;
}

async function shownNotes(call) {
  const shown = [];
  for (const label of await call('test_windows')) {
    if (label.startsWith('note-') && (await call('test_window_visible', { label }))) shown.push(label);
  }
  return shown.sort();
}

function screenWidth() {
  const out = spawnSync('xwininfo', ['-root'], { encoding: 'utf8' }).stdout;
  return Number(/Width:\s+(\d+)/.exec(out)[1]);
}

test('two notes show after their page is ready, at the cascade places, recorded as open', async () => {
  let notes = null;
  const program = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => {
      notes = path.join(home.dir, 'Noter');
      mkdirSync(notes, { recursive: true });
      home.env.KX_NOTER_DIR = notes;
      writeFileSync(path.join(notes, 'Indkøb.md'), 'Mælk\nRugbrød\nKaffe\n');
      writeFileSync(path.join(notes, 'Idéer.md'), 'En roman om en fyrpasser.\n');
      return [];
    },
  });
  const { driver, home } = program;
  const call = (name, args) => invokeFromPage(driver, name, args);
  try {
    const first = path.join(notes, 'Indkøb.md');
    const second = path.join(notes, 'Idéer.md');
    assert.equal(await call('test_note_open', { path: first, focus: true }), null);
    assert.equal(await call('test_note_open', { path: second, focus: true }), null);

    for (const label of ['note-1', 'note-2']) {
      await waitFor(async () => (await call('test_window_visible', { label })) === true, `${label} to be shown`);
    }
    // Shown only once the page had its note.
    const text = await call('test_eval', { label: 'note-1', script: 'return document.getElementById("editor").textContent;' });
    assert.match(text, /Rugbrød/);
    assert.equal(await call('test_window_title', { label: 'note-2' }), 'Idéer');

    const width = screenWidth();
    const places = [[width - 340, 60], [width - 368, 88]];
    for (const [i, label] of ['note-1', 'note-2'].entries()) {
      const xid = await call('test_x11_window', { label });
      assert.ok(xid, `${label} has an X11 window`);
      await waitFor(() => JSON.stringify(corner(xid)) === JSON.stringify(places[i]), `${label} at ${places[i]} (is ${JSON.stringify(corner(xid))})`);
    }

    const log = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
    await waitFor(() => (readFileSync(log, 'utf8').match(/ note klar efter \d+ ms/g) ?? []).length === 2, 'two ready lines in the log');

    const placements = JSON.parse(readFileSync(path.join(notes, 'noter.json'), 'utf8'));
    assert.deepEqual(placements[first], { x: places[0][0], y: places[0][1], w: 300, h: 280, open: true, onTop: false, rolled: false });
    assert.equal(placements[second].open, true);

    // Opening it again shows the same window and builds no third.
    assert.equal(await call('test_note_open', { path: path.join(notes, '.', 'Indkøb.md'), focus: true }), null);
    // (A hidden spare may have been prepared meanwhile; only shown notes count.)
    assert.deepEqual(await shownNotes(call), ['note-1', 'note-2']);

    shootScreen('notewindows.png');
  } finally {
    await program.stop();
  }
});

test('Super+Alt+N makes one note, also when the keys are held', async () => {
  let notes = null;
  const program = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => {
      notes = path.join(home.dir, 'Noter');
      mkdirSync(notes, { recursive: true });
      home.env.KX_NOTER_DIR = notes;
      return [];
    },
  });
  const { driver } = program;
  const call = (name, args) => invokeFromPage(driver, name, args);
  // The shown ones: a hidden spare is prepared 3 s after a note is ready.
  const noteWindows = () => shownNotes(call);
  const mdFiles = () => readdirSync(notes).filter((n) => n.endsWith('.md'));
  try {
    execFileSync('xdotool', ['key', 'super+alt+n']);
    await waitFor(async () => (await noteWindows()).length === 1, 'one note window');
    await waitFor(async () => (await call('test_window_visible', { label: 'note-1' })) === true, 'the note to be shown');
    assert.equal(mdFiles().length, 1);

    // Held for a second: the key repeats, one note all the same.
    execFileSync('xdotool', ['keydown', 'super+alt+n']);
    await new Promise((r) => setTimeout(r, 1000));
    execFileSync('xdotool', ['keyup', 'super+alt+n']);
    await waitFor(async () => (await noteWindows()).length === 2, 'a second note window');
    await holdsFor(async () => (await noteWindows()).length === 2, 'two note windows, no third', 1000);
    assert.equal(mdFiles().length, 2);
  } finally {
    await program.stop();
  }
});

test('with another program holding Super+Alt+N the log says so and no note appears', async () => {
  // The program of the test before may still be ending and hold the key a
  // moment longer; the other program then fails its grab and is started again.
  const holder = await waitFor(async () => {
    const child = spawn(path.join(path.dirname(bin), 'hold_hotkey'), [], { stdio: ['ignore', 'pipe', 'ignore'] });
    let said = '';
    child.stdout.on('data', (d) => { said += d; });
    const ended = new Promise((resolve) => child.once('exit', () => resolve(false)));
    const ready = waitFor(() => said.includes('ready'), 'ready', 5000).then(() => true, () => false);
    if (await Promise.race([ready, ended])) return child;
    child.kill('SIGTERM');
    return null;
  }, 'the other program to hold the key');
  const program = await startProgram({ env: { KX_SPROG: 'da' } });
  const { driver, home } = program;
  const call = (name, args) => invokeFromPage(driver, name, args);
  try {
    const log = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
    await waitFor(() => readFileSync(log, 'utf8').includes(' Super+Alt+N er taget af et andet program\n'), 'the log line');
    execFileSync('xdotool', ['key', 'super+alt+n']);
    await holdsFor(async () => (await shownNotes(call)).length === 0, 'no note shown', 1500);
    shootScreen('notewindows-hotkey-taken.png');
  } finally {
    await program.stop();
    holder.kill('SIGTERM');
  }
});

test('after a new note is shown a hidden spare is prepared, and the next new note is shown in it', async () => {
  const { program, notes, call, log } = await startWithNotes();
  const readyLines = () => (readFileSync(log, 'utf8').match(/ note klar efter \d+ ms/g) ?? []).length;
  try {
    assert.deepEqual(await call('test_spare_note'), { label: null, ready: false });
    assert.equal(await call('note_new'), null);
    await waitFor(async () => (await shownNotes(call)).length === 1, 'the first note to be shown');
    const [first] = await shownNotes(call);

    // Some seconds after the first note is ready, a spare window waits hidden.
    const spare = await waitFor(async () => {
      const s = await call('test_spare_note');
      return s.ready ? s.label : null;
    }, 'a ready spare');
    assert.notEqual(spare, first);
    assert.ok((await call('test_windows')).includes(spare));
    assert.equal(await call('test_window_visible', { label: spare }), false);

    assert.equal(await call('note_new'), null);
    await waitFor(async () => (await shownNotes(call)).length === 2, 'the second note to be shown');
    assert.deepEqual(await shownNotes(call), [first, spare].sort());
    await waitFor(() => readyLines() === 2, 'two ready lines in the log');

    const files = readdirSync(notes).filter((n) => n.endsWith('.md')).sort();
    assert.equal(files.length, 2);
    const firstStem = await call('test_window_title', { label: first });
    const stem = files.map((n) => n.slice(0, -3)).find((n) => n !== firstStem);
    assert.ok(stem, `a second note beside the first (${files})`);
    assert.equal(await call('test_window_title', { label: spare }), stem);
    // The page titles the note by its text; the new note has none yet.
    const title = await call('test_eval', { label: spare, script: 'return document.querySelector(".note-title").textContent;' });
    assert.equal(title, 'Tom note');
    assert.doesNotMatch(readFileSync(log, 'utf8'), /forvarmet ark/);
  } finally {
    await program.stop();
  }
});

// A call's failure message (invokeFromPage answers null on a failure).
function failureOf(driver, name, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.penvik
       .postMessage(JSON.stringify({ cmd: arguments[0], args: arguments[1] }))
       .then((reply) => {
         const answer = typeof reply === 'string' ? JSON.parse(reply) : reply;
         done(answer && 'err' in answer ? answer.err : null);
       }, (err) => done(String(err)));`,
    name,
    args,
  );
}

test('a note on a pipe takes no typing it would drop, and a folder named like a note is called a folder', async () => {
  const { program, notes, call } = await startWithNotes();
  const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
  try {
    execFileSync('mkfifo', [path.join(notes, 'fifo.md')]);
    assert.equal(await call('note_open', { path: path.join(notes, 'fifo.md') }), null);
    await waitFor(async () => (await shownNotes(call)).length === 1, 'the note window');
    const [label] = await shownNotes(call);
    const editorText = () => call('test_eval', { label, script: 'return document.querySelector(".cm-content").innerText;' });
    await waitFor(
      () => call('test_eval', { label, script: 'return !!document.querySelector(".banner-bar") && document.body.innerText;' }),
      'the message that the note cannot be opened',
    );
    const xid = await waitFor(() => call('test_x11_window', { label }), 'its X window');
    xdotool('windowraise', String(xid));
    xdotool('windowfocus', '--sync', String(xid));
    await call('test_eval', { label, script: 'document.querySelector(".cm-content").focus(); return null;' });
    xdotool('type', '--delay', '30', 'tabt tekst');
    // Ctrl+N after the words: once its new note is shown, the words have been handled.
    xdotool('key', 'ctrl+n');
    await waitFor(async () => (await shownNotes(call)).length === 2, 'the new note');
    assert.equal((await editorText()).trim(), '');

    mkdirSync(path.join(notes, 'mappe.md'));
    assert.equal(
      await failureOf(program.driver, 'note_open', { path: path.join(notes, 'mappe.md') }),
      'Det er en mappe, ikke en note.',
    );
  } finally {
    await program.stop();
  }
});

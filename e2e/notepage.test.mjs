// The note page in the real program: a new note driven through its test hook
// (typing, colour, pin, roll, the bottom audit, closing), its keys, the Trash
// from the list while typing is still unsaved, and a spare that takes the
// next new note. With KX_SHOTS set to a folder, the note is pictured yellow,
// green, pinned, rolled and dark.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { holdsFor, programsIn, root, startWithNotes, waitFor } from './helpers.mjs';

const GREEN_TAG = '<!-- kx:farve vaerdi=groen -->\n';
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
// Once the note's page has seen the pointer come over `selector`.
const pointerOver = (t, label, selector) =>
  waitFor(() => t.evalIn(label, `return !!document.querySelector(${JSON.stringify(selector)})?.matches(':hover');`), `the pointer over ${selector} in ${label}`);
// Once the note's page has the keyboard.
const hasFocus = (t, label) => waitFor(() => t.evalIn(label, 'return document.hasFocus();'), `${label} to have the focus`);

function geometry(xid) {
  const out = spawnSync('xwininfo', ['-id', String(xid)], { encoding: 'utf8' }).stdout;
  const n = (re) => Number(re.exec(out)?.[1]);
  return { x: n(/Absolute upper-left X:\s+(-?\d+)/), y: n(/Absolute upper-left Y:\s+(-?\d+)/), w: n(/Width:\s+(\d+)/), h: n(/Height:\s+(\d+)/) };
}

// One window's picture, into e2e/out and, when asked, into KX_SHOTS.
function shoot(xid, name) {
  const dir = path.join(root, 'e2e', 'out');
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  execFileSync('import', ['-window', String(xid), file]);
  if (process.env.KX_SHOTS && existsSync(process.env.KX_SHOTS)) copyFileSync(file, path.join(process.env.KX_SHOTS, name));
}

async function startNotes(env) {
  const { program, notes, call, log } = await startWithNotes(env);
  return {
    program,
    notes,
    call,
    logText: () => (existsSync(log) ? readFileSync(log, 'utf8') : ''),
    placements: () => JSON.parse(readFileSync(path.join(notes, 'noter.json'), 'utf8')),
    files: () => readdirSync(notes).filter((n) => n.endsWith('.md')).sort(),
    evalIn: (label, script) => call('test_eval', { label, script }),
    emit: (label, payload) => call('test_emit', { name: 'kx-test-note', payload, to: label }),
  };
}

// A new note from the main page; its label and file, once it is shown.
async function newNote(t, label) {
  const before = t.files();
  assert.equal(await t.call('note_new'), null);
  await waitFor(async () => (await t.call('test_window_visible', { label })) === true, `${label} to be shown`);
  await waitFor(async () => (await t.evalIn(label, 'return !!document.querySelector(".note-tool");')) === true, `${label}'s tools`);
  const [name] = t.files().filter((n) => !before.includes(n));
  assert.ok(name, 'a new note file');
  return path.join(t.notes, name);
}

const bodyState = (t, label) =>
  t.evalIn(
    label,
    `const b = document.body;
     return { farve: b.dataset.farve, pinned: b.classList.contains('pinned'), rolled: b.classList.contains('rolled'),
              dark: b.classList.contains('dark'), title: document.querySelector('.note-title').textContent,
              text: document.querySelector('.cm-content').innerText };`,
  );

test('a note typed, coloured, pinned, audited, rolled and closed through its page', async () => {
  const t = await startNotes({ KX_SCENARIE: '1' });
  try {
    const file = await newNote(t, 'note-1');
    const xid = await t.call('test_x11_window', { label: 'note-1' });
    assert.ok(xid, 'the note has an X11 window');
    const start = await bodyState(t, 'note-1');
    assert.deepEqual([start.farve, start.pinned, start.rolled, start.title], ['gul', false, false, 'Tom note']);
    await t.emit('note-1', { text: 'Indkøb\nMælk og rugbrød' });
    await waitFor(async () => (await bodyState(t, 'note-1')).title === 'Indkøb', 'the title to follow the text');
    xdotool('mousemove', String(geometry(xid).x + 150), String(geometry(xid).y + 100));
    await pointerOver(t, 'note-1', 'body');
    shoot(xid, 'note-yellow.png');

    await t.emit('note-1', { color: 'groen', pin: true, audit: true });
    await waitFor(() => /scenarie: audit OK note gemt/.test(t.logText()), 'the audit to be saved');
    assert.match(t.logText(), /scenarie: audit OK note bundmargen \d+(\.\d+)?\/\d+(\.\d+)?\n/);
    assert.equal(readFileSync(file, 'utf8'), `Indkøb\nMælk og rugbrød\n\n${GREEN_TAG}`);
    const stored = t.placements()[file];
    assert.equal(stored.onTop, true);
    const green = await waitFor(async () => {
      const b = await bodyState(t, 'note-1');
      return b.farve === 'groen' ? b : null;
    }, 'the green sheet');
    assert.equal(green.pinned, true);
    // The tag is the program's: it does not show as text.
    assert.doesNotMatch(green.text, /kx:farve/);
    shoot(xid, 'note-green-pinned.png');

    // Rolled up to its strip; the stored height stays for unrolling.
    await t.emit('note-1', { roll: true });
    await waitFor(() => geometry(xid).h === 36, `the rolled height 36 (is ${geometry(xid).h})`);
    assert.equal(t.placements()[file].rolled, true);
    assert.equal(t.placements()[file].h, stored.h);
    assert.equal((await bodyState(t, 'note-1')).rolled, true);
    shoot(xid, 'note-rolled.png');
    // A double click on the strip rolls it down again.
    const g = geometry(xid);
    xdotool('mousemove', String(g.x + 60), String(g.y + 15));
    xdotool('click', '--repeat', '2', '--delay', '80', '1');
    await waitFor(() => geometry(xid).h === stored.h, `the stored height ${stored.h} back (is ${geometry(xid).h})`);
    assert.equal(t.placements()[file].rolled, false);

    // Ctrl+R and F5 leave the page as it is.
    await t.evalIn('note-1', 'window.__marker = 7; return true;');
    await t.call('test_activate_window', { label: 'note-1' });
    await hasFocus(t, 'note-1');
    xdotool('key', 'ctrl+r');
    xdotool('key', 'F5');
    await holdsFor(async () => (await t.evalIn('note-1', 'return window.__marker ?? null;')) === 7, 'the page as it was', 800);

    // Dark: the sheet follows the theme.
    const settings = await t.call('get_settings');
    await t.call('save_settings', { settings: { ...settings, theme: 'moerk' } });
    await waitFor(async () => (await bodyState(t, 'note-1')).dark === true, 'the dark sheet');
    assert.equal(
      await t.evalIn('note-1', 'return getComputedStyle(document.body).backgroundColor;'),
      'rgb(38, 48, 31)',
    );
    shoot(xid, 'note-green-dark.png');
    await t.call('save_settings', { settings: { ...settings, theme: 'lys' } });

    // A note holding only its colour tag closes as empty: its placement goes, its file stays.
    const tagOnly = await newNote(t, 'note-2');
    assert.ok(t.placements()[tagOnly], 'the new note has a placement');
    await t.emit('note-2', { color: 'rosa', close: true });
    await waitFor(async () => !(await t.call('test_windows')).includes('note-2'), 'note-2 to close');
    assert.equal(readFileSync(tagOnly, 'utf8'), '<!-- kx:farve vaerdi=rosa -->\n');
    assert.equal(t.placements()[tagOnly], undefined);
    // The note with text is still open and keeps its placement.
    assert.equal(t.placements()[file].open, true);
  } finally {
    await t.program.stop();
  }
});

test('a note moved to the Trash from the list arrives there with the words not yet saved', async () => {
  const t = await startNotes({ KX_SCENARIE: '1' });
  const { driver } = t.program;
  try {
    const file = await newNote(t, 'note-1');
    await t.emit('note-1', { text: 'Sidste ord før papirkurven' });
    // The list's Trash, while the note's autosave still waits.
    await driver.executeScript(
      `window.__trash = undefined;
       window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({ cmd: 'note_trash', args: { path: arguments[0] } }))
         .then((r) => { window.__trash = typeof r === 'string' ? JSON.parse(r) : r; });`,
      file,
    );
    const dialog = await waitFor(() => {
      try {
        return xdotool('search', '--onlyvisible', '--name', '^Slet note$').split('\n').filter(Boolean).pop();
      } catch {
        return null;
      }
    }, 'the confirmation');
    // The accepting button is the last one, at the dialog's bottom right.
    const d = geometry(dialog);
    xdotool('mousemove', String(d.x + d.w - 40), String(d.y + d.h - 22));
    xdotool('click', '1');
    const answer = await waitFor(() => driver.executeScript('return window.__trash;'), 'the answer of note_trash');
    assert.deepEqual(answer, { ok: true });
    assert.equal(existsSync(file), false);
    const trashed = path.join(t.program.home.env.XDG_DATA_HOME, 'Trash', 'files', path.basename(file));
    assert.equal(readFileSync(trashed, 'utf8'), 'Sidste ord før papirkurven');
    assert.equal(t.placements()[file], undefined);
    assert.equal((await t.call('test_windows')).includes('note-1'), false);
  } finally {
    await t.program.stop();
  }
});

test('without a scenario the second new note is shown in the ready spare, loads its note and follows outside changes', async () => {
  const t = await startNotes({});
  try {
    await newNote(t, 'note-1');
    const spare = await waitFor(async () => {
      const s = await t.call('test_spare_note');
      return s.ready ? s.label : null;
    }, 'a ready spare');
    // The spare shows nothing of a note while it waits.
    assert.equal(await t.evalIn(spare, 'return document.querySelector(".cm-content").innerText.trim();'), '');
    const file = await newNote(t, spare);
    assert.equal((await t.call('test_spare_note')).label, null);
    // The claimed page holds the note: what is typed there lands in its file.
    await t.evalIn(
      spare,
      'document.querySelector(".cm-content").focus(); return document.execCommand("insertText", false, "Fra reserven");',
    );
    await waitFor(() => readFileSync(file, 'utf8') === 'Fra reserven', `the typing in ${path.basename(file)}`);
    assert.equal((await bodyState(t, spare)).title, 'Fra reserven');
    // Written by another program: the note takes it in, title and colour with it.
    writeFileSync(file, `Udefra\n\n${GREEN_TAG}`);
    await waitFor(async () => {
      const b = await bodyState(t, spare);
      return b.title === 'Udefra' && b.farve === 'groen';
    }, 'the outside change in the note');
    assert.doesNotMatch(t.logText(), /forvarmet ark/);
  } finally {
    await t.program.stop();
  }
});

test('the tools by pointer and the keys: colour menu, pin, Ctrl+N, Ctrl+W and the close button', async () => {
  const t = await startNotes({ KX_SCENARIE: '1' });
  try {
    const file = await newNote(t, 'note-1');
    const xid = await t.call('test_x11_window', { label: 'note-1' });
    await t.evalIn('note-1', 'document.querySelector(".cm-content").focus(); return document.execCommand("insertText", false, "Handleliste");');
    // Clicks a tool or colour button of note-1 where it is on the screen.
    const click = async (selector) => {
      const r = await t.evalIn('note-1', `const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];`);
      const g = geometry(xid);
      xdotool('mousemove', String(Math.round(g.x + r[0])), String(Math.round(g.y + r[1])));
      await pointerOver(t, 'note-1', selector);
      xdotool('click', '1');
    };
    const menuShown = () => t.evalIn('note-1', 'return !document.querySelector(".note-colors").hidden;');

    await click('.note-swatch');
    await waitFor(menuShown, 'the colour menu');
    assert.equal(await t.evalIn('note-1', 'return document.querySelector(\'.note-colors [data-farve="gul"]\').getAttribute("aria-pressed");'), 'true');
    await t.call('test_activate_window', { label: 'note-1' });
    await hasFocus(t, 'note-1');
    xdotool('key', 'Escape');
    await waitFor(async () => !(await menuShown()), 'Escape to hide the colour menu');
    await click('.note-swatch');
    await waitFor(menuShown, 'the colour menu again');
    await click('.note-colors [data-farve="blaa"]');
    await waitFor(async () => (await bodyState(t, 'note-1')).farve === 'blaa', 'the blue sheet');
    assert.equal(await menuShown(), false);

    await click('.note-pin');
    await waitFor(() => t.placements()[file]?.onTop === true, 'onTop stored');
    assert.equal(await t.evalIn('note-1', 'return document.querySelector(".note-pin").title;'), 'Holdes øverst. Klik for at slippe');

    // Ctrl+N makes a new note; Ctrl+Alt+N is the editor's.
    await t.call('test_activate_window', { label: 'note-1' });
    await hasFocus(t, 'note-1');
    xdotool('key', 'ctrl+alt+n');
    await holdsFor(() => t.files().length === 1, 'one note file', 500);
    xdotool('key', 'ctrl+n');
    await waitFor(async () => (await t.call('test_window_visible', { label: 'note-2' })) === true, 'note-2 from Ctrl+N');
    const second = path.join(t.notes, t.files().find((n) => n !== path.basename(file)));

    // Ctrl+W saves and closes; the note keeps its place, marked closed.
    await t.call('test_activate_window', { label: 'note-1' });
    await hasFocus(t, 'note-1');
    xdotool('key', 'ctrl+w');
    await waitFor(async () => !(await t.call('test_windows')).includes('note-1'), 'note-1 to close');
    assert.equal(readFileSync(file, 'utf8'), 'Handleliste\n\n<!-- kx:farve vaerdi=blaa -->\n');
    assert.equal(t.placements()[file].open, false);

    // The window manager's close of an untouched new note: no place kept, the empty file gone.
    assert.equal(await t.call('test_close_window', { label: 'note-2' }), null);
    await waitFor(async () => !(await t.call('test_windows')).includes('note-2'), 'note-2 to close');
    assert.equal(t.placements()[second], undefined);
    assert.equal(existsSync(second), false);
  } finally {
    await t.program.stop();
  }
});

test('the More menu opens the note as a text', async () => {
  const t = await startNotes({ KX_SCENARIE: '1' });
  const { driver } = t.program;
  try {
    const file = await newNote(t, 'note-1');
    const xid = await t.call('test_x11_window', { label: 'note-1' });
    await t.evalIn('note-1', 'document.querySelector(".cm-content").focus(); return document.execCommand("insertText", false, "Til kapitel tre");');
    const at = async (selector) => {
      const r = await t.evalIn('note-1', `const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];`);
      const g = geometry(xid);
      return [String(Math.round(g.x + r[0])), String(Math.round(g.y + r[1]))];
    };
    xdotool('mousemove', ...(await at('.note-tool[aria-label="Mere"]')));
    await pointerOver(t, 'note-1', '.note-tool[aria-label="Mere"]');
    xdotool('click', '1');
    const items = await waitFor(
      () => t.evalIn('note-1', 'const m = document.querySelector(".menu"); return m && [...m.querySelectorAll("[role=menuitem]")].map((b) => b.textContent);'),
      'the More menu',
    );
    assert.deepEqual(items, [
      'Ny note (Ctrl+N)',
      'Noteliste (Ctrl+H)',
      'Åbn som tekst',
      'Rul op (dobbeltklik på toppen)',
      'Luk (Ctrl+W)',
      'Læg i papirkurven (Ctrl+D)',
    ]);
    shoot(xid, 'note-more-menu.png');
    await t.evalIn('note-1', 'document.querySelectorAll(".menu [role=menuitem]")[2].setAttribute("id", "as-text"); return true;');
    xdotool('mousemove', ...(await at('#as-text')));
    await pointerOver(t, 'note-1', '#as-text');
    xdotool('click', '1');
    await waitFor(async () => !(await t.call('test_windows')).includes('note-1'), 'the note window to close');
    assert.equal(readFileSync(file, 'utf8'), 'Til kapitel tre');
    assert.equal(t.placements()[file].open, false);
    // The main window holds a text already, so the note opens in a text window of its own.
    const textWindow = await waitFor(async () => (await t.call('test_windows')).find((l) => l.startsWith('tekst-')), 'a text window');
    await waitFor(
      () => t.evalIn(textWindow, 'const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("Til kapitel tre");'),
      'the note as a text',
    );
  } finally {
    await t.program.stop();
  }
});

test('quitting saves what was just typed in a note and keeps it open for the next start', async () => {
  const t = await startNotes({ KX_SCENARIE: '1' });
  const { driver, home } = t.program;
  try {
    const file = await newNote(t, 'note-1');
    await t.emit('note-1', { text: 'Skrevet lige før afslut' });
    await driver
      .executeScript('window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({cmd: "request_quit", args: {}}));')
      .catch(() => {});
    await waitFor(() => programsIn(home).length === 0, 'the program to end');
    assert.equal(readFileSync(file, 'utf8'), 'Skrevet lige før afslut');
    assert.equal(t.placements()[file].open, true);
  } finally {
    await t.program.stop().catch(() => {});
  }
});

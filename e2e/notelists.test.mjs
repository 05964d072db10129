// The note list and the note overview in the real program, on a folder of
// notes (KX_NOTER_DIR) and a Trash of the test's own (XDG_DATA_HOME): the
// windows are reached the way a user reaches them ("note_list_open", the tray
// icon), keys go to them through the X server, and what they show is read
// from their pages. With PENVIK_SHOTS set to a folder, both are pictured
// light and dark, the list's menu, and the list with its Trash section
// open.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { bin, invokeFromPage, lineReader, programsIn, startProgram, waitFor } from './helpers.mjs';

const watcherBin = path.join(path.dirname(bin), 'fake_tray_watcher');

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

const MIN = 60;
const DAY = 86_400;

// Newest first, as the list must show them; the colour tag sits on the last line.
const NOTES = [
  ['Indkøb.md', '# Indkøb\n\n- mælk\n- rugbrød\n- kaffe\n\n<!-- kx:farve vaerdi=groen -->\n', 5 * MIN],
  ['Kapitel 3.md', 'Idé til kapitel 3\nHun åbner døren, og lyset falder ind over gulvet, hvor brødkrummerne stadig ligger fra i går.\n\n<!-- kx:farve vaerdi=blaa -->\n', 90 * MIN],
  ['Tom.md', '', 3 * DAY],
  ['Ida.md', 'Ring til Ida om mødet torsdag\n\n<!-- kx:farve vaerdi=rosa -->\n', 40 * DAY],
  ['Citat.md', 'Citat\n»Det sværeste er at begynde.«\n\n<!-- kx:farve vaerdi=lilla -->\n', 400 * DAY],
  ['Bøger.md', 'Bøger\nAt låne: Blicher, Bang, Ditlevsen\n\n<!-- kx:farve vaerdi=graa -->\n', 401 * DAY],
  ['Papir.md', 'Papir\nEn note på hvidt papir\n\n<!-- kx:farve vaerdi=papir -->\n', 402 * DAY],
];
const TITLES = ['Indkøb', 'Idé til kapitel 3', 'Tom note', 'Ring til Ida om mødet torsdag', 'Citat', 'Bøger', 'Papir'];

// The program on a notes folder with the notes above (and two files that are
// no notes); { program, call, evalIn, notes }.
async function startOnNotes(env = {}) {
  let notes = null;
  const program = await startProgram({
    env: { KX_SPROG: 'da', ...env },
    args: (home) => {
      notes = path.join(home.dir, 'Noter');
      mkdirSync(path.join(notes, 'arkiv'), { recursive: true });
      home.env.KX_NOTER_DIR = notes;
      const now = Date.now() / 1000;
      for (const [name, text, age] of NOTES) {
        writeFileSync(path.join(notes, name), text);
        utimesSync(path.join(notes, name), now - age, now - age);
      }
      writeFileSync(path.join(notes, 'huskeliste.txt'), 'ikke en note\n');
      writeFileSync(path.join(notes, 'arkiv', 'Gammel.md'), 'i en undermappe\n');
      return [];
    },
  });
  const call = (name, args) => invokeFromPage(program.driver, name, args);
  // A script in the page of a window; its value, or null when the window is gone.
  const evalIn = (label, script) => call('test_eval', { label, script });
  return { program, call, evalIn, notes };
}

async function xid(call, label) {
  return waitFor(() => call('test_x11_window', { label }), `the X window of ${label}`);
}

// Gives the window the keyboard as a click on it would.
async function focus(call, label) {
  const id = await xid(call, label);
  xdotool('windowraise', String(id));
  xdotool('windowfocus', '--sync', String(id));
  return id;
}

async function shownWindows(call, prefix) {
  const shown = [];
  for (const label of (await call('test_windows')) ?? []) {
    if (label.startsWith(prefix) && (await call('test_window_visible', { label }))) shown.push(label);
  }
  return shown;
}

// A note window on screen for the note `stem`.
async function noteWindowFor(call, stem) {
  for (const label of await shownWindows(call, 'note-')) {
    if ((await call('test_window_title', { label })) === stem) return label;
  }
  return null;
}

function geometry(id) {
  const out = execFileSync('xwininfo', ['-id', String(id)], { encoding: 'utf8' });
  const num = (re) => Number(re.exec(out)[1]);
  return { x: num(/Absolute upper-left X:\s+(-?\d+)/), y: num(/Absolute upper-left Y:\s+(-?\d+)/), w: num(/Width:\s+(\d+)/), h: num(/Height:\s+(\d+)/) };
}

// The window as the X server shows it, once its page has drawn a frame.
async function shoot(call, label, name) {
  const dir = process.env.PENVIK_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await call('test_eval', { label, script: 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;' });
  const id = await xid(call, label);
  xdotool('windowraise', String(id));
  const { x, y, w, h } = geometry(id);
  execFileSync('import', ['-window', 'root', '-crop', `${w}x${h}+${x}+${y}`, '+repage', path.join(dir, name)]);
}

async function setTheme(call, theme) {
  const settings = await call('get_settings');
  assert.equal(await call('save_settings', { settings: { ...settings, theme } }), null);
}

// The X window of the note question, once it is on screen.
function questionWindow() {
  try {
    return xdotool('search', '--onlyvisible', '--name', '^Slet note$').split('\n')[0] || null;
  } catch {
    return null; // xdotool answers 1 when nothing matches
  }
}

function trashed(home) {
  const files = path.join(home.env.XDG_DATA_HOME, 'Trash', 'files');
  return existsSync(files) ? readdirSync(files) : [];
}

const LIST = {
  rows: 'return [...document.querySelectorAll(".nl-row .nl-title")].map((t) => t.textContent);',
  active: 'const a = document.activeElement; return a.id || (a.classList.contains("nl-row") ? "row:" + a.querySelector(".nl-title").textContent : a.tagName);',
};

test('the note list: the folder newest first, search, Escape twice, Delete to the Trash and back', async () => {
  const { program, call, evalIn, notes } = await startOnNotes();
  const { home } = program;
  const rows = () => evalIn('noteliste', LIST.rows);
  const active = () => evalIn('noteliste', LIST.active);
  try {
    assert.equal(await call('note_list_open'), null);
    await waitFor(async () => (await call('test_window_visible', { label: 'noteliste' })) === true, 'the note list window');
    assert.equal(await call('test_window_title', { label: 'noteliste' }), 'Noter');
    await waitFor(async () => (await rows())?.length === 7, 'the seven notes');
    // Files that are no notes, and notes in a sub-folder, stay out.
    assert.deepEqual(await rows(), TITLES);
    const look = await evalIn('noteliste', `return {
      dots: [...document.querySelectorAll(".nl-dot")].map((d) => getComputedStyle(d).backgroundColor),
      times: [...document.querySelectorAll(".nl-time")].map((t) => t.textContent),
      trashHidden: document.getElementById("nl-trash").hidden,
      active: document.activeElement.id };`);
    // groen, blaa, none and lilla (yellow both), rosa, graa, papir.
    assert.deepEqual(look.dots, [
      'rgb(185, 217, 168)', 'rgb(169, 196, 223)', 'rgb(241, 220, 132)', 'rgb(232, 183, 192)',
      'rgb(241, 220, 132)', 'rgb(201, 204, 209)', 'rgb(255, 255, 255)',
    ]);
    assert.ok(look.times.every((t) => !t.startsWith('fremme')), String(look.times));
    assert.match(look.times[4], / \d{4}$/);
    assert.equal(look.trashHidden, true);
    assert.equal(look.active, 'nl-search');
    await shoot(call, 'noteliste', 'noteliste-lys.png');

    // Typing filters; two words in any order and case.
    await focus(call, 'noteliste');
    xdotool('type', '--delay', '30', 'TORSDAG ring');
    await waitFor(async () => JSON.stringify(await rows()) === JSON.stringify(['Ring til Ida om mødet torsdag']), 'the one match');
    xdotool('key', 'ctrl+a', 'BackSpace');
    xdotool('type', '--delay', '30', 'gulvet');
    await waitFor(async () => JSON.stringify(await rows()) === JSON.stringify(['Idé til kapitel 3']), 'the match of gulvet');
    const snippet = await evalIn('noteliste', 'return document.querySelector(".nl-snippet").textContent;');
    // Found 60 characters in: shown from 30 before it.
    assert.equal(snippet, '… ren, og lyset falder ind over gulvet, hvor brødkrummerne stadig ligger fra i går.');

    // Escape empties the field and the window stays; a second one closes it.
    xdotool('key', 'Escape');
    await waitFor(async () => (await rows())?.length === 7, 'all notes again');
    assert.equal(await evalIn('noteliste', 'return document.getElementById("nl-search").value;'), '');
    assert.equal(await call('test_window_visible', { label: 'noteliste' }), true);
    xdotool('key', 'Escape');
    await waitFor(async () => !(await call('test_windows')).includes('noteliste'), 'the note list to close');

    // Opened again: the second row's "⋯" opens its menu 190 pixels left of
    // the button's right edge and 4 below it; Escape closes only the menu.
    assert.equal(await call('note_list_open'), null);
    await waitFor(async () => (await rows())?.length === 7, 'the list again');
    const list = await focus(call, 'noteliste');
    const click = async (script) => {
      const [x, y] = await evalIn('noteliste', `const r = ${script}.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];`);
      const at = geometry(list);
      xdotool('mousemove', String(Math.round(at.x + x)), String(Math.round(at.y + y)), 'click', '1');
    };
    await click('document.querySelectorAll(".nl-more")[1]');
    await waitFor(() => evalIn('noteliste', 'return !!document.querySelector(".menu");'), 'the menu');
    const placed = await evalIn('noteliste', `
      const b = document.querySelectorAll(".nl-more")[1].getBoundingClientRect();
      const m = document.querySelector(".menu").getBoundingClientRect();
      return [[m.left, m.top], [Math.max(4, b.right - 190), b.bottom + 4]].map((p) => p.map(Math.round));`);
    assert.deepEqual(placed[0], placed[1]);
    assert.equal(await evalIn('noteliste', 'return document.querySelector(".nl-row[aria-selected=true] .nl-title").textContent;'), 'Idé til kapitel 3');
    await shoot(call, 'noteliste', 'noteliste-menu.png');
    xdotool('key', 'Escape');
    await waitFor(() => evalIn('noteliste', 'return !document.querySelector(".menu");'), 'the menu to close');
    assert.equal(await call('test_window_visible', { label: 'noteliste' }), true);

    // Its "Læg i papirkurven" asks first; Escape on the question keeps the note.
    await click('document.querySelectorAll(".nl-more")[1]');
    await waitFor(() => evalIn('noteliste', 'return !!document.querySelector(".menu");'), 'the menu again');
    await click('[...document.querySelectorAll(".menu [role=menuitem]")].find((b) => b.textContent === "Læg i papirkurven")');
    let question = await waitFor(questionWindow, 'the question');
    xdotool('windowfocus', '--sync', question);
    xdotool('key', 'Escape');
    await waitFor(() => !questionWindow(), 'the question to go');
    assert.ok(existsSync(path.join(notes, 'Kapitel 3.md')), 'kept');
    assert.deepEqual(trashed(home), []);
    assert.deepEqual(await rows(), TITLES);

    // Up, Down to the row, Delete: asked again and answered with the accepting button.
    await focus(call, 'noteliste');
    xdotool('key', 'Up');
    await waitFor(async () => (await active()) === 'row:Indkøb', 'the first row');
    xdotool('key', 'Down');
    await waitFor(async () => (await active()) === 'row:Idé til kapitel 3', 'the second row');
    xdotool('key', 'Delete');
    question = await waitFor(questionWindow, 'the question again');
    xdotool('windowfocus', '--sync', question);
    xdotool('key', 'Tab', 'Return');
    await waitFor(() => !existsSync(path.join(notes, 'Kapitel 3.md')), 'the note to leave the folder');
    assert.deepEqual(trashed(home), ['Kapitel 3.md']);
    const info = readFileSync(path.join(home.env.XDG_DATA_HOME, 'Trash', 'info', 'Kapitel 3.md.trashinfo'), 'utf8');
    assert.match(info, new RegExp(`^Path=${notes.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/Kapitel%203\\.md$`, 'm'));

    await waitFor(() => evalIn('noteliste', 'return !document.getElementById("nl-trash").hidden;'), 'the Trash section');
    assert.deepEqual(await rows(), TITLES.filter((t) => t !== 'Idé til kapitel 3'));
    const bin = await evalIn('noteliste', `
      const trash = document.getElementById("nl-trash");
      trash.open = true;
      return { summary: trash.querySelector("summary").textContent,
               items: [...document.querySelectorAll(".nl-trash-item")].map((i) => [i.querySelector(".nl-trash-name").textContent, i.querySelector(".nl-trash-time").textContent]) };`);
    assert.equal(bin.summary, 'Papirkurven (1)');
    assert.equal(bin.items.length, 1);
    assert.equal(bin.items[0][0], 'Kapitel 3');
    assert.match(bin.items[0][1], /^slettet \d\d\.\d\d$/);
    await shoot(call, 'noteliste', 'noteliste-papirkurv.png');

    // "Hent tilbage": the note is back in the folder, its window opens, and
    // the list shows it as open with the Trash section gone.
    await evalIn('noteliste', 'document.querySelector(".nl-trash-item button").click(); return true;');
    await waitFor(() => existsSync(path.join(notes, 'Kapitel 3.md')), 'the note back in the folder');
    assert.equal(readFileSync(path.join(notes, 'Kapitel 3.md'), 'utf8'), NOTES[1][1]);
    assert.deepEqual(trashed(home), []);
    await waitFor(() => noteWindowFor(call, 'Kapitel 3'), 'the restored note in its window');
    await waitFor(() => evalIn('noteliste', 'return document.getElementById("nl-trash").hidden;'), 'the section to go');
    await waitFor(async () => (await rows())?.includes('Idé til kapitel 3'), 'the note listed again');
    const times = await evalIn('noteliste', 'return [...document.querySelectorAll(".nl-row")].map((r) => [r.querySelector(".nl-title").textContent, r.querySelector(".nl-time").textContent]);');
    assert.match(Object.fromEntries(times)['Idé til kapitel 3'], /^fremme · /);

    // Ctrl+N makes a note in the folder and opens it.
    await focus(call, 'noteliste');
    const before = readdirSync(notes).filter((n) => n.endsWith('.md'));
    xdotool('key', 'ctrl+n');
    const made = await waitFor(() => readdirSync(notes).find((n) => n.endsWith('.md') && !before.includes(n)), 'a new note file');
    assert.match(made, /^\d{4}-\d\d-\d\d \d\d\.\d\d\.md$/);
    await waitFor(() => noteWindowFor(call, made.slice(0, -3)), 'the new note in its window');

    await setTheme(call, 'moerk');
    await waitFor(() => evalIn('noteliste', 'return document.body.classList.contains("dark");'), 'the dark list');
    await shoot(call, 'noteliste', 'noteliste-moerk.png');
  } finally {
    await program.stop();
  }
});

function gdbus(...args) {
  return new Promise((resolve, reject) => {
    execFile('gdbus', ['call', '--session', ...args], (err, stdout, stderr) => (err ? reject(new Error(stderr || err.message)) : resolve(stdout)));
  });
}

const OVERVIEW = {
  cards: 'return [...document.querySelectorAll(".no-card .no-card-title")].map((t) => t.textContent);',
  active: 'const a = document.activeElement; return a.id || (a.classList.contains("no-card") ? "card:" + a.querySelector(".no-card-title").textContent : a.tagName);',
};

test('the overview from the tray: the six latest, card keys, Enter opens a note, "Ny note" and "Noteliste"', async () => {
  const watcher = spawn(watcherBin, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const said = lineReader(watcher.stdout);
  let started = null;
  try {
    await waitFor(() => said.includes('ready'), 'the fake tray watcher');
    started = await startOnNotes();
    const { call, evalIn, notes } = started;
    // Ours by its process id: a program of the test before may still be
    // ending and register with the new watcher.
    const item = await waitFor(() => {
      const pids = programsIn(started.program.home);
      return said.map((l) => /^item (\S+-(\d+)-\d+)$/.exec(l)).find((m) => m && pids.includes(m[2]))?.[1];
    }, 'the tray icon');
    const screen = xdotool('getdisplaygeometry').split(' ').map(Number);
    const clickTray = () => gdbus('--dest', item, '--object-path', '/StatusNotifierItem', '--method',
      'org.kde.StatusNotifierItem.Activate', String(screen[0] - 10), String(screen[1] - 10));
    const shown = () => call('test_window_visible', { label: 'noteoversigt' });
    const cards = () => evalIn('noteoversigt', OVERVIEW.cards);
    const active = () => evalIn('noteoversigt', OVERVIEW.active);
    // A click on the icon right after a hide is taken for the click that hid it.
    const showAgain = () => waitFor(async () => {
      if ((await shown()) === true) return true;
      await clickTray();
      return waitFor(async () => (await shown()) === true, 'the overview after a click', 500).catch(() => false);
    }, 'the overview again');
    const clickIn = async (script) => {
      const at = geometry(await xid(call, 'noteoversigt'));
      const [x, y] = await evalIn('noteoversigt', `const r = ${script}.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];`);
      xdotool('mousemove', String(Math.round(at.x + x)), String(Math.round(at.y + y)), 'click', '1');
      // Without a window manager the keyboard follows the pointer once the
      // focused window hides: a pointer left where the overview shows again
      // takes its focus away as soon as it is given.
      xdotool('mousemove', '0', '0');
    };

    await clickTray();
    await waitFor(async () => (await shown()) === true, 'the overview');
    const first = await evalIn('noteoversigt', `return {
      count: document.getElementById("no-count").textContent,
      heading: document.getElementById("no-heading").textContent,
      fits: [document.getElementById("no-cards").scrollHeight, document.getElementById("no-cards").clientHeight],
      cards: [...document.querySelectorAll(".no-card")].map((c) => [c.querySelector(".no-card-title").textContent, getComputedStyle(c).backgroundColor, c.getBoundingClientRect().height]) };`);
    assert.equal(first.count, 'ingen fremme');
    assert.equal(first.heading, 'Senest skrevet');
    assert.deepEqual(first.cards.map((c) => c[0]), TITLES.slice(0, 6));
    // groen, blaa, none and lilla as yellow; two columns of 92 pixel cards.
    assert.deepEqual([first.cards[0][1], first.cards[1][1], first.cards[2][1], first.cards[4][1]],
      ['rgb(227, 240, 220)', 'rgb(223, 233, 243)', 'rgb(251, 243, 207)', 'rgb(251, 243, 207)']);
    assert.ok(first.cards.every((c) => c[2] === 92), String(first.cards.map((c) => c[2])));
    // The six fit in the window: no row is cut off by the footer.
    assert.ok(first.fits[0] <= first.fits[1], `the cards need ${first.fits[0]} pixels and have ${first.fits[1]}`);
    await shoot(call, 'noteoversigt', 'noteoversigt-lys.png');

    // Down to the cards, Right, Down a row; Up twice is back in the field.
    await focus(call, 'noteoversigt');
    await waitFor(async () => (await active()) === 'no-search', 'the search field');
    xdotool('key', 'Down');
    await waitFor(async () => (await active()) === `card:${TITLES[0]}`, 'the first card');
    xdotool('key', 'Right');
    await waitFor(async () => (await active()) === `card:${TITLES[1]}`, 'the second card');
    xdotool('key', 'Down');
    await waitFor(async () => (await active()) === `card:${TITLES[3]}`, 'the card below');
    xdotool('key', 'Up');
    await waitFor(async () => (await active()) === `card:${TITLES[1]}`, 'the first row again');
    xdotool('key', 'Up');
    await waitFor(async () => (await active()) === 'no-search', 'the search field again');

    // A search, Enter: the note opens in its window and the overview hides.
    xdotool('type', '--delay', '30', 'ida');
    await waitFor(async () => JSON.stringify(await cards()) === JSON.stringify([TITLES[3]]), 'the match');
    xdotool('key', 'Return');
    await waitFor(() => noteWindowFor(call, 'Ida'), 'the note in its window');
    await waitFor(async () => (await shown()) === false, 'the overview to hide');

    // Shown again it starts afresh: with one note open, only its card.
    await showAgain();
    await waitFor(async () => JSON.stringify(await cards()) === JSON.stringify([TITLES[3]]), 'the open note alone');
    assert.equal(await evalIn('noteoversigt', 'return document.getElementById("no-count").textContent;'), '1 fremme');
    assert.equal(await evalIn('noteoversigt', 'return document.getElementById("no-search").value;'), '');
    assert.equal(await evalIn('noteoversigt', 'return document.getElementById("no-heading").hidden;'), true);

    await setTheme(call, 'moerk');
    await waitFor(
      () => evalIn('noteoversigt', 'return document.body.classList.contains("dark") && getComputedStyle(document.querySelector(".no-card")).backgroundColor === "rgb(54, 36, 42)";'),
      'the dark pink card',
    );
    await shoot(call, 'noteoversigt', 'noteoversigt-moerk.png');

    // "Ny note", clicked: a note in the folder, in its window; the overview hides.
    const before = readdirSync(notes).filter((n) => n.endsWith('.md'));
    await focus(call, 'noteoversigt');
    await clickIn('document.getElementById("no-new")');
    const made = await waitFor(() => readdirSync(notes).find((n) => n.endsWith('.md') && !before.includes(n)), 'a new note file');
    assert.match(made, /^\d{4}-\d\d-\d\d \d\d\.\d\d\.md$/);
    assert.equal(readFileSync(path.join(notes, made), 'utf8'), '');
    await waitFor(() => noteWindowFor(call, made.slice(0, -3)), 'the new note in its window');
    await waitFor(async () => (await shown()) === false, 'the overview to hide');

    // "Noteliste" opens the note list window and hides the overview.
    await showAgain();
    await focus(call, 'noteoversigt');
    await clickIn('document.getElementById("no-list")');
    await waitFor(async () => (await call('test_window_visible', { label: 'noteliste' })) === true, 'the note list window');
    await waitFor(async () => (await shown()) === false, 'the overview to hide');
  } finally {
    if (started) await started.program.stop();
    watcher.kill('SIGTERM');
  }
});

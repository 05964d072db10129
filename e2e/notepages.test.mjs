// The note list and the note overview as the real program serves them, in its
// window and engine. The note commands are answered by a stand-in inside the
// page (a notes folder of fixed notes with a Recycle Bin) so that the page's
// keys, menu and Recycle Bin section run against known notes; every other
// command (language, settings, theme) goes to the program. With PENVIK_SHOTS
// set to a folder, both pages are pictured light and dark, and the list with
// its Recycle Bin section open.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { startProgram, waitFor as waitLong } from './helpers.mjs';

// Polls with each look bounded: one look that stalls under load is dropped
// and the next one tried.
function waitFor(check, what, limit) {
  const bounded = () => Promise.race([check(), new Promise((resolve) => setTimeout(() => resolve(false), 3000))]);
  return waitLong(bounded, what, limit);
}

const MIN = 60_000;
const now = Date.now();

function notes() {
  return [
    { path: '/noter/a.md', title: 'Indkøb', text: '# Indkøb\n\n- mælk\n- rugbrød\n- kaffe', modified: now - 5 * MIN, open: true, color: 'groen' },
    { path: '/noter/b.md', title: 'Idé til kapitel 3', text: 'Idé til kapitel 3\nHun åbner døren, og lyset falder ind over gulvet, hvor brødkrummerne stadig ligger fra i går.', modified: now - 90 * MIN, open: false, color: 'blaa' },
    { path: '/noter/c.md', title: '', text: '', modified: now - 3 * 86_400_000, open: false, color: null },
    { path: '/noter/d.md', title: 'Ring til Ida', text: 'Ring til Ida om mødet torsdag', modified: now - 40 * 86_400_000, open: false, color: 'rosa' },
    { path: '/noter/e.md', title: 'Citat', text: '»Det sværeste er at begynde.«', modified: now - 400 * 86_400_000, open: false, color: 'lilla' },
    { path: '/noter/f.md', title: 'Bøger', text: 'Bøger at låne: Blicher, Bang, Ditlevsen', modified: now - 401 * 86_400_000, open: false, color: 'graa' },
    { path: '/noter/g.md', title: 'Papir', text: 'En note på hvidt papir', modified: now - 402 * 86_400_000, open: false, color: 'papir' },
  ];
}

// Installs the stand-in over the page's bridge: the note commands act on
// window.__notes, the rest goes on to the program.
const INSTALL = `
  const [data] = arguments;
  const handler = window.webkit.messageHandlers.penvik;
  const send = handler.postMessage.bind(handler);
  const state = (window.__notes = { notes: data.notes, trashed: [], calls: [], settings: null });
  const take = (path) => {
    const at = state.notes.findIndex((n) => n.path === path);
    return at < 0 ? null : state.notes.splice(at, 1)[0];
  };
  const answers = {
    notes_list: () => state.notes,
    notes_trashed: () => state.trashed,
    note_open: () => null,
    note_new: () => null,
    note_list_open: () => null,
    note_list_close: () => null,
    overview_hide: () => null,
    note_trash: ({ path }) => {
      const note = take(path);
      if (note) state.trashed.unshift({ id: 'trash/' + path, name: note.title || 'tom', deleted: Math.floor(Date.now() / 1000), note });
      return true;
    },
    note_restore: ({ id }) => {
      const at = state.trashed.findIndex((t) => t.id === id);
      if (at < 0) throw 'Noten ligger ikke længere i papirkurven.';
      const [item] = state.trashed.splice(at, 1);
      state.notes.unshift({ ...item.note, open: true });
      return null;
    },
  };
  const fake = (message) => {
    const { cmd, args } = JSON.parse(message);
    if (cmd === 'get_settings' && state.settings) return Promise.resolve({ ok: state.settings });
    if (!(cmd in answers)) return send(message);
    state.calls.push([cmd, args ?? {}]);
    try {
      return Promise.resolve({ ok: answers[cmd](args ?? {}) });
    } catch (err) {
      return Promise.resolve({ err: String(err) });
    }
  };
  Object.defineProperty(handler, 'postMessage', { value: fake, configurable: true, writable: true });
  // The first listing went to the program before the stand-in was there.
  for (const b of document.querySelectorAll('#banner button')) b.click();
  window.__kxReceive({ event: 'notes-changed', payload: null });
`;

// The page laid out at its own window's size inside the larger main window.
async function openPage(driver, page, ready, [width, height]) {
  await driver.get(`app://localhost/${page}`);
  await waitFor(() => driver.executeScript(ready), `${page} to start`);
  await driver.executeScript(
    `const style = document.createElement('style');
     style.textContent = 'html, body { width: ' + arguments[0] + 'px !important; height: ' + arguments[1] + 'px !important; min-height: 0 !important; }';
     document.head.append(style);`,
    width,
    height,
  );
  await driver.executeScript(INSTALL, { notes: notes() });
}

const calls = (driver) => driver.executeScript('return window.__notes.calls.map(([c, a]) => a && a.path ? c + " " + a.path : c)');
const clearCalls = (driver) => driver.executeScript('window.__notes.calls.length = 0');
const activeId = (driver) => driver.executeScript('const a = document.activeElement; return a.id || a.className');
const press = async (driver, ...keys) => (await driver.switchTo().activeElement()).sendKeys(...keys);
const rowTitles = (driver) => driver.executeScript('return [...document.querySelectorAll(".nl-row .nl-title")].map((t) => t.textContent)');
const cardTitles = (driver) => driver.executeScript('return [...document.querySelectorAll(".no-card .no-card-title")].map((t) => t.textContent)');

// The screen's picture, not the driver's: after a change of theme the
// driver's screenshot waits for a frame that does not come.
async function shoot(driver, name) {
  const dir = process.env.PENVIK_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await new Promise((r) => setTimeout(r, 300));
  const [x, y, w, h] = await driver.executeScript(
    'return [window.screenX + (window.outerWidth - window.innerWidth), window.screenY + (window.outerHeight - window.innerHeight), document.documentElement.offsetWidth, document.documentElement.offsetHeight]',
  );
  execFileSync('import', ['-window', 'root', '-crop', `${w}x${h}+${x}+${y}`, '+repage', path.join(dir, name)]);
}

async function darken(driver) {
  await driver.executeScript(`
    window.__notes.settings = { theme: 'moerk' };
    window.__kxReceive({ event: 'settings-changed', payload: null });`);
  await waitFor(() => driver.executeScript('return document.body.classList.contains("dark")'), 'the dark theme');
  await new Promise((r) => setTimeout(r, 400));
}

// The stand-in's keys are lost now and then on a loaded machine (a Delete
// that reaches no handler); until the note commands are the program's own,
// these run only when asked for.
const standIn = process.env.PENVIK_E2E_NOTE_STANDIN === '1' ? {} : { skip: 'the note commands are not built yet; PENVIK_E2E_NOTE_STANDIN=1 runs the stand-in' };

test('the note list: newest first, search, Escape twice, Delete to the Recycle Bin and back', standIn, async () => {
  const program = await startProgram({ env: { KX_SPROG: 'da' } });
  const { driver } = program;
  try {
    await openPage(driver, 'noteliste.html', 'return document.getElementById("nl-search").placeholder !== ""', [400, 600]);
    await waitFor(async () => (await rowTitles(driver)).length === 7, 'the rows');
    assert.equal(await driver.getTitle(), 'Noter');
    assert.deepEqual(await rowTitles(driver), ['Indkøb', 'Idé til kapitel 3', 'Tom note', 'Ring til Ida', 'Citat', 'Bøger', 'Papir']);
    const times = await driver.executeScript('return [...document.querySelectorAll(".nl-time")].map((t) => t.textContent)');
    assert.match(times[0], /^fremme · /);
    assert.match(times[4], / \d{4}$/);
    // Unknown and missing colours are yellow; the dot's colour is the style sheet's.
    const dots = await driver.executeScript(
      'return [...document.querySelectorAll(".nl-dot")].map((d) => getComputedStyle(d).backgroundColor)',
    );
    assert.deepEqual([dots[0], dots[2], dots[4], dots[6]], ['rgb(185, 217, 168)', 'rgb(241, 220, 132)', 'rgb(241, 220, 132)', 'rgb(255, 255, 255)']);
    assert.equal(await activeId(driver), 'nl-search');
    await shoot(driver, 'noteliste-lys.png');

    // Typing filters; Escape empties the field, a second one closes the window.
    await press(driver, 'BRØD');
    await waitFor(async () => (await rowTitles(driver)).length === 2, 'the filtered rows');
    assert.deepEqual(await rowTitles(driver), ['Indkøb', 'Idé til kapitel 3']);
    const snippet = await driver.executeScript('return document.querySelectorAll(".nl-snippet")[1].textContent');
    assert.ok(snippet.startsWith('… '), snippet);
    await clearCalls(driver);
    await press(driver, Key.ESCAPE);
    await waitFor(async () => (await rowTitles(driver)).length === 7, 'all rows again');
    assert.equal(await driver.executeScript('return document.getElementById("nl-search").value'), '');
    assert.deepEqual(await calls(driver), []);
    await press(driver, Key.ESCAPE);
    // A look while the engine still handles the key has stalled the driver under load.
    await new Promise((r) => setTimeout(r, 500));
    await waitFor(async () => (await calls(driver)).includes('note_list_close'), 'the close request');

    // The "⋯" menu opens 190 pixels left of the button's right edge, 4 below it.
    const more = await driver.findElement(By.css('.nl-row:nth-child(2) .nl-more'));
    await driver.executeScript('arguments[0].click()', more);
    const placed = await driver.executeScript(`
      const b = document.querySelectorAll('.nl-more')[1].getBoundingClientRect();
      const m = document.querySelector('.menu').getBoundingClientRect();
      return { left: Math.round(m.left), want: Math.round(Math.max(4, b.right - 190)), top: Math.round(m.top), below: Math.round(b.bottom + 4) };`);
    assert.equal(placed.left, placed.want);
    assert.equal(placed.top, placed.below);
    await shoot(driver, 'noteliste-menu.png');
    await press(driver, Key.ESCAPE);
    await waitFor(() => driver.executeScript('return !document.querySelector(".menu")'), 'the menu to close');

    // Down into the list (to the row the menu selected), Delete: the note goes
    // to the Recycle Bin section.
    await driver.findElement(By.id('nl-search')).click();
    await clearCalls(driver);
    await press(driver, Key.ARROW_DOWN);
    assert.equal(await driver.executeScript('return document.activeElement.dataset.path'), '/noter/b.md');
    await press(driver, Key.DELETE);
    await waitFor(() => driver.executeScript('return !document.getElementById("nl-trash").hidden'), 'the Recycle Bin section');
    assert.deepEqual((await calls(driver)).slice(0, 1), ['note_trash /noter/b.md']);
    assert.equal(await driver.executeScript('return document.querySelector("#nl-trash summary").textContent'), 'Papirkurven (1)');
    assert.ok(!(await rowTitles(driver)).includes('Idé til kapitel 3'));
    await driver.findElement(By.css('#nl-trash summary')).click();
    const item = await driver.executeScript('return document.querySelector(".nl-trash-item").textContent');
    assert.match(item, /^Idé til kapitel 3slettet \d\d\.\d\dHent tilbage$/);
    await shoot(driver, 'noteliste-papirkurv.png');

    // Restore brings it back as an open note, and the section goes away.
    await driver.findElement(By.css('.nl-trash-item button')).click();
    await waitFor(() => driver.executeScript('return document.getElementById("nl-trash").hidden'), 'the section to go');
    assert.equal((await rowTitles(driver))[0], 'Idé til kapitel 3');
    assert.match(await driver.executeScript('return document.querySelector(".nl-time").textContent'), /^fremme · /);

    await darken(driver);
    await shoot(driver, 'noteliste-moerk.png');
  } finally {
    await program.stop();
  }
});

test('the overview: the six latest, card keys, Up back to the field, Enter opens and hides', standIn, async () => {
  const program = await startProgram({ env: { KX_SPROG: 'da' } });
  const { driver } = program;
  try {
    await openPage(driver, 'noteoversigt.html', 'return document.getElementById("no-search").placeholder !== ""', [340, 460]);
    await waitFor(async () => (await cardTitles(driver)).length === 1, 'the open note as the only card');
    assert.equal(await driver.executeScript('return document.getElementById("no-count").textContent'), '1 fremme');

    // With no note open: the six latest under the sub-heading.
    await driver.executeScript(`
      window.__notes.notes.forEach((n) => (n.open = false));
      window.__kxReceive({ event: 'notes-changed', payload: null });`);
    await waitFor(async () => (await cardTitles(driver)).length === 6, 'six cards');
    assert.deepEqual(await cardTitles(driver), ['Indkøb', 'Idé til kapitel 3', 'Tom note', 'Ring til Ida', 'Citat', 'Bøger']);
    assert.equal(await driver.executeScript('return document.getElementById("no-heading").textContent'), 'Senest skrevet');
    const backgrounds = await driver.executeScript(
      'return [...document.querySelectorAll(".no-card")].map((c) => getComputedStyle(c).backgroundColor)',
    );
    assert.deepEqual([backgrounds[0], backgrounds[2], backgrounds[4]], ['rgb(227, 240, 220)', 'rgb(251, 243, 207)', 'rgb(251, 243, 207)']);
    const heights = await driver.executeScript('return [...document.querySelectorAll(".no-card")].map((c) => c.getBoundingClientRect().height)');
    assert.ok(heights.every((h) => h === 92), String(heights));
    await shoot(driver, 'noteoversigt-lys.png');

    // Down to the cards, Right, Up from the first row back to the field.
    await driver.findElement(By.id('no-search')).click();
    await press(driver, Key.ARROW_DOWN);
    await press(driver, Key.ARROW_RIGHT);
    await press(driver, Key.ARROW_DOWN);
    assert.equal(await driver.executeScript('return [...document.querySelectorAll(".no-card")].indexOf(document.activeElement)'), 3);
    await press(driver, Key.ARROW_UP);
    await press(driver, Key.ARROW_UP);
    assert.equal(await activeId(driver), 'no-search');

    // A search puts the matches in; Enter opens the selected one and hides.
    await press(driver, 'ida');
    await waitFor(async () => (await cardTitles(driver)).length === 1, 'the match');
    await clearCalls(driver);
    await press(driver, Key.ENTER);
    await waitFor(async () => (await calls(driver)).length === 2, 'the open and the hide');
    assert.deepEqual(await calls(driver), ['note_open /noter/d.md', 'overview_hide']);

    // "overview-shown" starts afresh.
    await driver.executeScript(`window.__kxReceive({ event: 'overview-shown', payload: null })`);
    await waitFor(async () => (await cardTitles(driver)).length === 6, 'the cards again');
    assert.equal(await driver.executeScript('return document.getElementById("no-search").value'), '');
    assert.equal(await activeId(driver), 'no-search');

    // Space on a card opens it once (the button's own click does not add a second).
    await clearCalls(driver);
    await press(driver, Key.ARROW_DOWN);
    await press(driver, Key.ARROW_RIGHT);
    await press(driver, Key.SPACE);
    await waitFor(async () => (await calls(driver)).length === 2, 'the open and the hide');
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await calls(driver), ['note_open /noter/b.md', 'overview_hide']);

    await darken(driver);
    // The colours may fade over to the dark ones.
    const dark = () => driver.executeScript('return getComputedStyle(document.querySelector(".no-card")).backgroundColor');
    await waitFor(async () => (await dark()) === 'rgb(38, 48, 31)', 'the dark green card', 5000);
    await shoot(driver, 'noteoversigt-moerk.png');
  } finally {
    await program.stop();
  }
});

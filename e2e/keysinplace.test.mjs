// Every key typed goes where the writer sees the caret, with real X keys at
// a writer's pace and faster: Enter in a marked stretch ends the marks
// there, a footnote typed at the end of the text stays in its definition
// (and a definition of several lines is one note), and Backspace in
// suggestion mode marks the character the writer sees before the caret.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { focusWindowForKeys, invokeFromPage, savedText, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const DELAYS = ['20', '200'];

// One program serves every case; each sets the text it starts from.
let program;
before(async () => {
  program = await startWithText('Tekst.md', 'Start\n');
  await focusWindowForKeys(program.driver);
});
after(async () => {
  await program?.stop();
});

// The editor's text set as an outside change would set it (suggestion mode
// leaves those alone), the caret at `caret`.
function setText(driver, text, caret) {
  return driver.executeScript(
    `const view = document.querySelector('.cm-content').cmTile.root.view;
     view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, selection: { anchor: arguments[1] }, userEvent: 'input.external' });
     view.focus();`,
    text,
    caret,
  );
}

// The editor's text with "|" at the caret.
function shown(driver) {
  return driver.executeScript(
    `const view = document.querySelector('.cm-content').cmTile.root.view;
     const d = view.state.doc.toString(), at = view.state.selection.main.head;
     return d.slice(0, at) + '|' + d.slice(at);`,
  );
}

async function editorShows(driver, want, what) {
  await waitFor(async () => (await shown(driver)) === want, what).catch(async (err) => {
    throw new Error(`${err.message}; the editor holds ${JSON.stringify(await shown(driver))}`);
  });
}

const saved = (file, want, what) => savedText(file, what, (text) => text === want);

const MARKS = [
  ['ctrl+b', '**', '**'],
  ['ctrl+i', '*', '*'],
  ['ctrl+u', '<u>', '</u>'],
  ['ctrl+shift+x', '~~', '~~'],
  ['alt+shift+5', '~~', '~~'],
  ['ctrl+shift+d', '{--', '--}'],
];

test('Enter in a marked stretch ends its marks there; the new paragraph is plain', async () => {
  const { driver, file } = program;
  for (const delay of DELAYS) {
    const type = (text) => xdotool('type', '--delay', delay, '--', text);
    const key = (...keys) => xdotool('key', '--delay', delay, ...keys);
    for (const [markKey, o, c] of MARKS) {
      const what = (where) => `${markKey}, Enter ${where}, at ${delay} ms per key`;

      // The writer's way: the mark's key in a word, on with the word, Enter,
      // the next paragraph. (Letters outside the US layout are left out:
      // xdotool maps each to a spare key, and at speed some get lost.)
      await setText(driver, '', 0);
      type('Hun skrev ord');
      key(markKey);
      type('ene');
      key('Return');
      type('Naeste afsnit.');
      // The editor first: two keys make "~~", and the file may still hold the last one's text.
      await editorShows(driver, `Hun skrev ${o}ordene${c}\nNaeste afsnit.|`, what('at the end'));
      await saved(file, `Hun skrev ${o}ordene${c}\nNaeste afsnit.`, what('at the end: saved'));

      // Enter in the middle of the stretch and just after its opening mark.
      const text = `Hun skrev ${o}måløse${c} ord.`;
      const start = 'Hun skrev '.length + o.length;
      const cases = [
        ['in the middle', start + 3, `Hun skrev ${o}mål${c}\nNy |${o}øse${c} ord.`],
        ['after the opening mark', start, `Hun skrev \nNy |${o}måløse${c} ord.`],
      ];
      for (const [where, caret, want] of cases) {
        await setText(driver, text, caret);
        key('Return');
        type('Ny ');
        await editorShows(driver, want, what(where));
      }
    }
  }
});

const noteField = 'document.querySelector(\'textarea[data-label="1"]\')';

test('a footnote typed in place goes into its definition, letter by letter', async () => {
  const { driver, file } = program;
  for (const delay of DELAYS) {
    const type = (text) => xdotool('type', '--delay', delay, '--', text);
    const key = (...keys) => xdotool('key', '--delay', delay, ...keys);
    await setText(driver, 'Min tekst her.\n', 'Min tekst'.length);
    key('ctrl+alt+f');
    // The note's field in the right panel takes the focus; Escape gives it back.
    await waitFor(() => driver.executeScript(`return document.activeElement === ${noteField}`), 'the note field focused');
    key('Escape');
    await waitFor(() => driver.executeScript('return !!document.activeElement?.closest(".cm-content")'), 'the editor focused again');
    key('ctrl+End');
    type('Min note.');
    const want = 'Min tekst[^1] her.\n\n[^1]: Min note.';
    await editorShows(driver, `${want}|`, `the note typed at ${delay} ms per key`);
    await saved(file, want, `the note typed at ${delay} ms per key: saved`);
    // The caret leaves the note: it hides, and the editor shows the body only.
    key('ctrl+Home');
    await waitFor(async () => !(await driver.executeScript('return document.querySelector(".cm-content").textContent')).includes('Min note'), `the note hidden (${delay} ms)`);
  }
});

test('a definition with indented lines is one note: hidden whole, shown whole in the tab, stored whole', async () => {
  const { driver, file } = program;
  const text = 'Tekst[^1] her.\n\n[^1]: K linje 1\n    fortsat linje 2\n';
  await setText(driver, text, 0);
  await saved(file, text, 'the text with a note of two lines');
  const content = await driver.executeScript('return document.querySelector(".cm-content").textContent');
  assert.ok(!content.includes('linje'), `both lines hidden: ${JSON.stringify(content)}`);
  // The text window opens its footnotes tab on the note, as after Ctrl+Alt+F.
  await driver.executeScript("window.dispatchEvent(new CustomEvent('kx-footnote', { detail: '1' }))");
  await waitFor(() => driver.executeScript(`return document.activeElement === ${noteField}`), 'the note field focused');
  assert.equal(await driver.executeScript(`return ${noteField}.value`), 'K linje 1\nfortsat linje 2');
  xdotool('key', '--delay', '20', 'ctrl+End');
  xdotool('type', '--delay', '20', '--', ' og 3');
  xdotool('key', 'Return');
  await saved(file, 'Tekst[^1] her.\n\n[^1]: K linje 1 fortsat linje 2 og 3\n', 'the whole note stored');
  xdotool('key', 'Escape');
});

// Suggestion mode, switched on from the editor's context menu.
async function suggestChanges(driver) {
  const origin = await driver.executeScript('return [window.screenX, window.screenY]');
  const at = await driver.executeScript(`const r = document.querySelector('.cm-line').getBoundingClientRect(); return [r.left + 5, r.top + r.height / 2];`);
  const before = JSON.stringify(await invokeFromPage(driver, 'test_context_menu', { label: 'main' }));
  xdotool('mousemove', String(Math.round(origin[0] + at[0])), String(Math.round(origin[1] + at[1])), 'click', '3');
  await waitFor(async () => {
    const menu = await invokeFromPage(driver, 'test_context_menu', { label: 'main' });
    return JSON.stringify(menu) !== before && menu.some((i) => i.label === 'Foreslå rettelser');
  }, 'the context menu');
  await invokeFromPage(driver, 'test_context_menu_choose', { label: 'main', item: 'Foreslå rettelser' });
  // The menu itself closes with Escape, as after a choice made with the mouse.
  xdotool('key', 'Escape');
  await focusWindowForKeys(driver);
}

test('suggestion mode: Backspace and Delete take what the writer sees beside the caret', async () => {
  const { driver, file } = program;
  await setText(driver, 'Hun gik hjem\n', 12);
  await suggestChanges(driver);
  for (const delay of DELAYS) {
    const type = (text) => xdotool('type', '--delay', delay, '--', text);
    const key = (...keys) => xdotool('key', '--delay', delay, ...keys);
    const cases = [
      // [what, text, caret, typed, keys, the text after with "|" at the caret]
      ['End, Backspace ×3', 'Hun gik hjem\n', 12, ' nyt mere', ['End', ...Array(3).fill('BackSpace')], 'Hun gik hjem{++ nyt m|++}\n'],
      ['End, Backspace ×9', 'Hun gik hjem\n', 12, ' nyt mere', ['End', ...Array(9).fill('BackSpace')], 'Hun gik hjem|\n'],
      ['End, Backspace ×10', 'Hun gik hjem\n', 12, ' nyt mere', ['End', ...Array(10).fill('BackSpace')], 'Hun gik hje|{~~m~>~~}\n'],
      ['Home, Delete ×1', 'hjem\n', 0, 'Nyt ', ['Home', 'Delete'], '{++|yt ++}hjem\n'],
      ['Home, Delete ×4', 'hjem\n', 0, 'Nyt ', ['Home', ...Array(4).fill('Delete')], '|hjem\n'],
    ];
    for (const [what, text, caret, typed, keys, want] of cases) {
      await setText(driver, text, caret);
      type(typed);
      // The typing seen as a suggestion before the keys that take it back.
      const suggested = `${text.slice(0, caret)}{++${typed}|++}${text.slice(caret)}`;
      await editorShows(driver, suggested, `${what}: the typing suggested (${delay} ms)`);
      key(...keys);
      // The editor first: until the next save the file may hold the text as it was set.
      await editorShows(driver, want, `${what} at ${delay} ms per key`);
      await saved(file, want.replace('|', ''), `${what} at ${delay} ms per key: saved`);
    }
  }
});

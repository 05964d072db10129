// Every key typed goes where the writer sees the caret, with real X keys at
// a writer's pace and faster: Enter in a marked stretch ends the marks
// there (between a mark's two characters too, and a paste of paragraphs
// inside marks likewise), a footnote typed at the end of the text stays in
// its definition (and a definition of several lines or paragraphs is one
// note; Enter in a note's field gives the keys back to the text), typing or
// a paste among the hidden blocks that end a text goes into the body,
// Replace all meets the places find counts, and Backspace in suggestion mode
// marks the character the writer sees before the caret. The keys of the
// marks, the notes, the hidden blocks and find run on the American and the
// Danish layout.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { focusWindowForKeys, invokeFromPage, savedText, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const DELAYS = ['20', '200'];

// The X server's layout, set with setxkbmap (and put back after the file).
const layoutNow = () => /^layout:\s*(\S+)/m.exec(spawnSync('setxkbmap', ['-query'], { encoding: 'utf8' }).stdout ?? '')?.[1] ?? 'us';
const setLayout = (layout) => spawnSync('setxkbmap', ['-layout', layout, '-option', '']).status === 0;
const LAYOUTS = ['us', 'dk'];
let layoutBefore = null;

// One program serves every case; each sets the text it starts from.
let program;
before(async () => {
  layoutBefore = layoutNow();
  program = await startWithText('Tekst.md', 'Start\n');
  await focusWindowForKeys(program.driver);
});
after(async () => {
  await program?.stop();
  if (layoutBefore) setLayout(layoutBefore);
});

// Each layout in turn; where the server cannot switch, the test says so.
async function onLayouts(t, fn) {
  for (const layout of LAYOUTS) {
    if (!setLayout(layout)) {
      t.diagnostic(`the ${layout} layout could not be set on this X server`);
      continue;
    }
    // The program follows the server's keymap: a probe key types the layout's character.
    const shifted = layout === 'dk' ? '(' : '*';
    await waitFor(async () => {
      await setText(program.driver, '', 0);
      xdotool('key', 'shift+8');
      await waitFor(async () => (await shown(program.driver)) !== '|', 'the probe key', 5000);
      return (await shown(program.driver)) === `${shifted}|`;
    }, `Shift+8 to type "${shifted}" on the ${layout} layout`);
    await fn(layout);
  }
}

// Puts `text` on the X clipboard as another program would; the child ends the offer.
function offer(text) {
  const child = spawn('xclip', ['-selection', 'clipboard', '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(text);
  return child;
}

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

// The text with "|" at the caret (or "⟨" and "⟩" around a selection) set in the editor.
function setMarked(driver, marked) {
  const anchor = marked.includes('⟨') ? marked.indexOf('⟨') : marked.indexOf('|');
  const head = marked.includes('⟨') ? marked.indexOf('⟩') - 1 : anchor;
  return driver.executeScript(
    `const view = document.querySelector('.cm-content').cmTile.root.view;
     view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, selection: { anchor: arguments[1], head: arguments[2] }, userEvent: 'input.external' });
     view.focus();`,
    marked.replace(/[|⟨⟩]/g, ''),
    anchor,
    head,
  );
}

test('Enter between the two characters of a mark, or over a selection in a stretch, leaves the mark whole; a paste of paragraphs in a mark closes and opens it at each', async (t) => {
  const { driver, file } = program;
  await onLayouts(t, async (layout) => {
    const key = (...keys) => xdotool('key', '--delay', '60', ...keys);
    const type = (text) => xdotool('type', '--delay', '60', '--', text);
    // [before, the text after Enter and "Ny"]
    const enters = [
      ['Et **fed tekst*|*', 'Et **fed tekst**\nNy|'],
      ['Et **fed tekst*|* her.', 'Et **fed tekst**\nNy|her.'],
      ['Et *|*fed** her.', 'Et \nNy|**fed** her.'],
      ['Et __fed_|_ her.', 'Et __fed__\nNy|her.'],
      ['Et ~|~streg~~ her.', 'Et \nNy|~~streg~~ her.'],
      ['Et ~~streg~|~ her.', 'Et ~~streg~~\nNy|her.'],
      ['Et <u>und</|u> her.', 'Et <u>und</u>\nNy|her.'],
      ['Et {-|-dæmpet--} her.', 'Et \nNy|{--dæmpet--} her.'],
      ['Et ***fed og kursiv*|** her.', 'Et ***fed og kursiv***\nNy|her.'],
      ['- punkt **fed tekst*|*', '- punkt **fed tekst**\n  Ny|', 'shift+Return'],
      ['Et **fed ⟨tekst⟩ her**.', 'Et **fed** \nNy|**her**.'],
    ];
    for (const [before, want, enter = 'Return'] of enters) {
      await setMarked(driver, before);
      key(enter);
      type('Ny');
      await editorShows(driver, want, `Enter at ${before} (${layout})`);
    }
    await saved(file, enters[enters.length - 1][1].replace('|', ''), `the last one saved (${layout})`);
    const pastes = [
      ['Et **fed| tekst** her.', 'Et **fedførste afsnit**\n\n**andet afsnit| tekst** her.'],
      ['Et ~~str|eg~~ her.', 'Et ~~strførste afsnit~~\n\n~~andet afsnit|eg~~ her.'],
      ['Et <u>und|er</u> her.', 'Et <u>undførste afsnit</u>\n\n<u>andet afsnit|er</u> her.'],
    ];
    const clip = offer('første afsnit\n\nandet afsnit');
    try {
      for (const [before, want] of pastes) {
        await setMarked(driver, before);
        key('ctrl+v');
        await editorShows(driver, want, `a paste at ${before} (${layout})`);
      }
    } finally {
      clip.kill();
    }
    await saved(file, pastes[pastes.length - 1][1].replace('|', ''), `the last paste saved (${layout})`);
  });
});

test('Enter in a footnote typed in place gives the keys back to the text, and a note of two paragraphs keeps them when edited in the tab', async (t) => {
  const { driver, file } = program;
  await onLayouts(t, async (layout) => {
    const key = (...keys) => xdotool('key', '--delay', '60', ...keys);
    const type = (text) => xdotool('type', '--delay', '60', '--', text);
    // Letters outside the US layout go only where the layout has them.
    const first = layout === 'dk' ? 'Første del.' : 'Forste del.';
    const text = 'Hun så fyret i klitten.\n';
    await setText(driver, text, 'Hun så fyret'.length);
    key('ctrl+alt+f');
    await waitFor(() => driver.executeScript(`return document.activeElement === ${noteField}`), `the note field focused (${layout})`);
    type(first);
    key('Return');
    await waitFor(() => driver.executeScript('return !!document.activeElement?.closest(".cm-content")'), `the text has the keys after Enter (${layout})`);
    type('Anden del.');
    key('Escape');
    type(' slut');
    const want = `Hun så fyret[^1]Anden del. slut i klitten.\n\n[^1]: ${first}`;
    await editorShows(driver, want.replace(' i klitten', '| i klitten'), `the keys after the note (${layout})`);
    await saved(file, want, `the note and the text saved (${layout})`);

    // Typed in the text itself, at its end: Enter goes on with the note; twice, it ends it.
    await setText(driver, text, 'Hun så fyret'.length);
    key('ctrl+alt+f');
    await waitFor(() => driver.executeScript(`return document.activeElement === ${noteField}`), `the note field focused again (${layout})`);
    key('Escape');
    await waitFor(() => driver.executeScript('return !!document.activeElement?.closest(".cm-content")'), `the editor focused (${layout})`);
    key('ctrl+End');
    type(first);
    key('Return');
    type('Anden del.');
    key('Return', 'Return');
    type('Efter.');
    const inText = `Hun så fyret[^1] i klitten.\n\n[^1]: ${first}\n    Anden del.\n\nEfter.`;
    await editorShows(driver, `${inText}|`, `the note typed in the text (${layout})`);
    await saved(file, inText, `the note typed in the text saved (${layout})`);

    // A note of two paragraphs, as a writer types it by hand, edited in the tab.
    const two = 'Tekst[^1] her.\n\n[^1]: Første afsnit.\n\n    Andet afsnit.\n';
    await setText(driver, two, 0);
    await saved(file, two, `the note of two paragraphs (${layout})`);
    await driver.executeScript("window.dispatchEvent(new CustomEvent('kx-footnote', { detail: '1' }))");
    await waitFor(() => driver.executeScript(`return document.activeElement === ${noteField}`), `the note field focused (${layout})`);
    assert.equal(await driver.executeScript(`return ${noteField}.value`), 'Første afsnit.\n\nAndet afsnit.');
    key('ctrl+End');
    type(' Mere.');
    key('shift+Return', 'shift+Return');
    type('Tredje.');
    key('Return');
    await saved(file, 'Tekst[^1] her.\n\n[^1]: Første afsnit.\n\n    Andet afsnit. Mere.\n\n    Tredje.\n', `the paragraphs stored (${layout})`);
  });
});

test('typing or a paste among the hidden blocks that end a text goes into the body, in a text of clippings too', async (t) => {
  const { driver, file } = program;
  const clip = (id, text) => `<!-- kx:parkeret id=${id} dato=2026-01-02\n${text}\n-->\n`;
  const CLIPS = `${clip('p1', 'Et klip.')}\n${clip('p2', 'To.')}`;
  const SOURCES = '<!-- kx:kilder\n[{"id":"nielsen2020","type":"book","title":"Fyret"}]\n-->\n';
  await onLayouts(t, async (layout) => {
    const key = (...keys) => xdotool('key', '--delay', '60', ...keys);
    const type = (text) => xdotool('type', '--delay', '60', '--', text);
    for (const [what, caret] of [
      ['at the start', 0],
      ['on the last closing line', CLIPS.length - 1],
      ['at the end', CLIPS.length],
    ]) {
      await setText(driver, CLIPS, caret);
      type('hej med dig');
      await editorShows(driver, `hej med dig|\n\n${CLIPS}`, `typing ${what} of a text of clippings (${layout})`);
    }
    await saved(file, `hej med dig\n\n${CLIPS}`, `the typing saved (${layout})`);
    // A click into the empty page, then typing.
    await setText(driver, CLIPS, 0);
    const box = await driver.executeScript('const r = document.querySelector(".cm-content").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + 60), window.screenX, window.screenY]');
    xdotool('mousemove', String(box[2] + box[0]), String(box[3] + box[1]), 'click', '1');
    type('klik');
    await editorShows(driver, `klik|\n\n${CLIPS}`, `typing after a click into a text of clippings (${layout})`);

    const text = `Tekst her.\n\n${SOURCES}`;
    const pasted = offer('Nyt afsnit.');
    try {
      await setText(driver, text, 0);
      key('ctrl+End', 'ctrl+v');
      await editorShows(driver, `Tekst her.\n\nNyt afsnit.|\n\n${SOURCES}`, `Ctrl+End and a paste before the source list (${layout})`);
    } finally {
      pasted.kill();
    }
    await saved(file, `Tekst her.\n\nNyt afsnit.\n\n${SOURCES}`, `the paste saved (${layout})`);
    // Ctrl+End and "/" there: the command menu opens on the "/" in the body.
    await setText(driver, text, 0);
    key('ctrl+End');
    type('/');
    await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-cmd-menu")'), `the command menu after Ctrl+End and "/" (${layout})`);
    await editorShows(driver, `Tekst her.\n\n/|\n\n${SOURCES}`, `the "/" in the body (${layout})`);
    key('Escape');
    await waitFor(() => driver.executeScript('return !document.querySelector(".kx-cmd-menu")'), `the command menu closed (${layout})`);
  });
});

test('Replace all replaces what find counts: in the footnotes too, never in a hidden block', async (t) => {
  const { driver, file } = program;
  const PARKED = '<!-- kx:parkeret id=p1 dato=2026-01-02\nEt ord gemt.\n-->\n';
  const text = `Et ord her[^1] og[^2].\n\n[^1]: Et ord.\n[^2]: Andet ord.\n\n${PARKED}`;
  await onLayouts(t, async (layout) => {
    const key = (...keys) => xdotool('key', '--delay', '60', ...keys);
    const type = (text) => xdotool('type', '--delay', '60', '--', text);
    await setText(driver, text, 0);
    key('ctrl+h');
    await waitFor(() => driver.executeScript('return document.activeElement?.classList.contains("kx-find-input")'), `the find field (${layout})`);
    key('ctrl+a');
    type('ord');
    await waitFor(() => driver.executeScript('return document.querySelector(".kx-find-count").textContent === "3"'), `three places counted (${layout})`);
    // Into the replacement's field with a click, as a writer goes there.
    const at = await driver.executeScript('const r = document.querySelector(".kx-find-replace").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), window.screenX, window.screenY]');
    xdotool('mousemove', String(at[2] + at[0]), String(at[3] + at[1]), 'click', '1');
    await waitFor(() => driver.executeScript('return document.activeElement?.classList.contains("kx-find-replace")'), `the replacement's field (${layout})`);
    key('ctrl+a');
    type('ting');
    key('ctrl+Return');
    const want = `Et ting her[^1] og[^2].\n\n[^1]: Et ting.\n[^2]: Andet ting.\n\n${PARKED}`;
    await waitFor(async () => (await shown(driver)).replace('|', '') === want, `all three replaced (${layout})`).catch(async (err) => {
      throw new Error(`${err.message}; the editor holds ${JSON.stringify(await shown(driver))}`);
    });
    key('Escape');
    await saved(file, want, `the replacements saved (${layout})`);
  });
});

test('Home or End on a match find selected at the end of a note: the caret stays on the note, and typing goes there', async (t) => {
  const { driver, file } = program;
  const text = 'Første afsnit[^1].\n\n[^1]: Noten slutter med her\n\nAndet afsnit.\n';
  const noteLine = "[...document.querySelectorAll('.cm-line')].find((l) => l.textContent.includes('Noten slutter'))";
  await onLayouts(t, async (layout) => {
    const key = (...keys) => xdotool('key', '--delay', '60', ...keys);
    for (const [end, typed, want] of [
      ['End', ' og slut', 'Første afsnit[^1].\n\n[^1]: Noten slutter med her og slut|\n\nAndet afsnit.\n'],
      ['Home', '', 'Første afsnit[^1].\n\n|[^1]: Noten slutter med her\n\nAndet afsnit.\n'],
    ]) {
      // A find bar left open (Ctrl+F would close it) goes first, by its own Escape.
      if (await driver.executeScript('const f = document.querySelector(".kx-find-input"); f?.focus(); return !!f')) {
        key('Escape');
        await waitFor(() => driver.executeScript('return !document.querySelector(".kx-find")'), `the find bar closed (${layout})`);
      }
      await setText(driver, text, 0);
      key('ctrl+f');
      await waitFor(() => driver.executeScript('return document.activeElement?.classList.contains("kx-find-input")'), `the find field (${layout})`);
      key('ctrl+a');
      xdotool('type', '--delay', '60', '--', 'her');
      await waitFor(() => driver.executeScript('return document.querySelector(".kx-find-count").textContent === "1"'), `one place counted (${layout})`);
      key('Return', 'Escape');
      await waitFor(() => driver.executeScript('return !!document.activeElement?.closest(".cm-content")'), `the editor focused (${layout})`);
      key(end);
      if (typed) xdotool('type', '--delay', '60', '--', typed);
      await editorShows(driver, want, `${end} on the match, then typing (${layout})`);
      // The caret is drawn on the note's line, which is shown.
      await waitFor(
        () =>
          driver.executeScript(`const line = ${noteLine}; const c = document.querySelector('.cm-cursor');
            if (!line || !c) return false;
            const l = line.getBoundingClientRect(), r = c.getBoundingClientRect();
            return r.top >= l.top - 2 && r.bottom <= l.bottom + 2;`),
        `the caret drawn on the note's line after ${end} (${layout})`,
      );
    }
    await saved(file, 'Første afsnit[^1].\n\n[^1]: Noten slutter med her\n\nAndet afsnit.\n', `the text saved (${layout})`);
  });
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

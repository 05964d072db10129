// The note list made in advance (KX_NOTELISTE_KLAR=1 lets a test program do
// what the program does for every writer): hidden with its page loaded, kept
// current while hidden, shown as a fresh list when asked for, made again after
// each close, and made anew when the language changed in between.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startWithNotes, waitFor } from './helpers.mjs';

const NOTES = [
  ['Indkøb.md', '# Indkøb\n\n- mælk\n- kaffe\n', 60],
  ['Ida.md', 'Ring til Ida om mødet torsdag\n', 3600],
  ['Citat.md', 'Citat\n»Det sværeste er at begynde.«\n', 86_400],
];

async function start() {
  const { program, call } = await startWithNotes({ KX_NOTELISTE_KLAR: '1' }, { files: NOTES });
  const evalIn = (script) => call('test_eval', { label: 'noteliste', script });
  const exists = async () => (await call('test_windows')).includes('noteliste');
  const visible = () => call('test_window_visible', { label: 'noteliste' });
  const titles = () => evalIn('return [...document.querySelectorAll(".nl-row .nl-title")].map((e) => e.textContent);');
  // A hidden list whose page shows `n` rows.
  const prepared = (n) =>
    waitFor(async () => (await exists()) && !(await visible()) && (await titles())?.length === n, `a prepared list of ${n}`);
  const close = async () => {
    await evalIn('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })); return true;');
    await waitFor(async () => !(await exists()), 'the list to close');
  };
  return { program, call, evalIn, exists, visible, titles, prepared, close };
}

test('the prepared note list: hidden, kept current, shown fresh, made again after a close', async () => {
  const p = await start();
  try {
    // No notes were open at start: the first list is made when asked for.
    assert.equal(await p.exists(), false);
    assert.equal(await p.call('note_list_open'), null);
    await waitFor(async () => (await p.visible()) && (await p.titles())?.length === 3, 'the first list');
    await p.evalIn(`const s = document.getElementById("nl-search");
      s.value = "ida"; s.dispatchEvent(new Event("input")); return true;`);
    assert.deepEqual(await p.titles(), ['Ring til Ida om mødet torsdag']);
    await p.close();

    // Made again, hidden, with every note.
    await p.prepared(3);
    // A new note reaches the hidden list.
    assert.equal(await p.call('note_new'), null);
    await p.prepared(4);

    assert.equal(await p.call('note_list_open'), null);
    await waitFor(() => p.visible(), 'the list shown');
    assert.equal(await p.call('test_window_title', { label: 'noteliste' }), 'Noter');
    // A fresh list: no search left from before, the newest note first and
    // selected, the focus in the search field.
    // The page hears that it is shown a moment after the window is mapped.
    const fresh = { search: '', focus: 'nl-search', selected: ['Tom note'] };
    let state = null;
    await waitFor(async () => {
      state = await p.evalIn(`return {
        search: document.getElementById("nl-search").value,
        focus: document.activeElement?.id ?? null,
        selected: [...document.querySelectorAll('.nl-row[aria-selected="true"] .nl-title')].map((e) => e.textContent),
      };`);
      return state.search === fresh.search && state.focus === fresh.focus && state.selected.join('\n') === fresh.selected.join('\n');
    }, 'a fresh list', undefined, () => state);
    assert.deepEqual(state, fresh);
    assert.deepEqual(await p.titles(), ['Tom note', 'Indkøb', 'Ring til Ida om mødet torsdag', 'Citat']);
    // Asking again while it is shown keeps the one window.
    assert.equal(await p.call('note_list_open'), null);
    assert.equal((await p.call('test_windows')).filter((l) => l === 'noteliste').length, 1);
    await p.close();
    await p.prepared(4);
  } finally {
    await p.program.stop();
  }
});

test('a list prepared before the language changed is made anew in the new language', async () => {
  const p = await start();
  try {
    await p.call('note_list_open');
    await waitFor(async () => (await p.visible()) && (await p.titles())?.length === 3, 'the first list');
    await p.close();
    await p.prepared(3);
    const settings = await p.call('get_settings', {});
    assert.equal(await p.call('save_settings', { settings: { ...settings, language: 'en' } }), null);
    // The page that called loads again in the new language: a call it was
    // making then is asked again once it is back.
    await waitFor(async () => {
      try {
        return (await p.call('note_list_open')) === null;
      } catch (err) {
        if (err.name === 'NoSuchFrameError' || /unload/.test(err.message)) return false;
        throw err;
      }
    }, 'the note list opened after the page came back in English');
    await waitFor(async () => (await p.visible()) && (await p.titles())?.length === 3, 'the list shown');
    assert.equal(await p.call('test_window_title', { label: 'noteliste' }), 'Notes');
    assert.equal(await p.evalIn('return document.getElementById("nl-search").placeholder;'), 'Search notes');
  } finally {
    await p.program.stop();
  }
});

// Real keys (xdotool): a new text named after its first line keeps its
// versions under its new name, an edit made in the program is never listed as
// a change from outside, and the next new text, under the old placeholder
// name, starts without the chapter's versions.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const type = (text) => xdotool('type', '--delay', '40', '--', text);

// The window with this label takes the real keyboard.
async function focus(driver, label) {
  const xid = await waitFor(() => invokeFromPage(driver, 'test_x11_window', { label }), `the X window of ${label}`);
  // A window just made is not mapped yet: the focus is given once it is.
  await waitFor(() => {
    xdotool('windowfocus', '--sync', String(xid));
    return true;
  }, `the focus on ${label}`);
}

async function saved(file, want, what) {
  await waitFor(() => existsSync(file) && readFileSync(file, 'utf8') === want, what).catch((err) => {
    throw new Error(`${err.message}; the file reads ${JSON.stringify(existsSync(file) ? readFileSync(file, 'utf8') : null)}`);
  });
}

// [source, text] of each version of `file`, latest first.
async function versions(driver, file) {
  const list = await invokeFromPage(driver, 'history_list', { path: file });
  if (!Array.isArray(list)) return null;
  const out = [];
  for (const v of list) out.push([v.source, (await invokeFromPage(driver, 'history_get', { id: v.id }))?.text]);
  return out;
}

test('a text named after its first line takes its versions along, and the next new text starts without them', async () => {
  const program = await startWithText('Noter.md', 'Noter til bogen.\n');
  const { driver } = program;
  const folder = path.dirname(program.file);
  const untitled = path.join(folder, 'Uden titel.md');
  const chapter = path.join(folder, 'Kapitel et.md');
  try {
    await focus(driver, 'main');
    xdotool('key', 'ctrl+n');
    await waitFor(() => existsSync(untitled), 'the new text on disk');
    await waitFor(async () => (await invokeFromPage(driver, 'test_window_title', { label: 'tekst-1' })) === 'Uden titel', 'the new window');
    await focus(driver, 'tekst-1');

    type('Kapitel et');
    xdotool('key', 'Return');
    type('Det var en kold nat i byen.');
    const first = 'Kapitel et\nDet var en kold nat i byen.';
    await saved(chapter, first, 'the text named after its first line, with all the typing');
    assert.equal(existsSync(untitled), false);

    // Select all and paste, in the program: the copied text replaces a longer one.
    xdotool('key', 'ctrl+a', 'ctrl+c', 'ctrl+End');
    type(' Mere.');
    await saved(chapter, `${first} Mere.`, 'the added words');
    xdotool('key', 'ctrl+a', 'ctrl+v');
    await saved(chapter, first, 'the pasted text');

    const kept = await waitFor(async () => {
      const v = await versions(driver, chapter);
      return v && v[0]?.[1] === first ? v : null;
    }, 'the pasted text as the latest version');
    // Its first sight when new, then every save since, folded into one.
    assert.deepEqual(kept, [['app', first], ['first', '']], 'the chapter keeps every version, and none made here is a change from outside');
    assert.deepEqual(await versions(driver, untitled), [], 'nothing is left under the placeholder name');

    // Ctrl+N again: a new, empty "Uden titel.md" with no versions but its own.
    xdotool('key', 'ctrl+n');
    await waitFor(async () => (await invokeFromPage(driver, 'test_window_title', { label: 'tekst-2' })) === 'Uden titel', 'the second new window');
    assert.equal(readFileSync(untitled, 'utf8'), '');
    const fresh = await waitFor(async () => {
      const v = await versions(driver, untitled);
      return v && v.length > 0 ? v : null;
    }, 'the new text opened');
    assert.deepEqual(fresh, [['first', '']]);
    assert.deepEqual((await versions(driver, chapter))[0], ['app', first]);
  } finally {
    await program.stop();
  }
});

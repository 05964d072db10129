// The version history in the real program: opening a text stores its first
// version, a save from the editor a second one with a summary; the page lists,
// names and fetches them, and the start thinned the history once.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { editorAtEnd, invokeFromPage, startWithText, waitFor } from './helpers.mjs';

test('versions of the open text are listed, named and fetched through the bridge', async () => {
  const program = await startWithText('Historie.md', 'Første linje\n');
  try {
    const { driver, file, home } = program;
    const list = () => invokeFromPage(driver, 'history_list', { path: file });
    const first = await waitFor(async () => {
      const entries = await list();
      return entries && entries.length === 1 ? entries : null;
    }, 'the first version');
    assert.equal(first[0].source, 'first');

    const content = await editorAtEnd(driver);
    await content.sendKeys('Ny sætning her');
    let last = null;
    const entries = await waitFor(async () => {
      const e = await list();
      last = e;
      // Saves within ten minutes fold into one version, whose summary follows.
      return e && e.length === 2 && e[0].summary && e[0].summary.added === 3 ? e : null;
    }, 'a second version after the save').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(last)} ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });
    assert.equal(entries[0].source, 'app');
    assert.deepEqual(entries[0].summary, { place: '»Første linje Ny sætning her …«', added: 3, removed: 0 });

    assert.equal(await invokeFromPage(driver, 'history_label', { id: entries[1].id, label: '  Sendt  ' }), null);
    const named = await list();
    assert.equal(named[1].label, 'Sendt');
    const got = await invokeFromPage(driver, 'history_get', { id: entries[1].id });
    assert.equal(got.text, 'Første linje\n');
    assert.deepEqual(got.authors, []);

    const log = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log');
    await waitFor(() => readFileSync(log, 'utf8').includes(' historik udtyndet: 0 versioner\n'), 'the thinning at start');
  } finally {
    await program.stop();
  }
});

// A text window is shown once its page has drawn its text: the page is
// mapped in the window before the window itself, for the first text window,
// the second text's new window and the prepared one that the third text is
// handed to; the prepared one's page draws already while it waits, so that its text redraws only
// what changed.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeFromPage, logLines, secondStart, startWithText, waitFor } from './helpers.mjs';

test('the first text window, a second one and the prepared one are shown after their page drew a frame', async () => {
  // The bounded wait, long enough for a loaded machine: the test is about the order.
  process.env.KX_TEKSTARK = '1';
  process.env.KX_TEST_FIRST_FRAME_MS = '20000';
  const program = await startWithText('Først.md', '# Først\n\nDen første tekst.\n');
  delete process.env.KX_TEKSTARK;
  delete process.env.KX_TEST_FIRST_FRAME_MS;
  try {
    const { driver, home } = program;
    assert.deepEqual(await invokeFromPage(driver, 'test_first_frame', { label: 'main' }), { shown: true, after_frame: true, drawing: true });

    const folder = path.join(home.dir, 'Andet');
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, 'To.md'), '# To\n\nDen anden tekst.\n');
    writeFileSync(path.join(folder, 'Tre.md'), '# Tre\n\nDen tredje tekst.\n');
    // The second text opens a window of its own, which has the next prepared.
    const second = await secondStart(['To.md'], home.env, folder);
    assert.equal(second.code, 0, second.stderr);
    await waitFor(() => logLines(home).some((l) => l.startsWith('tekstark klar efter ')), 'the prepared window');
    const shown = [];
    for (const label of await invokeFromPage(driver, 'test_windows')) {
      if (await invokeFromPage(driver, 'test_window_visible', { label })) shown.push(label);
    }
    const own = shown.find((l) => l !== 'main');
    assert.deepEqual(await invokeFromPage(driver, 'test_first_frame', { label: own }), { shown: true, after_frame: true, drawing: true });
    const spare = (await invokeFromPage(driver, 'test_windows')).find((l) => !shown.includes(l));
    assert.deepEqual(await invokeFromPage(driver, 'test_first_frame', { label: spare }), { shown: false, after_frame: false, drawing: true });
    const third = await secondStart(['Tre.md'], home.env, folder);
    assert.equal(third.code, 0, third.stderr);
    await waitFor(async () => (await invokeFromPage(driver, 'test_window_visible', { label: spare })) === true, 'the prepared window shown');
    assert.deepEqual(await invokeFromPage(driver, 'test_first_frame', { label: spare }), { shown: true, after_frame: true, drawing: true });
  } finally {
    await program.stop();
  }
});

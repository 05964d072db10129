// Large raw bodies cross to the backend in pieces ("x-piece"), joined in
// order by the real bridge, with the size limit kept there too.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { limitFor, startWithText } from './helpers.mjs';

// Posts each [headers, bytes or byte count] in turn from the page; the answers.
const POST = `
  const done = arguments[arguments.length - 1];
  (async () => {
    const answers = [];
    for (const [name, headers, bytes] of arguments[0]) {
      const body = typeof bytes === 'number' ? new Uint8Array(bytes) : new Uint8Array(bytes);
      const response = await fetch('ipc://localhost/' + name, { method: 'POST', headers, body });
      answers.push(await response.json());
    }
    return answers;
  })().then(done, (e) => done({ thrown: String(e) }));`;

test('pieces are joined in order, and a piece out of order is refused', async () => {
  const program = await startWithText('Min rejse.md', 'Rejsen\n');
  try {
    const answers = await program.driver.executeAsyncScript(POST, [
      ['test_echo_body', { 'x-piece': 'pa1:0' }, [0, 1]],
      ['test_echo_body', { 'x-piece': 'pa1:1' }, [2, 255]],
      ['test_echo_body', { 'x-piece': 'ea1:2', 'x-doc': '%2Ft%2Fa.md', 'x-name': 'kort.png' }, [128]],
      // The headers count only on the last piece, as the call's.
      ['test_echo_body', { 'x-piece': 'pb2:0', 'x-name': 'ikke.png' }, [7]],
      ['test_echo_body', { 'x-piece': 'eb2:1' }, [8]],
      // One skipped: refused, and so is the rest of that body.
      ['test_echo_body', { 'x-piece': 'pc3:0' }, [1]],
      ['test_echo_body', { 'x-piece': 'pc3:2' }, [3]],
      ['test_echo_body', { 'x-piece': 'ec3:1' }, [2]],
      ['test_echo_body', { 'x-piece': 'p:x' }, [2]],
    ]);
    assert.deepEqual(answers, [
      { ok: null },
      { ok: null },
      { ok: { bytes: [0, 1, 2, 255, 128], headers: { 'x-doc': '%2Ft%2Fa.md', 'x-name': 'kort.png' } } },
      { ok: null },
      { ok: { bytes: [7, 8], headers: {} } },
      { ok: null },
      { err: 'malformed call' },
      { err: 'malformed call' },
      { err: 'malformed call' },
    ]);
  } finally {
    await program.stop();
  }
});

test('pieces adding up to more than 50 MB are refused by the backend, nothing stored', async () => {
  const program = await startWithText('Min rejse.md', 'Rejsen\n');
  try {
    const piece = 4 << 20;
    const headers = { 'x-doc': encodeURIComponent(program.file), 'x-name': 'stort.png' };
    const calls = [];
    for (let i = 0; i < 13; i++) calls.push(['save_image', { 'x-piece': `pz9:${i}` }, piece]);
    calls.push(['save_image', { ...headers, 'x-piece': 'ez9:13' }, piece]);
    await program.driver.manage().setTimeouts({ script: limitFor(120000) });
    const answers = await program.driver.executeAsyncScript(POST, calls);
    assert.deepEqual(answers.at(-1), { err: 'Billedet er over 50 MB.' });
    assert.ok(answers.slice(0, -1).every((a) => a.ok === null));
    assert.equal(existsSync(path.join(path.dirname(program.file), 'medier')), false);
    assert.equal(readFileSync(program.file, 'utf8'), 'Rejsen\n');
  } finally {
    await program.stop();
  }
});

import assert from 'node:assert/strict';
import { test } from 'node:test';

// The bridge's page side with a stand-in for the native handler.
async function withReply(reply, run) {
  globalThis.window = { webkit: { messageHandlers: { penvik: { postMessage: async () => reply } } } };
  try {
    const { invoke } = await import('../../shared/ipc.js');
    return await run(invoke);
  } finally {
    delete globalThis.window;
  }
}

test('a raw answer becomes an ArrayBuffer with every byte value kept', async () => {
  const all = String.fromCharCode(...Array.from({ length: 256 }, (_, i) => i));
  await withReply({ raw: all }, async (invoke) => {
    const answer = await invoke('read_docx', { path: '/bib/a.docx' });
    assert.ok(answer instanceof ArrayBuffer);
    assert.deepEqual([...new Uint8Array(answer)], Array.from({ length: 256 }, (_, i) => i));
  });
});

test('JSON answers and failures are unchanged', async () => {
  await withReply({ ok: { raw: 'ikke bytes' } }, async (invoke) => {
    assert.deepEqual(await invoke('x'), { raw: 'ikke bytes' });
  });
  await withReply('{"err":"Det gik galt."}', async (invoke) => {
    await assert.rejects(invoke('x'), (err) => err === 'Det gik galt.');
  });
});

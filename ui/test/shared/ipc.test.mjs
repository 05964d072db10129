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

// Records the messages as the native handler gets them.
async function withHandler(run) {
  const sent = [];
  globalThis.window = {
    webkit: { messageHandlers: { penvik: { postMessage: async (message) => (sent.push(message), { ok: null }) } } },
  };
  try {
    const { invoke } = await import('../../shared/ipc.js');
    return await run(invoke, sent);
  } finally {
    delete globalThis.window;
  }
}

// The native side's reading: pieces of a long call ("~p" + number + ":" +
// text) wait for its last piece ("~e"); other messages are calls by themselves.
function callsOf(sent) {
  const calls = [];
  let pending = '';
  for (const m of sent) {
    const piece = /^~([pe])([0-9a-z]+):/.exec(m);
    if (!piece) {
      calls.push(m);
      continue;
    }
    pending += m.slice(piece[0].length);
    if (piece[1] === 'e') {
      calls.push(pending);
      pending = '';
    }
  }
  assert.equal(pending, '', 'no call left unfinished');
  return calls;
}

test('a long text is sent as the same JSON, in small pieces, in its place among the calls', async () => {
  // Pairs and lone halves right at a slice's edge, quotes, backslashes and controls.
  const slice = 1 << 18;
  const text =
    'a'.repeat(slice - 1) + '😀' + '"\\\n\t\u0001'.repeat(1000) + 'b'.repeat(slice - 2) + '\ud800' + '\udc00x' +
    'æøå'.repeat(200000) + '\ud83d';
  await withHandler(async (invoke, sent) => {
    const calls = [
      invoke('save_document', { req: { path: '/t/a.md', text, authors: [], cursor: 3 } }),
      invoke('release_document', { path: '/t/a.md' }),
      invoke('two', { a: text, b: text + 'z', short: '\u0000kx-long-0-0' }),
    ];
    await Promise.all(calls);
    for (const m of sent) {
      assert.ok(m.length <= 6 * (1 << 16) + 32, `a piece of ${m.length} characters`);
      const last = m.charCodeAt(m.length - 1);
      assert.ok(!(last >= 0xd800 && last < 0xdc00), 'no piece ends inside a surrogate pair');
    }
    sent = callsOf(sent);
    assert.deepEqual(
      sent.map((m) => JSON.parse(m).cmd),
      ['save_document', 'release_document', 'two'],
    );
    // (assert.ok: a failed comparison of megabyte strings would print them whole)
    const save = JSON.parse(sent[0]);
    assert.ok(save.args.req.text === text, 'the text reads back the same');
    assert.deepEqual({ ...save.args.req, text: null }, { path: '/t/a.md', text: null, authors: [], cursor: 3 });
    const two = JSON.parse(sent[2]).args;
    assert.ok(two.a === text && two.b === text + 'z', 'both long strings in their places');
    assert.equal(two.short, '\u0000kx-long-0-0');
  });
});

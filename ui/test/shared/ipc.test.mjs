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

test('a text given as its slices is sent as the one string they make, never joined first, behind the calls before it', async () => {
  const { TextSlices } = await import('../../shared/ipc.js');
  // A pair split between two slices, an empty slice, slices shorter and longer
  // than one piece, quotes and controls.
  const slices = ['a'.repeat(1000) + '\ud83d', '\ude00"\\\n\u0001', '', 'æøå'.repeat(100000), 'slut'];
  const text = slices.join('');
  const { toString } = TextSlices.prototype;
  TextSlices.prototype.toString = () => assert.fail('the slices were joined');
  try {
    await withHandler(async (invoke, sent) => {
      await Promise.all([
        invoke('first', { n: 1 }),
        invoke('save_document', { req: { path: '/t/a.md', text: new TextSlices(slices), cursor: 3 } }),
        invoke('after', { n: 2 }),
      ]);
      const calls = callsOf(sent);
      assert.deepEqual(calls.map((m) => JSON.parse(m).cmd), ['first', 'save_document', 'after']);
      const req = JSON.parse(calls[1]).args.req;
      assert.ok(req.text === text, 'the text reads back the same');
      assert.deepEqual({ ...req, text: null }, { path: '/t/a.md', text: null, cursor: 3 });
    });
  } finally {
    TextSlices.prototype.toString = toString;
  }
});

// Records raw-body requests as the scheme handler gets them; `answer` gives
// each request's JSON answer.
async function withFetch(answer, run) {
  const requests = [];
  globalThis.window = { webkit: { messageHandlers: { penvik: { postMessage: async () => ({ ok: null }) } } } };
  globalThis.fetch = async (url, init) => {
    const request = { url, headers: { ...init.headers }, body: new Uint8Array(init.body) };
    requests.push(request);
    const json = answer(request, requests.length - 1);
    return { ok: true, status: 200, json: async () => json };
  };
  try {
    const ipc = await import('../../shared/ipc.js');
    return await run(ipc, requests);
  } finally {
    delete globalThis.window;
    delete globalThis.fetch;
  }
}

// Bytes where every value shows up at every position modulo 256.
function pattern(size) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i + (i >>> 8) * 7) & 255;
  return bytes;
}

const lastGetsAnswer = (request) => (/^e/.test(request.headers['x-piece'] ?? 'e') ? { ok: 'medier/a-1.png' } : { ok: null });

test('a large file goes in ordered pieces that join to its bytes; the last carries the headers', async () => {
  await withFetch(lastGetsAnswer, async ({ invoke, RAW_PIECE }, requests) => {
    for (const size of [2 * RAW_PIECE + 1, 3 * RAW_PIECE]) {
      requests.length = 0;
      const bytes = pattern(size);
      const headers = { 'x-doc': '%2Ft%2Fa.md', 'x-name': 'kort.png' };
      assert.equal(await invoke('save_image', new Blob([bytes]), { headers }), 'medier/a-1.png');
      assert.equal(requests.length, 3);
      const id = /^p([0-9a-z]+):0$/.exec(requests[0].headers['x-piece'])[1];
      assert.deepEqual(
        requests.map((r) => [r.url, r.headers]),
        [
          ['ipc://localhost/save_image', { 'x-piece': `p${id}:0` }],
          ['ipc://localhost/save_image', { 'x-piece': `p${id}:1` }],
          ['ipc://localhost/save_image', { ...headers, 'x-piece': `e${id}:2` }],
        ],
      );
      assert.ok(requests.every((r, i) => i === 2 || r.body.length === RAW_PIECE));
      const joined = Buffer.concat(requests.map((r) => r.body));
      assert.ok(joined.equals(Buffer.from(bytes)), 'the pieces join to the file');
    }
  });
});

test('a small file, or bytes, go whole without pieces', async () => {
  await withFetch(lastGetsAnswer, async ({ invoke, RAW_PIECE }, requests) => {
    const headers = { 'x-doc': '%2Ft%2Fa.md', 'x-name': 'a.png' };
    for (const data of [new Blob([pattern(RAW_PIECE)]), pattern(RAW_PIECE + 5), pattern(3).buffer]) {
      requests.length = 0;
      assert.equal(await invoke('save_image', data, { headers }), 'medier/a-1.png');
      assert.equal(requests.length, 1);
      assert.deepEqual(requests[0].headers, headers);
    }
  });
});

test('a refused piece ends the call with its failure; the next call starts over', async () => {
  const refuseSecond = (request, i) => (i === 1 ? { err: 'malformed call' } : lastGetsAnswer(request));
  await withFetch(refuseSecond, async ({ invoke, RAW_PIECE }, requests) => {
    const file = new Blob([pattern(4 * RAW_PIECE)]);
    await assert.rejects(invoke('save_image', file, { headers: {} }), (err) => err === 'malformed call');
    assert.equal(requests.length, 2, 'nothing sent after the refusal');
    assert.equal(await invoke('save_image', new Blob([pattern(2 * RAW_PIECE)]), { headers: {} }), 'medier/a-1.png');
    assert.match(requests[2].headers['x-piece'], /^p[0-9a-z]+:0$/);
  });
});

test('raw calls leave one after the other in the order they were made', async () => {
  await withFetch(lastGetsAnswer, async ({ invoke, RAW_PIECE }, requests) => {
    const a = new Blob([pattern(2 * RAW_PIECE + 1)]);
    const b = new Blob([pattern(2 * RAW_PIECE)]);
    await Promise.all([
      invoke('save_image', a, { headers: { 'x-name': 'a' } }),
      invoke('save_image', b, { headers: { 'x-name': 'b' } }),
      invoke('save_image', pattern(1), { headers: { 'x-name': 'c' } }),
    ]);
    const ids = requests.map((r) => (r.headers['x-piece'] ?? '-').replace(/:\d+$/, '').slice(1));
    assert.deepEqual(
      requests.map((r) => [r.headers['x-piece']?.[0] ?? 'whole', r.headers['x-name'] ?? '']),
      [['p', ''], ['p', ''], ['e', 'a'], ['p', ''], ['e', 'b'], ['whole', 'c']],
    );
    assert.notEqual(ids[0], ids[3], 'each file its own number');
  });
});

// The page side of a window shown once the page is done with the events sent
// before the show: a copy of the bridge of its own, with its own window.
test('the page is done with its events once every handler that answered with a promise has settled', async () => {
  globalThis.window = { webkit: { messageHandlers: { penvik: { postMessage: async () => ({ ok: null }) } } } };
  try {
    const { listen } = await import('../../shared/ipc.js?handled');
    const { __kxReceive: receive, __kxHandled: handled } = globalThis.window;
    const state = async (promise) => Promise.race([promise.then(() => 'done'), new Promise((r) => setTimeout(() => r('waiting'), 20))]);
    assert.equal(await state(handled()), 'done', 'nothing in hand');

    let open;
    listen('open-path', () => new Promise((r) => (open = r)));
    listen('open-path', () => 'not a promise');
    let fail;
    listen('file-gone', () => new Promise((_, reject) => (fail = reject)));
    listen('file-changed', () => {
      throw new Error('a handler that throws');
    });
    const origConsole = console.error;
    console.error = () => {};
    try {
      assert.equal(receive({ event: 'open-path', payload: '/a.md' }), true);
      receive({ event: 'file-gone', payload: '/b.md' });
      receive({ event: 'file-changed', payload: '/c.md' });
    } finally {
      console.error = origConsole;
    }
    const both = handled();
    assert.equal(await state(both), 'waiting', 'the text is still being opened');
    open();
    assert.equal(await state(both), 'waiting', 'the other event is still in hand');
    fail(new Error('the file is gone'));
    assert.equal(await state(both), 'done', 'a failure is done too');
    assert.equal(await state(handled()), 'done', 'nothing left in hand');
  } finally {
    delete globalThis.window;
  }
});

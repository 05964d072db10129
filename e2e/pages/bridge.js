import { Channel, invoke, listen } from '/e2e/ipc.js';

const results = {};

async function settle(promise) {
  try {
    return { ok: await promise };
  } catch (err) {
    return { err };
  }
}

results.echo = await settle(invoke('test_echo', { word: 'hej', list: [1, 2, 3] }));
document.getElementById('answer').textContent = results.echo.ok?.word ?? '';
// Members keep their order at every depth, also in an answer of a few bytes.
{
  const sent = { zulu: 1, alpha: { yankee: 1, bravo: 2, mike: { x: 1, c: 2, q: 3 } }, list: [{ t: 1, u: 2, a: 3 }] };
  const echoed = (await settle(invoke('test_echo', sent))).ok ?? {};
  results.memberOrder = [Object.keys(echoed), Object.keys(echoed.alpha ?? {}), Object.keys(echoed.alpha?.mike ?? {}), Object.keys(echoed.list?.[0] ?? {})];
}
results.fail = await settle(invoke('test_fail', { message: 'Det gik galt.' }));
results.docFail = await settle(invoke('test_fail', { message: 'Filen er låst.', kind: 'locked' }));
results.unknown = await settle(invoke('no_such_command'));
results.visible = await settle(invoke('test_window_visible', { label: 'main' }));
// Lone surrogates, even in a key the command does not declare.
results.surrogate = await settle(invoke('test_echo', { word: 'a\ud800b', ['n\udc00']: ['\udfff'] }));
// The raw-body form: every byte value arrives, with the headers.
results.rawBody = await settle(
  invoke('test_echo_body', new Uint8Array([0, 1, 127, 128, 255]), {
    headers: { 'x-doc': '%2Fhome%2Ftekst.md', 'x-name': 'billede.png' },
  }),
);
results.rawImage = await settle(
  invoke('save_image', new Uint8Array([137, 80, 78, 71]).buffer, { headers: { 'x-doc': '', 'x-name': 'a.png' } }),
);
results.surrogateLog = await settle(invoke('log_line', { text: 'ensom \ud83d halvdel', x: '\ude00' }));
// The same, written raw into the call's text rather than escaped.
{
  const reply = await window.webkit.messageHandlers.penvik.postMessage('{"cmd":"test_echo","args":{"text":"x\ud800y"}}');
  results.rawSurrogate = typeof reply === 'string' ? JSON.parse(reply) : reply;
}

// A large call is read off the main thread; a small one sent just after it
// still runs after it.
const order = [];
const big = 'æ'.repeat(400000);
await Promise.all([
  invoke('test_echo', { big }).then((a) => order.push(a.big === big ? 'big' : 'big, changed')),
  invoke('test_echo', { n: 2 }).then(() => order.push('small')),
]);
results.order = order;

const records = [];
let answeredAfter = null;
const channel = new Channel((record) => records.push(record.text));
const count = await invoke('test_progress', { count: 200, progress: channel });
answeredAfter = records.length;
results.progress = { count, records, answeredAfter };

results.event = await new Promise((resolve) => {
  const unlisten = listen('test-event', (event) => {
    unlisten();
    resolve(event);
  });
  invoke('test_emit', { name: 'test-event', payload: { n: 7 } });
});

window.results = { ...results, done: true };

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
results.fail = await settle(invoke('test_fail', { message: 'Det gik galt.' }));
results.docFail = await settle(invoke('test_fail', { message: 'Filen er låst.', kind: 'locked' }));
results.unknown = await settle(invoke('no_such_command'));
results.visible = await settle(invoke('test_window_visible', { label: 'main' }));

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

import { invoke } from '/e2e/ipc.js';

// Calls made together and answered one by one after the page has been quiet
// for longer than the web view keeps its script context for replies, with
// large answers to newer calls in between, which make garbage to collect.
const results = { sizes: [] };
const piece = 'stavefejl æøå '.repeat(100);
try {
  for (let round = 0; round < 2; round++) {
    const late = Array.from({ length: 10 }, (_, i) =>
      invoke('test_answer_later', { after_ms: 11000 + 150 * i, text: `ord${i}`, times: 150, list: true }),
    );
    await new Promise((r) => setTimeout(r, 10500));
    const busy = Array.from({ length: 20 }, (_, i) =>
      invoke('test_answer_later', { after_ms: 100 * i, text: piece, times: 200 }),
    );
    const answers = await Promise.all([...late, ...busy]);
    results.sizes.push(...answers.map((a) => a.length));
  }
  results.echo = await invoke('test_echo', { word: 'hej', list: [1, 2, 3] });
} catch (err) {
  results.error = String(err);
}
window.results = { ...results, done: true };

import { invoke } from '/e2e/ipc.js';

// Answers from other threads, back to back: large ones and lists of small
// records as a spell check gives. Each round begins after the page has been
// quiet for longer than the web view keeps its script context for replies
// (ten seconds), as during a long spell check.
const results = { sizes: [] };
const piece = 'stavefejl æøå '.repeat(100);
try {
  for (let round = 0; round < 2; round++) {
    const first = await invoke('test_answer_later', { after_ms: 11000, text: 'ordx', times: 150, list: true });
    results.sizes.push(first.length);
    const answers = await Promise.all(
      Array.from({ length: 8 }, (_, i) =>
        i % 2 === 0
          ? invoke('test_answer_later', { after_ms: 20 * i, text: piece, times: 100 + i })
          : invoke('test_answer_later', { after_ms: 20 * i, text: 'ordx', times: 150 + i, list: true }),
      ),
    );
    results.sizes.push(...answers.map((a) => a.length));
  }
  const echoed = await invoke('test_echo', { big: piece.repeat(300) });
  results.sizes.push(echoed.big.length);
} catch (err) {
  results.error = String(err);
}
window.results = { ...results, done: true };

// Times sequential bridge calls in batches (the page clock is coarse, so one
// call is too short to time on its own).
import { invoke } from '/e2e/ipc.js';

const BATCHES = 30;
const CALLS = 200;
for (let i = 0; i < 200; i++) await invoke('test_echo', {}); // warm up
const batchMeans = [];
for (let b = 0; b < BATCHES; b++) {
  const t0 = performance.now();
  for (let i = 0; i < CALLS; i++) await invoke('test_echo', { i });
  batchMeans.push((performance.now() - t0) / CALLS);
}
window.results = { batchMeans, done: true };

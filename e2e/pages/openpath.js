// Records every "open-path" the main window receives.
import { listen } from '/e2e/ipc.js';

window.results = { paths: [], done: false };
listen('open-path', (event) => {
  window.results.paths.push(event.payload);
});
window.results.done = true;

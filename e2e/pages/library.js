// Calls the library's commands for the test and keeps the "document-moved"
// events this window receives.
import { invoke, listen } from '/e2e/ipc.js';

const moved = [];
listen('document-moved', (event) => moved.push(event.payload));

// {ok} or {err}; raw bytes as {bytes: length, head: the first eight}.
async function call(name, args) {
  try {
    const answer = await invoke(name, args);
    if (answer instanceof ArrayBuffer) {
      return { ok: { bytes: answer.byteLength, head: [...new Uint8Array(answer, 0, Math.min(8, answer.byteLength))] } };
    }
    return { ok: answer };
  } catch (err) {
    return { err };
  }
}

window.kx = { call, moved };
window.results = { done: true };

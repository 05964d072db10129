// A DOM without layout for editor tests: jsdom's window installed as the
// globals CodeMirror reads, restored afterwards.
import { JSDOM } from "jsdom";

const GLOBALS = ["window", "document", "navigator", "MutationObserver", "requestAnimationFrame", "getComputedStyle", "Node", "HTMLElement", "Window", "CustomEvent"];

/** Runs `fn(window)` with a fresh page "<div id=editor>" as the global DOM. */
export async function withDom(fn, { prepare } = {}) {
  const dom = new JSDOM("<!doctype html><body><div id=editor></div></body>", { pretendToBeVisual: true });
  if (prepare) prepare(dom.window);
  const saved = {};
  for (const name of GLOBALS) {
    saved[name] = Object.getOwnPropertyDescriptor(globalThis, name);
    Object.defineProperty(globalThis, name, { value: dom.window[name], configurable: true, writable: true });
  }
  try {
    return await fn(dom.window);
  } finally {
    for (const [name, d] of Object.entries(saved)) {
      if (d) Object.defineProperty(globalThis, name, d);
      else delete globalThis[name];
    }
    dom.window.close();
  }
}

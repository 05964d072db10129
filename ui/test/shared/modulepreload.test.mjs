import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { installModulePreloadFallback } from "../../shared/modulepreload.js";

test("module-preload fallback fetches each link once, also links added later", async () => {
  const { window } = new JSDOM(
    `<!doctype html><head>
      <link rel="modulepreload" href="https://p/a.js" crossorigin>
      <link rel="modulepreload" href="https://p/b.js" crossorigin="use-credentials" integrity="sha384-x" referrerpolicy="no-referrer">
      <link rel="stylesheet" href="https://p/s.css"></head>`,
    { url: "https://p/index.html" },
  );
  const doc = window.document;
  // The webview here cannot preload modules.
  Object.defineProperty(window.DOMTokenList.prototype, "supports", { value: () => false, configurable: true });
  const calls = [];
  const savedFetch = globalThis.fetch;
  const savedObserver = globalThis.MutationObserver;
  globalThis.fetch = (url, init) => (calls.push([url, init]), Promise.resolve());
  globalThis.MutationObserver = window.MutationObserver;
  try {
    assert.equal(installModulePreloadFallback(doc), true);
    const late = doc.createElement("link");
    late.rel = "modulepreload";
    late.href = "https://p/c.js";
    doc.head.append(late);
    doc.head.append(late); // moved, not new: fetched once
    await new Promise((resolve) => window.setTimeout(resolve, 0));
    assert.deepEqual(calls, [
      ["https://p/a.js", { credentials: "omit", referrerPolicy: undefined, integrity: undefined }],
      ["https://p/b.js", { credentials: "include", referrerPolicy: "no-referrer", integrity: "sha384-x" }],
      ["https://p/c.js", { credentials: "same-origin", referrerPolicy: undefined, integrity: undefined }],
    ]);
    Object.defineProperty(window.DOMTokenList.prototype, "supports", { value: () => true, configurable: true });
    assert.equal(installModulePreloadFallback(doc), false, "does nothing where preloading works");
  } finally {
    globalThis.fetch = savedFetch;
    globalThis.MutationObserver = savedObserver;
    window.close();
  }
});

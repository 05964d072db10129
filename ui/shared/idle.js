// Idle callbacks where the web view has none (WebKitGTK). The build puts this
// at the head of every script file, since the editor picks its scheduler when
// its module is evaluated: without idle callbacks its background parse of a
// long text runs 100 ms at a time, and a key pressed then waits for it. With a
// short deadline it works in its shortest slices.
(() => {
  if (typeof window === "undefined" || typeof window.requestIdleCallback === "function") return;
  const BUDGET_MS = 8;
  window.requestIdleCallback = (callback) =>
    setTimeout(() => {
      const begin = performance.now();
      callback({ didTimeout: false, timeRemaining: () => Math.max(0, BUDGET_MS - (performance.now() - begin)) });
    }, 1);
  window.cancelIdleCallback = (id) => clearTimeout(id);
})();

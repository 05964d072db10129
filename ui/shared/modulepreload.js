// Module-preload fallback, imported first by every page's entry. Where the
// webview cannot preload modules itself, each module-preload link (present
// at load or added later) is fetched once, so the module is in the cache
// when the import asks for it. Where it can, this does nothing.

function credentialsOf(link) {
  const mode = link.getAttribute("crossorigin");
  if (mode === null) return "same-origin";
  // An empty or unknown value means anonymous.
  return mode.toLowerCase() === "use-credentials" ? "include" : "omit";
}

export function installModulePreloadFallback(doc) {
  const probe = doc.createElement("link").relList;
  if (probe && probe.supports && probe.supports("modulepreload")) return false;
  const fetched = new WeakSet();
  const preload = (link) => {
    if (fetched.has(link)) return;
    fetched.add(link);
    const init = {
      credentials: credentialsOf(link),
      referrerPolicy: link.getAttribute("referrerpolicy") || undefined,
      integrity: link.getAttribute("integrity") || undefined,
    };
    fetch(link.href, init).catch(() => {});
  };
  for (const link of doc.querySelectorAll('link[rel="modulepreload"]')) preload(link);
  new MutationObserver((records) => {
    for (const r of records) {
      for (const node of r.addedNodes) {
        if (node.tagName === "LINK" && node.rel === "modulepreload") preload(node);
      }
    }
  }).observe(doc, { childList: true, subtree: true });
  return true;
}

if (typeof document !== "undefined") installModulePreloadFallback(document);

// The readability of the last style-check run ({lix, label}), kept for the
// count display. The style check sets it; each new figure is announced with
// the window event "kx-style".

let last = null;

/** {lix, label} of the last run, or null when the check has not run. */
export function readability() {
  return last;
}

/** Keeps the figure of a run (null clears it) and sends "kx-style". */
export function setReadability(result, win = globalThis.window) {
  const lix = Number(result?.lix);
  last = result && Number.isFinite(lix) ? { lix, label: String(result.label ?? "") } : null;
  if (win && typeof win.dispatchEvent === "function") win.dispatchEvent(new win.CustomEvent("kx-style"));
}

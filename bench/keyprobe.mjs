// Shared by the typing benches: key press -> next painted frame, measured in
// the page, and the figures of a list of times.

export function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return s.length ? { n: s.length, median: at(0.5), p95: at(0.95), max: s[s.length - 1] } : null;
}

// In the page: every key's time from its event to the end of the next frame,
// whether a save was under way, and the longest gap between frames.
export const PROBE = `
  const P = (window.__typing = { keys: [], saving: 0, saves: [], gap: 0, last: performance.now(), on: true });
  window.addEventListener('keydown', (e) => {
    const k = { at: e.timeStamp, saving: P.saving > 0 };
    P.keys.push(k);
    requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => { k.shown = performance.now(); c.port1.close(); };
      c.port2.postMessage(0);
    });
  }, true);
  const frame = () => { const now = performance.now(); P.gap = Math.max(P.gap, now - P.last); P.last = now; if (P.on) requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  // A save runs from its first piece until the answer to its last.
  const h = window.webkit.messageHandlers.penvik;
  const post = h.postMessage.bind(h);
  h.postMessage = (m) => {
    const save = typeof m === 'string' && (m.startsWith('~') || m.includes('"cmd":"save_document"'));
    if (!save || m.startsWith('~e') || !m.startsWith('~')) {
      const reply = post(m);
      if (save) {
        const begun = P.begun ?? performance.now();
        P.begun = null;
        if (!m.startsWith('~')) P.saving++;
        reply.finally(() => { P.saving = Math.max(0, P.saving - 1); P.saves.push(performance.now() - begun); });
      }
      return reply;
    }
    if (P.begun == null) { P.begun = performance.now(); P.saving++; }
    return post(m);
  };`;

// Keeps the backend's copy of the editor's text current, soon after each
// change, so that a page whose process dies loses at most the last moments of
// typing. Only the changes travel ("draft_changes"); the whole text only when
// the copy cannot be named any more ("draft_set"), as after the file was
// merged with another program's changes.

export const DRAFT_DELAY_MS = 150;

export class DraftKeeper {
  /**
   * `io.invoke` is the bridge; `path()` the text's path as the backend gave
   * it. `delayMs`: how long changes gather before they are sent.
   */
  constructor(io, path, delayMs = DRAFT_DELAY_MS) {
    this.io = io;
    this.path = path;
    this.delayMs = delayMs;
    this.gen = null; // the generation of the backend's copy; null: unknown
    this.sentDoc = null; // the text the backend's copy equals (with `gen`)
    this.latest = null; // the editor's text as last seen
    this.cursor = null; // the caret at the last change, sent along
    this.pending = null; // ChangeSet from the sent text to `latest`
    this.whole = true; // the next send carries the whole text
    this.timer = null;
    this.sending = null;
    this.stopped = false;
  }

  /** The backend's copy is `doc` under generation `gen` (from the opened text). */
  begin(doc, gen, openedLength) {
    this.latest = doc;
    this.sentDoc = doc;
    this.pending = null;
    this.gen = Number.isSafeInteger(gen) ? gen : null;
    // The editor holds the text exactly as read, else the copy is replaced.
    this.whole = this.gen == null || doc.length !== openedLength;
    if (this.whole) this.#schedule();
  }

  /** Every update of the editor that changed the text. */
  track(update) {
    if (this.stopped) return;
    if (this.latest != null && update.startState.doc === this.latest && !this.whole) {
      this.pending = this.pending ? this.pending.compose(update.changes) : update.changes;
    } else {
      this.whole = true;
      this.pending = null;
    }
    this.latest = update.state.doc;
    this.cursor = update.state.selection?.main?.head ?? null;
    this.#schedule();
  }

  #schedule() {
    if (this.timer != null || this.stopped) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flush();
    }, this.delayMs);
  }

  /** Sends what the backend does not have yet; one send at a time. */
  async flush() {
    while (this.sending) await this.sending;
    if (this.stopped || this.latest == null) return;
    if (!this.whole && !this.pending) return;
    const run = this.#send();
    this.sending = run;
    try {
      await run;
    } finally {
      this.sending = null;
    }
  }

  async #send() {
    const doc = this.latest;
    const path = this.path();
    if (this.whole) {
      this.whole = false;
      this.pending = null;
      let gen = null;
      try {
        gen = await this.io.invoke("draft_set", { path, text: doc.toString(), ...this.#caret() });
      } catch {
        gen = null;
      }
      if (this.stopped) return;
      if (!Number.isSafeInteger(gen)) {
        // The window does not hold the text under this path (a move on its
        // way): the next change tries again.
        this.gen = null;
        this.whole = true;
        return;
      }
      this.gen = gen;
      this.sentDoc = doc;
      if (this.latest !== doc && !this.whole && this.pending) this.#schedule();
      return;
    }
    const set = this.pending;
    const from = this.sentDoc;
    this.pending = null;
    const changes = [];
    set.iterChanges((fromA, toA, _fromB, _toB, inserted) => changes.push([fromA, toA, inserted.toString()]));
    let applied = false;
    try {
      applied =
        (await this.io.invoke("draft_changes", {
          path,
          gen: this.gen,
          length: from.length,
          after: doc.length,
          changes,
          ...this.#caret(),
        })) === true;
    } catch {
      applied = false;
    }
    if (this.stopped) return;
    if (applied) {
      this.sentDoc = doc;
      if (this.pending) this.#schedule();
    } else {
      this.whole = true;
      this.pending = null;
      this.#schedule();
    }
  }

  // Where the writer was typing, for a page that comes back after its process died.
  #caret() {
    return Number.isSafeInteger(this.cursor) ? { cursor: this.cursor } : {};
  }

  stop() {
    this.stopped = true;
    if (this.timer != null) clearTimeout(this.timer);
    this.timer = null;
  }
}

// Keeps the backend's copy of the editor's text current, soon after each
// change, so that a page whose process dies loses at most the last moments of
// typing. Only the changes travel ("draft_changes"); the whole text only when
// the copy cannot be named any more ("draft_set"), as after the file was
// merged with another program's changes.

// Changes go at once when nothing was sent for this long, else this long
// after the last send: a page behind with its keys still sends while it takes
// them in, never only when a timer of its own gets its turn.
export const DRAFT_DELAY_MS = 100;

// UTF-16 units digested between two turns of the page's loop.
const DIGEST_SLICE = 1 << 20;

// Every text the page's editors hold gets a number, higher for later ones,
// and the copy and the saves say which they hold: the backend then knows
// whether its copy is newer than what the file got (at an end the page
// could not finish, it saves the copy itself).
let lastSeq = 0;
function nextSeq() {
  lastSeq += 1;
  return lastSeq;
}

function hex8(n) {
  return (n >>> 0).toString(16).padStart(8, "0");
}

/**
 * A digest of a text (a CodeMirror Text or a string) over its UTF-16 units:
 * two 32-bit lanes as 16 hex digits, as the backend computes it over its
 * copy. `pause()` is awaited between slices of a long text, so that keys
 * pressed meanwhile are not held up.
 */
export async function textDigest(doc, pause = null) {
  let a = 0x811c9dc5;
  let b = 0x27d4eb2f;
  let since = 0;
  // A Text yields its lines and the breaks between them.
  for (const part of typeof doc === "string" ? [doc] : doc) {
    for (let i = 0; i < part.length; i++) {
      const c = part.charCodeAt(i);
      a = Math.imul(a ^ c, 0x01000193);
      b = Math.imul(b ^ c, 0x5bd1e995);
      b ^= b >>> 15;
    }
    since += part.length;
    if (pause && since >= DIGEST_SLICE) {
      since = 0;
      await pause();
    }
  }
  return hex8(a) + hex8(b);
}

export class DraftKeeper {
  /**
   * `io.invoke` is the bridge; `path()` the text's path as the backend gave
   * it. `delayMs`: how long changes gather before they are sent.
   */
  constructor(io, path, delayMs = DRAFT_DELAY_MS, now = () => Date.now()) {
    this.io = io;
    this.path = path;
    this.delayMs = delayMs;
    this.gen = null; // the generation of the backend's copy; null: unknown
    this.readGen = null; // the read of the file the editor's text grew from
    this.sentDoc = null; // the text the backend's copy equals (with `gen`)
    this.sentSeq = null; // its number
    this.latest = null; // the editor's text as last seen
    this.latestSeq = null; // its number
    this.cursor = null; // the caret at the last change, sent along
    this.pending = null; // ChangeSet from the sent text to `latest`
    this.whole = true; // the next send carries the whole text
    this.timer = null;
    this.sending = null;
    this.stopped = false;
    this.held = 0; // while above 0 nothing is sent: a save is reading the copy
    this.now = now;
    this.lastSent = -Infinity; // when the last send left
  }

  /** The backend's copy is `doc` under generation `gen` (from the opened text). */
  begin(doc, gen, openedLength) {
    this.latest = doc;
    this.sentDoc = doc;
    this.latestSeq = this.sentSeq = nextSeq();
    this.pending = null;
    this.gen = Number.isSafeInteger(gen) ? gen : null;
    this.readGen = this.gen;
    // The editor holds the text exactly as read, else the copy is replaced.
    this.whole = this.gen == null || doc.length !== openedLength;
    if (this.whole) this.#schedule();
  }

  /**
   * Called just before the editor takes in the file as read again
   * (generation `gen`), merged into its text: from that change on, the whole
   * text goes, saying it holds that read. Until then the backend keeps its
   * copy away from the file another program changed.
   */
  rebase(gen) {
    this.readGen = Number.isSafeInteger(gen) ? gen : null;
    this.whole = true;
    this.pending = null;
    // After the change, which may change nothing: the text holds the read all the same.
    queueMicrotask(() => this.#schedule());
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
    this.latestSeq = nextSeq();
    this.cursor = update.state.selection?.main?.head ?? null;
    this.#schedule();
  }

  // A send on its way schedules the next one when it is answered.
  #schedule() {
    if (this.stopped || this.held > 0 || this.sending) return;
    const wait = this.lastSent + this.delayMs - this.now();
    if (wait <= 0) {
      if (this.timer != null) clearTimeout(this.timer);
      this.timer = null;
      this.flush();
      return;
    }
    if (this.timer != null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flush();
    }, wait);
  }

  /** Sends what the backend does not have yet; one send at a time. */
  async flush() {
    while (this.sending) await this.sending;
    if (this.stopped || this.held > 0 || this.latest == null) return;
    if (!this.whole && !this.pending) return;
    this.lastSent = this.now();
    const run = this.#send();
    this.sending = run;
    let again = false;
    try {
      again = await run;
    } finally {
      this.sending = null;
    }
    if (again && (this.whole || this.pending)) this.#schedule();
  }

  // False when the next change, not a timer, should try again.
  async #send() {
    const doc = this.latest;
    const seq = this.latestSeq;
    const path = this.path();
    const read = this.readGen;
    if (this.whole) {
      this.whole = false;
      this.pending = null;
      let gen = null;
      try {
        gen = await this.io.invoke("draft_set", { path, text: doc.toString(), seq, ...(read != null ? { read } : {}), ...this.#caret() });
      } catch {
        gen = null;
      }
      if (this.stopped) return false;
      if (!Number.isSafeInteger(gen)) {
        // The window does not hold the text under this path (a move on its
        // way): the next change tries again.
        this.gen = null;
        this.whole = true;
        return false;
      }
      this.gen = gen;
      this.sentDoc = doc;
      this.sentSeq = seq;
      return true;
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
          seq,
          ...this.#caret(),
        })) === true;
    } catch {
      applied = false;
    }
    if (this.stopped) return false;
    if (applied) {
      this.sentDoc = doc;
      this.sentSeq = seq;
    } else {
      this.whole = true;
      this.pending = null;
    }
    return true;
  }

  /**
   * Sends what the backend lacks at once, without the usual pause; true once
   * the backend's copy is the editor's text.
   */
  async sendAll() {
    for (let tries = 0; tries < 3 && !this.stopped; tries++) {
      if (this.timer != null) clearTimeout(this.timer);
      this.timer = null;
      await this.flush();
      if (!this.stopped && !this.whole && !this.pending && this.sentDoc === this.latest) return true;
    }
    return false;
  }

  /**
   * After `sendAll` answered true: nothing is sent until `release`, and the
   * editor text the backend's copy equals is given with its generation.
   * Null when the copy cannot be named.
   */
  hold() {
    if (this.stopped || this.gen == null || this.whole || this.pending || this.sentDoc == null) return null;
    this.held += 1;
    if (this.timer != null) clearTimeout(this.timer);
    this.timer = null;
    return { gen: this.gen, doc: this.sentDoc };
  }

  release() {
    if (this.held === 0) return;
    this.held -= 1;
    if (this.held === 0 && (this.whole || this.pending)) this.#schedule();
  }

  /** The number of an editor text this keeper has seen (the latest or the one sent), else null. */
  seqOf(doc) {
    if (doc != null && doc === this.latest) return this.latestSeq;
    if (doc != null && doc === this.sentDoc) return this.sentSeq;
    return null;
  }

  /** The backend's copy turned out not to be the editor's text: the next send carries the whole text. */
  resend() {
    this.whole = true;
    this.pending = null;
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

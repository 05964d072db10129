// The bridge between the editor and the file of one open text: saves 1,500 ms
// after the last change (and at the latest 10 s after the first change not
// yet saved, for a writer who never pauses that long), retries what may pass, turns every failure into a
// message with the right choices, merges what other programs wrote into what
// the user is typing, and never lets a text go without at least a copy in the
// backup folder.

import { EditorView } from "@codemirror/view";
import { isolateHistory, undo } from "@codemirror/commands";
import { authorshipField, authorshipShown, authorsForSave, replaceAuthorshipAfter } from "../editor/authorship.js";
import { errorText, hideBanner, notify, showBanner } from "../shared/banner.js";
import { uiText } from "../shared/i18n.js";
import { TextSlices, invoke, yieldToPage } from "../shared/ipc.js";
import { createEditorState, setCurrentDocument } from "../editor/setup.js";
import { DraftKeeper, textDigest } from "./draft.js";

export const SAVE_DELAY_MS = 1500;
export const SAVE_AT_LATEST_MS = 10000;
export const RETRY_DELAYS_MS = [2000, 5000, 15000];

// Failures that are the user's choice to make, not lost saves: no backup copy.
const CHOICE_KINDS = new Set(["changed-on-disk", "moved", "mixed-eol", "unencodable"]);

/** Thrown when a text must be left although it could not be saved. */
export class UnsavedTextError extends Error {
  constructor(message) {
    super(message);
    this.name = "UnsavedTextError";
  }
}

// The banner of a quit that could not save: its text and, for unsaved text,
// the two ways on, asked through the page's `invoke`. Text pages and notes
// show the same.
export function quitFailureBanner(err, invoke) {
  if (!(err instanceof UnsavedTextError)) return [errorText(err)];
  return [
    err.message,
    [
      { label: uiText("Prøv igen", "Try again"), run: () => invoke("request_quit", {}) },
      { label: uiText("Afslut alligevel", "Quit anyway"), run: () => invoke("request_quit", { anyway: true }) },
    ],
  ];
}

/**
 * A window's answer to "flush-requested" at the end of the session: with a
 * text, the keys the page was handed are taken in first, then the text is
 * saved (or kept as an emergency copy). "flush_done" follows either way, and
 * at once from a window with nothing to save, so the end never waits for it;
 * `complete` says whether every key was taken in and the text reached its
 * file or the backup folder, and `copy` that it reached only an emergency
 * copy, not its file. Meanwhile "flush_progress" tells the backend the page
 * is still getting on, so a slow page is waited for.
 * `session`: () => the shown DocumentSession, or null.
 */
export async function answerSessionEnd(session, keys, { keysCaughtUp, invoke }) {
  let complete = true;
  let copy = false;
  if (session()) {
    const progress = () => invoke("flush_progress").catch(() => {});
    progress();
    complete = (await keysCaughtUp(keys, undefined, undefined, progress)) !== false;
    progress();
    const shown = session();
    if (shown) shown.progress = progress;
    try {
      const kept = await shown?.flushForSessionEnd();
      complete = complete && kept !== null;
      copy = kept === "copy";
    } finally {
      if (shown) shown.progress = null;
    }
  }
  invoke("flush_done", copy ? { complete, copy } : { complete }).catch(() => {});
}

function pageEvent(name, detail) {
  if (typeof window === "undefined" || typeof CustomEvent === "undefined") return;
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

const pageIo = { invoke, showBanner, hideBanner, notify, emit: pageEvent };

// Where the copy went, when the backend said so: the backup folder may have
// been full, and then the copy is somewhere else.
const copySaved = (folder) =>
  folder
    ? uiText(`En kopi af teksten er gemt i mappen ${folder}.`, `A copy of the text is saved in ${folder}.`)
    : uiText("En kopi af teksten er gemt i programmets backup-mappe.", "A copy of the text is saved in the app's backup folder.");

/** The file name: the part after the last "/" or "\". */
export function fileName(path) {
  const s = String(path ?? "");
  return s.slice(Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\")) + 1);
}

const TEXT_SLICE = 1 << 18;

// The editor's text to save: a string, or a long one as its slices, read a
// slice at a time so that a key pressed meanwhile is shown at once. The
// slices are not joined: the bridge sends them as one string.
async function textOf(doc, pause = yieldToPage) {
  if (doc.length <= TEXT_SLICE) return doc.toString();
  const parts = [];
  for (let from = 0; from < doc.length; from += TEXT_SLICE) {
    if (from > 0) await pause();
    parts.push(doc.sliceString(from, Math.min(doc.length, from + TEXT_SLICE)));
  }
  return new TextSlices(parts);
}

function withoutCursor(result) {
  return { ...result, cursor: null };
}

export class DocumentSession {
  // The text as last saved or read: after a save the editor's own text, which
  // shares its parts with the editor, made one string only when a merge needs it.
  #base = null;

  /** Use `load`. */
  constructor(view, dto, onChange, io = {}) {
    this.view = view;
    this.dto = dto;
    this.onChange = onChange;
    this.io = { ...pageIo, ...io };
    this.base = dto.text;
    this.timer = null;
    this.latestTimer = null;
    this.dirty = false;
    this.saving = null;
    this.merging = null;
    this.blocked = false;
    this.allowEol = false;
    this.paused = false;
    this.syncing = false;
    this.closed = false;
    this.closing = false;
    this.retries = 0;
    this.backedUp = null;
    this.backupFolder = null;
    this.notice = null;
    this.bannerId = null;
    // What a reload after the page's process died brought back: "draft" (the
    // typing), "kept" (the typing as a copy; the file had changed) or null.
    this.recovered = null;
    // The backend's copy of the text, current within moments of each change.
    this.draft = null;
    // Set while the session ends: called as a long save gets on.
    this.progress = null;
  }

  /** Puts the text into the editor and starts the session. */
  static load(view, dto, onChange, io = {}) {
    const session = new DocumentSession(view, dto, onChange, io);
    setCurrentDocument(dto.path);
    session.#fillEditor(dto);
    session.#takeBackDraft(dto);
    session.#offerCleanup();
    session.#reportRepaired();
    session.#offerNewerCopy();
    return session;
  }

  get path() {
    return this.dto.path;
  }

  get base() {
    if (this.#base != null && typeof this.#base !== "string") this.#base = this.#base.toString();
    return this.#base;
  }

  set base(text) {
    this.#base = text;
  }

  get unsaved() {
    return this.dirty;
  }

  text() {
    return this.view.state.doc.toString();
  }

  // ---- editor ----------------------------------------------------------

  #fillEditor(dto) {
    const record = { authors: dto.authors, me: dto.me, pasted: [], external: dto.external };
    const state = createEditorState(dto.text ?? "", record, dto.cursor, (update) => {
      if (update && this.draft) this.draft.track(update);
      if (this.onChange) this.onChange();
    });
    this.view.setState(state);
    this.#beginDraft(dto);
    this.view.dispatch({ effects: EditorView.scrollIntoView(state.selection.main.head, { y: "center" }) });
  }

  // The backend names its copy of an opened text; without a name (an older
  // answer) no copy is kept.
  #beginDraft(dto) {
    if (!Number.isSafeInteger(dto.draftGen)) return;
    if (!this.draft) this.draft = new DraftKeeper({ invoke: (...a) => this.io.invoke(...a) }, () => this.path);
    this.draft.begin(this.view.state.doc, dto.draftGen, (dto.text ?? "").length);
  }

  // After the page's process died: the typing the backend kept goes back
  // into the text as an edit, and is saved as any edit is.
  #takeBackDraft(dto) {
    if (dto.draftKept === true) this.recovered = "kept";
    if (typeof dto.draft !== "string") return;
    const doc = this.view.state.doc;
    const old = doc.toString();
    const next = dto.draft;
    if (next === old) return;
    let head = 0;
    const most = Math.min(old.length, next.length);
    while (head < most && old.charCodeAt(head) === next.charCodeAt(head)) head++;
    let tail = 0;
    while (tail < most - head && old.charCodeAt(old.length - 1 - tail) === next.charCodeAt(next.length - 1 - tail)) tail++;
    // The caret goes where the writer was typing: after the typing brought back.
    const insert = next.slice(head, next.length - tail);
    this.view.dispatch({
      changes: { from: head, to: old.length - tail, insert },
      selection: { anchor: head + insert.length },
      scrollIntoView: true,
      userEvent: "input.restore",
    });
    this.recovered = "draft";
    this.changed();
  }

  #offerCleanup() {
    const stale = Array.isArray(this.dto.staleBlocks) ? this.dto.staleBlocks : [];
    if (!stale.length) return;
    const offeredDoc = this.view.state.doc;
    const id = this.#banner(
      uiText("Der står en gammel forfatterblok fra iA Writer midt i teksten.", "There is an old iA Writer author block in the middle of the text."),
      [
        {
          label: uiText("Fjern den", "Remove it"),
          run: () => {
            if (this.view.state.doc === offeredDoc) {
              const changes = stale.map((s) => ({ from: s.start, to: s.end })).sort((a, b) => a.from - b.from);
              this.view.dispatch({ changes, userEvent: "delete.cleanup" });
            }
            this.#hide(id);
          },
        },
        { label: uiText("Lad den stå", "Leave it"), run: () => this.#hide(id) },
      ],
    );
  }

  // An ending that could not save left an emergency copy newer than the
  // file: the writer is told where it is and may open it in a window beside
  // this one. Nothing is taken into the text.
  #offerNewerCopy() {
    const copy = this.dto.newerCopy;
    if (!copy || typeof copy.path !== "string") return;
    const name = copy.name || fileName(copy.path);
    const folder = copy.folder || "";
    const id = this.io.showBanner(
      uiText(
        `En nødkopi af teksten er nyere end filen: ${name} i mappen ${folder}. Her vises filen; kopien er ikke taget med.`,
        `An emergency copy of this text is newer than the file: ${name} in ${folder}. The file is shown here; the copy has not been taken in.`,
      ),
      [
        {
          label: uiText("Åbn kopien ved siden af", "Open the copy beside it"),
          run: async () => {
            this.io.hideBanner(id);
            try {
              await this.io.invoke("new_window", { path: copy.path });
            } catch (err) {
              this.io.showBanner(errorText(err));
            }
          },
        },
        { label: uiText("Ikke nu", "Not now"), run: () => this.io.hideBanner(id) },
      ],
      { perText: true },
    );
  }

  #reportRepaired() {
    const e = Number(this.dto.repaired) || 0;
    if (e <= 0) return;
    this.io.notify(
      e === 1
        ? uiText(
            "Et tegn i filen stod i et andet tegnsæt (Windows-1252). Det bliver gemt som UTF-8 som resten af teksten.",
            "One character in the file was in another encoding (Windows-1252). It will be saved as UTF-8 like the rest of the text.",
          )
        : uiText(
            `${e} tegn i filen stod i et andet tegnsæt (Windows-1252). De bliver gemt som UTF-8 som resten af teksten.`,
            `${e} characters in the file were in another encoding (Windows-1252). They will be saved as UTF-8 like the rest of the text.`,
          ),
    );
  }

  // ---- banners and timer -------------------------------------------------

  #banner(message, actions = []) {
    if (this.bannerId != null) this.io.hideBanner(this.bannerId);
    this.bannerId = this.io.showBanner(message, actions, { perText: true });
    return this.bannerId;
  }

  #hide(id = this.bannerId) {
    if (id == null) return;
    this.io.hideBanner(id);
    if (this.bannerId === id) this.bannerId = null;
  }

  #hideNotice() {
    if (this.notice == null) return;
    this.io.hideBanner(this.notice);
    this.notice = null;
  }

  #restartTimer(ms, fn) {
    this.#cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      fn();
    }, ms);
  }

  #cancelTimer() {
    if (this.timer != null) clearTimeout(this.timer);
    this.timer = null;
  }

  async #waitForSave() {
    while (this.saving) {
      try {
        await this.saving;
      } catch {
        // its failure was handled where it happened
      }
    }
  }

  // ---- saving ------------------------------------------------------------

  /** Called on every edit. */
  changed() {
    if (this.paused || this.syncing || this.closed) return;
    this.#hideNotice();
    this.dirty = true;
    const saveNow = () => {
      if (this.closed) return;
      if (this.blocked) this.backup().catch((e) => this.#banner(errorText(e)));
      else this.save();
    };
    this.#restartTimer(SAVE_DELAY_MS, saveNow);
    // Typing that goes on without a pause is saved all the same: one save,
    // counted from the first change that is not on disk yet.
    if (this.latestTimer == null) {
      this.latestTimer = setTimeout(() => {
        this.latestTimer = null;
        if (this.dirty && !this.saving && !this.paused) saveNow();
      }, SAVE_AT_LATEST_MS);
    }
  }

  #cancelLatest() {
    if (this.latestTimer != null) clearTimeout(this.latestTimer);
    this.latestTimer = null;
  }

  async save(options = {}) {
    if (this.saving) {
      await this.#waitForSave();
      if (!this.dirty) return;
    }
    const run = this.#doSave(options);
    this.saving = run;
    try {
      await run;
    } finally {
      if (this.saving === run) this.saving = null;
    }
  }

  async #doSave(options) {
    if (this.closed) return;
    // The text normally goes no further than the backend's copy of it,
    // which the save then names: a long text never crosses the bridge in
    // whole, which on a loaded machine took seconds of turns.
    const named = options.wholeText ? null : await this.#nameDraft();
    const state = named ? named.state : this.view.state;
    const record = state.field(authorshipField, false);
    const authors = this.dto.hasBlock && record ? authorsForSave(record) : [];
    // What is typed from here on makes the text dirty again.
    this.dirty = false;
    this.#cancelLatest();
    const req = {
      path: this.path,
      authors,
      cursor: state.selection.main.head,
      allowEolNormalize: this.allowEol || !!options.allowEolNormalize,
      overwriteExternal: !!options.overwriteExternal,
      forceUtf8: !!options.forceUtf8,
    };
    try {
      if (named) {
        req.draft = { gen: named.gen, length: state.doc.length, digest: await textDigest(state.doc, () => this.#pause()) };
        await this.io.invoke("save_document", { req });
      } else {
        const seq = this.draft?.seqOf(state.doc);
        if (Number.isSafeInteger(seq)) req.seq = seq;
        req.text = await textOf(state.doc, () => this.#pause());
        await this.io.invoke("save_document", { req });
      }
    } catch (err) {
      if (named && err && typeof err === "object" && err.kind === "draft-stale") {
        // The backend's copy was not this text after all: the text itself goes.
        this.draft.resend();
        this.dirty = true;
        return this.#doSave({ ...options, wholeText: true });
      }
      this.dirty = true;
      await this.#handleError(err);
      return;
    }
    if (options.allowEolNormalize) this.allowEol = true;
    this.base = state.doc;
    this.io.emit("kx-versions");
    if (this.view.state.doc.eq(state.doc)) this.io.emit("kx-saved", this.path);
    this.blocked = false;
    this.retries = 0;
    this.#hide();
  }

  // A turn of the page's loop inside a long save; while the session ends,
  // each also tells the backend that this window is getting on.
  #pause() {
    this.progress?.();
    return yieldToPage();
  }

  // The backend's copy brought up to the editor's text and kept aside there
  // for this save ("draft_hold"), while further changes go on to it as
  // usual: {state, gen}, or null when it cannot be (then the text itself is
  // sent).
  async #nameDraft() {
    if (!this.draft || !(await this.draft.sendAll())) return null;
    const held = this.draft.hold();
    if (!held) return null;
    const state = this.view.state;
    const fits = state.doc === held.doc;
    if (fits) {
      // Asked before any further change can leave (the bridge keeps the
      // order), and not waited for: a save that finds no copy to fit its
      // name says so, and the text itself goes then.
      this.io.invoke("draft_hold", { path: this.path, gen: held.gen, length: state.doc.length }).catch(() => {});
    }
    this.draft.release();
    return fits ? { state, gen: held.gen } : null;
  }

  async #handleError(err) {
    const kind = err && typeof err === "object" ? err.kind : undefined;
    const transient = kind === "io" || kind === "locked";
    this.blocked = !transient;
    if (transient && !this.closing) this.#retryLater();

    if (!CHOICE_KINDS.has(kind)) {
      try {
        if ((await this.backup()) && !this.closed) this.io.notify(copySaved(this.backupFolder));
      } catch (e) {
        this.#banner(errorText(e));
      }
    }

    // Nothing here waits for a save: this runs inside the failed one.
    switch (kind) {
      case "changed-on-disk":
        this.blocked = false;
        this.externalChange();
        return;
      case "mixed-eol":
        this.#banner(
          uiText("Filen har blandede linjeskift. De bliver ensrettet, når du gemmer.", "The file has mixed line breaks. They are made consistent when you save."),
          [{ label: uiText("Ensret og gem", "Make consistent and save"), run: () => this.save({ allowEolNormalize: true }) }],
        );
        return;
      case "unencodable":
        this.#banner(
          uiText("Teksten har tegn, som filens gamle tegnsæt ikke kan gemme.", "The text has characters that the file's old encoding can't save."),
          [{ label: uiText("Gem som UTF-8", "Save as UTF-8"), run: () => this.save({ forceUtf8: true }) }],
        );
        return;
      case "moved": {
        const from = this.path;
        const to = err.message;
        this.dto = { ...this.dto, path: to, name: fileName(to) };
        this.blocked = false;
        this.io.emit("kx-moved", { from, to });
        const n = fileName(to);
        this.io.notify(uiText(`Filen er omdøbt udefra. Der gemmes nu i ${n}.`, `The file was renamed outside the app. It now saves to ${n}.`));
        this.save();
        return;
      }
      case "gone":
        this.#banner(
          uiText("Filen findes ikke længere her. Er den flyttet, så åbn den, hvor den ligger nu.", "The file is no longer here. If it was moved, open it where it is now."),
          [{ label: uiText("Gem den her igen", "Save it here again"), run: () => this.save({ overwriteExternal: true }) }],
        );
        return;
      default: {
        const message = err && typeof err === "object" && err.message ? err.message : typeof err === "string" && err ? err : null;
        this.#banner(message ?? uiText("Teksten kunne ikke gemmes.", "The text could not be saved."), [
          { label: uiText("Prøv igen", "Try again"), run: () => this.save() },
          {
            label: uiText("Gem en kopi", "Save a copy"),
            run: async () => {
              try {
                const kept = await this.io.invoke("backup_text", { path: this.path, text: this.text() });
                this.io.notify(copySaved(kept?.folder));
              } catch (e) {
                this.#banner(errorText(e));
              }
            },
          },
        ]);
      }
    }
  }

  #retryLater() {
    const delay = RETRY_DELAYS_MS[Math.min(this.retries, RETRY_DELAYS_MS.length - 1)];
    this.retries += 1;
    this.#restartTimer(delay, () => {
      if (this.dirty && !this.blocked && !this.closed && !this.paused) this.save();
    });
  }

  /** Copies the text into the backup folder until the copy is current; true when one was sent. */
  async backup() {
    let sent = false;
    for (;;) {
      const text = this.text();
      if (text === this.backedUp) return sent;
      const kept = await this.io.invoke("backup_text", { path: this.path, text });
      this.backedUp = text;
      this.backupFolder = kept?.folder ?? null;
      sent = true;
    }
  }

  async flush() {
    if (this.paused) return;
    this.#cancelTimer();
    if (this.merging) await this.merging.catch(() => {});
    await this.#waitForSave();
    if (this.dirty && !this.blocked) await this.save();
    this.#cancelTimer();
  }

  /**
   * The end of the session: saves at once; a text that could not be saved
   * goes to the backup folder as an emergency copy. Never throws; answers
   * where the text is: "file", "copy", or null when it reached neither.
   */
  async flushForSessionEnd() {
    // Keys a slow page takes in while it saves are saved too: a save names
    // the backend's copy, so one more costs little.
    for (let round = 0; round < 3; round++) {
      try {
        await this.flush();
      } catch {
        // the copy below keeps the text
      }
      if (!this.dirty || this.blocked || this.paused) break;
    }
    // While paused (a version shown) the text was saved when the pause began.
    if (!this.dirty || this.paused) return "file";
    try {
      await this.backup();
      return "copy";
    } catch {
      // nothing more can be done as the session ends
      return null;
    }
  }

  async pause(on) {
    if (on) await this.saveForHandoff();
    this.paused = !!on;
  }

  async saveForHandoff() {
    await this.flush();
    if (this.dirty) {
      throw new Error(
        uiText("Teksten kunne ikke gemmes. Vinduet bliver åbent, så du kan prøve igen.", "The text could not be saved. The window stays open so you can try again."),
      );
    }
  }

  prepareReload() {
    return this.saveForHandoff();
  }

  async prepareExit(anyway) {
    this.closing = true;
    try {
      await this.flush();
      if (this.dirty) {
        await this.backup();
        if (!anyway) {
          const folder = this.backupFolder;
          throw new UnsavedTextError(
            folder
              ? uiText(`Teksten er ikke gemt i filen. En kopi ligger i mappen ${folder}.`, `The text is not saved in the file. A copy is in ${folder}.`)
              : uiText("Teksten er ikke gemt i filen. En kopi ligger i programmets backup-mappe.", "The text is not saved in the file. A copy is in the app's backup folder."),
          );
        }
      }
    } finally {
      this.closing = false;
    }
  }

  async close(anyway) {
    await this.prepareExit(anyway);
    this.#cancelTimer();
    this.#cancelLatest();
    this.draft?.stop();
    await this.io.invoke("release_document", { path: this.path });
    this.closed = true;
    this.#hide();
    this.#hideNotice();
  }

  renamed(newPath) {
    this.dto = { ...this.dto, path: newPath, name: fileName(newPath) };
    setCurrentDocument(newPath);
  }

  // ---- changes from outside ----------------------------------------------

  /** The watcher saw the file vanish: a save finds out whether it moved or is gone. */
  fileGone() {
    if (this.paused || this.closed || this.closing) return;
    this.save();
  }

  externalChange() {
    if (this.paused || this.closed || this.closing) return undefined;
    if (!this.merging) {
      this.merging = this.#mergeExternal().finally(() => {
        this.merging = null;
      });
    }
    return this.merging;
  }

  async #mergeExternal() {
    await this.#waitForSave();
    const wasBlocked = this.blocked;
    this.blocked = true;
    this.#cancelTimer();
    try {
      const next = await this.io.invoke("open_document", { path: this.path });
      if (this.closed) return;
      const theirs = next.text;
      if (theirs === this.text()) {
        this.base = theirs;
        this.dto = next;
        this.#beginDraft(next);
        this.dirty = false;
        this.blocked = wasBlocked;
        return;
      }
      let mine;
      let result;
      for (;;) {
        mine = this.text();
        result = await this.io.invoke("merge_texts", { base: this.base, mine, theirs });
        if (this.closed) return;
        if (this.text() === mine) break;
      }
      if (result.conflict) {
        await this.#conflict(next, mine);
        return;
      }
      const clean = mine === this.base;
      this.syncing = true;
      try {
        this.draft?.rebase(next.draftGen);
        const effects = clean
          ? [replaceAuthorshipAfter.of({ authors: next.authors, me: next.me, pasted: [], external: next.external })]
          : [];
        this.view.dispatch({
          changes: result.changes.map((c) => ({ from: c.from, to: c.to, insert: c.insert })),
          userEvent: "input.external",
          annotations: isolateHistory.of("full"),
          effects,
        });
      } finally {
        this.syncing = false;
      }
      this.base = theirs;
      this.dto = withoutCursor(next);
      this.blocked = wasBlocked;
      if (clean) this.dirty = false;
      else this.changed();
      this.#hideNotice();
      const id = this.io.showBanner(
        // The marks are drawn only where the authorship display is on.
        authorshipShown(this.view.state)
          ? uiText("Teksten er rettet udefra. Det nye er markeret med en stiplet streg.", "The text was changed outside the app. What's new is underlined with a dashed line.")
          : uiText("Teksten er rettet udefra.", "The text was changed outside the app."),
        [
          {
            label: uiText("Fortryd rettelsen", "Undo the change"),
            run: () => {
              undo(this.view);
              if (this.notice === id) this.#hideNotice();
              else this.io.hideBanner(id);
            },
          },
          {
            label: uiText("Fint", "OK"),
            run: () => {
              if (this.notice === id) this.#hideNotice();
              else this.io.hideBanner(id);
            },
          },
        ],
        { perText: true },
      );
      this.notice = id;
    } catch (err) {
      this.blocked = wasBlocked;
      this.#banner(uiText("Den nye udgave af filen kunne ikke hentes. ", "The new version of the file could not be loaded. ") + errorText(err));
    }
  }

  async #conflict(next, mine) {
    if (this.closed) return;
    this.blocked = true;
    const record = this.view.state.field(authorshipField, false);
    let kept = true;
    let copied = false;
    try {
      await this.io.invoke("history_keep", { path: this.path, text: mine, authors: record ? authorsForSave(record) : [] });
    } catch (e) {
      kept = false;
      // Without the version the user's text must still be somewhere safe.
      this.io.notify(errorText(e));
      try {
        await this.backup();
        copied = true;
      } catch (copyError) {
        this.io.notify(errorText(copyError));
      }
    }
    if (this.closed) return;
    // The message says only where the user's text really is.
    this.#banner(
      kept
        ? uiText(
            "Filen er rettet udefra samme sted, som du skriver. Begge udgaver ligger i Versioner.",
            "The file was changed outside the app in the same place you are writing. Both versions are in Versions.",
          )
        : copied
          ? uiText(
              "Filen er rettet udefra samme sted, som du skriver. Din udgave står stadig her og er kopieret til backup-mappen.",
              "The file was changed outside the app in the same place you are writing. Your version is still here and copied to the backup folder.",
            )
          : uiText(
              "Filen er rettet udefra samme sted, som du skriver. Din udgave står kun her i vinduet.",
              "The file was changed outside the app in the same place you are writing. Your version is only here in the window.",
            ),
      [
        {
          label: uiText("Behold min", "Keep mine"),
          run: async () => {
            // A version that came from another device goes into a conflict
            // copy that reaches that device again, before ours replaces it.
            try {
              const copy = await this.io.invoke("synk_keep_outside", { path: this.path });
              if (copy) {
                this.io.notify(
                  uiText(`Den anden udgave ligger nu i »${copy}«.`, `The other version is now in "${copy}".`),
                );
              }
            } catch (e) {
              this.io.notify(errorText(e));
            }
            if (this.closed) return undefined;
            this.base = next.text;
            this.dto = withoutCursor(next);
            return this.save({ overwriteExternal: true });
          },
        },
        { label: uiText("Brug den nye", "Use the new one"), run: () => this.reloadFromDisk() },
      ],
    );
  }

  async reloadFromDisk() {
    const doc = this.view.state.doc;
    try {
      await this.io.invoke("backup_text", { path: this.path, text: doc.toString() });
    } catch (e) {
      this.#banner(errorText(e));
      return;
    }
    if (this.closed || this.view.state.doc !== doc) return;
    let next;
    try {
      next = await this.io.invoke("open_document", { path: this.path });
    } catch (e) {
      this.#banner(uiText("Den nye udgave af filen kunne ikke hentes. ", "The new version of the file could not be loaded. ") + errorText(e));
      return;
    }
    if (this.closed || this.view.state.doc !== doc) {
      this.#banner(
        uiText(
          "Du skrev videre, mens filen blev hentet. Din tekst er bevaret. Vælg igen, hvilken udgave du vil bruge.",
          "You continued writing while the file loaded. Your text is preserved. Choose again which version to use.",
        ),
      );
      return;
    }
    this.dto = next;
    this.base = next.text;
    this.dirty = false;
    this.blocked = false;
    this.#hide();
    this.#fillEditor(next);
  }
}

/** Starts a session for an opened text in the editor view. */
export function load(view, dto, onChange, io) {
  return DocumentSession.load(view, dto, onChange, io);
}

// The side panel's tab "lyd": choosing a recording, listening to it,
// transcribing it block by block, saving the transcript as a text, and the
// unsaved transcripts an earlier run left behind. Everything goes through the
// backend's audio commands; the panel keeps nothing on disk.

import { uiLocale, uiText } from "../shared/i18n.js";
import { errorText } from "../shared/banner.js";
import { icon } from "../shared/icons.js";
import { commentRanges } from "../editor/textSyntax.js";

export const TAB_ID = "lyd";
const SPEEDS = [0.75, 1, 1.25, 1.5, 2];
const MAX_LINK_SECONDS = 21600;
const LINE_HEAD = "<!-- kx:lyd ";
const LINE_TAIL = " -->";

// A recording's name as the backend writes it: no folder, no drive.
function plainName(name) {
  return typeof name === "string" && name !== "" && !/[\\/:]/.test(name);
}

/**
 * The transcript's recovery line: the first comment outside code that is
 * "<!-- kx:lyd {json} -->" with a valid object; null when there is none.
 */
export function readRecoveryLine(text) {
  const source = String(text ?? "");
  for (const { from, to } of commentRanges(source)) {
    const comment = source.slice(from, to);
    if (!comment.startsWith(LINE_HEAD) || !comment.endsWith(LINE_TAIL)) continue;
    let line;
    try {
      line = JSON.parse(comment.slice(LINE_HEAD.length, comment.length - LINE_TAIL.length));
    } catch {
      continue;
    }
    if (line === null || typeof line !== "object" || Array.isArray(line)) continue;
    if (line.version !== 1 || !plainName(line.audio)) continue;
    if (typeof line.duration !== "number" || !Number.isFinite(line.duration) || line.duration <= 0) continue;
    if (typeof line.complete !== "boolean") continue;
    return line;
  }
  return null;
}

/** A link target "name#t=seconds" as {name, seconds}; null for anything else. */
export function audioLink(target) {
  const m = /^([^/#]+)#t=(\d+(?:\.\d+)?)$/.exec(String(target ?? ""));
  if (!m) return null;
  let name;
  try {
    name = decodeURIComponent(m[1]);
  } catch {
    return null;
  }
  const seconds = Number(m[2]);
  if (!plainName(name) || !(seconds <= MAX_LINK_SECONDS)) return null;
  return { name, seconds };
}

/** Elapsed milliseconds as "m:ss". */
export function clockText(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
}

/** The status line for a progress record of the transcription. */
export function progressText({ done, total, waitSeconds }) {
  if (waitSeconds > 0) {
    return uiText(
      `Venter på Gemini. Pausen varer op til ${waitSeconds} sekunder før næste forsøg. ${done} af ${total} lyddele er klar.`,
      `Waiting for Gemini. Pausing for up to ${waitSeconds} seconds before retrying. ${done} of ${total} segments are ready.`,
    );
  }
  // A recording of no blocks counts as not begun.
  const percent = total > 0 ? Math.floor((done * 100) / total) : 0;
  return uiText(`${done} af ${total} lyddele klar · ${percent} procent`, `${done} of ${total} segments ready · ${percent} percent`);
}

/** When an unsaved transcript was made: the middle number of its id, in local form. */
export function recoveryTime(id) {
  const ms = Number(String(id).split("-")[1]);
  if (!Number.isFinite(ms)) return String(id);
  return new Date(ms).toLocaleString(uiLocale(), { dateStyle: "short", timeStyle: "short" });
}

/**
 * The player's address for a prepared recording: the backend's loopback
 * server (the web view's media back end reads no custom scheme); null for
 * anything else.
 */
export function playbackSource(info) {
  const address = info?.playbackAddress;
  return typeof address === "string" && /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/[^/?#]+$/.test(address) ? address : null;
}

/**
 * One panel per window. `win`: view () → the editor view, path () → the
 * window's open text or null, open (path) → opens it in this window.
 * `deps`: invoke, Channel, showBanner, hideBanner, shown () → whether the
 * tab shows, document, window, timers ({setInterval, clearInterval}, optional).
 */
export class AudioPanel {
  constructor(win, deps) {
    this.win = win;
    this.deps = deps;
    this.doc = deps.document;
    this.timers = deps.timers ?? {
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (id) => clearInterval(id),
    };
    this.body = null;
    this.id = null;
    this.info = null;
    this.support = null;
    this.service = null;
    // Whether FFmpeg was found: null until the first check answers.
    this.toolsReady = null;
    this.player = this.doc.createElement("audio");
    this.player.controls = true;
    this.player.preload = "metadata";
    this.player.className = "audio-player";
    this.controls = this.doc.createElement("div");
    this.controls.className = "audio-panel";
    this.busy = false;
    this.status = "";
    this.partial = false;
    this.complete = false;
    this.language = "da";
    this.openedPath = null;
    this.recoveries = [];
    this.recoveriesOpen = false;
    this.progress = null;
    this.phase = null;
    this.started = 0;
    this.timer = null;
    this.saveFailed = false;
    this.savedPath = null;

    this.player.addEventListener("error", () => {
      // An emptied player reports an error too; only a real source counts.
      if (!this.info) return;
      this.banner(uiText("Lyden kunne ikke afspilles. Prøv at åbne optagelsen igen.", "Audio could not be played. Try reopening the recording."));
    });
    deps.window?.addEventListener("kx-ai-changed", () => this.refreshSupport());
    this.reloadRecoveries();
    this.refreshSupport();
    this.checkTools();
  }

  call(name, args) {
    return this.deps.invoke(name, args);
  }

  banner(message, actions = [], options = {}) {
    return this.deps.showBanner(message, actions, options);
  }

  text() {
    const view = this.win.view();
    return view ? view.state.doc.toString() : "";
  }

  // ---- drawing -------------------------------------------------------------

  refresh() {
    if (this.body && this.deps.shown()) this.render(this.body);
  }

  el(tag, className, text) {
    const node = this.doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  button(label, run, { disabled = false, link = false } = {}) {
    const b = this.el("button", link ? "settings-link" : "audio-button", label);
    b.type = "button";
    b.disabled = disabled;
    b.addEventListener("click", () => {
      const result = run();
      if (result && typeof result.catch === "function") result.catch((err) => this.banner(errorText(err)));
    });
    return b;
  }

  row(...items) {
    const row = this.el("div", "audio-row");
    row.append(...items.filter(Boolean));
    return row;
  }

  note(text) {
    return this.el("p", "audio-note", text);
  }

  labelled(labelText, control) {
    const label = this.el("label", "audio-field");
    label.append(this.el("span", "audio-label", labelText), control);
    return label;
  }

  select(options, value, onChange, disabled) {
    const select = this.el("select");
    for (const [v, text] of options) {
      const option = this.el("option", null, text);
      option.value = String(v);
      option.selected = String(v) === String(value);
      select.append(option);
    }
    select.disabled = disabled;
    select.addEventListener("change", () => onChange(select.value));
    return select;
  }

  hasSegments() {
    return this.partial || (this.progress?.done ?? 0) > 0;
  }

  render(body) {
    this.body = body;
    const c = this.controls;
    // The toggle event comes a task later; a redraw before it must not close the list.
    const shown = c.querySelector(".audio-recoveries");
    if (shown) this.recoveriesOpen = shown.open;
    c.replaceChildren();
    this.player.hidden = !this.info;
    if (this.info) this.renderPrepared(c);
    else this.renderEmpty(c);

    if (this.busy && this.phase !== null && this.phase !== "save") {
      c.append(this.row(this.button(uiText("Stop", "Stop"), () => this.stop())));
    }
    if (this.busy && this.phase !== null) {
      const bar = this.el("progress", "audio-progress");
      bar.setAttribute("aria-label", uiText("Transskriptionens fremdrift", "Transcription progress"));
      if (this.phase === "transcribe" && this.progress) {
        bar.max = this.progress.total;
        bar.value = this.progress.done;
      }
      const clock = this.el("p", "audio-elapsed");
      this.clock = clock;
      this.tick();
      c.append(bar, clock);
    }
    if (this.saveFailed && this.partial && !this.busy) {
      c.append(this.row(this.button(uiText("Gem et andet sted …", "Save elsewhere …"), () => this.save(true))));
    }
    if (this.status) {
      const status = this.note(this.status);
      status.setAttribute("role", "status");
      c.append(status);
    }
    const links = this.row(
      this.info && this.button(uiText("Vælg en anden optagelse …", "Choose another recording …"), () => this.pick(), { disabled: this.busy, link: true }),
      this.id && !this.busy && this.button(uiText("Luk optagelsen", "Close recording"), () => this.close(), { link: true }),
      this.partial && !this.busy && this.button(uiText("Kassér transskription …", "Discard transcript …"), () => this.askDiscard(), { link: true }),
    );
    if (links.childElementCount > 0) c.append(links);
    if (this.recoveries.length > 0) c.append(this.renderRecoveries());
    body.replaceChildren(this.player, c);
  }

  renderPrepared(c) {
    c.append(this.el("p", "audio-name", this.info.name));
    const fixed = this.busy || this.hasSegments();
    const speed = this.select(
      SPEEDS.map((v) => [v, `${v.toLocaleString(uiLocale())}×`]),
      this.player.playbackRate || 1,
      (v) => (this.player.playbackRate = Number(v)),
      false,
    );
    const language = this.select(
      [
        ["da", uiText("Dansk", "Danish")],
        ["en", uiText("Engelsk", "English")],
        ["auto", uiText("Find sproget", "Detect language")],
      ],
      this.language,
      (v) => (this.language = v),
      fixed,
    );
    c.append(
      this.row(
        this.labelled(uiText("Afspilningshastighed", "Playback speed"), speed),
        this.labelled(uiText("Sprog i optagelsen", "Recording language"), language),
      ),
    );
    if (this.support) c.append(this.note(this.support.detail));
    const main = this.hasSegments() ? uiText("Fortsæt transskription", "Continue transcription") : uiText("Transskriber", "Transcribe");
    c.append(
      this.row(
        this.button(main, () => this.transcribe(), { disabled: this.busy || this.complete || this.support?.ready !== true }),
        this.partial && this.button(uiText("Gem og ret teksten", "Save and edit text"), () => this.save(false), { disabled: this.busy }),
      ),
    );
  }

  renderEmpty(c) {
    // Without FFmpeg no recording can be read: the panel says how to get it
    // and offers nothing that would need it.
    if (this.toolsReady === false && !this.busy) {
      c.append(
        this.note(
          uiText(
            "FFmpeg mangler. Programmet bruger det til at læse lydfilen. Installér pakken ffmpeg med din pakkehåndtering.",
            "FFmpeg is missing. The app uses it to read the audio file. Install the ffmpeg package with your package manager.",
          ),
        ),
        this.row(this.button(uiText("Prøv igen", "Try again"), () => this.checkTools(), { link: true })),
      );
      return;
    }
    // Until the check has answered, nothing is promised.
    if (this.toolsReady !== true) return;
    // Only a connection that can transcribe is promised; the note below says why not.
    const lead =
      this.support?.ready !== true
        ? uiText("Vælg en optagelse for at høre den her.", "Choose a recording to listen to it here.")
        : this.service
          ? uiText(`Vælg en optagelse, så skriver ${this.service} den ud.`, `Choose a recording and ${this.service} will transcribe it.`)
          : uiText("Vælg en optagelse, så skriver AI-hjælpen den ud.", "Choose a recording and AI help will transcribe it.");
    c.append(this.el("p", "audio-lead", lead));
    const line = this.busy ? null : readRecoveryLine(this.text());
    c.append(
      this.row(
        this.button(uiText("Vælg optagelse …", "Choose recording …"), () => this.pick(), { disabled: this.busy }),
        line && this.button(uiText("Åbn optagelsen", "Open recording"), () => this.seek(line.audio, 0)),
      ),
    );
    if (this.support && this.support.ready === false && !this.busy) c.append(this.note(this.support.detail));
  }

  renderRecoveries() {
    const section = this.el("details", "audio-recoveries");
    // Drawn anew on every refresh: the list stays as the writer left it.
    section.open = this.recoveriesOpen === true;
    section.addEventListener("toggle", () => (this.recoveriesOpen = section.open));
    section.append(this.el("summary", null, uiText(`Ugemte transskriptioner (${this.recoveries.length})`, `Unsaved transcripts (${this.recoveries.length})`)));
    for (const id of this.recoveries) {
      const time = recoveryTime(id);
      const forget = () =>
        this.banner(
          uiText(`Slet den ugemte transskription fra ${time}? Den kan ikke hentes tilbage.`, `Delete the unsaved transcript from ${time}? It cannot be recovered.`),
          [{ label: uiText("Slet", "Delete"), run: () => this.forget(id) }],
          { closable: true },
        );
      const row = this.row(
        this.el("span", "audio-recovery-time", time),
        this.button(uiText("Gem …", "Save …"), () => this.recover(id)),
        this.button(uiText("Slet …", "Delete …"), forget, { link: true }),
      );
      row.dataset.id = id;
      section.append(row);
    }
    return section;
  }

  // ---- the clock -----------------------------------------------------------

  tick() {
    if (this.clock && this.phase !== null) {
      this.clock.textContent = uiText(`Tid: ${clockText(Date.now() - this.started)}`, `Elapsed: ${clockText(Date.now() - this.started)}`);
    }
  }

  startClock(phase) {
    this.stopClock();
    this.phase = phase;
    this.started = Date.now();
    this.timer = this.timers.setInterval(() => this.tick(), 1000);
  }

  stopClock() {
    if (this.timer !== null) this.timers.clearInterval(this.timer);
    this.timer = null;
    this.phase = null;
  }

  // ---- actions -------------------------------------------------------------

  async checkTools() {
    let ready = false;
    try {
      ready = (await this.call("audio_tools_ready")) === true;
    } catch {
      ready = false;
    }
    this.toolsReady = ready;
    this.refresh();
  }

  async refreshSupport() {
    try {
      const [support, status] = await Promise.all([this.call("audio_support"), this.call("ai_status", { refresh: false }).catch(() => null)]);
      this.support = support;
      const providers = Array.isArray(status?.providers) ? status.providers : [];
      this.service = providers.find((p) => p && p.id === support?.provider)?.name ?? null;
      this.refresh();
    } catch (err) {
      this.banner(errorText(err));
    }
  }

  async reloadRecoveries() {
    try {
      const ids = await this.call("audio_recoveries");
      this.recoveries = Array.isArray(ids) ? ids : [];
      this.refresh();
    } catch (err) {
      this.banner(errorText(err));
    }
  }

  async pick() {
    if (this.partial) {
      this.banner(uiText("Gem de færdige lyddele, før du vælger en ny optagelse.", "Save completed segments before choosing another recording."));
      return;
    }
    if (this.busy) return;
    this.busy = true;
    this.refresh();
    try {
      const id = await this.call("pick_audio");
      if (id == null) return;
      this.close();
      await this.prepare(id);
    } catch (err) {
      this.banner(errorText(err));
    } finally {
      this.busy = false;
      this.refresh();
    }
  }

  async prepare(id) {
    this.id = id;
    this.busy = true;
    this.startClock("prepare");
    this.status = uiText("Gør optagelsen klar …", "Preparing recording …");
    this.refresh();
    try {
      this.info = await this.call("audio_prepare", { id });
      const source = playbackSource(this.info);
      if (source) {
        this.player.src = source;
      } else {
        // It still transcribes; only listening is not possible.
        this.player.removeAttribute("src");
        this.banner(uiText("Lyden kunne ikke afspilles. Prøv at åbne optagelsen igen.", "Audio could not be played. Try reopening the recording."));
      }
      try {
        this.support = await this.call("audio_support");
      } catch {
        // the earlier answer stays
      }
      this.status = "";
    } catch (err) {
      this.status = errorText(err);
      this.checkTools();
    } finally {
      this.stopClock();
      this.busy = false;
      this.refresh();
    }
  }

  // The way into a recording from its transcript's time links.
  async seek(name, seconds) {
    if (this.busy) return;
    const path = this.win.path();
    if (path == null) return;
    const line = readRecoveryLine(this.text());
    if (!line || line.audio !== name || !(seconds <= line.duration)) return;
    const held = this.openedPath !== path || this.info?.name !== name;
    if (this.partial && held) {
      this.banner(uiText("Gem de færdige lyddele, før du åbner en anden optagelse.", "Save completed segments before opening another recording."));
      return;
    }
    this.busy = true;
    try {
      if (held) {
        this.close();
        const id = await this.call("transcript_audio", { doc: path, name });
        await this.prepare(id);
        this.busy = true;
        this.openedPath = path;
      }
      if (this.info) {
        this.player.currentTime = seconds;
        const playing = this.player.play();
        if (playing && typeof playing.catch === "function") playing.catch(() => {});
      }
    } catch (err) {
      this.banner(errorText(err));
    } finally {
      this.busy = false;
      this.refresh();
    }
  }

  async stop() {
    this.status = uiText("Stopper. Venter på det aktuelle svar …", "Stopping. Waiting for the current response …");
    this.refresh();
    try {
      await this.call("audio_cancel", { id: this.id });
    } catch (err) {
      this.banner(errorText(err));
    }
  }

  async transcribe() {
    if (!this.id || this.busy) return;
    const id = this.id;
    this.busy = true;
    this.savedPath = null;
    this.startClock("transcribe");
    this.status = uiText("Transskriberer …", "Transcribing …");
    this.refresh();
    const channel = new this.deps.Channel((record) => {
      if (this.id !== id || this.phase !== "transcribe" || !record) return;
      this.progress = record;
      this.partial = record.done > 0;
      this.status = progressText(record);
      this.refresh();
    });
    try {
      const text = await this.call("audio_transcribe", { id, language: this.language, progress: channel });
      this.partial = true;
      this.complete = readRecoveryLine(text)?.complete === true;
      this.status = this.complete
        ? uiText("Teksten er klar til at gemme og gennemgå.", "The text is ready to save and review.")
        : uiText("Transskriptionen er stoppet. Gem de færdige dele, eller fortsæt.", "Transcription stopped. Save the completed segments or continue.");
    } catch (err) {
      this.status = errorText(err);
    } finally {
      channel.close?.();
      this.stopClock();
      this.busy = false;
      this.refresh();
    }
  }

  async save(elsewhere = false) {
    if (!this.id || this.busy) return;
    this.busy = true;
    this.startClock("save");
    this.refresh();
    try {
      let path = elsewhere ? null : this.savedPath;
      if (path == null) path = await this.call("save_transcript", { id: this.id, elsewhere });
      if (path == null) return;
      this.savedPath = path;
      await this.win.open(path);
      // Paths on this system tell letter case apart.
      if (this.win.path() !== path) {
        this.saveFailed = true;
        this.status = uiText(
          "Teksten er gemt, men kunne ikke åbnes her. Prøv igen med Gem og ret teksten.",
          "Text saved, but could not be opened here. Try Save and edit text again.",
        );
        return;
      }
      this.openedPath = path;
      this.partial = false;
      this.saveFailed = false;
      this.status = elsewhere
        ? uiText("Teksten er gemt. Læg lydfilen i samme mappe for at bruge tidskoderne.", "Text saved. Put the audio file in the same folder to use the timestamps.")
        : uiText("Teksten er gemt og åben til rettelser.", "Text saved and open for editing.");
    } catch (err) {
      this.saveFailed = true;
      this.banner(errorText(err));
    } finally {
      this.stopClock();
      this.busy = false;
      this.refresh();
    }
  }

  askDiscard() {
    const id = this.id;
    this.banner(
      uiText("Kassér den ugemte transskription? Optagelsen bliver liggende.", "Discard the unsaved transcript? The recording is kept."),
      [{ label: uiText("Kassér", "Discard"), run: () => this.discard(id) }],
      { closable: true },
    );
  }

  async discard(id) {
    if (this.id !== id || !this.partial || this.busy) return;
    this.busy = true;
    this.refresh();
    try {
      await this.call("audio_discard", { id });
      this.partial = false;
      this.close();
    } catch (err) {
      this.banner(errorText(err));
    } finally {
      this.busy = false;
      this.refresh();
    }
  }

  close() {
    if (this.partial) {
      this.banner(uiText("Gem de færdige lyddele, før du lukker optagelsen.", "Save completed segments before closing the recording."));
      return;
    }
    this.player.pause();
    this.player.removeAttribute("src");
    this.player.load();
    const id = this.id;
    this.id = null;
    this.info = null;
    this.partial = false;
    this.complete = false;
    this.openedPath = null;
    this.status = "";
    this.progress = null;
    this.saveFailed = false;
    this.savedPath = null;
    if (id) this.call("close_audio", { id }).catch((err) => this.banner(errorText(err)));
    this.refresh();
  }

  async recover(id) {
    try {
      const path = await this.call("audio_recover", { id });
      if (path == null) return;
      await this.reloadRecoveries();
      await this.win.open(path);
    } catch (err) {
      this.banner(errorText(err));
    }
  }

  async forget(id) {
    try {
      await this.call("audio_forget_recovery", { id });
      await this.reloadRecoveries();
    } catch (err) {
      this.banner(errorText(err));
    }
  }

  canLeave() {
    if (!this.busy && !this.partial) return true;
    this.banner(uiText("Stop lydjobbet og gem de færdige dele, før du afslutter.", "Stop the audio job and save completed segments before quitting."));
    return false;
  }

  /** The window opened another text. */
  docOpened() {
    this.player.pause();
  }
}

/**
 * The tab and the window's ways into the panel, which is made on first use.
 * `ctx`: view, path, open (as AudioPanel takes them), show () → selects the
 * tab "lyd" and opens the side panel, plus AudioPanel's deps.
 */
export function createAudioTab(ctx) {
  let panel = null;
  const ensure = () => {
    if (!panel) {
      panel = new AudioPanel(
        { view: ctx.view, path: ctx.path, open: ctx.open },
        {
          invoke: ctx.invoke,
          Channel: ctx.Channel,
          showBanner: ctx.showBanner,
          hideBanner: ctx.hideBanner,
          shown: ctx.shown,
          document: ctx.document,
          window: ctx.window,
          timers: ctx.timers,
        },
      );
    }
    return panel;
  };
  const showAudioPanel = () => {
    ensure();
    ctx.show();
  };
  return {
    get panel() {
      return panel;
    },
    tab: () => ({
      id: TAB_ID,
      label: uiText("Lyd", "Audio"),
      group: "andre",
      icon: icon("mic", ctx.document),
      hint: uiText("Lydfilen og udskriften", "The audio file and transcript"),
      render: (body) => ensure().render(body),
    }),
    showAudioPanel,
    /** A followed time link of a transcript. */
    seek(name, seconds) {
      const link = audioLink(`${name}#t=${seconds}`);
      if (!link) return;
      showAudioPanel();
      return panel.seek(link.name, link.seconds);
    },
    /** The leave guards: true without a panel. */
    canLeave: () => (panel ? panel.canLeave() : true),
    /** Before the window reloads: the recording is let go. */
    close: () => panel?.close(),
    docOpened() {
      panel?.docOpened();
    },
  };
}

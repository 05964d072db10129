// Which text a text window shows: the start text, texts opened from links,
// dialogs, other windows and the backend's events, switching from one text
// to the next without losing the old one, and the window's part in closing
// and quitting. Each shown text is a DocumentSession.

import { DocumentSession, UnsavedTextError, answerSessionEnd, fileName, quitFailureBanner } from "./document.js";
import { errorText } from "../shared/banner.js";
import { uiText } from "../shared/i18n.js";
import { renderPapers } from "./papers.js";
import { createAutoNaming } from "./naming.js";
import { setChapterLoader, setChapterTexts } from "../editor/setup.js";
import { chapterLines } from "../editor/chapters.js";
import { headings } from "../editor/outline.js";
import { nestedLanguagesFor } from "../editor/nestedLanguages.js";

const CLOSE_EXPLAINED_KEY = "kx-luk-forklaret";

/**
 * Paths from the backend compare exactly on this platform: two files whose
 * names differ only in letter case are two files.
 */
export function samePath(a, b) {
  return a != null && b != null && String(a) === String(b);
}

/** The folder part of a path: "/" separates folders; a backslash is part of a name. */
export function folderOf(path) {
  const s = String(path);
  const cut = s.lastIndexOf("/");
  return cut < 0 ? "" : s.slice(0, cut);
}

/**
 * What a followed link in the text means:
 * {kind: "audio", name, seconds} | {kind: "web", url} | {kind: "ignore"} | {kind: "path", path, heading?}.
 * A relative path is taken from the folder of the current text; "." parts are
 * dropped and ".." removes the part before it. Paths are the system's: "/"
 * separates folders, a backslash is a character of a name, and "//" at the
 * start is the root like "/".
 */
export function resolveLink(link, currentPath) {
  const raw = String(link ?? "").trim();
  const audio = /^([^/#\\]+)#t=(\d+(?:\.\d+)?)$/.exec(raw);
  if (audio) return { kind: "audio", name: audio[1], seconds: Number(audio[2]) };
  if (/^https?:/i.test(raw)) return { kind: "web", url: raw };
  // A letter and a colon is no scheme: "C:\x.md" is a name like any other.
  if (/^[a-z][a-z0-9+.-]*:/i.test(raw) && !/^[a-z]:[\\/]/i.test(raw)) return { kind: "ignore" };
  // "Kapitel.md#slut": the file, then its heading. A "#" in a name is written "%23".
  const hash = raw.indexOf("#");
  const heading = hash < 0 ? "" : decoded(raw.slice(hash + 1));
  const text = decoded(hash < 0 ? raw : raw.slice(0, hash));
  if (text === "") return heading && currentPath != null ? { kind: "path", path: currentPath, heading } : { kind: "ignore" };
  const joined = text.startsWith("/") || currentPath == null ? text : `${folderOf(currentPath)}/${text}`;
  const out = [];
  for (const part of joined.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") out.pop();
    else out.push(part);
  }
  const path = (joined.startsWith("/") ? "/" : "") + out.join("/");
  return heading ? { kind: "path", path, heading } : { kind: "path", path };
}

// Percent escapes undone where they are well formed; otherwise the text as written.
function decoded(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// A heading's anchor as Markdown sites write it: lower case, spaces as "-",
// other punctuation dropped.
function anchorOf(title) {
  return title
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s_-]/gu, "")
    .trim()
    .replace(/\s+/g, "-");
}

/** Where the heading a link's "#name" names starts in `text`: its title or its anchor; -1 when none. */
export function headingTarget(text, name) {
  const wanted = String(name).trim();
  if (!wanted) return -1;
  const all = headings(text);
  const exact = all.find((h) => h.text.toLowerCase() === wanted.toLowerCase());
  const hit = exact ?? all.find((h) => anchorOf(h.text) === anchorOf(wanted));
  return hit ? hit.from : -1;
}

/**
 * The text window. `deps`: view (the editor), invoke, listen, banner
 * ({showBanner, hideBanner, hideTextBanners, notify}), label, document
 * (optional), storage (optional), panels (optional hooks of the side panels),
 * reload (optional), uiLang (optional), loadSession (optional), keysCaughtUp
 * (optional: (n) => resolves once the page has seen n key presses).
 */
export function createTextWindow(deps) {
  const { view, invoke, listen, banner } = deps;
  const doc = deps.document ?? null;
  const storage = deps.storage ?? null;
  const panels = deps.panels ?? {};
  const label = deps.label ?? "main";
  const loadSession = deps.loadSession ?? ((v, dto, onChange) => DocumentSession.load(v, dto, onChange));
  const keysCaughtUp = deps.keysCaughtUp ?? (async () => true);
  const io = { invoke, showBanner: banner.showBanner, hideBanner: banner.hideBanner, notify: banner.notify };

  let current = null;
  let queue = Promise.resolve();
  let inputBlocked = false;
  let switching = false;
  const unlisteners = [];

  const call = (fn, ...args) => (typeof fn === "function" ? fn(...args) : undefined);
  const el = (id) => (doc ? doc.getElementById(id) : null);

  function showBanner(message, actions) {
    return banner.showBanner(message, actions ?? []);
  }

  // ---- showing a text ----------------------------------------------------

  async function fillPapers() {
    const papers = el("papers");
    if (!papers) return;
    let list = [];
    try {
      list = (await invoke("recent_documents")) ?? [];
    } catch {
      list = [];
    }
    if (current) {
      papers.replaceChildren();
      papers.hidden = true;
      return;
    }
    renderPapers(papers, list, (path) => openPath(path));
  }

  function emitPageEvent(name, detail) {
    if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(name, { detail }));
  }

  // A new text takes its name from its first line.
  const naming = createAutoNaming({ current: () => current, invoke, emit: emitPageEvent });

  // The chapters of the shown text, read beside it; the answer is used only
  // while the same text is still shown.
  async function loadChapters(names) {
    const session = current;
    if (!session || !names || names.length === 0) return;
    let list = [];
    try {
      list = (await invoke("read_chapters", { path: session.path, names })) ?? [];
    } catch {
      return;
    }
    if (current !== session) return;
    const texts = {};
    for (const c of list) if (c && typeof c.name === "string") texts[c.name] = c.text ?? null;
    view.dispatch({ effects: setChapterTexts.of(texts) });
  }
  setChapterLoader(loadChapters);

  function onTextChanged() {
    if (!current) return;
    current.changed();
    naming.changed();
    call(panels.textChanged, current);
  }

  function showText(result) {
    call(banner.hideTextBanners);
    if (!result) {
      current = null;
      const empty = el("empty");
      if (empty) empty.hidden = false;
      const editor = el("editor");
      if (editor) editor.hidden = true;
      call(panels.highlight, null);
      fillPapers();
      return null;
    }
    const empty = el("empty");
    if (empty) empty.hidden = true;
    const editor = el("editor");
    if (editor) editor.hidden = false;
    current = loadSession(view, result, onTextChanged);
    call(panels.shown, current);
    call(panels.highlight, current.path);
    if (typeof view.focus === "function") view.focus();
    return current;
  }

  // ---- switching ---------------------------------------------------------

  function switchTo(operation, anyway = false) {
    const run = queue.then(() => doSwitch(operation, anyway));
    queue = run.catch(() => {});
    return run;
  }

  async function doSwitch(operation, anyway) {
    await call(panels.leavePreview);
    let result;
    try {
      result = await operation();
    } catch (err) {
      showBanner(errorText(err));
      return;
    }
    if (!result) return;
    if (current && samePath(result.path, current.path)) {
      await current.externalChange();
      return;
    }
    const nested = nestedLanguagesFor(result.text);
    if (nested) await nested;
    const old = current;
    switching = true;
    try {
      if (old) await old.close(anyway);
      call(panels.reset);
      showText(result);
    } catch (err) {
      try {
        await invoke("release_document", { path: result.path });
      } catch {
        // the backend forgets it with the window at the latest
      }
      if (old) {
        try {
          await invoke("restore_document_window", { path: old.path });
        } catch (e) {
          showBanner(errorText(e));
        }
      }
      if (err instanceof UnsavedTextError) {
        const id = showBanner(err.message, [
          {
            label: uiText("Skift alligevel", "Switch anyway"),
            run: () => {
              banner.hideBanner(id);
              return switchTo(() => invoke("open_document", { path: result.path }), true);
            },
          },
          { label: uiText("Bliv her", "Stay here"), run: () => banner.hideBanner(id) },
        ]);
      } else {
        showBanner(errorText(err));
      }
    } finally {
      switching = false;
    }
  }

  async function openPath(path) {
    if (!path) return;
    if (/\.docx$/i.test(path)) {
      if (typeof panels.importWord === "function") panels.importWord(path);
      return;
    }
    if (current && samePath(current.path, path)) return;
    try {
      if (await invoke("focus_if_open", { path })) return;
    } catch {
      // not known elsewhere: open it here
    }
    await switchTo(() => (current && samePath(current.path, path) ? null : invoke("open_document", { path })));
  }

  // A new text beside the open one, else beside the last one used.
  async function createText() {
    let near = current ? current.path : null;
    if (!near) {
      try {
        const recent = await invoke("recent_documents");
        near = Array.isArray(recent) && recent[0] ? recent[0].path : null;
      } catch {
        near = null;
      }
    }
    return invoke("new_text", { near });
  }

  async function newText(inNewWindow) {
    try {
      const path = await createText();
      if (inNewWindow && current) await invoke("new_window", { path });
      else await openPath(path);
    } catch (err) {
      showBanner(errorText(err));
    }
  }

  // A new text opened here and filled with `text` (a template that makes a
  // new file); the failure goes to the caller.
  async function newTextWith(text) {
    const path = await createText();
    await openPath(path);
    if (!current || !samePath(current.path, path)) return;
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, userEvent: "input.command" });
  }

  async function openLink(link) {
    const target = resolveLink(link, current ? current.path : null);
    if (target.kind === "audio") call(panels.seekAudio, target.name, target.seconds);
    else if (target.kind === "web") {
      try {
        await invoke("open_url", { url: target.url });
      } catch (err) {
        showBanner(errorText(err));
      }
    } else if (target.kind === "path") {
      await openPath(target.path);
      if (target.heading && current && samePath(current.path, target.path)) {
        const at = headingTarget(view.state.doc.toString(), target.heading);
        if (at >= 0) {
          view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
          if (typeof view.focus === "function") view.focus();
        }
      }
    }
  }

  async function openAt(path, pos) {
    await openPath(path);
    if (!current || !samePath(current.path, path)) return;
    const at = Math.min(Math.max(0, Number(pos) || 0), view.state.doc.length);
    view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
    if (typeof view.focus === "function") view.focus();
  }

  // ---- start ---------------------------------------------------------------

  // `pending`: the answer of "initial_document" when the page asked for it already.
  async function start(pending = null) {
    let result = null;
    try {
      result = await (pending ?? invoke("initial_document"));
    } catch {
      // the empty screen, without a message
      showText(null);
      return;
    }
    const nested = nestedLanguagesFor(result?.text);
    if (nested) await nested;
    showText(result);
  }

  // ---- quitting and closing ------------------------------------------------

  async function quit(anyway) {
    if (panels.canLeave && !panels.canLeave()) {
      await invoke("cancel_quit").catch(() => {});
      call(panels.showAudio);
      return;
    }
    inputBlocked = true;
    try {
      if (current) await current.prepareExit(!!anyway);
      await invoke("quit_app");
    } catch (err) {
      inputBlocked = false;
      await invoke("cancel_quit").catch(() => {});
      showBanner(...quitFailureBanner(err, invoke));
    }
  }

  async function closeWindow(anyway) {
    call(panels.leaveQuiet);
    if (label === "main" && storage && !storage.getItem(CLOSE_EXPLAINED_KEY)) {
      storage.setItem(CLOSE_EXPLAINED_KEY, "1");
      const id = showBanner(
        uiText(
          "Vinduet lukker, men Penvik bliver klar i baggrunden ved uret, så næste tekst åbner med det samme. Afslut helt med Ctrl+Q eller fra ikonet.",
          "The window closes, but Penvik stays ready in the background by the clock, so your next text opens right away. Quit completely with Ctrl+Q or from the icon.",
        ),
        [
          {
            label: uiText("Luk vinduet", "Close the window"),
            run: () => {
              banner.hideBanner(id);
              return closeWindow(anyway);
            },
          },
          { label: uiText("Afslut helt", "Quit completely"), run: () => invoke("request_quit", {}) },
        ],
      );
      return;
    }
    if (label !== "main" && panels.canLeave && !panels.canLeave()) {
      call(panels.showAudio);
      return;
    }
    inputBlocked = true;
    try {
      if (label === "main") {
        if (current) {
          await current.flush();
          if (current.unsaved && !anyway) {
            throw new UnsavedTextError(uiText("Teksten er ikke gemt i filen endnu.", "The text is not saved in the file yet."));
          }
        }
      } else if (current) {
        await current.close(!!anyway);
      }
      await invoke("close_window");
    } catch (err) {
      if (err instanceof UnsavedTextError) {
        showBanner(err.message, [
          { label: uiText("Prøv igen", "Try again"), run: () => closeWindow(false) },
          { label: uiText("Luk alligevel", "Close anyway"), run: () => closeWindow(true) },
        ]);
      } else {
        showBanner(errorText(err));
      }
    } finally {
      inputBlocked = false;
    }
  }

  // ---- the backend's events and the page's triggers ------------------------

  function on(event, handler) {
    unlisteners.push(listen(event, (e) => handler(e ? e.payload : undefined)));
  }

  on("file-changed", (path) => {
    if (current && samePath(path, current.path)) current.externalChange();
  });
  on("file-gone", (path) => {
    if (current && samePath(path, current.path)) current.fileGone();
  });
  on("document-moved", (payload) => {
    if (!current || !payload || !samePath(payload.from, current.path)) return;
    current.renamed(payload.to);
    if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent("kx-moved", { detail: payload }));
  });
  on("flush-requested", (payload) => answerSessionEnd(() => current, payload?.keys, { keysCaughtUp, invoke }));
  on("quit-requested", (anyway) => quit(anyway === true));
  on("quit-cancelled", () => {
    inputBlocked = false;
  });
  on("open-path", (path) => openPath(path));
  // Keys typed just before the close may still be on their way: they go in first.
  on("close-requested", async (payload) => {
    if (current) await keysCaughtUp(payload?.keys);
    closeWindow(false);
  });

  async function focused() {
    if (!current) return;
    if (view.state) loadChapters(chapterLines(view.state.doc.toString()).map((l) => l.name));
    try {
      if (await invoke("check_open_file")) await current.externalChange();
    } catch {
      // the watcher tells about it too
    }
  }

  function flushNow() {
    if (current) current.flush().catch(() => {});
  }

  /** Swallows typing, paste and drop while a switch replaces the text or the window quits. */
  function swallow(event) {
    if (!inputBlocked && !switching) return;
    event.preventDefault();
    event.stopPropagation();
  }

  return {
    get current() {
      return current;
    },
    get inputBlocked() {
      return inputBlocked || switching;
    },
    start,
    showText,
    switchTo,
    openPath,
    newText,
    newTextWith,
    openLink,
    openAt,
    quit,
    closeWindow,
    focused,
    flushNow,
    swallow,
    stop() {
      naming.stop();
      for (const u of unlisteners.splice(0)) u();
    },
  };
}

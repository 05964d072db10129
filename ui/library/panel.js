// The library panel of a text window: the library folders one folder at a
// time, a search and filters over every text of every library, and the
// operations on texts and folders (create, rename, move by drag, delete,
// favourites, status). Everything the panel knows of a text comes from the
// backend's listings; what it changes goes through the backend's commands and
// the panel lists the folder again afterwards, whether the command worked or not.

import { invoke as bridgeInvoke } from "../shared/ipc.js";
import { uiLang, uiLocale, uiText } from "../shared/i18n.js";
import { errorText, notify as bannerNotify, showBanner as bannerShow } from "../shared/banner.js";
import { showMenu as sharedMenu } from "../shared/menu.js";
import { icon, iconButton } from "../shared/icons.js";
import { shownText } from "../shared/shownText.js";
import { currentSettings, patchSettings, setLibrariesLocally } from "../shared/settings.js";
import {
  deadlineText,
  isUnfinishedStatus,
  statusDot,
  statusList,
  statusMenuItems,
  statusName,
} from "../shared/settingspanel.js";

export const SEARCH_DELAY_MS = 120;
export const CHIP_BLUR_MS = 150;
export const MAX_RESULTS = 300;
export const MAX_TAG_CHIPS = 6;
export const WARM_DELAY_MS = 20_000;
const FIRST_ROWS = 40;
const BATCH_ROWS = 60;
export const MIME_ENTRY = "application/x-kx-fil";

// ---- paths ----------------------------------------------------------------------

const isSep = (c) => c === "/" || c === "\\";

/** Paths from the backend compare exactly here: names differing in letter case are two files. */
export function samePath(a, b) {
  return a != null && b != null && String(a) === String(b);
}

/** True when `path` lies below `folder`: `folder` followed by a separator begins it. */
export function liesInside(path, folder) {
  if (path == null || folder == null) return false;
  const p = String(path);
  const f = String(folder);
  if (f === "" || p.length <= f.length || !p.startsWith(f)) return false;
  return isSep(f[f.length - 1]) || isSep(p[f.length]);
}

/** The folder part of a path ("/" and "\" both separate); "" without one. */
export function folderPart(path) {
  const s = String(path ?? "");
  const cut = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
  return cut < 0 ? "" : s.slice(0, cut);
}

/** The last component of a path, trailing separators ignored. */
export function lastComponent(path) {
  const s = String(path ?? "").replace(/[\\/]+$/, "");
  const cut = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
  return cut < 0 ? s : s.slice(cut + 1);
}

export function isFavourite(starred, path) {
  return Array.isArray(starred) && starred.some((s) => samePath(s, path));
}

/**
 * The favourites after an entry moved from `from` to `to` (null: deleted):
 * the entry itself and everything below it follow, or go. {list, changed}.
 */
export function followFavourites(starred, from, to) {
  const list = [];
  let changed = false;
  for (const s of Array.isArray(starred) ? starred : []) {
    const hit = samePath(s, from) || liesInside(s, from);
    if (!hit) {
      list.push(s);
      continue;
    }
    changed = true;
    if (to != null) list.push(String(to) + String(s).slice(String(from).length));
  }
  return { list, changed };
}

// ---- time -------------------------------------------------------------------------

const pad2 = (n) => String(n).padStart(2, "0");

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** The list's time of a `modifiedMs`, in local time: the clock today, "yesterday", else the date. */
export function formatListTime(ms, now = new Date(), lang = uiLang()) {
  const d = new Date(Number(ms) || 0);
  const en = lang === "en";
  if (sameDay(d, now)) return `${pad2(d.getHours())}${en ? ":" : "."}${pad2(d.getMinutes())}`;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, yesterday)) return en ? "yesterday" : "i går";
  const sep = en ? "/" : ".";
  return `${pad2(d.getDate())}${sep}${pad2(d.getMonth() + 1)}${sep}${d.getFullYear()}`;
}

// ---- sorting and searching ------------------------------------------------------------

/**
 * A folder's entries in the panel's order: dimmed ones left out unless shown,
 * favourites first, then folders first when asked, then by name or date.
 */
export function sortEntries(entries, settings, starred, locale = uiLocale()) {
  const s = settings ?? {};
  const byName = s.sortBy === "name";
  const newestFirst = s.newestFirst !== false;
  const foldersFirst = s.foldersFirst !== false;
  const collator = new Intl.Collator(locale);
  const keep = (entries ?? []).filter((e) => s.showHouseFiles === true || e.visibility !== "dimmed");
  const fav = new Map(keep.map((e) => [e, isFavourite(starred, e.path)]));
  return keep.sort((a, b) => {
    const fa = fav.get(a);
    const fb = fav.get(b);
    if (fa !== fb) return fa ? -1 : 1;
    if (foldersFirst && !!a.isDir !== !!b.isDir) return a.isDir ? -1 : 1;
    if (byName) {
      const c = collator.compare(a.name, b.name);
      return newestFirst ? c : -c;
    }
    const d = (Number(a.modifiedMs) || 0) - (Number(b.modifiedMs) || 0);
    return newestFirst ? -d : d;
  });
}

// Only Lithuanian, Turkish and Azeri lower-case text differently from the
// default mapping. For any other named locale the plain mapping gives the
// same text, many times faster: the panel lower-cases the whole index.
const LOCALE_LOWER = /^(lt|tr|az)(-|_|$)/i;

function localeLower(text, locale) {
  return typeof locale === "string" && locale !== "" && !LOCALE_LOWER.test(locale)
    ? text.toLowerCase()
    : text.toLocaleLowerCase(locale);
}

/** The search text of an index entry: name, folder, preview and "#tags", lower-cased. */
export function haystack(entry, locale = uiLocale()) {
  const tags = (entry.tags ?? []).map((t) => `#${t}`).join(" ");
  return localeLower([entry.name ?? "", entry.folder ?? "", entry.preview ?? "", tags].join(" "), locale);
}

/** The words of a query: lower-cased with the locale and split at white space. */
export function queryWords(query, locale = uiLocale()) {
  return String(query ?? "")
    .toLocaleLowerCase(locale)
    .split(/\s+/)
    .filter((w) => w !== "");
}

/** The `limit` tags most frequent in the index (each occurrence counts), ties in name order. */
export function topTags(index, limit = MAX_TAG_CHIPS, locale = uiLocale()) {
  const counts = new Map();
  for (const e of index ?? []) for (const t of e.tags ?? []) counts.set(t, (counts.get(t) ?? 0) + 1);
  const collator = new Intl.Collator(locale);
  return [...counts]
    .sort((a, b) => b[1] - a[1] || collator.compare(a[0], b[0]))
    .slice(0, limit)
    .map(([t]) => t);
}

const TEXT_EXT = /\.(md|markdown|txt|docx)$/i;

/** The index newest first (ties keep their order), as the panel keeps it. */
export function newestFirst(index) {
  const list = [...(index ?? [])];
  const n = list.length;
  // The times are sorted natively and each entry is then put in its time's
  // place, ties in their order: a comparator called some 140,000 times for
  // ten thousand texts costs many times more.
  const times = new Float64Array(n);
  for (let i = 0; i < n; i++) times[i] = Number(list[i]?.modifiedMs) || 0;
  const ascending = times.slice().sort();
  // An entry's place: how many entries are newer than it.
  const place = new Uint32Array(n);
  const starts = new Uint32Array(n + 1);
  for (let i = 0; i < n; i++) {
    const t = times[i];
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (ascending[mid] <= t) lo = mid + 1;
      else hi = mid;
    }
    place[i] = n - lo;
    starts[n - lo] += 1;
  }
  for (let k = 0, sum = 0; k <= n; k++) {
    const c = starts[k];
    starts[k] = sum;
    sum += c;
  }
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[starts[place[i]]++] = list[i];
  return out;
}

/**
 * The entries of the index that a search keeps, in the index's order, one at
 * a time: the walk goes only as far as the matches taken. `hays` holds the
 * entries' search texts by position; one missing there is made (with
 * `opts.locale`) and kept when the walk reaches it. `opts` as for filterIndex.
 */
export function* indexMatches(index, hays, opts) {
  const words = opts.words ?? [];
  const filter = opts.filter ?? null;
  const unfinished = opts.unfinished ?? (() => false);
  const kind = filter?.kind ?? null;
  for (let i = 0; i < index.length; i++) {
    const e = index[i];
    if (kind === "favoritter") {
      if (!opts.isFavourite(e.path)) continue;
    } else {
      if (e.dimmed && opts.showHouseFiles !== true) continue;
      if (kind === "igang" && !unfinished(e.status)) continue;
      if (kind === "status" && e.status !== filter.id) continue;
      if (kind === "tag" && !(e.tags ?? []).includes(filter.tag)) continue;
    }
    if (words.length > 0) {
      let hay = hays[i];
      if (hay === undefined) hay = hays[i] = haystack(e, opts.locale);
      let all = true;
      for (const w of words) {
        if (!hay.includes(w)) {
          all = false;
          break;
        }
      }
      if (!all) continue;
    }
    yield e;
  }
}

/**
 * The texts of the index that a search shows, in its order and at most 300.
 * `opts`: words, filter (null or {kind, id, tag}), isFavourite(path),
 * showHouseFiles, unfinished(status), locale, and `sorted` when the index is
 * already newest first (then the walk stops at the 300th match).
 */
export function filterIndex(index, hays, opts) {
  const kind = opts.filter?.kind ?? null;
  const stopEarly = opts.sorted === true && kind !== "igang";
  const out = [];
  for (const e of indexMatches(index, hays, opts)) {
    out.push(e);
    if (stopEarly && out.length === MAX_RESULTS) return out;
  }
  // Sorting is stable: equal keys keep the newest first once that order is there.
  if (opts.sorted !== true) out.sort((a, b) => (Number(b.modifiedMs) || 0) - (Number(a.modifiedMs) || 0));
  if (kind === "igang") {
    // Every match here is unfinished: those with a deadline first, earliest
    // first (the sort is stable, so newest first among equal ones), then the rest.
    const due = out.filter((e) => e.deadline);
    if (due.length === 0) return out.length > MAX_RESULTS ? out.slice(0, MAX_RESULTS) : out;
    due.sort((a, b) => {
      const da = String(a.deadline);
      const db = String(b.deadline);
      return da === db ? 0 : da < db ? -1 : 1;
    });
    const rest = out.filter((e) => !e.deadline);
    return due.concat(rest).slice(0, MAX_RESULTS);
  }
  return out.length > MAX_RESULTS ? out.slice(0, MAX_RESULTS) : out;
}

/** The favourites that are folders, as {name, path}, kept when their name holds every word, in name order. */
export function favouriteFolders(starred, index, words, locale = uiLocale()) {
  const texts = new Set((index ?? []).map((e) => e.path));
  const collator = new Intl.Collator(locale);
  return (Array.isArray(starred) ? starred : [])
    .filter((p) => !texts.has(p) && !TEXT_EXT.test(String(p)))
    .map((p) => ({ name: lastComponent(p), path: String(p) }))
    .filter((f) => {
      const name = f.name.toLocaleLowerCase(locale);
      return words.every((w) => name.includes(w));
    })
    .sort((a, b) => collator.compare(a.name, b.name));
}

/** What the rename field starts with: a text's name without its extension, a folder's whole name. */
export function renameStart(name, isDir) {
  const s = String(name ?? "");
  if (isDir) return s;
  const dot = s.lastIndexOf(".");
  return dot > 0 ? s.slice(0, dot) : s;
}

/** Whether a dragged entry may be dropped on a target folder. */
export function dropAllowed(dragging, target) {
  return dragging != null && target != null && !samePath(dragging, target);
}

// ---- the panel ----------------------------------------------------------------------

// The clipboard API where the page has it, else the older copy command.
async function defaultCopy(text) {
  const nav = typeof navigator === "undefined" ? null : navigator;
  try {
    if (nav?.clipboard?.writeText) {
      await nav.clipboard.writeText(text);
      return;
    }
  } catch {
    // tried the other way below
  }
  const doc = typeof document === "undefined" ? null : document;
  if (!doc) throw new Error("no clipboard");
  const area = doc.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  const before = doc.activeElement;
  doc.body.append(area);
  area.select();
  let done = false;
  try {
    done = doc.execCommand("copy");
  } finally {
    area.remove();
    if (before && typeof before.focus === "function") before.focus({ preventScroll: true });
  }
  if (!done) throw new Error("no clipboard");
}

const CREATE_TITLE = () => uiText("Ny tekst eller mappe", "New text or folder");

/**
 * One panel per window. `deps`: root (the element the panel fills), hooks
 * {open, openNew, activePath, moved(old, new|null, how), setActiveStatus(id)},
 * and optionally invoke, showBanner, notify, showMenu, settings () => record,
 * patch (changes), setLibraries (list), copyText (text), timers
 * {setTimeout, clearTimeout}, now () => Date, document.
 */
export class LibraryPanel {
  constructor(deps) {
    this.deps = deps;
    this.doc = deps.document ?? deps.root.ownerDocument;
    this.invoke = deps.invoke ?? bridgeInvoke;
    this.hooks = deps.hooks ?? {};
    this.timers = deps.timers ?? {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id),
    };
    this.libraries = [];
    this.folder = null;
    this.failure = null;
    this.index = null;
    this.hays = null;
    this.tags = null;
    this.loading = null;
    this.loadingQuiet = false;
    this.indexError = null;
    this.indexRound = 0;
    this.query = "";
    this.filter = null;
    this.dragging = null;
    this.typing = null;
    this.chipTimer = null;
    this.showRound = 0;
    this.renaming = null;
    this.renderWaiting = false;
    this.renderRound = 0;
    this.reach = null;
    this.librariesLoaded = Promise.resolve();
    this.#build();
  }

  // ---- the deps -------------------------------------------------------------------

  settings() {
    if (this.deps.settings) return this.deps.settings() ?? {};
    try {
      return currentSettings();
    } catch {
      return {};
    }
  }

  starred() {
    const list = this.settings().starred;
    return Array.isArray(list) ? list : [];
  }

  save(changes) {
    const patch = this.deps.patch ?? patchSettings;
    return Promise.resolve(patch(changes)).catch(() => {});
  }

  banner(err) {
    (this.deps.showBanner ?? bannerShow)(errorText(err));
  }

  menu(x, y, items) {
    (this.deps.showMenu ?? sharedMenu)(x, y, items, this.doc);
  }

  call(hook, ...args) {
    const fn = this.hooks[hook];
    return typeof fn === "function" ? fn(...args) : undefined;
  }

  activePath() {
    return this.call("activePath") ?? null;
  }

  // ---- building -----------------------------------------------------------------

  #build() {
    const doc = this.doc;
    const root = this.deps.root;
    root.classList.add("lib-panel");

    const head = doc.createElement("div");
    head.className = "lib-head";
    this.upButton = iconButton("up", "", () => this.up(), doc);
    this.upButton.classList.add("lib-up");
    this.title = doc.createElement("h2");
    this.title.className = "lib-title";
    this.plusButton = iconButton("plus", CREATE_TITLE(), () => {
      const r = this.plusButton.getBoundingClientRect();
      this.menu(r.left, r.bottom + 4, this.createItems());
    }, doc);
    this.plusButton.classList.add("lib-plus");
    this.plusButton.setAttribute("aria-haspopup", "menu");
    head.append(this.upButton, this.title, this.plusButton);
    this.#dropTarget(this.upButton, () => this.upTarget());

    const search = doc.createElement("input");
    search.type = "search";
    search.className = "lib-search";
    search.spellcheck = false;
    search.setAttribute("autocomplete", "off");
    search.placeholder = uiText("Søg i biblioteket", "Search the library");
    search.setAttribute("aria-label", search.placeholder);
    search.addEventListener("input", () => this.#typed());
    search.addEventListener("keydown", (e) => this.#searchKey(e));
    search.addEventListener("focus", () => {
      this.timers.clearTimeout(this.chipTimer);
      this.drawChips();
      // Ten thousand texts take a moment to arrive: they are fetched while
      // the writer begins to type, not after the first key.
      this.ensureIndex(true);
    });
    search.addEventListener("blur", () => {
      this.timers.clearTimeout(this.chipTimer);
      this.chipTimer = this.timers.setTimeout(() => this.drawChips(), CHIP_BLUR_MS);
    });
    this.search = search;

    this.chips = doc.createElement("div");
    this.chips.className = "lib-chips";
    this.chips.setAttribute("role", "group");
    this.chips.setAttribute("aria-label", uiText("Vis kun", "Show only"));
    // The search field keeps the focus while a chip is pressed.
    this.chips.addEventListener("mousedown", (e) => e.preventDefault());

    this.sortButton = doc.createElement("button");
    this.sortButton.type = "button";
    this.sortButton.className = "lib-sort";
    this.sortButton.setAttribute("aria-haspopup", "menu");
    this.sortButton.addEventListener("click", () => {
      const r = this.sortButton.getBoundingClientRect();
      this.menu(r.left, r.bottom + 4, this.sortItems());
    });

    this.list = doc.createElement("div");
    this.list.className = "lib-list";
    this.list.addEventListener("contextmenu", (e) => {
      if (e.defaultPrevented || !this.folder || this.filtering()) return;
      e.preventDefault();
      this.menu(e.clientX, e.clientY, [...this.createItems(), "-", ...this.sortItems()]);
    });
    this.list.addEventListener("keydown", (e) => this.#listKey(e));

    root.replaceChildren(head, search, this.chips, this.sortButton, this.list);
    this.#paintHead();
  }

  // ---- operations the window uses -------------------------------------------------

  /** Loads the list of libraries again and draws what is shown. */
  init() {
    this.librariesLoaded = this.#loadLibraries();
    return this.librariesLoaded.then(() => this.render());
  }

  async #loadLibraries() {
    try {
      const list = await this.invoke("list_libraries");
      this.libraries = Array.isArray(list) ? list : [];
    } catch (err) {
      this.banner(err);
    }
  }

  /** Fetches the index in the background. */
  warm() {
    return this.ensureIndex();
  }

  #forgetIndex() {
    this.index = null;
    this.hays = null;
    this.tags = null;
    this.loading = null;
    this.indexError = null;
    this.indexRound += 1;
  }

  /** Forgets the index and lists the shown folder again. */
  refresh() {
    this.#forgetIndex();
    if (this.filtering()) this.ensureIndex();
    if (this.folder) return this.show(this.folder.path);
    this.render();
    return Promise.resolve();
  }

  /**
   * The window wrote its text at `path`: its row takes the file's new time
   * and its place by it. The watcher tells of others' writes only.
   */
  written(path) {
    if (path == null) return Promise.resolve();
    const inShown = !!this.folder && samePath(folderPart(path), this.folder.path);
    if (inShown || this.filtering()) return this.refresh();
    this.#forgetIndex();
    return Promise.resolve();
  }

  /** Shows the folder of the window's text with its row in view; without a text, a library. */
  async reveal(path) {
    await this.librariesLoaded;
    if (path != null) {
      let lib = this.#libraryOf(path);
      if (!lib) {
        await this.#loadLibraries();
        lib = this.#libraryOf(path);
      }
      const folder = folderPart(path);
      if (lib && (samePath(folder, lib.path) || liesInside(folder, lib.path))) {
        await this.show(folder);
        this.#scrollToActive();
        return;
      }
      if (folder && (await this.show(folder, { quiet: true }))) {
        this.#scrollToActive();
        return;
      }
    }
    if (this.folder) {
      this.render();
      return;
    }
    const first = this.libraries.find((l) => l && l.exists !== false);
    if (first) await this.show(first.path);
    else this.showLibraries();
  }

  #libraryOf(path) {
    return this.libraries.find((l) => l && (samePath(path, l.path) || liesInside(path, l.path))) ?? null;
  }

  #scrollToActive() {
    const row = this.list.querySelector(".lib-row.active");
    if (row && typeof row.scrollIntoView === "function") row.scrollIntoView({ block: "nearest" });
  }

  // ---- folders and the list of libraries -------------------------------------------

  /**
   * Lists a folder, watches it and draws it. With `quiet` a failure leaves
   * the panel as it was. Answers whether the folder is shown.
   */
  async show(path, { quiet = false } = {}) {
    const round = ++this.showRound;
    let listing;
    try {
      listing = await this.invoke("list_folder", { path });
    } catch (err) {
      if (quiet || round !== this.showRound) return false;
      this.folder = null;
      this.failure = errorText(err);
      this.render();
      return false;
    }
    if (round !== this.showRound) return false;
    try {
      await this.invoke("watch_folder", { path: listing.path });
    } catch (err) {
      this.banner(err);
    }
    if (round !== this.showRound) return false;
    this.folder = listing;
    this.failure = null;
    this.render();
    return true;
  }

  /** Shows the list of library folders. */
  showLibraries() {
    this.showRound += 1;
    this.folder = null;
    this.failure = null;
    this.render();
  }

  up() {
    if (this.folder?.parent) this.show(this.folder.parent);
    else this.showLibraries();
  }

  /** Where a drop on the up button goes: the shown folder's parent. */
  upTarget() {
    return this.folder && !this.filtering() ? this.folder.parent ?? null : null;
  }

  // ---- the index ----------------------------------------------------------------------

  /**
   * The index, fetched once; concurrent callers share one call. The panel draws when it ends.
   * `quiet`: fetched ahead of a search, whose failure is left for the search to meet.
   */
  ensureIndex(quiet = false) {
    if (this.index) return Promise.resolve(this.index);
    if (this.loading) {
      if (!quiet) this.loadingQuiet = false;
      return this.loading;
    }
    this.indexError = null;
    this.loadingQuiet = quiet;
    const round = this.indexRound;
    const run = (async () => {
      let list = null;
      let failed = null;
      try {
        list = await this.invoke("library_index");
      } catch (err) {
        failed = errorText(err);
      }
      if (round !== this.indexRound) return this.index;
      this.loading = null;
      // Nobody searched yet: the first search asks again and meets the failure itself.
      if (failed !== null && this.loadingQuiet) return this.index;
      this.indexError = failed;
      if (failed !== null) this.banner(failed);
      if (Array.isArray(list)) {
        this.index = newestFirst(list);
        // Made as searches reach them: a search that stops at its 300th
        // match, or a filter without words, needs only some of them.
        this.hays = new Array(this.index.length);
        this.tags = null;
      }
      this.render();
      if (this.index) this.#makeHaysWhenIdle(this.index, this.hays);
      return this.index;
    })();
    this.loading = run;
    return run;
  }

  // The search texts a search has not yet made, made while the page is idle,
  // so that a search typed a moment later finds them ready.
  #makeHaysWhenIdle(index, hays) {
    const win = this.doc.defaultView;
    if (typeof win?.requestIdleCallback !== "function") return;
    const locale = uiLocale();
    let i = 0;
    const step = (deadline) => {
      if (this.index !== index) return;
      while (i < index.length) {
        if (hays[i] === undefined) hays[i] = haystack(index[i], locale);
        i += 1;
        if ((i & 63) === 0 && deadline.timeRemaining() < 1) break;
      }
      if (i < index.length) win.requestIdleCallback(step);
    };
    win.requestIdleCallback(step);
  }

  filtering() {
    return this.query !== "" || this.filter !== null;
  }

  // ---- search field and chips -----------------------------------------------------

  #typed() {
    this.query = this.search.value.trim();
    if (this.query !== "") this.ensureIndex();
    this.timers.clearTimeout(this.typing);
    const round = this.renderRound;
    this.typing = this.timers.setTimeout(() => {
      this.typing = null;
      // Drawn since the last key (the index came meanwhile): drawing the same
      // again would only start its rows over.
      if (round === this.renderRound) this.render();
    }, SEARCH_DELAY_MS);
  }

  #searchKey(e) {
    if (e.key === "Escape") {
      if (this.search.value === "") return;
      e.preventDefault();
      e.stopPropagation();
      this.search.value = "";
      this.query = "";
      this.timers.clearTimeout(this.typing);
      this.typing = null;
      this.render();
      return;
    }
    if (e.key === "ArrowDown" || e.key === "Enter") {
      e.preventDefault();
      if (this.typing !== null) {
        this.timers.clearTimeout(this.typing);
        this.typing = null;
        this.render();
      }
      this.list.querySelector(".lib-row")?.focus();
    }
  }

  setFilter(next) {
    const same =
      this.filter &&
      next &&
      this.filter.kind === next.kind &&
      this.filter.id === next.id &&
      this.filter.tag === next.tag;
    this.filter = same ? null : next;
    this.ensureIndex();
    this.render();
  }

  // Chips keep their elements across renders, so that a press is not lost
  // when the list is drawn again between the button going down and up.
  #chip(key, label, pressed, filter, dotId) {
    let b = [...this.chips.children].find((c) => c.dataset.key === key);
    if (!b) {
      b = this.doc.createElement("button");
      b.type = "button";
      b.className = "lib-chip";
      b.dataset.key = key;
      b.addEventListener("click", () => this.setFilter(b.kxFilter));
    }
    b.kxFilter = filter;
    b.setAttribute("aria-pressed", String(pressed));
    const parts = [];
    if (dotId != null) {
      const dot = statusDot(dotId, null, this.doc);
      dot.removeAttribute("title");
      parts.push(dot);
    }
    const name = this.doc.createElement("span");
    name.className = "lib-chip-label";
    name.textContent = label;
    parts.push(name);
    b.title = String(label).length > 30 ? label : "";
    b.replaceChildren(...parts);
    return b;
  }

  drawChips() {
    const f = this.filter;
    const chips = [];
    if (this.starred().length > 0 || f?.kind === "favoritter") {
      chips.push(this.#chip("fav", uiText("★ Favoritter", "★ Favourites"), f?.kind === "favoritter", { kind: "favoritter" }));
    }
    chips.push(this.#chip("igang", uiText("Undervejs", "Underway"), f?.kind === "igang", { kind: "igang" }));
    for (const s of statusList()) {
      if (!s || typeof s.id !== "string") continue;
      const on = f?.kind === "status" && f.id === s.id;
      chips.push(this.#chip(`status:${s.id}`, String(s.name ?? s.id), on, { kind: "status", id: s.id }, s.id));
    }
    if (this.filtering() || this.doc.activeElement === this.search) {
      if (this.index && !this.tags) this.tags = topTags(this.index);
      const tags = [...(this.tags ?? [])];
      if (f?.kind === "tag" && !tags.includes(f.tag)) tags.push(f.tag);
      for (const t of tags) {
        const on = f?.kind === "tag" && f.tag === t;
        chips.push(this.#chip(`tag:${t}`, `#${t}`, on, { kind: "tag", tag: t }));
      }
    }
    const same = chips.length === this.chips.children.length && chips.every((c, i) => this.chips.children[i] === c);
    if (same) return;
    const had = this.doc.activeElement;
    this.chips.replaceChildren(...chips);
    if (had && chips.includes(had) && this.doc.activeElement !== had) had.focus();
  }

  // ---- drawing --------------------------------------------------------------------------

  /** Draws what is shown: search results, a folder, a failure or the list of libraries. */
  render() {
    if (this.renaming) {
      this.renderWaiting = true;
      return;
    }
    this.renderWaiting = false;
    const had = this.doc.activeElement;
    const focusPath = had && this.list.contains(had) ? had.dataset?.path ?? null : null;
    let rows;
    // Search results past the first ones are found as they are drawn.
    let more = null;
    if (this.filtering()) ({ rows, more } = this.#results(focusPath));
    else if (this.folder) rows = this.#folderRows();
    else if (this.failure !== null) rows = [this.#note(this.failure)];
    else rows = this.#libraryRows();
    // The first rows are drawn at once, the rest a batch at a time, so that a
    // long folder or 300 results do not hold up typing. Rows that must be
    // there (the focused, the active, one about to be renamed) come in the first part.
    const round = ++this.renderRound;
    const want = this.reach;
    let upto = FIRST_ROWS;
    rows.forEach((r, i) => {
      if (r.make && (r.active || (r.key != null && (r.key === focusPath || r.key === want)))) upto = Math.max(upto, i + 1);
    });
    const make = (r) => (r.make ? r.make() : r);
    this.list.replaceChildren(...rows.slice(0, upto).map(make));
    this.#drawRest(rows.slice(upto), round, more);
    this.#paintHead();
    this.drawChips();
    if (focusPath !== null) {
      const again = [...this.list.querySelectorAll(".lib-row")].find((r) => r.dataset.path === focusPath);
      if (again) again.focus();
    }
  }

  // `more` () gives the next row, or null after the last.
  #drawRest(rest, round, more) {
    if (rest.length === 0 && !more) return;
    this.timers.setTimeout(() => {
      if (round !== this.renderRound || this.renaming) return;
      const batch = rest.splice(0, BATCH_ROWS);
      while (more && batch.length < BATCH_ROWS) {
        const r = more();
        if (r) batch.push(r);
        else more = null;
      }
      if (batch.length > 0) this.list.append(...batch.map((r) => (r.make ? r.make() : r)));
      this.#drawRest(rest, round, more);
    }, 0);
  }

  #paintHead() {
    const filtering = this.filtering();
    const inFolder = !!this.folder && !filtering;
    const failed = !this.folder && this.failure !== null && !filtering;
    this.upButton.hidden = !(inFolder || failed);
    // At a library's own folder the button leads to the list of libraries,
    // not to the folder above it on the disk, and says so.
    const upTitle = this.folder?.parent
      ? uiText("Et niveau op", "Up one level")
      : uiText("Alle biblioteker", "All libraries");
    this.upButton.title = upTitle;
    this.upButton.setAttribute("aria-label", upTitle);
    this.plusButton.hidden = !inFolder;
    this.sortButton.hidden = !inFolder;
    const byName = this.settings().sortBy === "name";
    this.sortButton.replaceChildren(
      this.doc.createTextNode(byName ? uiText("Sorteret efter navn", "Sorted by name") : uiText("Sorteret efter dato", "Sorted by date")),
      icon("chevronDown", this.doc),
    );
    if (filtering) this.title.textContent = this.#resultsTitle();
    else if (this.folder) this.title.textContent = shownText(this.folder.name ?? "");
    else if (failed) this.title.textContent = "";
    else this.title.textContent = uiText("Biblioteker", "Libraries");
  }

  #note(text, cls = "lib-empty") {
    const p = this.doc.createElement("p");
    p.className = cls;
    p.textContent = text;
    return p;
  }

  #folderRows() {
    const folder = this.folder;
    const out = [];
    if (folder.outside) {
      out.push(
        this.#note(
          uiText(
            "Mappen er ikke et af dine biblioteker. Teksterne kan åbnes herfra, men ikke omdøbes, flyttes eller slettes.",
            "This folder isn't one of your libraries. You can open the texts here, but not rename, move or delete them.",
          ),
          "lib-outside",
        ),
      );
    }
    const entries = sortEntries(folder.entries ?? [], this.settings(), this.starred());
    if (entries.length === 0) out.push(this.#note(uiText("Mappen er tom.", "The folder is empty.")));
    for (const e of entries) {
      out.push({
        key: e.path,
        active: !e.isDir && samePath(e.path, this.activePath()),
        make: () => (e.isDir ? this.#folderRow(e, () => this.show(e.path)) : this.#textRow(e, false)),
      });
    }
    return out;
  }

  #libraryRows() {
    const out = [];
    if (this.libraries.length === 0) {
      out.push(
        this.#note(uiText("Biblioteket viser teksterne i de mapper, du vælger.", "The Library shows the texts in the folders you choose.")),
      );
    }
    for (const lib of this.libraries) {
      if (!lib || typeof lib.path !== "string") continue;
      const exists = lib.exists !== false;
      const row = this.#folderRow(
        { name: lib.name || lib.path, path: lib.path, visibility: exists ? "normal" : "dimmed" },
        exists ? () => this.show(lib.path) : null,
        { library: true },
      );
      const where = exists ? lib.path : lib.path + uiText(" findes ikke længere", " no longer exists");
      row.title = shownText(where) + uiText(". Højreklik for at fjerne den fra listen", ". Right-click to remove it from the list");
      out.push(row);
    }
    const add = this.doc.createElement("button");
    add.type = "button";
    add.className = "lib-add";
    add.textContent = uiText("Tilføj mappe …", "Add folder …");
    add.addEventListener("click", () => this.#changeLibraries(() => this.invoke("add_library")));
    out.push(add);
    return out;
  }

  async #changeLibraries(call) {
    try {
      const list = await call();
      if (Array.isArray(list)) (this.deps.setLibraries ?? setLibrariesLocally)(list);
    } catch (err) {
      this.banner(err);
    }
    await this.#loadLibraries();
    this.showLibraries();
  }

  #resultsTitle() {
    const f = this.filter;
    if (f?.kind === "igang") return uiText("Undervejs", "Underway");
    if (f?.kind === "favoritter") return uiText("Favoritter", "Favourites");
    if (f?.kind === "status") return statusName(f.id);
    if (f?.kind === "tag") return `#${f.tag}`;
    return uiText("Søgning", "Search");
  }

  /**
   * The rows of the search: {rows, more}. `rows` holds the first ones (and
   * the focused one); `more` (), when not null, finds and gives each next row.
   */
  #results(focusPath) {
    if (!this.index) {
      // After a failed call the next keystroke or chip tries again.
      if (this.indexError !== null) return { rows: [this.#note(this.indexError)], more: null };
      if (!this.loading) this.ensureIndex();
      return { rows: [this.#note(uiText("Henter teksterne …", "Loading the texts …"))], more: null };
    }
    const words = queryWords(this.query);
    const starred = this.starred();
    const out = [];
    if (this.filter?.kind === "favoritter") {
      for (const f of favouriteFolders(starred, this.index, words)) {
        out.push(
          this.#folderRow({ name: f.name, path: f.path, visibility: "normal" }, () => {
            this.filter = null;
            this.query = "";
            this.search.value = "";
            this.show(f.path);
          }),
        );
      }
    }
    const open = new Set(statusList().filter((st) => st && isUnfinishedStatus(st.id)).map((st) => st.id));
    const opts = {
      words,
      filter: this.filter,
      isFavourite: (p) => isFavourite(starred, p),
      showHouseFiles: this.settings().showHouseFiles === true,
      unfinished: (id) => open.has(id),
      locale: uiLocale(),
      sorted: true,
    };
    const rowOf = (e) => ({
      key: e.path,
      make: () => {
        const row = this.#textRow(
          { ...e, isDir: false, visibility: e.dimmed ? "dimmed" : "normal", folderLabel: lastComponent(e.folder ?? "") },
          true,
        );
        row.title = shownText(e.path);
        return row;
      },
    });
    let more = null;
    if (this.filter?.kind === "igang") {
      // Ordered by deadline: every match must be known first.
      for (const e of filterIndex(this.index, this.hays, opts)) out.push(rowOf(e));
    } else {
      // Newest first as the index is: the walk stops once the first rows
      // (and the focused one) are found, and goes on as the rest are drawn.
      const walk = indexMatches(this.index, this.hays, opts);
      let taken = 0;
      more = () => {
        if (taken === MAX_RESULTS) return null;
        const step = walk.next();
        if (step.done) return null;
        taken += 1;
        return rowOf(step.value);
      };
      let focusSeen = focusPath === null;
      while (taken < FIRST_ROWS || !focusSeen) {
        const r = more();
        if (!r) {
          more = null;
          break;
        }
        out.push(r);
        if (r.key === focusPath) focusSeen = true;
      }
    }
    if (out.length === 0) {
      let text = uiText("Ingen tekster passer.", "No texts match.");
      if (words.length === 0 && this.filter?.kind === "igang") {
        text = uiText(
          "Ingen tekster er undervejs. Klik på prikken foran en tekst for at give den en status.",
          "No texts are underway. Click the dot in front of a text to give it a status.",
        );
      } else if (words.length === 0 && this.filter?.kind === "favoritter") {
        text = uiText(
          "Ingen favoritter. Højreklik på en tekst eller en mappe, og vælg Føj til favoritter.",
          "No favourites. Right-click a text or a folder and choose Add to favourites.",
        );
      }
      out.push(this.#note(text));
    }
    return { rows: out, more };
  }

  // ---- rows --------------------------------------------------------------------------

  #star() {
    const star = this.doc.createElement("span");
    star.className = "lib-star";
    star.textContent = "★";
    star.title = uiText("Favorit", "Favourite");
    return star;
  }

  #rowBase(entry, extra, menuItems = null) {
    const row = this.doc.createElement("div");
    row.className = `lib-row ${extra}`;
    row.tabIndex = 0;
    row.dataset.path = entry.path;
    if (entry.visibility === "dimmed") row.classList.add("dimmed");
    row.draggable = true;
    row.addEventListener("dragstart", (e) => {
      this.dragging = entry.path;
      try {
        e.dataTransfer?.setData("text/plain", entry.name);
        e.dataTransfer?.setData(MIME_ENTRY, entry.path);
        if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
      } catch {
        // the panel's own record of the drag is what counts
      }
    });
    row.addEventListener("dragend", () => {
      this.dragging = null;
      for (const el of this.deps.root.querySelectorAll(".drop")) el.classList.remove("drop");
    });
    row.addEventListener("keydown", (e) => {
      if (e.target !== row) return;
      if (e.key === "*" && !e.ctrlKey && !e.altKey) {
        e.preventDefault();
        this.toggleFavourite(entry.path);
      }
    });
    row.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      const at = this.#pointOf(e, row);
      this.menu(at.x, at.y, menuItems ? menuItems(at) : this.rowItems(entry, row, at));
    });
    return row;
  }

  #pointOf(e, el) {
    if (e.clientX || e.clientY) return { x: e.clientX, y: e.clientY };
    const r = el.getBoundingClientRect();
    return { x: r.left + 12, y: r.bottom };
  }

  #folderRow(entry, onOpen, { library = false } = {}) {
    const libraryItems = () => [
      {
        label: uiText("Fjern fra listen (mappen slettes ikke)", "Remove from the list (the folder is not deleted)"),
        run: () => this.#changeLibraries(() => this.invoke("remove_library", { path: entry.path })),
      },
    ];
    const row = this.#rowBase({ ...entry, isDir: true }, "lib-folder", library ? libraryItems : undefined);
    if (library) row.classList.add("lib-library");
    const glyph = icon("folder", this.doc);
    glyph.classList.add("lib-icon");
    const name = this.doc.createElement("span");
    name.className = "lib-name";
    name.textContent = shownText(entry.name);
    row.append(glyph, name);
    if (!library && isFavourite(this.starred(), entry.path)) row.append(this.#star());
    const chev = this.doc.createElement("span");
    chev.className = "lib-chev";
    chev.textContent = "›";
    chev.setAttribute("aria-hidden", "true");
    row.append(chev);
    const open = () => {
      if (onOpen) onOpen();
    };
    row.addEventListener("click", (e) => {
      if (e.target.closest?.(".lib-rename")) return;
      open();
    });
    row.addEventListener("keydown", (e) => {
      if (e.target === row && e.key === "Enter") {
        e.preventDefault();
        open();
      }
    });
    if (library) {
      row.draggable = false;
      // An existing library folder takes drops like any folder.
      if (entry.visibility !== "dimmed") this.#dropTarget(row, () => entry.path);
    } else {
      this.#dropTarget(row, () => entry.path);
    }
    return row;
  }

  #textRow(entry, inResults) {
    const row = this.#rowBase(entry, "lib-text");
    if (samePath(entry.path, this.activePath())) row.classList.add("active");
    const top = this.doc.createElement("div");
    top.className = "lib-top";
    const dot = statusDot(entry.status ?? null, (el) => {
      const r = el.getBoundingClientRect();
      this.menu(r.left, r.bottom + 4, statusMenuItems(entry.status ?? null, (id) => this.setStatus(entry, id)));
    }, this.doc);
    const name = this.doc.createElement("span");
    name.className = "lib-name";
    name.textContent = shownText(entry.name);
    top.append(dot, name);
    if (isFavourite(this.starred(), entry.path)) top.append(this.#star());
    const time = this.doc.createElement("span");
    if (entry.deadline && isUnfinishedStatus(entry.status)) {
      const due = deadlineText(entry.deadline, this.#now());
      time.className = due.late ? "lib-due late" : "lib-due";
      time.textContent = due.text;
      time.title = `Deadline ${entry.deadline}`;
    } else {
      time.className = "lib-time";
      time.textContent = formatListTime(entry.modifiedMs, this.#now());
    }
    top.append(time);
    row.append(top);
    if (entry.preview) {
      const preview = this.doc.createElement("div");
      preview.className = "lib-preview";
      preview.textContent = shownText(entry.preview);
      row.append(preview);
    }
    const tags = (entry.tags ?? []).map((t) => `#${t}`).join(" ");
    const meta = [tags, inResults ? entry.folderLabel ?? "" : ""].filter((s) => s !== "").join(" · ");
    if (meta !== "") {
      const line = this.doc.createElement("div");
      line.className = "lib-meta";
      line.textContent = shownText(meta);
      row.append(line);
    }
    const open = (inNew) => (inNew ? this.call("openNew", entry.path) : this.call("open", entry.path));
    row.addEventListener("click", (e) => {
      if (e.target.closest?.(".lib-rename")) return;
      open(e.ctrlKey || e.metaKey);
    });
    row.addEventListener("keydown", (e) => {
      if (e.target === row && e.key === "Enter") {
        e.preventDefault();
        open(e.ctrlKey);
      }
    });
    return row;
  }

  #now() {
    return this.deps.now ? this.deps.now() : new Date();
  }

  #listKey(e) {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const rows = [...this.list.querySelectorAll(".lib-row")];
    const at = rows.indexOf(e.target);
    if (at < 0) return;
    e.preventDefault();
    if (e.key === "ArrowDown") rows[Math.min(rows.length - 1, at + 1)].focus();
    else if (at === 0) this.search.focus();
    else rows[at - 1].focus();
  }

  // ---- drag and drop ---------------------------------------------------------------

  #dropTarget(el, target) {
    const allowed = () => dropAllowed(this.dragging, target());
    el.addEventListener("dragover", (e) => {
      if (!allowed()) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
      el.classList.add("drop");
    });
    el.addEventListener("dragenter", (e) => {
      if (!allowed()) return;
      e.preventDefault();
      el.classList.add("drop");
    });
    el.addEventListener("dragleave", (e) => {
      if (e.relatedTarget && el.contains(e.relatedTarget)) return;
      el.classList.remove("drop");
    });
    el.addEventListener("drop", (e) => {
      el.classList.remove("drop");
      if (!allowed()) return;
      e.preventDefault();
      e.stopPropagation();
      const from = this.dragging;
      this.dragging = null;
      this.move(from, target());
    });
  }

  // ---- menus ------------------------------------------------------------------------

  createItems() {
    return [
      { label: uiText("Ny tekst", "New text"), run: () => this.create("create_file") },
      { label: uiText("Ny mappe", "New folder"), run: () => this.create("create_folder") },
    ];
  }

  sortItems() {
    const s = this.settings();
    const set = (changes) => {
      const done = this.save(changes);
      this.render();
      return done;
    };
    const items = [
      { label: uiText("Mapper øverst", "Folders first"), checked: s.foldersFirst !== false, run: () => set({ foldersFirst: s.foldersFirst === false }) },
      "-",
      { label: uiText("Sorter efter dato", "Sort by date"), checked: s.sortBy !== "name", run: () => set({ sortBy: "date" }) },
      { label: uiText("Sorter efter navn", "Sort by name"), checked: s.sortBy === "name", run: () => set({ sortBy: "name" }) },
      "-",
      { label: uiText("Ældste øverst", "Oldest first"), checked: s.newestFirst === false, run: () => set({ newestFirst: false }) },
      { label: uiText("Nyeste øverst", "Newest first"), checked: s.newestFirst !== false, run: () => set({ newestFirst: true }) },
    ];
    const dimmedHere = (this.folder?.entries ?? []).some((e) => e.visibility === "dimmed");
    if (s.showHouseFiles === true || dimmedHere) {
      items.push("-", {
        label: uiText("Vis projektfiler (README, TODO …)", "Show project files (README, TODO …)"),
        checked: s.showHouseFiles === true,
        run: () => set({ showHouseFiles: s.showHouseFiles !== true }),
      });
    }
    return items;
  }

  /** The items of a row's context menu; `at` is where the menu opened. */
  rowItems(entry, row, at) {
    const items = [];
    if (!entry.isDir) {
      items.push(
        { label: uiText("Åbn i nyt vindue (Ctrl+klik)", "Open in new window (Ctrl+click)"), run: () => this.call("openNew", entry.path) },
        {
          label: uiText("Status …", "Status …"),
          run: () => this.menu(at.x, at.y, statusMenuItems(entry.status ?? null, (id) => this.setStatus(entry, id))),
        },
      );
    }
    const fav = isFavourite(this.starred(), entry.path);
    items.push(
      { label: uiText("Kopiér sti", "Copy path"), run: () => this.copyPath(entry.path) },
      { label: uiText("Vis i filhåndteringen", "Show in file manager"), run: () => this.revealEntry(entry.path) },
      "-",
      {
        label: fav ? uiText("Fjern fra favoritter (*)", "Remove from favourites (*)") : uiText("Føj til favoritter (*)", "Add to favourites (*)"),
        run: () => this.toggleFavourite(entry.path),
      },
      { label: uiText("Omdøb", "Rename"), run: () => this.startRename(row, entry) },
      { label: uiText("Læg i papirkurven", "Move to Trash"), run: () => this.remove(entry.path) },
    );
    if (this.folder) items.push("-", ...this.createItems());
    items.push("-", ...this.sortItems());
    return items;
  }

  // ---- operations ------------------------------------------------------------------

  async copyPath(path) {
    try {
      await (this.deps.copyText ?? defaultCopy)(path);
      (this.deps.notify ?? bannerNotify)(uiText("Stien er kopieret.", "Path copied."));
    } catch {
      this.banner(path);
    }
  }

  async revealEntry(path) {
    try {
      await this.invoke("reveal_entry", { path });
    } catch (err) {
      this.banner(err);
    }
  }

  toggleFavourite(path) {
    const starred = this.starred();
    const next = isFavourite(starred, path) ? starred.filter((s) => !samePath(s, path)) : [...starred, path];
    const done = this.save({ starred: next });
    this.render();
    return done;
  }

  #follow(from, to) {
    const { list, changed } = followFavourites(this.starred(), from, to);
    if (changed) this.save({ starred: list });
  }

  async setStatus(entry, id) {
    try {
      if (samePath(entry.path, this.activePath())) await this.call("setActiveStatus", id);
      else await this.invoke("set_status", { path: entry.path, status: id ?? null });
    } catch (err) {
      this.banner(err);
      return;
    }
    entry.status = id ?? null;
    for (const list of [this.folder?.entries, this.index]) {
      const hit = (list ?? []).find((e) => samePath(e.path, entry.path));
      if (hit) hit.status = id ?? null;
    }
    this.render();
  }

  async create(command) {
    const folder = this.folder;
    if (!folder) return;
    let made = null;
    try {
      made = await this.invoke(command, { dir: folder.path });
    } catch (err) {
      this.banner(err);
    }
    if (typeof made === "string" && command === "create_folder") this.reach = made;
    await this.refresh();
    this.reach = null;
    if (typeof made !== "string") return;
    if (command === "create_file") {
      this.call("open", made);
      return;
    }
    const name = lastComponent(made);
    const row = [...this.list.querySelectorAll(".lib-row.lib-folder")].find(
      (r) => r.querySelector(".lib-name")?.textContent === shownText(name) && isSep(made[made.length - name.length - 1]),
    );
    if (row) {
      const entry = (this.folder?.entries ?? []).find((e) => e.isDir && e.name === name);
      if (entry) this.startRename(row, entry);
    }
  }

  /** Puts the rename field in place of the row's name. */
  startRename(row, entry) {
    // The list may have been drawn again since the menu opened: a field put
    // into the old row would never show, and the panel would wait on it.
    if (!row.isConnected) {
      row = [...this.list.querySelectorAll(".lib-row")].find((r) => r.dataset.path === entry.path);
      if (!row) return;
    }
    const nameEl = row.querySelector(".lib-name");
    if (!nameEl || this.renaming) return;
    const start = renameStart(entry.name, entry.isDir);
    const field = this.doc.createElement("input");
    field.type = "text";
    field.className = "lib-rename";
    field.spellcheck = false;
    field.value = start;
    field.setAttribute("aria-label", uiText("Nyt navn", "New name"));
    this.renaming = { path: entry.path };
    row.draggable = false;
    let done = false;
    const finish = async (commit) => {
      if (done) return;
      done = true;
      const name = field.value.trim();
      this.renaming = null;
      if (commit && name !== "" && name !== start) {
        try {
          const next = await this.invoke("rename_entry", { path: entry.path, newName: name });
          this.#follow(entry.path, next);
          this.call("moved", entry.path, next, "rename");
        } catch (err) {
          this.banner(err);
        }
      }
      await this.refresh();
    };
    for (const type of ["click", "mousedown", "dblclick", "contextmenu"]) field.addEventListener(type, (e) => e.stopPropagation());
    field.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter") {
        e.preventDefault();
        finish(true);
      } else if (e.key === "Escape") {
        e.preventDefault();
        finish(false);
      }
    });
    field.addEventListener("keyup", (e) => e.stopPropagation());
    field.addEventListener("blur", () => finish(true));
    nameEl.replaceWith(field);
    field.focus();
    field.select();
  }

  async remove(path) {
    try {
      await this.invoke("delete_entry", { path });
      this.#follow(path, null);
      this.call("moved", path, null, "delete");
    } catch (err) {
      this.banner(err);
    }
    await this.refresh();
  }

  async move(path, dir) {
    if (!dropAllowed(path, dir)) return;
    try {
      const next = await this.invoke("move_entry", { path, dir });
      this.#follow(path, next);
      this.call("moved", path, next, "move");
    } catch (err) {
      this.banner(err);
    }
    await this.refresh();
  }
}

// The hits of a search in all texts, shown under the find panel's field
// while the field begins with "/". Typing waits 250 ms before it searches;
// only the answer of the latest search is shown.

import { invoke as bridgeInvoke } from "../shared/ipc.js";
import { uiText } from "../shared/i18n.js";
import { shownText } from "../shared/shownText.js";

export const SEARCH_DELAY_MS = 250;

/**
 * The snippet split into plain text, the match and plain text, by code
 * points: `len` code points from `at` on are the match.
 */
export function splitSnippet(snippet, at, len) {
  const points = Array.from(String(snippet ?? ""));
  const start = Math.min(points.length, Math.max(0, Math.trunc(Number(at)) || 0));
  const end = Math.min(points.length, start + Math.max(0, Math.trunc(Number(len)) || 0));
  return {
    before: points.slice(0, start).join(""),
    match: points.slice(start, end).join(""),
    after: points.slice(end).join(""),
  };
}

export class LibraryResults {
  /**
   * deps: `onCount(n | null)` writes the number of hits into the panel's
   * count (null clears it); `onActive(id | null)` names the highlighted
   * item for the field; `emit(name, detail)` sends a window event; and
   * for tests `invoke`, `document` and `timers` ({setTimeout, clearTimeout}).
   */
  constructor(deps = {}) {
    this.doc = deps.document ?? globalThis.document;
    this.invoke = deps.invoke ?? bridgeInvoke;
    this.onCount = typeof deps.onCount === "function" ? deps.onCount : () => {};
    this.onActive = typeof deps.onActive === "function" ? deps.onActive : () => {};
    this.emit =
      deps.emit ??
      ((name, detail) => {
        const win = this.doc.defaultView;
        win.dispatchEvent(new win.CustomEvent(name, { detail }));
      });
    this.timers = deps.timers ?? {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id),
    };
    this.hits = [];
    this.selected = 0;
    this.timer = null;
    this.run = 0;
    const el = this.doc.createElement("ul");
    el.className = "kx-find-results";
    el.id = "kx-find-results";
    el.setAttribute("role", "listbox");
    el.setAttribute("aria-label", uiText("Fund i alle tekster", "Matches in all texts"));
    el.hidden = true;
    this.el = el;
  }

  cancelPending() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  /** A new query (the field's text without its "/"). */
  set(query) {
    this.cancelPending();
    this.el.hidden = false;
    const q = String(query ?? "");
    if (q.trim().length < 2) {
      this.run++;
      this.hits = [];
      this.onCount(null);
      this.note(uiText("Søg i alle tekster: skriv mindst to tegn efter /.", "Search all texts: type at least two characters after /."));
      return;
    }
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.search(q);
    }, SEARCH_DELAY_MS);
  }

  async search(q) {
    const mine = ++this.run;
    this.note(uiText("Søger …", "Searching …"));
    let answer;
    try {
      answer = await this.invoke("search_library", { query: q });
    } catch {
      if (mine === this.run) this.note(uiText("Søgningen fejlede.", "The search failed."));
      return;
    }
    if (mine !== this.run) return;
    this.hits = Array.isArray(answer) ? answer.filter((h) => h && typeof h === "object") : [];
    this.selected = 0;
    this.onCount(this.hits.length);
    this.render();
  }

  /** Leaves library mode: nothing pending, nothing shown. */
  clear() {
    this.cancelPending();
    this.run++;
    this.hits = [];
    this.el.hidden = true;
    this.el.replaceChildren();
    this.onActive(null);
  }

  move(step) {
    if (!this.hits.length) return;
    this.selected = Math.min(this.hits.length - 1, Math.max(0, this.selected + step));
    this.render();
  }

  open(index = this.selected) {
    const hit = this.hits[index];
    if (!hit) return;
    this.emit("kx-open-at", { path: hit.path, pos: hit.pos });
  }

  note(text) {
    const li = this.doc.createElement("li");
    li.className = "kx-find-note";
    li.textContent = text;
    this.el.replaceChildren(li);
    this.onActive(null);
  }

  render() {
    if (!this.hits.length) {
      this.note(uiText("Ingen tekster indeholder det.", "No texts contain that."));
      return;
    }
    const doc = this.doc;
    const items = this.hits.map((hit, i) => {
      const li = doc.createElement("li");
      li.setAttribute("role", "option");
      li.id = `kx-find-hit-${i}`;
      li.setAttribute("aria-selected", i === this.selected ? "true" : "false");
      const name = doc.createElement("div");
      name.className = "kx-find-hit-name";
      name.textContent = shownText(hit.name);
      const line = doc.createElement("div");
      line.className = "kx-find-hit-line";
      // From a file: built from text nodes only, never parsed as markup.
      const part = splitSnippet(hit.snippet, hit.at, hit.len);
      const bold = doc.createElement("b");
      bold.textContent = shownText(part.match);
      line.append(doc.createTextNode(shownText(part.before)), bold, doc.createTextNode(shownText(part.after)));
      li.append(name, line);
      li.addEventListener("mousedown", (e) => {
        // The focus stays in the find field.
        e.preventDefault();
        this.open(i);
      });
      return li;
    });
    this.el.replaceChildren(...items);
    this.onActive(this.activeId());
    const current = items[this.selected];
    if (current && typeof current.scrollIntoView === "function") current.scrollIntoView({ block: "nearest" });
  }

  /** The id of the highlighted item, for the field's active descendant. */
  activeId() {
    return this.hits.length ? `kx-find-hit-${this.selected}` : null;
  }
}

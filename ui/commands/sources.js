// The sources tab of the right panel: the text's own source list as
// reference entries, citations to insert and find, a form to create and edit
// sources (filled in from a DOI on request), an import box for a CSL-JSON
// list, the citations without a source and the footnotes that hold a link or
// a citation. The list lives in the text, so every change is an editor
// transaction: saved, versioned and undone with the text.

import { EditorSelection } from "@codemirror/state";
import { uiText } from "../shared/i18n.js";
import { icon } from "../shared/icons.js";
import { errorText } from "../shared/banner.js";
import {
  citationStyle,
  countCitations,
  findCitations,
  isSourceKey,
  makeSourceKey,
  parseCitations,
  parseSourceList,
  removeSourceChange,
  sourceListChange,
  webSourceFromNote,
} from "../editor/references.js";
import { firstFootnoteRef, footnoteDefinition, setFootnoteChange, sourceNotes } from "../editor/inline.js";
import { insertionPlace, noPlaceText } from "../editor/insertPlace.js";

export const TAB_ID = "kilder";
const CONFIRM_MS = 4000;
const LIST_EVENT = "input.references";

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// ---------------------------------------------------------------------------
// The form's types and rows

const TYPES = [
  { type: "book", da: "Bog", en: "Book", fields: ["publisher", "edition"] },
  { type: "article-journal", da: "Artikel i tidsskrift", en: "Journal article", container: ["Tidsskrift", "Journal"], fields: ["volume", "issue", "page"] },
  { type: "chapter", da: "Kapitel i bog", en: "Book chapter", container: ["Bogens titel", "Book title"], fields: ["editor", "page", "publisher"] },
  {
    type: "article-newspaper",
    da: "Avis eller magasin",
    en: "Newspaper or magazine",
    container: ["Avis eller magasin", "Newspaper or magazine"],
    fields: [],
  },
  { type: "webpage", da: "Webside", en: "Web page", fields: ["publisher"] },
  { type: "report", da: "Rapport", en: "Report", fields: ["publisher"] },
];
const TYPE_OF = new Map(TYPES.map((t) => [t.type, t]));
// Rows that only some types show.
const OPTIONAL = ["editor", "publisher", "edition", "volume", "issue", "page"];

/** The form's reading of a type: one of its six, else "book". */
export const formType = (type) => (TYPE_OF.has(type) ? type : "book");

/** Whether the row `field` shows for `type` with `value` in it. */
export function rowShown(type, field, value) {
  const t = TYPE_OF.get(formType(type));
  if (field === "container-title") return !!t.container;
  if (!OPTIONAL.includes(field)) return true;
  return t.fields.includes(field) || String(value ?? "").trim() !== "";
}

// ---------------------------------------------------------------------------
// Names and dates in their text forms

/** Name objects from a text of one name a line ("Surname, Given" or a name whole). */
export function namesFromText(text) {
  const out = [];
  for (const raw of String(text ?? "").split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    const comma = line.indexOf(",", 1);
    if (comma > 0) {
      const family = line.slice(0, comma).trim();
      const given = line.slice(comma + 1).trim();
      out.push(given ? { family, given } : { family });
    } else if (/\s/.test(line)) out.push({ literal: line });
    else out.push({ family: line });
  }
  return out;
}

const nameText = (v) => (typeof v === "string" ? v : v == null ? "" : String(v));

/** The text form of a list of name objects, one a line. */
export function namesToText(names) {
  if (!Array.isArray(names)) return "";
  return names
    .filter(isObject)
    .map((n) => {
      if (nameText(n.literal)) return nameText(n.literal);
      const given = nameText(n.given);
      return given ? `${nameText(n.family)}, ${given}` : nameText(n.family);
    })
    .join("\n");
}

/** The `issued` value of a date field's text, or null for an empty field. */
export function dateFromText(text) {
  const s = String(text ?? "").trim();
  if (!s) return null;
  const m = /^(\d{4})(?:-(\d{1,2})(?:-(\d{1,2}))?)?$/.exec(s);
  if (!m) return { literal: s };
  return { "date-parts": [m.slice(1).filter((p) => p !== undefined).map(Number)] };
}

/** The date field's text of an `issued` value. */
export function dateToText(issued) {
  if (!isObject(issued)) return "";
  const parts = issued["date-parts"];
  if (Array.isArray(parts) && Array.isArray(parts[0]) && parts[0].length) {
    return parts[0].map((p, i) => (i === 0 ? String(p) : String(p).padStart(2, "0"))).join("-");
  }
  for (const k of ["literal", "raw"]) if (typeof issued[k] === "string") return issued[k];
  return "";
}

// ---------------------------------------------------------------------------
// Changes to the text, pure

const LETTER_BEFORE = /[\p{L}\p{N}.,]/u;

/**
 * The transaction that inserts a citation of `key` at the selection of
 * `state`: never inside code, a comment, a hidden block or a footnote
 * definition (it moves out as the editor's rule says); null when the text
 * has no place for it.
 */
export function citationInsertion(state, key) {
  const text = state.doc.toString();
  let sel = state.selection.main;
  const at = insertionPlace(text, sel.from, state);
  if (at < 0) return null;
  if (at !== sel.from || (!sel.empty && insertionPlace(text, sel.to, state) !== sel.to)) sel = EditorSelection.cursor(at);
  const line = state.doc.lineAt(sel.from);
  if (sel.empty) {
    const at = sel.from;
    const cite = parseCitations(line.text, line.from).find((c) => c.to === at || c.to - 1 === at);
    if (cite) {
      const insert = `; @${key}`;
      return {
        changes: { from: cite.to - 1, insert },
        selection: EditorSelection.cursor(cite.to + insert.length),
        scrollIntoView: true,
        userEvent: "input.type",
      };
    }
  }
  const before = sel.from > line.from ? state.doc.sliceString(sel.from - 1, sel.from) : "";
  const insert = `${LETTER_BEFORE.test(before) ? " " : ""}[@${key}]`;
  return {
    changes: { from: sel.from, to: sel.to, insert },
    selection: EditorSelection.cursor(sel.from + insert.length),
    scrollIntoView: true,
    userEvent: "input.type",
  };
}

// A character that would carry a key on past its end.
const KEY_GOES_ON = /^(?:[\p{L}\p{N}_]|[:.#$%&+?~/-][\p{L}\p{N}_])/u;

/** The changes that make every citation of `from` cite `to` instead. */
export function renameChanges(text, from, to) {
  const changes = [];
  const mark = `@${from}`;
  for (const c of findCitations(text)) {
    if (!c.items.some((i) => i.id === from)) continue;
    const body = text.slice(c.from, c.to);
    for (let at = body.indexOf(mark); at >= 0; at = body.indexOf(mark, at + 1)) {
      if (at > 0 && !/[\s[;-]/.test(body[at - 1])) continue;
      if (KEY_GOES_ON.test(body.slice(at + mark.length))) continue;
      changes.push({ from: c.from + at + 1, to: c.from + at + mark.length, insert: to });
    }
  }
  return changes;
}

/**
 * The sources of a pasted CSL-JSON text, keyed against `refs`:
 * {added: the new sources, rekeyed: how many own keys had to change}, or
 * {error: the message}.
 */
export function importedSources(json, refs) {
  let value;
  try {
    value = JSON.parse(json);
  } catch {
    return { error: uiText("Teksten er ikke gyldig JSON.", "The text is not valid JSON.") };
  }
  const taken = new Set((refs ?? []).map((r) => r.id));
  const added = [];
  let rekeyed = 0;
  for (const item of Array.isArray(value) ? value : [value]) {
    if (!isObject(item)) continue;
    if (typeof item.title !== "string" && !Array.isArray(item.author)) continue;
    const source = { ...item };
    if (typeof source.type !== "string") source.type = "book";
    const own = isSourceKey(item.id) ? item.id : null;
    if (own === null || taken.has(own)) {
      source.id = makeSourceKey(source, taken);
      if (own !== null) rekeyed += 1;
    }
    taken.add(source.id);
    added.push(source);
  }
  if (added.length === 0) {
    return { error: uiText("Der var ingen kilder med titel eller forfatter i teksten.", "There were no sources with a title or author in the text.") };
  }
  return { added, rekeyed };
}

/** The message after an import of `added` sources, `rekeyed` of them with a new key. */
export function importMessage(added, rekeyed) {
  let s = added === 1 ? uiText("1 kilde tilføjet.", "1 source added.") : uiText(`${added} kilder tilføjet.`, `${added} sources added.`);
  if (rekeyed > 0) {
    s += ` ${uiText(`${rekeyed} fik en ny nøgle, fordi nøglen var i brug.`, `${rekeyed} got a new key because the key was taken.`)}`;
  }
  return s;
}

// ---------------------------------------------------------------------------
// Entries shown as text nodes

/**
 * Appends `markdown` to `parent` as text nodes: a backslash takes the next
 * character as it is, and each "*" switches italics. Nothing is read as HTML.
 */
export function appendEntry(parent, markdown) {
  const doc = parent.ownerDocument;
  let target = parent;
  let run = "";
  const flush = () => {
    if (run) target.append(doc.createTextNode(run));
    run = "";
  };
  const s = String(markdown);
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === "\\" && i + 1 < s.length) {
      run += s[++i];
    } else if (ch === "*") {
      flush();
      if (target === parent) {
        target = doc.createElement("em");
        parent.append(target);
      } else target = parent;
    } else run += ch;
  }
  flush();
}

// Markdown links as their text, angle-bracketed addresses as the address.
const plainNote = (s) => s.replace(/\[([^\]]*)\]\([^)]*\)/g, "$1").replace(/<(https?:\/\/[^>\s]+)>/gi, "$1");

const CITATIONS_ONLY = /^[\s.,;:–-]*$/;

// A footnote that only cites listed sources needs no card of its own.
function onlyListedCitations(note, known) {
  const cites = parseCitations(note, 0, []);
  if (cites.length === 0 || !cites.every((c) => c.items.every((i) => known.has(i.id)))) return false;
  let rest = "";
  let pos = 0;
  for (const c of cites) {
    rest += note.slice(pos, c.from);
    pos = c.to;
  }
  return CITATIONS_ONLY.test(rest + note.slice(pos));
}

const useText = (n) =>
  n === 0 ? uiText("ikke brugt endnu", "not used yet") : n === 1 ? uiText("brugt 1 gang", "used once") : uiText(`brugt ${n} gange`, `used ${n} times`);

const BROKEN_BANNER = () => uiText("Kildelisten i filen kan ikke læses, så den bliver ikke ændret.", "The source list in the file cannot be read, so it is left unchanged.");

// ---------------------------------------------------------------------------
// The tab

/**
 * The sources tab of one text window. `opts`: view () => the editor view,
 * path () => the shown text's path or null, invoke, showBanner(message),
 * notify(message), document, timers {setTimeout, clearTimeout} (for tests).
 */
export class SourcesPanel {
  constructor(opts) {
    this.opts = opts;
    this.doc = opts.document ?? document;
    this.timers = opts.timers ?? { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (id) => clearTimeout(id) };
    this.form = null;
    this.fromNote = null;
    this.importing = null;
    this.body = null;
  }

  get view() {
    return this.opts.view();
  }

  path() {
    return this.opts.path?.() ?? null;
  }

  text() {
    return this.view?.state.doc.toString() ?? "";
  }

  language() {
    return this.doc.documentElement?.lang === "en" ? "en" : "da";
  }

  /** The registration with the tool rail. */
  tab() {
    return {
      id: TAB_ID,
      label: uiText("Kilder", "Sources"),
      group: "tekst",
      icon: icon("sources", this.doc),
      hint: uiText("Kildelisten og henvisningerne", "The source list and citations"),
      count: () => this.count(),
      render: (body) => this.render(body),
    };
  }

  /** The sources in the list plus the footnotes that hold a link or a citation. */
  count() {
    const text = this.text();
    return (parseSourceList(text)?.refs.length ?? 0) + sourceNotes(text).length;
  }

  /** Renders again where the tab shows, if it does. */
  refresh() {
    const body = this.form?.el.closest(".rp-body") ?? this.doc.querySelector(`.rp-body[data-tab="${TAB_ID}"]`);
    if (body && body.dataset.tab === TAB_ID) this.render(body);
  }

  // One list change as one transaction; a broken list is left alone.
  applyList(refs) {
    const v = this.view;
    if (!v) return false;
    const change = sourceListChange(v.state.doc.toString(), refs);
    if (!change) {
      this.opts.showBanner?.(BROKEN_BANNER());
      return false;
    }
    v.dispatch({ changes: change, userEvent: LIST_EVENT });
    return true;
  }

  // ---- elements

  el(tag, className, text) {
    const e = this.doc.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  button(className, text, onClick) {
    const b = this.el("button", className, text);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  // ---- rendering

  render(body) {
    this.body = body;
    const text = this.text();
    const list = parseSourceList(text);
    body.replaceChildren();

    const row = this.el("div", "rp-row");
    const newButton = this.button("rp-btn", uiText("Ny kilde", "New source"), () => this.openForm(null, "", null, null));
    const importButton = this.button("rp-btn", uiText("Importér fra Zotero", "Import from Zotero"), () => this.toggleImport());
    importButton.title = uiText("Kildeliste i formatet CSL-JSON, for eksempel fra Zotero", "Source list in CSL-JSON format, for example from Zotero");
    row.append(newButton, importButton);
    body.append(row);

    if (list?.broken) {
      body.append(
        this.el(
          "p",
          "rp-empty",
          uiText(
            "Kildelisten sidst i filen er beskadiget og kan ikke læses. Programmet lader den være, så intet går tabt.",
            "The source list at the end of the file is damaged and cannot be read. It is left untouched, so nothing is lost.",
          ),
        ),
      );
      return;
    }

    if (this.form && this.form.path !== this.path()) {
      this.form = null;
      this.fromNote = null;
    }
    if (this.importing) body.append(this.importing.el);
    if (this.form) body.append(this.form.el);

    const refs = list?.refs ?? [];
    const style = citationStyle(refs, this.language());
    const counts = countCitations(text);
    for (const ref of style.sorted(refs)) body.append(this.sourceCard(ref, style, counts.get(ref.id) ?? 0));

    const known = new Set(refs.map((r) => r.id));
    const unknown = [];
    for (const c of findCitations(text)) for (const i of c.items) if (!known.has(i.id) && !unknown.includes(i.id)) unknown.push(i.id);
    if (unknown.length) {
      body.append(this.el("h3", "rp-subhead", uiText("Henvisninger uden kilde", "Citations without a source")));
      for (const key of unknown) {
        const card = this.el("div", "rp-card src-card src-unknown");
        card.append(this.el("div", "src-meta", `@${key}`));
        const tools = this.el("div", "src-tools");
        tools.append(this.button("rp-link", uiText("Opret kilde", "Create source"), () => this.openForm(null, key, null, null)));
        card.append(tools);
        body.append(card);
      }
    }

    const notes = sourceNotes(text).filter((n) => !onlyListedCitations(n.text, known));
    if (notes.length) {
      body.append(this.el("h3", "rp-subhead", uiText("Fra fodnoterne", "From the footnotes")));
      body.append(
        this.el("p", "rp-lead", uiText("Fodnoter med et link eller en henvisning. Du retter dem under Fodnoter.", "Footnotes with a link or a citation. You edit them under Footnotes.")),
      );
      for (const note of notes) body.append(this.noteCard(note));
    }

    if (!refs.length && !this.form && !this.importing && !unknown.length && !notes.length) {
      newButton.classList.add("rp-btn-primary");
      const empty = this.el(
        "p",
        "rp-empty",
        uiText(
          "Ingen kilder endnu. Opret en kilde, og tryk Indsæt der, hvor teksten skal henvise til den.",
          "No sources yet. Create one, and press Insert where the text should refer to it.",
        ),
      );
      body.prepend(empty);
    }
  }

  sourceCard(ref, style, used) {
    const card = this.el("div", "rp-card src-card");
    card.dataset.key = ref.id;
    const entry = this.el("div", "src-entry");
    appendEntry(entry, style.entry(ref));
    card.append(entry, this.el("div", "src-meta", `@${ref.id} · ${useText(used)}`));
    const tools = this.el("div", "src-tools");
    tools.append(this.button("rp-link", uiText("Indsæt", "Insert"), () => this.insert(ref.id)));
    if (used > 0) tools.append(this.button("rp-link", uiText("Find i teksten", "Find in text"), () => this.findNext(ref.id)));
    tools.append(this.button("rp-link", uiText("Ret", "Edit"), () => this.openForm(ref, "", null, null)));
    tools.append(this.deleteButton(ref.id, used));
    card.append(tools);
    return card;
  }

  // A cited source takes a second click within a few seconds.
  deleteButton(key, used) {
    const label = uiText("Slet", "Delete");
    let armed = null;
    const b = this.button("rp-link", label, () => {
      if (used === 0 || armed !== null) {
        if (armed !== null) this.timers.clearTimeout(armed);
        armed = null;
        this.remove(key);
        return;
      }
      b.textContent =
        used === 1
          ? uiText("Slet alligevel? Den bruges 1 sted", "Delete anyway? It is used 1 time")
          : uiText(`Slet alligevel? Den bruges ${used} steder`, `Delete anyway? It is used ${used} times`);
      armed = this.timers.setTimeout(() => {
        armed = null;
        b.textContent = label;
      }, CONFIRM_MS);
    });
    return b;
  }

  noteCard(note) {
    const card = this.el("div", "rp-card src-card");
    card.dataset.note = note.label;
    const entry = this.el("div", "src-entry");
    appendEntry(entry, plainNote(note.text));
    card.append(entry, this.el("div", "src-meta", uiText(`Fodnote ${note.n}`, `Footnote ${note.n}`)));
    const tools = this.el("div", "src-tools");
    tools.append(this.button("rp-link", uiText("Find i teksten", "Find in text"), () => this.findNote(note.label)));
    if (note.url) {
      tools.append(
        this.button("rp-link", uiText("Gør til kilde", "Make a source"), () => this.openForm(null, "", webSourceFromNote(note.text), note.label)),
      );
      tools.append(
        this.button("rp-link", uiText("Åbn linket", "Open the link"), () => {
          Promise.resolve(this.opts.invoke("open_url", { url: note.url })).catch((err) => this.opts.showBanner?.(errorText(err)));
        }),
      );
    }
    card.append(tools);
    return card;
  }

  // ---- actions on the text

  remove(key) {
    const v = this.view;
    if (!v) return;
    const change = removeSourceChange(v.state.doc.toString(), key);
    if (!change) {
      this.opts.showBanner?.(BROKEN_BANNER());
      return;
    }
    v.dispatch({ changes: change, userEvent: LIST_EVENT });
    this.refresh();
  }

  /** Inserts a citation of `key` at the cursor, or adds it to the citation that ends there. */
  insert(key) {
    const v = this.view;
    if (!v || v.state.readOnly) return;
    const spec = citationInsertion(v.state, key);
    if (!spec) {
      this.opts.showBanner?.(noPlaceText());
      return;
    }
    v.dispatch(spec);
    v.focus();
  }

  goTo(pos) {
    const v = this.view;
    if (!v) return;
    v.dispatch({ selection: EditorSelection.cursor(Math.min(pos, v.state.doc.length)), scrollIntoView: true, userEvent: "select" });
    v.focus();
  }

  /** The cursor to the end of the next citation of `key` after the selection, else the first. */
  findNext(key) {
    const v = this.view;
    if (!v) return;
    const cites = findCitations(v.state.doc.toString()).filter((c) => c.items.some((i) => i.id === key));
    const end = v.state.selection.main.to;
    const c = cites.find((x) => x.from >= end) ?? cites[0];
    if (c) this.goTo(c.to);
  }

  /** The cursor to the end of the reference mark of footnote `label`. */
  findNote(label) {
    const ref = firstFootnoteRef(this.text(), label);
    if (ref) this.goTo(ref.to);
  }

  /** Makes every citation of `from` cite `to`, as one transaction. */
  renameCitations(from, to) {
    const v = this.view;
    if (!v || from === to) return;
    const changes = renameChanges(v.state.doc.toString(), from, to);
    if (changes.length) v.dispatch({ changes, userEvent: LIST_EVENT });
  }

  // ---- the import box

  toggleImport() {
    if (this.importing) {
      this.importing = null;
      this.refresh();
      return;
    }
    this.form = null;
    this.fromNote = null;
    const box = this.el("div", "src-form");
    const area = this.el("textarea", "rp-edit");
    area.rows = 6;
    area.placeholder = uiText(
      "Eksportér fra Zotero med Filer, Eksportér bibliotek, CSL JSON. Indsæt så filens indhold her.",
      "Export from Zotero with File, Export Library, CSL JSON. Then paste the file's contents here.",
    );
    area.setAttribute("aria-label", uiText("Kildeliste fra Zotero", "Source list from Zotero"));
    area.dataset.focusKey = "src-import";
    const status = this.el("p", "src-status");
    status.setAttribute("role", "status");
    const row = this.el("div", "rp-row");
    row.append(
      this.button("rp-btn rp-btn-primary", uiText("Tilføj kilderne", "Add the sources"), () => {
        const result = this.importJson(area.value);
        if (!result.ok) status.textContent = result.message;
      }),
      this.button("rp-btn", uiText("Annullér", "Cancel"), () => this.toggleImport()),
    );
    box.append(area, status, row);
    this.importing = { el: box, area, status };
    this.refresh();
    area.focus();
  }

  /** Adds the sources of a pasted CSL-JSON text: {ok, message}. */
  importJson(json) {
    const list = parseSourceList(this.text());
    const result = importedSources(json, list?.refs ?? []);
    if (result.error) return { ok: false, message: result.error };
    if (!this.applyList([...(list?.refs ?? []), ...result.added])) {
      if (this.importing) this.importing.status.textContent = "";
      return { ok: false, message: "" };
    }
    const message = importMessage(result.added.length, result.rekeyed);
    this.importing = null;
    this.refresh();
    this.opts.notify?.(message);
    return { ok: true, message };
  }

  // ---- the source form

  /**
   * Opens the form: for `source` (to edit) or a new one, with `key` suggested,
   * filled from `prefill`, started from footnote `noteLabel`.
   */
  openForm(source, key, prefill, noteLabel) {
    this.importing = null;
    this.fromNote = noteLabel ?? null;
    const shown = source ?? prefill ?? {};
    const el = this.doc.createElement("form");
    el.className = "src-form";
    el.noValidate = true;
    el.setAttribute("aria-label", source ? uiText("Ret kilde", "Edit source") : uiText("Ny kilde", "New source"));
    const fields = {};
    const rows = {};
    let serial = 0;
    const row = (name, label, control, hint) => {
      const r = this.el("div", "src-row");
      r.dataset.field = name;
      control.id = `src-${name}-${++serial}`;
      control.dataset.focusKey = `src-${name}`;
      const l = this.el("label", "src-label", label);
      l.htmlFor = control.id;
      r.append(l, control);
      if (hint) r.append(this.el("span", "src-hint", hint));
      rows[name] = r;
      fields[name] = control;
      el.append(r);
      return r;
    };
    const input = (value) => {
      const i = this.el("input", "rp-edit");
      i.type = "text";
      i.value = value ?? "";
      return i;
    };
    const area = (value) => {
      const a = this.el("textarea", "rp-edit");
      a.rows = 2;
      a.value = value ?? "";
      return a;
    };
    const str = (v) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

    // The DOI and its look-up.
    const doiRow = row("DOI", "DOI", input(str(shown.DOI)));
    doiRow.classList.add("src-doi");
    fields.DOI.placeholder = "10.1038/nature12373";
    const fetchButton = this.button("rp-btn", uiText("Hent", "Fetch"), () => this.lookUp());
    doiRow.append(fetchButton);
    fields.DOI.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        this.lookUp();
      }
    });

    const select = this.el("select", "rp-edit");
    for (const t of TYPES) {
      const o = this.el("option", "", uiText(t.da, t.en));
      o.value = t.type;
      select.append(o);
    }
    const ownType = typeof source?.type === "string" ? source.type : null;
    if (ownType && !TYPE_OF.has(ownType)) {
      const o = this.el("option", "", ownType);
      o.value = ownType;
      select.append(o);
    }
    select.value = ownType ?? (typeof prefill?.type === "string" && TYPE_OF.has(prefill.type) ? prefill.type : "book");
    row("type", uiText("Type", "Type"), select);
    row(
      "author",
      uiText("Forfattere", "Authors"),
      area(namesToText(shown.author)),
      uiText("Én pr. linje: Efternavn, Fornavn. En organisation skrives uden komma.", "One per line: Surname, Given name. Write an organisation without a comma."),
    );
    row("issued", uiText("År eller dato", "Year or date"), input(dateToText(shown.issued)), uiText("2024 eller 2024-03-05", "2024 or 2024-03-05"));
    row("title", uiText("Titel", "Title"), area(str(shown.title)));
    row("container-title", "", input(str(shown["container-title"])));
    row("editor", uiText("Redaktører", "Editors"), area(namesToText(shown.editor)), uiText("Én pr. linje, som forfatterne.", "One per line, like the authors."));
    row("publisher", uiText("Udgiver", "Publisher"), input(str(shown.publisher)));
    row("edition", uiText("Udgave", "Edition"), input(str(shown.edition)));
    row("volume", uiText("Årgang eller bind", "Volume"), input(str(shown.volume)));
    row("issue", uiText("Nummer", "Issue"), input(str(shown.issue)));
    row("page", uiText("Sider", "Pages"), input(str(shown.page)));
    row("URL", uiText("Webadresse", "Web address"), input(str(shown.URL)));
    row(
      "key",
      uiText("Nøgle", "Key"),
      input(source ? source.id : (key ?? "")),
      uiText("Står i teksten som [@nøgle]. Tom: dannes af efternavn og år.", "Appears in the text as [@key]. Empty: made from surname and year."),
    );
    const status = this.el("p", "src-status");
    status.setAttribute("role", "status");
    fields.key.addEventListener("input", () => (status.textContent = ""));
    const buttons = this.el("div", "rp-row");
    const save = this.el("button", "rp-btn rp-btn-primary", uiText("Gem kilde", "Save source"));
    save.type = "submit";
    buttons.append(save, this.button("rp-btn", uiText("Annullér", "Cancel"), () => this.closeForm()));
    el.append(status, buttons);

    el.addEventListener("submit", (e) => {
      e.preventDefault();
      this.saveForm();
    });
    el.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      this.closeForm();
    });
    select.addEventListener("change", () => this.showRows());

    this.form = { el, original: source ? source.id : null, source, path: this.path(), fields, rows, status, fetchButton };
    this.showRows();
    this.refresh();
    el.querySelector("select, input")?.focus();
  }

  closeForm() {
    this.form = null;
    this.fromNote = null;
    this.refresh();
  }

  showRows() {
    const f = this.form;
    if (!f) return;
    const type = f.fields.type.value;
    const container = TYPE_OF.get(formType(type)).container;
    for (const name of ["container-title", ...OPTIONAL]) f.rows[name].hidden = !rowShown(type, name, f.fields[name].value);
    if (container) f.rows["container-title"].querySelector("label").textContent = uiText(container[0], container[1]);
  }

  /** Fills the open form from the DOI in its DOI field. */
  async lookUp() {
    const f = this.form;
    if (!f) return;
    f.fetchButton.disabled = true;
    f.status.textContent = uiText("Slår op …", "Looking up …");
    try {
      const record = await this.opts.invoke("lookup_doi", { doi: f.fields.DOI.value });
      if (!isObject(record)) throw uiText("Registeret svarede ikke med kildeoplysninger.", "The registry did not answer with source details.");
      f.fields.type.value = formType(record.type);
      const put = (name, value) => {
        if (value !== "") f.fields[name].value = value;
      };
      put("author", namesToText(record.author));
      put("editor", namesToText(record.editor));
      put("issued", dateToText(record.issued));
      for (const name of ["title", "container-title", "publisher", "edition", "volume", "issue", "page", "URL", "DOI"]) {
        const v = record[name];
        put(name, typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
      }
      this.showRows();
      f.status.textContent = uiText("Udfyldt fra DOI'en. Tjek felterne, og gem.", "Filled in from the DOI. Check the fields and save.");
    } catch (err) {
      f.status.textContent = errorText(err);
    } finally {
      f.fetchButton.disabled = false;
    }
  }

  /** Saves the open form into the list; false when something stops it. */
  saveForm() {
    const f = this.form;
    const v = this.view;
    if (!f || !v) return false;
    const value = (name) => f.fields[name].value.trim();
    const out = f.source ? { ...f.source, id: "" } : { id: "" };
    out.type = f.fields.type.value;
    const setOrDrop = (name, v2) => {
      if (v2 === null || v2 === "" || (Array.isArray(v2) && v2.length === 0)) delete out[name];
      else out[name] = v2;
    };
    setOrDrop("author", namesFromText(f.fields.author.value));
    setOrDrop("editor", namesFromText(f.fields.editor.value));
    setOrDrop("issued", dateFromText(f.fields.issued.value));
    for (const name of ["title", "container-title", "publisher", "edition", "volume", "issue", "page", "DOI", "URL"]) {
      const shown = name === "DOI" || !f.rows[name].hidden;
      setOrDrop(name, shown ? value(name) : "");
    }
    if (!out.title && !out.author) {
      f.status.textContent = uiText("Skriv mindst en titel eller en forfatter.", "Enter at least a title or an author.");
      return false;
    }

    const text = v.state.doc.toString();
    const list = parseSourceList(text);
    const refs = list?.refs ?? [];
    const others = refs.filter((r) => r.id !== f.original);
    let key = value("key").replace(/^@/, "");
    if (key && !isSourceKey(key)) {
      f.status.textContent = uiText(
        "Nøglen må kun have bogstaver, tal og tegn som : . - _ og ikke slutte med tegnsætning.",
        "The key may only contain letters, digits and : . - _ and must not end with punctuation.",
      );
      return false;
    }
    if (key && others.some((r) => r.id === key)) {
      f.status.textContent = uiText(`Nøglen @${key} bruges allerede af en anden kilde.`, `The key @${key} is already used by another source.`);
      return false;
    }
    if (!key) key = makeSourceKey(out, others.map((r) => r.id));
    out.id = key;

    const at = f.original === null ? -1 : refs.findIndex((r) => r.id === f.original);
    const next = at >= 0 ? refs.map((r, i) => (i === at ? out : r)) : [...refs, out];
    if (!this.applyList(next)) return false;

    if (this.fromNote !== null) {
      const now = v.state.doc.toString();
      if (footnoteDefinition(now, this.fromNote)) {
        v.dispatch({ changes: setFootnoteChange(now, this.fromNote, `[@${key}]`, now.length), userEvent: LIST_EVENT });
      }
    }
    if (f.original !== null && f.original !== key) this.renameCitations(f.original, key);
    this.closeForm();
    return true;
  }
}

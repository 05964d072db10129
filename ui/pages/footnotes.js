// The footnotes tab of the right panel: one row per referenced note, in the
// order of first reference, with its definition text to edit in place, and
// the writer's own comments to jump to.

import { EditorSelection } from "@codemirror/state";
import { uiText } from "../shared/i18n.js";
import { shownText } from "../shared/shownText.js";
import { icon } from "../shared/icons.js";
import { findParked } from "../editor/parked.js";
import { firstFootnoteRef, foldedNote, footnoteDefinitions, footnoteNumbers, setFootnoteChange, shownFootnoteNumbers } from "../editor/inline.js";
import { notesInText } from "../editor/notes.js";

/**
 * The rows of the tab: {label, n, text} for every referenced note; `n` is
 * the number the text shows, null for a note not yet written (the text
 * shows its plain label then).
 */
export function footnoteRows(text) {
  const defs = footnoteDefinitions(text);
  const shown = shownFootnoteNumbers(text);
  return [...footnoteNumbers(text).keys()].map((label) => ({ label, n: shown.get(label) ?? null, text: defs.get(label)?.text ?? "" }));
}

/** The change that stores `body` as the definition of `label`: on one line, before the first parked block. */
export function storeNoteChange(text, label, body) {
  const parked = findParked(text);
  const position = parked.length ? parked[0].from : text.length;
  return setFootnoteChange(text, label, body, position);
}

/** The tab. `opts`: view () => the editor view, document. */
export function createFootnotesTab(opts) {
  const view = () => opts.view();
  const textOf = () => view()?.state.doc.toString() ?? "";
  // Unstored edits by note label, so that a redraw never loses what is typed.
  const drafts = new Map();

  function goTo(pos) {
    const v = view();
    if (!v) return;
    const at = Math.min(Math.max(0, pos), v.state.doc.length);
    v.dispatch({ selection: EditorSelection.cursor(at), scrollIntoView: true, userEvent: "select" });
    v.focus();
  }

  function store(label, value) {
    const v = view();
    if (!v) return;
    const text = v.state.doc.toString();
    const current = footnoteDefinitions(text).get(label);
    const clean = foldedNote(value);
    if (current && foldedNote(current.text) === clean) return;
    if (!current && clean === "") return;
    v.dispatch({ changes: storeNoteChange(text, label, value), userEvent: "input.note" });
  }

  function fit(area) {
    area.style.height = "auto";
    area.style.height = `${area.scrollHeight + 2}px`;
  }

  function row(doc, note) {
    const el = doc.createElement("div");
    el.className = "rp-note";
    const num = doc.createElement("button");
    num.type = "button";
    num.className = "rp-note-num";
    const name = note.n === null ? `[^${note.label}]` : String(note.n);
    num.textContent = name;
    num.title = uiText("Gå til henvisningen", "Go to the reference");
    num.addEventListener("click", () => {
      const ref = firstFootnoteRef(textOf(), note.label);
      if (ref) goTo(ref.to);
    });
    const area = doc.createElement("textarea");
    area.rows = 1;
    area.dataset.label = note.label;
    area.dataset.focusKey = `note-${note.label}`;
    area.setAttribute("aria-label", uiText(`Fodnote ${name}`, `Footnote ${name}`));
    area.value = drafts.has(note.label) ? drafts.get(note.label) : note.text;
    area.addEventListener("input", () => {
      drafts.set(note.label, area.value);
      fit(area);
    });
    // Enter stores the note and hands the writer back to the text, as
    // Escape does: left on the page, the next keys went nowhere.
    area.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey) {
        e.preventDefault();
        area.blur();
        view()?.focus();
      }
    });
    // A field drawn anew holds the draft without a change of its own, so
    // leaving it stores too.
    const commit = () => {
      if (!drafts.has(note.label)) return;
      const value = drafts.get(note.label);
      drafts.delete(note.label);
      store(note.label, value);
    };
    area.addEventListener("change", commit);
    area.addEventListener("blur", commit);
    el.append(num, area);
    return el;
  }

  return {
    id: "noter",
    label: uiText("Fodnoter", "Footnotes"),
    group: "tekst",
    icon: icon("footnote", opts.document ?? document),
    hint: uiText("Fodnoterne og dine kommentarer", "Footnotes and your comments"),
    count: () => footnoteNumbers(textOf()).size,
    render(body) {
      const doc = body.ownerDocument;
      const text = textOf();
      const rows = footnoteRows(text);
      const comments = notesInText(text);
      for (const label of [...drafts.keys()]) if (!rows.some((r) => r.label === label)) drafts.delete(label);
      if (rows.length === 0 && comments.length === 0) {
        const empty = doc.createElement("p");
        empty.className = "rp-empty";
        empty.textContent = uiText(
          "Ingen fodnoter endnu. Tryk Ctrl+Alt+F, hvor noten skal stå.",
          "No footnotes yet. Press Ctrl+Alt+F where the note should go.",
        );
        body.append(empty);
        return;
      }
      for (const note of rows) body.append(row(doc, note));
      if (comments.length > 0) {
        const head = doc.createElement("h3");
        head.className = "rp-subhead";
        head.textContent = uiText("Dine kommentarer", "Your comments");
        body.append(head);
        for (const c of comments) {
          const b = doc.createElement("button");
          b.type = "button";
          b.className = "rp-mynote";
          b.textContent = shownText(c.text) || uiText("(tom kommentar)", "(empty comment)");
          b.addEventListener("click", () => goTo(c.from + 3));
          body.append(b);
        }
      }
      for (const area of body.querySelectorAll("textarea")) fit(area);
    },
  };
}

// The page side of the native context menu: records every right-click and,
// when the program asks (`__kxMenu.context`), describes the program's own
// items for that spot; `run` and `replaceWord` then act on the latest
// description.

import { EditorSelection } from "@codemirror/state";
import { uiText } from "../shared/i18n.js";
import { cmd, formatMenus, setSuggestionMode, suggestionModeOn } from "../editor/setup.js";
import { cellFormatMenu, insertEmptyTable, insertPageBreak, tableMenu } from "../editor/tables.js";
import { parkRangeFor, parkText } from "../editor/parkRange.js";
import { parkChanges } from "../editor/parked.js";
import { findingChange } from "../spelling/styleCheck.js";

/**
 * A text longer than `limit` UTF-16 units becomes its first `limit` − 1 units,
 * trailing white space removed, followed by "…". The cut never splits a
 * surrogate pair: a half character would make the whole description invalid.
 */
export function shortenLabel(text, limit = 64) {
  const s = String(text ?? "");
  if (s.length <= limit) return s;
  let cut = Math.max(0, limit - 1);
  const last = s.charCodeAt(cut - 1);
  if (cut > 0 && last >= 0xd800 && last <= 0xdbff) cut -= 1;
  return s.slice(0, cut).trimEnd() + "…";
}

const LETTER = /\p{L}/u;
const DIGIT = /\p{N}/u;
const RUN_CHAR = /[\p{L}\p{N}]/u;
const CELL_WORD_CHAR = /[\p{L}\p{M}'’-]/u;

/** A word worth reporting: longer than one character, with a letter and no digit. */
export function acceptableWord(word) {
  return [...word].length > 1 && LETTER.test(word) && !DIGIT.test(word);
}

/** Whether `pos` sits on a run of letters and digits (', ’ and - inside count). */
export function onWordRun(text, pos) {
  const joiner = (i) => /['’-]/.test(text[i] ?? "") && RUN_CHAR.test(text[i - 1] ?? "") && RUN_CHAR.test(text[i + 1] ?? "");
  const inRun = (i) => RUN_CHAR.test(text[i] ?? "") || joiner(i);
  return inRun(pos) || (pos > 0 && inRun(pos - 1));
}

/** The divider: after a line with text, or in place of an empty one. */
export function insertDivider(view) {
  const { state } = view;
  const line = state.doc.lineAt(state.selection.main.head);
  const change = /\S/.test(line.text)
    ? { from: line.to, insert: "\n\n---\n\n" }
    : { from: line.from, insert: "---\n" };
  view.dispatch({
    changes: change,
    selection: EditorSelection.cursor(change.from + change.insert.length),
    scrollIntoView: true,
    userEvent: "input.format",
  });
  view.focus();
}

/** Moves the selection to the clippings. */
export function parkSelection(view) {
  const { state } = view;
  const range = parkRangeFor(state, state.selection.main);
  const parked = range && parkText(state, range);
  if (!parked) return;
  view.dispatch({ changes: parkChanges(state.doc.toString(), [parked.text], parked.remove), userEvent: "delete.park" });
  const win = view.dom.ownerDocument.defaultView;
  win?.dispatchEvent(new win.CustomEvent("kx-parked"));
  view.focus();
}

function windowEvent(view, name, detail) {
  const win = view.dom.ownerDocument.defaultView;
  win?.dispatchEvent(new win.CustomEvent(name, { detail }));
}

/**
 * Sets `window.__kxMenu` for the editor `view`. `hooks` brings what other
 * parts of the page own, each optional: styleFindingAt(state, pos),
 * dismissStyleFinding(view, finding), preciseMarkAt(state, pos),
 * preciseCard(state, mark), replacePreciseWord(view, mark, word),
 * preciseHeadWord(mark), settings {current(), patch(changes)}, linkToText(view),
 * insertImage(view), sharingAvailable() (the window's sharing flag: whether
 * to offer sharing the selection), posAtCoords(view, x, y).
 */
export function installMenuBridge(view, hooks = {}) {
  const win = view.dom.ownerDocument.defaultView;
  const doc = view.dom.ownerDocument;
  let last = null; // {target, x, y}
  let actions = new Map();
  let replaceWord = null;

  win.addEventListener(
    "contextmenu",
    (e) => {
      last = e.target && e.target.nodeType === 1 ? { target: e.target, x: e.clientX, y: e.clientY } : null;
    },
    true,
  );
  const posAt = hooks.posAtCoords ?? ((v, x, y) => v.posAtCoords({ x, y }));
  const focus = () => view.focus();

  function describe() {
    actions = new Map();
    replaceWord = null;
    const menu = { finding: [], groups: [], plain: [] };
    const entry = (label, run, checked) => {
      const id = String(actions.size + 1);
      actions.set(id, run);
      const e = { id, label };
      if (checked !== undefined) e.checked = checked;
      return e;
    };
    const note = (label) => ({ label });
    const listOf = (items) =>
      items.map((it) => (it === "-" || !it || it.separator ? { sep: true } : entry(it.label, it.run, it.checked)));

    if (!last || !view.contentDOM.contains(last.target)) return menu;
    const { target, x, y } = last;
    const state = view.state;
    let pos = null;
    try {
      pos = posAt(view, x, y);
    } catch {
      pos = null;
    }
    const sel = state.selection.main;
    const inSelection = !sel.empty && pos != null && pos >= sel.from && pos <= sel.to;
    const cell = target.closest?.("[data-row]") ?? null;
    const tableItems = cell ? tableMenu(view, target) : null;

    // The word under the pointer.
    if (!inSelection) {
      const found = tableItems ? cellWord(cell, x, y) : editorWord(pos);
      if (found) {
        menu.word = found.word;
        replaceWord = found.replace;
      }
    }

    // The style finding.
    const finding = pos != null ? hooks.styleFindingAt?.(state, pos) : null;
    if (finding) {
      menu.finding.push(note(shortenLabel(finding.message, 64)));
      if (typeof finding.replacement === "string") {
        const label =
          finding.replacement === ""
            ? uiText("Fjern", "Remove")
            : uiText(`Ret til »${shortenLabel(finding.replacement, 40)}«`, `Change to “${shortenLabel(finding.replacement, 40)}”`);
        menu.finding.push(
          entry(label, () => {
            view.dispatch({ changes: findingChange(view.state, finding), userEvent: "input.style" });
            focus();
          }),
        );
      }
      menu.finding.push(
        entry(uiText("Ikke nyttigt", "Not helpful"), () => {
          hooks.dismissStyleFinding?.(view, finding);
          const settings = hooks.settings?.current?.();
          if (settings) {
            const counts = { ...(settings.styleNotUseful ?? {}) };
            const kind = finding.kind ?? "";
            counts[kind] = (counts[kind] ?? 0) + 1;
            hooks.settings.patch({ styleNotUseful: counts });
          }
          focus();
        }),
      );
    }

    // The precise word.
    const mark = pos != null ? hooks.preciseMarkAt?.(state, pos) : null;
    const card = mark ? hooks.preciseCard?.(state, mark) : null;
    if (mark && card) {
      if (menu.finding.length) menu.finding.push({ sep: true });
      menu.finding.push(note(shortenLabel(card.q, 64)));
      const words = [];
      const candidates = [...(card.stronger ?? []), ...(card.senses ?? []).flatMap((s) => s.words ?? [])];
      for (const w of candidates) {
        if (!w || !w.inflected || words.includes(w.text)) continue;
        words.push(w.text);
        if (words.length === 6) break;
      }
      for (const w of words) {
        const label = uiText(`Ret til »${shortenLabel(w, 40)}«`, `Change to “${shortenLabel(w, 40)}”`);
        menu.finding.push(
          entry(label, () => {
            hooks.replacePreciseWord?.(view, mark, w);
            focus();
          }),
        );
      }
      menu.finding.push(
        entry(uiText("Fint hos mig", "Fine by me"), () => {
          const head = hooks.preciseHeadWord?.(mark);
          const settings = hooks.settings?.current?.();
          if (settings && head) {
            const list = Array.isArray(settings.preciseIgnore) ? settings.preciseIgnore : [];
            if (!list.includes(head)) hooks.settings.patch({ preciseIgnore: [...list, head] });
          }
          focus();
        }),
      );
    }

    // In a table: the cell's menus only.
    if (tableItems) {
      const cellItems = cellFormatMenu(view, target, x, y);
      if (cellItems) menu.groups.push({ label: uiText("Formatér", "Format"), items: listOf(cellItems) });
      menu.groups.push({ label: uiText("Tabel", "Table"), items: listOf(tableItems) });
      return menu;
    }

    const menus = formatMenus(view);
    const atPointer = (run) => () => {
      view.dispatch({ selection: EditorSelection.cursor(pos) });
      return run();
    };
    if (!inSelection && pos != null && onWordRun(state.doc.lineAt(pos).text, pos - state.doc.lineAt(pos).from)) {
      menu.groups.push({
        label: uiText("Formatér", "Format"),
        items: listOf(menus.format.map((it) => (it.separator ? it : { ...it, run: atPointer(it.run) }))),
      });
      menu.plain.push(entry(uiText("Dæmp", "Dim"), atPointer(() => cmd.dim(view))));
    } else if (inSelection) {
      menu.groups.push({ label: uiText("Formatér", "Format"), items: listOf(menus.format) });
      menu.groups.push({ label: uiText("AI-hjælp", "AI help"), items: listOf(menus.ai) });
      menu.plain.push(entry(uiText("Dæmp", "Dim"), () => cmd.dim(view)));
      menu.plain.push(entry(uiText("Flyt til Fraklip", "Move to Clippings"), () => parkSelection(view)));
      menu.plain.push(
        entry(uiText("Gem som skabelon …", "Save as a template …"), () => windowEvent(view, "kx-template-from-selection")),
      );
      if (hooks.sharingAvailable?.() === true) menu.plain.push(entry(uiText("Del det markerede …", "Share the selection …"), () => windowEvent(view, "kx-share")));
    }

    const add = [
      { label: uiText("Fodnote", "Footnote"), run: () => cmd.footnote(view) },
      { label: uiText("Kommentar", "Comment"), run: () => cmd.note(view) },
      { label: "Link", run: () => cmd.link(view) },
      { label: uiText("Henvisning til en tekst … ([[)", "Link to a text … ([[)"), run: () => hooks.linkToText?.(view) },
      "-",
      { label: uiText("Billede …", "Image …"), run: () => hooks.insertImage?.(view) },
      { label: uiText("Tabel", "Table"), run: () => insertEmptyTable(view) },
      { label: uiText("Skillelinje", "Divider"), run: () => insertDivider(view) },
      { label: uiText("Sideskift", "Page break"), run: () => insertPageBreak(view) },
    ];
    menu.groups.push({ label: uiText("Tilføj", "Add"), items: listOf(add) });
    const on = suggestionModeOn(view.state);
    menu.plain.push(
      entry(
        uiText("Foreslå rettelser", "Suggest changes"),
        () => {
          view.dispatch({ effects: setSuggestionMode.of(!suggestionModeOn(view.state)) });
          focus();
        },
        on,
      ),
    );
    return menu;
  }

  function editorWord(pos) {
    if (pos == null) return null;
    const range = view.state.wordAt(pos);
    if (!range) return null;
    const word = view.state.sliceDoc(range.from, range.to);
    if (!acceptableWord(word)) return null;
    return {
      word,
      replace: (text) => {
        view.dispatch({ changes: { from: range.from, to: range.to, insert: text }, userEvent: "input.spell" });
        focus();
      },
    };
  }

  function cellWord(cell, x, y) {
    const caret = doc.caretRangeFromPoint?.(x, y);
    const node = caret?.startContainer;
    if (!node || node.nodeType !== 3 || !cell.contains(node)) return null;
    const text = node.data;
    let from = caret.startOffset;
    let to = caret.startOffset;
    while (from > 0 && CELL_WORD_CHAR.test(text[from - 1])) from--;
    while (to < text.length && CELL_WORD_CHAR.test(text[to])) to++;
    const word = text.slice(from, to);
    if (!acceptableWord(word)) return null;
    return {
      word,
      replace: (replacement) => {
        node.data = text.slice(0, from) + replacement + text.slice(to);
        cell.dispatchEvent(new win.Event("input", { bubbles: true }));
      },
    };
  }

  const api = {
    context: () => JSON.stringify(describe()),
    run: (id) => {
      const action = actions.get(String(id));
      if (!action) return;
      try {
        const result = action();
        if (result && typeof result.catch === "function") result.catch((err) => console.error(err));
      } catch (err) {
        console.error(err);
      }
    },
    replaceWord: (text) => {
      if (replaceWord && typeof text === "string") replaceWord(text);
    },
  };
  win.__kxMenu = api;
  return api;
}

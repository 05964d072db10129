// Links in the text: finding the link under the pointer, the pointing hand
// while Ctrl is held over one, Ctrl-click to follow it, and "[[" to link to
// another text through the window's link picker.

import { EditorSelection } from "@codemirror/state";
import { EditorView, ViewPlugin } from "@codemirror/view";

const BARE_ADDRESS = /<?(https?:\/\/[^\s<>]+)>?/gi;
const TRAILING = /[.,;:!?)»"']+$/;
const ASCII_PUNCTUATION = /^[!-/:-@[-`{-~]$/;

// The "]" that closes the "[" at `open`, counting nested brackets and
// skipping escaped ones; -1 when there is none.
function closingBracket(line, open) {
  let depth = 0;
  for (let i = open; i < line.length; i++) {
    const c = line[i];
    if (c === "\\") i++;
    else if (c === "[") depth++;
    else if (c === "]" && --depth === 0) return i;
  }
  return -1;
}

// What follows "](" read as CommonMark reads an inline link: the target
// (in angle brackets, or without spaces and with balanced parentheses;
// backslash escapes of punctuation taken), an optional title, then ")".
// {target, end} with `end` just after the ")", or null.
function linkTail(line, from) {
  const n = line.length;
  let i = from;
  const blanks = () => {
    while (i < n && (line[i] === " " || line[i] === "\t")) i++;
  };
  const escaped = () => line[i] === "\\" && i + 1 < n && ASCII_PUNCTUATION.test(line[i + 1]);
  blanks();
  let target = "";
  if (line[i] === "<") {
    for (i++; ; i++) {
      if (i >= n || line[i] === "<") return null;
      if (line[i] === ">") break;
      if (escaped()) i++;
      target += line[i];
    }
    i++;
  } else {
    let depth = 0;
    for (; i < n; i++) {
      const c = line[i];
      if (c <= " " || c === "\u007f") break;
      if (c === "(") depth++;
      else if (c === ")" && depth-- === 0) break;
      if (escaped()) i++;
      target += line[i];
    }
    if (depth > 0) return null;
  }
  const beforeTitle = i;
  blanks();
  const quote = line[i];
  if (i > beforeTitle && (quote === '"' || quote === "'" || quote === "(")) {
    const close = quote === "(" ? ")" : quote;
    for (i++; i < n && line[i] !== close; i++) {
      if (escaped()) i++;
      else if (quote === "(" && line[i] === "(") return null;
    }
    if (i >= n) return null;
    i++;
    blanks();
  }
  return line[i] === ")" ? { target, end: i + 1 } : null;
}

/**
 * The link target at `column` of the line, or null. A Markdown link's target
 * is read as CommonMark reads it, its percent escapes left for the opener.
 */
export function linkAt(line, column) {
  const text = String(line);
  for (let i = 0; i < text.length; i++) {
    if (text[i] === "\\") {
      i++;
      continue;
    }
    if (text[i] !== "[") continue;
    const close = closingBracket(text, i);
    if (close < 0 || text[close + 1] !== "(") continue;
    const tail = linkTail(text, close + 2);
    if (!tail) continue;
    if (column >= i && column <= tail.end) return tail.target === "" ? null : tail.target;
    i = tail.end - 1;
  }
  for (const m of text.matchAll(BARE_ADDRESS)) {
    const address = m[1].replace(TRAILING, "");
    const start = m.index + (m[0].startsWith("<") ? 1 : 0);
    if (column >= start && column <= start + address.length) return address;
  }
  return null;
}

function linkAtPos(view, pos) {
  const line = view.state.doc.lineAt(pos);
  return linkAt(line.text, pos - line.from);
}

// The pointing hand: Ctrl (or Meta) held and the pointer over a link.
const linkHand = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.view = view;
      this.pointer = null;
      this.ctrl = false;
      this.onKey = (e) => {
        this.ctrl = e.ctrlKey || e.metaKey;
        this.update_();
      };
      this.onBlur = () => {
        this.ctrl = false;
        this.pointer = null;
        this.update_();
      };
      const win = view.dom.ownerDocument.defaultView;
      win?.addEventListener("keydown", this.onKey);
      win?.addEventListener("keyup", this.onKey);
      win?.addEventListener("blur", this.onBlur);
    }
    update_() {
      let on = false;
      if (this.ctrl && this.pointer) {
        const pos = this.view.posAtCoords(this.pointer);
        on = pos != null && linkAtPos(this.view, pos) != null;
      }
      this.view.contentDOM.classList.toggle("kx-link-hand", on);
    }
    destroy() {
      const win = this.view.dom.ownerDocument.defaultView;
      win?.removeEventListener("keydown", this.onKey);
      win?.removeEventListener("keyup", this.onKey);
      win?.removeEventListener("blur", this.onBlur);
    }
  },
  {
    eventHandlers: {
      mousemove(e) {
        this.pointer = { x: e.clientX, y: e.clientY };
        this.ctrl = e.ctrlKey || e.metaKey;
        this.update_();
      },
      mouseleave() {
        this.pointer = null;
        this.update_();
      },
    },
  },
);

const linkTheme = EditorView.baseTheme({ ".kx-link-hand": { cursor: "pointer" } });

/** Ctrl-click on a link sends "kx-open-link" instead of placing the caret. */
export const linkClick = [
  linkHand,
  linkTheme,
  EditorView.domEventHandlers({
    mousedown(event, view) {
      if (event.button !== 0 || !(event.ctrlKey || event.metaKey)) return false;
      const pos = view.posAtCoords({ x: event.clientX, y: event.clientY });
      if (pos == null) return false;
      const target = linkAtPos(view, pos);
      if (target == null) return false;
      event.preventDefault();
      view.dom.ownerDocument.defaultView?.dispatchEvent(new CustomEvent("kx-open-link", { detail: target }));
      return true;
    },
  }),
];

// ---------------------------------------------------------------------------
// Links to other texts.

// Paths are the system's: "/" separates folders, letter case tells names
// apart, and a backslash is a character of a name.
const SPLIT = "/";

/** The link from the open text to `picked`: relative when both share a beginning. */
export function relativeLinkPath(fromPath, picked) {
  const from = String(fromPath ?? "").split(SPLIT);
  const to = String(picked).split(SPLIT);
  const folder = from.slice(0, -1);
  // "%" first, so that no escape is read twice; a bare backslash would escape
  // the character after it in Markdown.
  const encode = (s) =>
    s.replace(/%/g, "%25").replace(/\\/g, "%5C").replace(/ /g, "%20").replace(/\(/g, "%28").replace(/\)/g, "%29");
  if (folder.length === 0 || folder[0] !== to[0]) return encode(to.join("/"));
  let common = 0;
  while (common < folder.length && common < to.length - 1 && folder[common] === to[common]) common++;
  const parts = [...Array(folder.length - common).fill(".."), ...to.slice(common)];
  return encode(parts.join("/"));
}

function labelFor(picked) {
  const name = String(picked).split(SPLIT).pop();
  return name.replace(/\.(md|markdown|txt)$/i, "");
}

/**
 * Asks the window's link picker ({pick(onChosen, onCancel), currentPath()})
 * for a text and inserts a link to it over the selection. False when there is
 * no picker or no open text.
 */
export function insertLinkWith(picker, view, fromBrackets = false) {
  const current = picker?.currentPath?.();
  if (!picker || !current) return false;
  picker.pick(
    (picked) => {
      const sel = view.state.selection.main;
      const selected = view.state.sliceDoc(sel.from, sel.to).replace(/[[\]]/g, "");
      const label = selected || labelFor(picked);
      const link = `[${label}](${relativeLinkPath(current, picked)})`;
      view.dispatch({
        changes: { from: sel.from, to: sel.to, insert: link },
        selection: EditorSelection.cursor(sel.from + link.length),
        userEvent: "input.link",
      });
      view.focus();
    },
    () => {
      if (!fromBrackets) return;
      const at = view.state.selection.main.head;
      view.dispatch({ changes: { from: at, insert: "[[" }, selection: EditorSelection.cursor(at + 2), userEvent: "input.type" });
      view.focus();
    },
  );
  return true;
}

/** Typing "[" right after "[" opens the link picker that `getPicker` gives. */
export function linkPickerTrigger(getPicker) {
  return EditorView.inputHandler.of((view, from, to, text) => {
    if (text !== "[" || from !== to) return false;
    const picker = getPicker();
    if (!picker || !picker.currentPath?.()) return false;
    if (from < 1 || view.state.sliceDoc(from - 1, from) !== "[") return false;
    view.dispatch({ changes: { from: from - 1, to: from }, userEvent: "delete.backward" });
    return insertLinkWith(picker, view, true);
  });
}

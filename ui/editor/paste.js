// What a paste puts into the text: invisible characters removed, a web
// address over a selected word made a link, pasted lines continued as list
// items, and formatted text from web pages and word processors as Markdown.

import { Prec } from "@codemirror/state";
import { EditorView, ViewPlugin } from "@codemirror/view";
import { syntaxTree } from "@codemirror/language";
import { invoke, listen } from "../shared/ipc.js";

const INVISIBLE = /[\u200B\uFEFF\u00AD]/g;
const LIST_MARKER = /^([ \t]*)(?:([-*+])|(\d+)([.)]))([ \t]+)(\[[ xX]\][ \t]+)?/;
const WEB_ADDRESS = /^https?:\/\/[^\s<>]+$/i;

export function removeInvisible(text) {
  return String(text).replace(INVISIBLE, "");
}

// A pasted comment that reads like one of the program's tags stays the
// writer's text: its "<" is written as an entity, so no tag finder sees it.
const TAG_COMMENT = /\\?<!--(?=[ \t]*kx:)/g;

export function defuseTags(text) {
  return text.replace(TAG_COMMENT, "&lt;!--");
}

// Plain text with a NUL reaches the page only up to the NUL; the backend
// says what the clipboard holds then ({cut, text}), and a paste of the cut
// part takes the whole text instead.
let clipboardWhole = null;

export function noteClipboardText(payload) {
  clipboardWhole =
    payload && typeof payload.cut === "string" && typeof payload.text === "string" ? payload : null;
}

function wholeClipboardText(text) {
  return clipboardWhole && text === clipboardWhole.cut ? clipboardWhole.text : text;
}

if (typeof window !== "undefined") listen("clipboard-text", (e) => noteClipboardText(e?.payload));

// The indentation of the indented code block the selection starts in, or
// null: pasted lines after the first get it, or they would end the block
// as text, and the code after them with it.
function codeIndent(state) {
  const at = state.selection.main.from;
  let indent = null;
  syntaxTree(state).iterate({
    from: at,
    to: at,
    enter(node) {
      if (node.name !== "CodeBlock" || at < node.from || at > node.to) return;
      const line = state.doc.lineAt(node.from);
      indent = /^[ \t]*/.exec(line.text)[0];
    },
  });
  return indent;
}

/** `text` to be pasted at the selection of `state`, its lines kept in the code block there. */
export function keptInCode(text, state) {
  const indent = codeIndent(state);
  if (!indent || !/[\r\n]/.test(text)) return text;
  return text.replace(/\r\n?/g, "\n").replace(/\n(?=[^\n])/g, `\n${indent}`);
}

/**
 * The plain-text paste: `state` gives the selection and the line. Answers the
 * text to insert.
 */
export function pasteText(text, state) {
  return keptInCode(pasteAt(text, state), state);
}

function pasteAt(text, state) {
  const clean = defuseTags(removeInvisible(wholeClipboardText(text)));
  const sel = state.selection.main;
  if (!sel.empty) {
    const selected = state.sliceDoc(sel.from, sel.to);
    const trimmed = clean.trim();
    if (!/[[\]\n\r]/.test(selected) && WEB_ADDRESS.test(trimmed)) return `[${selected}](${trimmed})`;
    return clean;
  }
  const line = state.doc.lineAt(sel.head);
  const before = line.text.slice(0, sel.head - line.from);
  const after = line.text.slice(sel.head - line.from);
  const marker = LIST_MARKER.exec(before);
  if (!marker || marker[0] !== before || after.trim() !== "") return clean;
  return continueList(clean, marker);
}

// Pasted lines at an empty list item: each line its own item.
function continueList(text, marker) {
  const lines = text.replace(/\r\n?/g, "\n").replace(/\n+$/, "").split("\n");
  const own = LIST_MARKER.exec(lines[0]);
  if (own) {
    let cut = own[0].length;
    // The task box stays only when the item before the caret has none of its own.
    if (own[6] && !marker[6]) cut -= own[6].length;
    lines[0] = lines[0].slice(cut);
  }
  if (lines.length > 1 && lines.every((l) => l.trim() !== "")) {
    for (let i = 1; i < lines.length; i++) {
      if (LIST_MARKER.test(lines[i])) continue;
      const prefix = marker[3] != null ? `${marker[1]}${Number(marker[3]) + i}${marker[4]} ` : marker[0];
      lines[i] = prefix + lines[i];
    }
  }
  return lines.join("\n");
}

// ---------------------------------------------------------------------------
// Formatted paste.

const REMOVED = new Set(["STYLE", "SCRIPT", "META", "LINK", "O:P", "XML", "HEAD", "TITLE"]);
const BLOCKS = new Set(["P", "DIV", "H1", "H2", "H3", "H4", "H5", "H6", "UL", "OL", "LI", "BLOCKQUOTE", "TABLE"]);
const INLINE = new Set(["STRONG", "B", "EM", "I", "A", "SPAN", "U", "CODE", "SUP", "SUB", "FONT"]);

/**
 * Whether the clipboard's HTML is converted: any HTML but a table, so that
 * the page's text keeps its meaning even where it has no formatting.
 */
export function wantsHtmlConversion(html) {
  if (!html) return false;
  if (/<table[\s>]/i.test(html)) return false;
  return /<[a-z]/i.test(html);
}

function hasBlock(el) {
  for (const child of el.querySelectorAll("*")) if (BLOCKS.has(child.tagName.toUpperCase())) return true;
  return false;
}

function boldWeight(style) {
  const w = (style.fontWeight || "").trim().toLowerCase();
  if (w === "bold" || w === "bolder") return true;
  const n = Number(w);
  return Number.isFinite(n) && n >= 600;
}

function normalWeight(style) {
  const w = (style.fontWeight || "").trim().toLowerCase();
  if (w === "normal") return true;
  const n = Number(w);
  return w !== "" && Number.isFinite(n) && n >= 1 && n <= 599;
}

// Marks around the trimmed text; edge white space stays outside as one space.
function wrap(text, mark) {
  const inner = text.trim();
  if (!inner || !mark) return text;
  const lead = /^\s/.test(text) ? " " : "";
  const trail = /\s$/.test(text) ? " " : "";
  return `${lead}${mark}${inner}${mark}${trail}`;
}

function inlineText(node) {
  let out = "";
  for (const child of node.childNodes) out += convertNode(child);
  return out;
}

// Text from a page is text: characters that Markdown would read as markup are
// escaped where they could start it, and only there, so the text stays readable.
const LINE_START = "\uE000";
const BLOCK_START = /^(?:#{1,6}(?:\s|$)|>|[-+*](?:\s|$)|\d{1,9}[.)](?:\s|$)|=+\s*$|(?:-\s*){3,}$|(?:_\s*){3,}$|`{3}|~{3})/;
const ENTITY = /^&(?:#\d{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z][A-Za-z0-9]{1,31});/;

export function escapeText(text) {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    const rest = text.slice(i + 1);
    let escape = false;
    switch (c) {
      case "\\":
        escape = /^[!-/:-@[-`{-~]/.test(rest);
        break;
      case "*":
      case "`":
      case "~":
        escape = true;
        break;
      case "_":
        // Inside a word ("snake_case") an underscore starts no emphasis.
        escape = !(/[\p{L}\p{N}]/u.test(text[i - 1] ?? "") && /[\p{L}\p{N}]/u.test(rest[0] ?? ""));
        break;
      case "[":
        escape = /^[\^[]/.test(rest) || /^[^\]]*\][(:[]/.test(rest);
        break;
      case "<":
        escape = /^[A-Za-z/!?]/.test(rest);
        break;
      case "&":
        escape = ENTITY.test(c + rest);
        break;
    }
    out += escape ? `\\${c}` : c;
  }
  return out;
}

function textNode(value) {
  const text = value.replace(LINE_START, "").replace(/\s+/g, " ");
  const lead = /^ ?/.exec(text)[0];
  const rest = text.slice(lead.length);
  // Whether this text begins a line is known only once the blocks are joined.
  return lead + (BLOCK_START.test(rest) ? LINE_START : "") + escapeText(rest);
}

// A text that begins a line and would start a block there (a heading, a quote,
// a list item, a rule, a fence) gets its first mark escaped; elsewhere it stays.
function escapeLineStarts(markdown) {
  return markdown
    .split("\n")
    .map((line) =>
      line.replace(/^((?:> )*(?:- |\d+\. )? *)\uE000(\d+(?=[.)])|\\?)/, (_, prefix, digits) =>
        digits === "\\" ? prefix + digits : digits ? `${prefix}${digits}\\` : `${prefix}\\`,
      ),
    )
    .join("\n")
    .replaceAll(LINE_START, "");
}

function convertNode(node) {
  if (node.nodeType === 3) return textNode(node.nodeValue);
  if (node.nodeType !== 1) return "";
  const tag = node.tagName.toUpperCase();
  if (REMOVED.has(tag)) return "";
  if (INLINE.has(tag) && hasBlock(node)) return blockChildren(node);
  switch (tag) {
    case "H1":
    case "H2":
    case "H3":
    case "H4":
    case "H5":
    case "H6":
      return `\n\n${"#".repeat(Number(tag[1]))} ${inlineText(node).trim()}\n\n`;
    case "BLOCKQUOTE": {
      const inner = blockChildren(node).replace(/\n{3,}/g, "\n\n").trim();
      const quoted = inner
        .split("\n")
        .map((l) => `> ${l}`.replace(/\s+$/, ""))
        .join("\n");
      return `\n\n${quoted}\n\n`;
    }
    case "UL":
    case "OL": {
      const items = [...node.children].filter((c) => c.tagName.toUpperCase() === "LI");
      const lines = items.map((li, i) => {
        const mark = tag === "OL" ? `${i + 1}.` : "-";
        return `${mark} ${blockChildren(li).replace(/\n+/g, " ").trim()}`;
      });
      return `\n\n${lines.join("\n")}\n\n`;
    }
    case "P":
    case "DIV":
    case "LI":
      return `\n\n${blockChildren(node).trim()}\n\n`;
    case "BR":
      return "\n";
    case "PRE": {
      // Code keeps its lines and characters, in a fence longer than any run of backticks in it.
      const code = node.textContent.replace(/\n$/, "");
      const longest = Math.max(2, ...[...code.matchAll(/`+/g)].map((m) => m[0].length));
      const fence = "`".repeat(longest + 1);
      return `\n\n${fence}\n${code}\n${fence}\n\n`;
    }
    case "STRONG":
    case "B":
      return normalWeight(node.style) ? inlineText(node) : wrap(inlineText(node), "**");
    case "EM":
    case "I":
      return wrap(inlineText(node), "*");
    case "SPAN": {
      const bold = boldWeight(node.style);
      const italic = (node.style.fontStyle || "").toLowerCase() === "italic";
      return wrap(inlineText(node), bold && italic ? "***" : bold ? "**" : italic ? "*" : "");
    }
    case "A": {
      const href = node.getAttribute("href") || "";
      const text = inlineText(node);
      if (/^https?:/i.test(href) && text.trim()) {
        const lead = /^\s/.test(text) ? " " : "";
        const trail = /\s$/.test(text) ? " " : "";
        const label = text.trim().replace(/(?<!\\)[[\]]/g, "\\$&");
        return `${lead}[${label}](${href})${trail}`;
      }
      return text;
    }
    default:
      return blockChildren(node);
  }
}

function blockChildren(node) {
  let out = "";
  for (const child of node.childNodes) out += convertNode(child);
  return out;
}

/**
 * Clipboard HTML as Markdown. The HTML is parsed into an inert document
 * (`DOMParser`), never into the live page.
 */
export function htmlToMarkdown(html, Parser = globalThis.DOMParser) {
  const doc = new Parser().parseFromString(String(html), "text/html");
  for (const el of [...doc.querySelectorAll("*")]) {
    if (REMOVED.has(el.tagName.toUpperCase())) el.remove();
  }
  const text = escapeLineStarts(blockChildren(doc.body ?? doc.documentElement).trim());
  return defuseTags(removeInvisible(text.replace(/\n{3,}/g, "\n\n")).trim());
}

// The primary selection, as Linux has it: a middle click pastes what was last
// selected anywhere. The web view's own middle-click paste hands the page the
// clipboard instead, so the editor makes that paste itself. A selection in the
// text reaches the primary selection through the web view itself: taking it
// over from there would make the web view drop the page's selection.

/** What a paste of `text` with the caret at `pos` inserts there, through the paste filters. */
export function pastedAt(state, pos, text) {
  const at = state.update({ selection: { anchor: pos } }).state;
  let insert = String(text);
  for (const filter of at.facet(EditorView.clipboardInputFilter)) insert = filter(insert, at);
  return insert;
}

const primaryPlugin = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.view = view;
      this.waiting = []; // middle-click pastes waiting for the selection's text: {pos}
      this.swallow = false;
    }
    update(update) {
      if (update.docChanged) for (const w of this.waiting) w.pos = update.changes.mapPos(w.pos);
    }
    async paste(pos) {
      const waiting = { pos };
      this.waiting.push(waiting);
      let text = null;
      try {
        text = await invoke("window|read_primary");
      } catch {
        text = null;
      } finally {
        this.waiting = this.waiting.filter((w) => w !== waiting);
      }
      const view = this.view;
      if (typeof text !== "string" || text === "" || view.state.readOnly) return;
      const at = Math.min(waiting.pos, view.state.doc.length);
      const insert = pastedAt(view.state, at, text);
      if (!insert) return;
      view.dispatch({
        changes: { from: at, insert },
        selection: { anchor: at + insert.length },
        userEvent: "input.paste",
        scrollIntoView: true,
      });
      view.focus();
    }
  },
);

const primarySelection = [
  primaryPlugin,
  Prec.highest(
    EditorView.domEventHandlers({
      mousedown(event, view) {
        if (event.button !== 1) return false;
        const plugin = view.plugin(primaryPlugin);
        if (!plugin) return false;
        event.preventDefault();
        // The web view pastes on the button's release: that paste is not ours.
        plugin.swallow = true;
        view.dom.ownerDocument.addEventListener(
          "mouseup",
          (up) => {
            up.preventDefault();
            setTimeout(() => (plugin.swallow = false), 0);
          },
          { once: true, capture: true },
        );
        const pos = view.posAtCoords({ x: event.clientX, y: event.clientY });
        if (pos != null && !view.state.readOnly) plugin.paste(pos);
        return true;
      },
      paste(event, view) {
        if (!view.plugin(primaryPlugin)?.swallow) return false;
        event.preventDefault();
        return true;
      },
    }),
  ),
];

/** The paste extension: the plain-text filter, the formatted-text handler and the primary selection. */
export const pasteExtension = [
  EditorView.clipboardInputFilter.of((text, state) => pasteText(text, state)),
  EditorView.domEventHandlers({
    paste(event, view) {
      const data = event.clipboardData;
      if (!data) return false;
      if (data.files && data.files.length > 0) return false;
      // Asking another program for HTML it does not offer waits on the X
      // clipboard as long as a transfer of the text; the list of types is at hand.
      if (data.types && !Array.from(data.types).includes("text/html")) return false;
      const html = data.getData("text/html");
      if (!wantsHtmlConversion(html)) return false;
      const markdown = htmlToMarkdown(html);
      if (!markdown) return false;
      event.preventDefault();
      view.dispatch(view.state.replaceSelection(keptInCode(markdown, view.state)), { userEvent: "input.paste", scrollIntoView: true });
      return true;
    },
  }),
  primarySelection,
];

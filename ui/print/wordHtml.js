// The HTML that the Word converter writes, turned into the program's Markdown.

import { uiText } from "../shared/i18n.js";

const VOID = new Set(["br", "img", "hr"]);

/** Text with its character references decoded; "&amp;" last, so "&amp;lt;" stays "&lt;". */
export function decodeHtml(text) {
  if (!text.includes("&")) return text;
  return text
    .replace(/&#[xX]([0-9a-fA-F]+);|&#([0-9]+);/g, (whole, hex, dec) => {
      const code = hex !== undefined ? parseInt(hex, 16) : parseInt(dec, 10);
      const valid = code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
      return valid ? String.fromCodePoint(code) : "\uFFFD";
    })
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&apos;/g, "'")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&nbsp;/g, "\u00A0")
    .replace(/&amp;/g, "&");
}

function attributes(source) {
  const attrs = Object.create(null);
  const re = /([^\s=/>"']+)\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+))/g;
  for (let m = re.exec(source); m; m = re.exec(source)) {
    attrs[m[1].toLowerCase()] = decodeHtml(m[3] ?? m[4] ?? m[5] ?? "");
  }
  return attrs;
}

/** The HTML read into a tree of {tag, attrs, children} and {text}. */
export function parseHtml(html) {
  const root = { tag: "#root", attrs: {}, children: [] };
  const stack = [root];
  const top = () => stack[stack.length - 1];
  const re = /<!--[\s\S]*?(?:-->|$)|<![^>]*>?|<\/?([a-zA-Z][^\s/>]*)((?:[^>"']|"[^"]*"|'[^']*')*)>|[^<]+|</g;
  for (let m = re.exec(html); m; m = re.exec(html)) {
    const whole = m[0];
    if (whole.startsWith("<!")) continue;
    if (m[1] === undefined) {
      // Text, and a "<" that starts no tag: one piece with the text around it.
      const kids = top().children;
      const last = kids[kids.length - 1];
      if (last && "text" in last) last.text += decodeHtml(whole);
      else kids.push({ text: decodeHtml(whole) });
      continue;
    }
    const tag = m[1].toLowerCase();
    if (whole[1] === "/") {
      for (let i = stack.length - 1; i > 0; i--) {
        if (stack[i].tag === tag) {
          stack.length = i;
          break;
        }
      }
      continue;
    }
    const rest = m[2] ?? "";
    const node = { tag, attrs: attributes(rest), children: [] };
    top().children.push(node);
    if (!VOID.has(tag) && !/\/\s*$/.test(rest)) stack.push(node);
  }
  return root;
}

// ---- escaping ----------------------------------------------------------------

// Text that was text in Word stays text: Markdown's own marks get a
// backslash, and so does a "<" that could open a tag, a comment or an
// autolink (one at the end of a piece could be joined to the next piece's
// letters), so that no converter after us reads raw HTML in it; an "&" that
// would be read as a character reference keeps its letters.
function escapeText(text) {
  return text
    .replace(/[\\*_`[\]]/g, "\\$&")
    .replace(/<(?=[A-Za-z/!?]|$)/g, "\\<")
    .replace(/&(?=#?[A-Za-z0-9]+;)/g, "\\&");
}

// A line that would start a heading, quote, list or numbered list keeps its text.
function escapeLeadingMarker(text) {
  const number = /^(\d+)([.)] )/.exec(text);
  if (number) return `${number[1]}\\${number[2]}${text.slice(number[0].length)}`;
  if (/^(#{1,6} |>|[-+] )/.test(text)) return `\\${text}`;
  return text;
}

const fold = (text) => text.replace(/\s+/g, " ");

// ---- inline content ------------------------------------------------------------

const MARKS = {
  strong: ["**", "**"],
  b: ["**", "**"],
  em: ["*", "*"],
  i: ["*", "*"],
  u: ["<u>", "</u>"],
  s: ["~~", "~~"],
  del: ["~~", "~~"],
  strike: ["~~", "~~"],
};

function marked(content, [open, close]) {
  const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(content);
  if (m[2] === "") return content;
  return `${m[1]}${open}${m[2]}${close}${m[3]}`;
}

// Blanks and ")" would end a link's target early; "(" too, once ")" is written
// as an escape, since an unmatched "(" ends the link as well.
function linkTarget(href) {
  return href.replace(/ /g, "%20").replace(/\(/g, "%28").replace(/\)/g, "%29");
}

function link(node, inner) {
  const href = node.attrs.href ?? "";
  const note = /^#(footnote|endnote)-(\d+)$/.exec(href);
  if (note) return `[^${note[2]}]`;
  const id = node.attrs.id ?? "";
  if (href.startsWith("#") || id.startsWith("footnote-ref-") || id.startsWith("endnote-ref-")) return inner();
  if (/^(https?|mailto):/i.test(href)) return `[${inner()}](${linkTarget(href)})`;
  return inner();
}

function inline(nodes) {
  let out = "";
  for (const node of nodes) {
    if ("text" in node) {
      out += escapeText(fold(node.text));
      continue;
    }
    const inner = () => inline(node.children);
    if (Object.hasOwn(MARKS, node.tag)) out += marked(inner(), MARKS[node.tag]);
    else if (node.tag === "br") out += "  \n";
    else if (node.tag === "img") {
      const alt = (node.attrs.alt ?? "").trim();
      out += alt ? `*[${uiText("Billede", "Image")}: ${escapeText(fold(alt))}]*` : `*[${uiText("Billede", "Image")}]*`;
    } else if (node.tag === "a") out += link(node, inner);
    else out += inner();
  }
  return out;
}

// ---- blocks ----------------------------------------------------------------------

const elements = (node) => node.children.filter((c) => !("text" in c));

// {number, text} per note when every item of the list is a footnote or endnote.
function noteList(node) {
  const items = elements(node).filter((c) => c.tag === "li");
  if (items.length === 0 || items.length !== elements(node).length) return null;
  const notes = [];
  for (const item of items) {
    const m = /^(?:footnote|endnote)-(\d+)$/.exec(item.attrs.id ?? "");
    if (!m) return null;
    const text = fold(inline(item.children)).trim().replace(/\s*↑$/, "").trim();
    notes.push({ number: m[1], text });
  }
  return notes;
}

function list(node) {
  const lines = [];
  let n = 0;
  for (const item of elements(node)) {
    if (item.tag !== "li") continue;
    n += 1;
    const marker = node.tag === "ol" ? `${n}. ` : "- ";
    const own = [];
    const nested = [];
    for (const child of item.children) {
      if (!("text" in child) && (child.tag === "ul" || child.tag === "ol")) nested.push(child);
      else own.push(inline([child]));
    }
    lines.push(marker + escapeLeadingMarker(fold(own.join(" ")).trim()));
    const indent = " ".repeat(marker.length);
    for (const sub of nested) {
      for (const line of list(sub).split("\n")) lines.push(line ? indent + line : line);
    }
  }
  return lines.join("\n");
}

function rowsOf(node, rows = []) {
  for (const child of elements(node)) {
    if (child.tag === "tr") rows.push(child);
    else if (child.tag !== "table") rowsOf(child, rows);
  }
  return rows;
}

function table(node, state) {
  const rows = rowsOf(node).map((row) =>
    elements(row)
      .filter((c) => c.tag === "td" || c.tag === "th")
      .map((cell) =>
        blocks(cell.children, state)
          .join(" ")
          .replace(/\|/g, "\\|")
          .replace(/\r?\n/g, " "),
      ),
  );
  if (rows.length === 0) return "";
  const width = Math.max(...rows.map((r) => r.length));
  const line = (cells) => `| ${[...cells, ...Array(width - cells.length).fill("")].join(" | ")} |`;
  return [line(rows[0]), `|${" --- |".repeat(width)}`, ...rows.slice(1).map(line)].join("\n");
}

function block(node, state) {
  if ("text" in node) {
    const text = node.text.trim();
    return text ? escapeLeadingMarker(escapeText(text)) : "";
  }
  const heading = /^h([1-6])$/.exec(node.tag);
  if (heading) {
    const text = inline(node.children).trim();
    return text ? `${"#".repeat(Number(heading[1]))} ${text}` : "";
  }
  switch (node.tag) {
    case "p":
      return escapeLeadingMarker(inline(node.children).trim());
    case "blockquote":
      return blocks(node.children, state)
        .join("\n\n")
        .split("\n")
        .map((line) => (line === "" ? ">" : `> ${line}`))
        .join("\n");
    case "ul":
    case "ol": {
      const notes = noteList(node);
      if (notes) {
        state.notes.push(...notes);
        return "";
      }
      return list(node);
    }
    case "table":
      return table(node, state);
    case "hr":
      return "* * *";
    default:
      return blocks(node.children, state).join("\n\n");
  }
}

function blocks(nodes, state) {
  return nodes.map((n) => block(n, state)).filter((b) => b !== "");
}

/** The converter's HTML as Markdown, ending with one line feed. */
export function htmlToMarkdown(html) {
  const state = { notes: [] };
  let out = blocks(parseHtml(html).children, state).join("\n\n");
  if (state.notes.length > 0) out += "\n\n" + state.notes.map((n) => `[^${n.number}]: ${n.text}`).join("\n");
  return out.trim() + "\n";
}

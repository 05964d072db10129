// Pipe tables as a model and back: parsing, writing, the Markdown of one
// cell shown as formatted pieces, and the paste filter that joins rows a
// word processor wrapped. No editor here, so it all runs in plain tests.

import { scanMarks } from "./critic.js";

const ALIGN_MARK = { center: ":-:", right: "--:", left: "---" };

/** The cells of one table line (escaped bars unescaped). */
export function splitCells(line) {
  let s = line.replace(/^[ \t]*\|/, "");
  const cells = [];
  let cur = "";
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === "\\" && s[i + 1] === "|") {
      cur += "\\|";
      i++;
    } else if (ch === "|") {
      cells.push(cur);
      cur = "";
    } else {
      cur += ch;
    }
  }
  if (cur.trim() !== "") cells.push(cur);
  return cells.map((c) => c.replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, "").replace(/\\\|/g, "|"));
}

function alignOf(cell) {
  const c = cell.trim();
  if (c.length > 1 && c.startsWith(":") && c.endsWith(":")) return "center";
  if (c.endsWith(":")) return "right";
  return "left";
}

/** {header, align, rows} from the lines of a table, or null when it is none. */
export function parseTableLines(lines) {
  if (!Array.isArray(lines) || lines.length < 2) return null;
  const header = splitCells(lines[0]);
  if (header.length === 0) return null;
  const align = splitCells(lines[1]).map(alignOf);
  const rows = lines.slice(2).map(splitCells);
  const width = Math.max(1, header.length, align.length, ...rows.map((r) => r.length));
  const pad = (list, fill) => {
    while (list.length < width) list.push(fill);
    return list;
  };
  return { header: pad(header, ""), align: pad(align, "left"), rows: rows.map((r) => pad(r, "")) };
}

/** One cell as it is written into a row: one line, bars escaped, trimmed. */
export function writeCell(text) {
  return String(text)
    .replace(/[ \t]*(?:\r\n|\r|\n)[ \t]*/g, " ")
    .replace(/\\\||\|/g, (m) => (m === "|" ? "\\|" : m))
    .trim();
}

export function writeRow(cells) {
  return "| " + cells.map(writeCell).join(" | ") + " |";
}

export function writeDelimiter(align) {
  return "|" + align.map((a) => (ALIGN_MARK[a] ?? ALIGN_MARK.left) + "|").join("");
}

/** The Markdown of a model: header, delimiter and rows joined by line breaks. */
export function writeTable(model) {
  return [writeRow(model.header), writeDelimiter(model.align), ...model.rows.map(writeRow)].join("\n");
}

export function copyModel(model) {
  return { header: [...model.header], align: [...model.align], rows: model.rows.map((r) => [...r]) };
}

// ---------------------------------------------------------------------------
// Structural operations on a model (all return a new model).

export function addRow(model, at = model.rows.length) {
  const m = copyModel(model);
  m.rows.splice(at, 0, m.header.map(() => ""));
  return m;
}

export function removeRow(model, at) {
  const m = copyModel(model);
  if (at >= 0 && at < m.rows.length) m.rows.splice(at, 1);
  return m;
}

export function addColumn(model, at = model.header.length) {
  const m = copyModel(model);
  m.header.splice(at, 0, "");
  m.align.splice(at, 0, "left");
  for (const r of m.rows) r.splice(at, 0, "");
  return m;
}

export function removeColumn(model, at) {
  const m = copyModel(model);
  if (m.header.length <= 1 || at < 0 || at >= m.header.length) return m;
  m.header.splice(at, 1);
  m.align.splice(at, 1);
  for (const r of m.rows) r.splice(at, 1);
  return m;
}

/** Moves body row `from` (0-based) to index `to`. */
export function moveRow(model, from, to) {
  const m = copyModel(model);
  if (from < 0 || from >= m.rows.length) return m;
  const [row] = m.rows.splice(from, 1);
  m.rows.splice(Math.max(0, Math.min(m.rows.length, to)), 0, row);
  return m;
}

export function moveColumn(model, from, to) {
  const m = copyModel(model);
  const n = m.header.length;
  if (from < 0 || from >= n) return m;
  const dest = Math.max(0, Math.min(n - 1, to));
  const move = (list) => {
    const [x] = list.splice(from, 1);
    list.splice(dest, 0, x);
  };
  move(m.header);
  move(m.align);
  for (const r of m.rows) move(r);
  return m;
}

export function setAlign(model, col, align) {
  const m = copyModel(model);
  if (col >= 0 && col < m.align.length) m.align[col] = align;
  return m;
}

/** Cell text by grid row (0 = header) and column. */
export function cellAt(model, row, col) {
  return row === 0 ? model.header[col] : model.rows[row - 1]?.[col];
}

export function setCell(model, row, col, text) {
  const m = copyModel(model);
  if (row === 0) m.header[col] = text;
  else if (m.rows[row - 1]) m.rows[row - 1][col] = text;
  return m;
}

export function sameModel(a, b) {
  return !!a && !!b && writeTable(a) === writeTable(b);
}

// ---------------------------------------------------------------------------
// Cell Markdown as formatted pieces, and back.

const BR_RE = /^<br\s*\/?>/i;

/**
 * Splits a cell's Markdown into a tree of pieces:
 * {type: "text"|"br"|"u"|"s"|"strong"|"em"|"code"|"link", text?, mark?, href?, children?}.
 */
export function cellPieces(md) {
  const out = [];
  let text = "";
  // Suggested changes read as the editor reads them, so a cell shows the same ones.
  const revisions = /\{\+\+|\{~~/.test(md) ? new Map(scanMarks(md).revisions.map((r) => [r.from, r])) : null;
  const flush = () => {
    if (text) out.push({ type: "text", text });
    text = "";
  };
  let i = 0;
  const at = (re) => re.exec(md.slice(i));
  const isWordChar = (ch) => ch !== undefined && /[\p{L}\p{N}_]/u.test(ch);
  while (i < md.length) {
    let m;
    const rev = revisions?.get(i);
    if (rev) {
      flush();
      out.push({ type: "rev", kind: rev.kind, old: cellPieces(rev.old), next: cellPieces(rev.next) });
      i = rev.to;
    } else if ((m = at(BR_RE))) {
      flush();
      out.push({ type: "br" });
      i += m[0].length;
    } else if ((m = at(/^<u>([\s\S]*?)<\/u>/i))) {
      flush();
      out.push({ type: "u", children: cellPieces(m[1]) });
      i += m[0].length;
    } else if ((m = at(/^~~(?=\S)([\s\S]*?\S)~~/))) {
      flush();
      out.push({ type: "s", children: cellPieces(m[1]) });
      i += m[0].length;
    } else if ((m = at(/^\*\*\*(?=\S)([\s\S]*?\S)\*\*\*/))) {
      flush();
      out.push({ type: "strong", mark: "**", children: [{ type: "em", mark: "*", children: cellPieces(m[1]) }] });
      i += m[0].length;
    } else if ((m = at(/^\*\*(?=\S)((?:[^*]|\*(?!\*))*?\S)\*\*/))) {
      flush();
      out.push({ type: "strong", mark: "**", children: cellPieces(m[1]) });
      i += m[0].length;
    } else if ((m = at(/^\*(?=[^\s*])((?:[^*]|\*\*[^*]+\*\*)*?[^\s*])\*(?!\*)/)) || (m = at(/^\*([^\s*])\*(?!\*)/))) {
      flush();
      out.push({ type: "em", mark: "*", children: cellPieces(m[1]) });
      i += m[0].length;
    } else if (
      !isWordChar(md[i - 1]) &&
      ((m = at(/^__(?=\S)([\s\S]*?\S)__/)) || (m = at(/^_(?=[^\s_])([^_]*?[^\s_]|[^\s_])_/))) &&
      !isWordChar(md[i + m[0].length])
    ) {
      flush();
      const strong = m[0].startsWith("__");
      out.push({ type: strong ? "strong" : "em", mark: strong ? "__" : "_", children: cellPieces(m[1]) });
      i += m[0].length;
    } else if ((m = at(/^`([^`]+)`/))) {
      flush();
      out.push({ type: "code", text: m[1] });
      i += m[0].length;
    } else if ((m = at(/^\[([^\]]*)\]\(([^()\s]*(?:\([^()\s]*\)[^()\s]*)*)\)/))) {
      flush();
      out.push({ type: "link", href: m[2], children: cellPieces(m[1]) });
      i += m[0].length;
    } else {
      text += md[i];
      i++;
    }
  }
  flush();
  return out;
}

/** Fills `parent` with the elements of a cell's Markdown. */
export function renderCell(doc, parent, md) {
  const add = (into, pieces) => {
    for (const p of pieces) {
      let el;
      switch (p.type) {
        case "text":
          into.appendChild(doc.createTextNode(p.text));
          continue;
        case "br":
          el = doc.createElement("br");
          break;
        case "u":
          el = doc.createElement("u");
          break;
        case "s":
          el = doc.createElement("s");
          break;
        case "strong":
          el = doc.createElement("strong");
          el.dataset.mark = p.mark;
          break;
        case "em":
          el = doc.createElement("em");
          el.dataset.mark = p.mark;
          break;
        case "code":
          el = doc.createElement("code");
          el.className = "kx-code";
          el.textContent = p.text;
          into.appendChild(el);
          continue;
        case "link":
          el = doc.createElement("span");
          el.className = "kx-link";
          el.dataset.href = p.href;
          break;
        case "rev": {
          // A suggestion as the editor shows it: the old text struck, the new underlined.
          el = doc.createElement("span");
          el.className = "kx-rev";
          el.dataset.kind = p.kind;
          if (p.kind === "sub") {
            const old = doc.createElement("del");
            old.className = "kx-rev-old";
            add(old, p.old);
            el.appendChild(old);
          }
          const next = doc.createElement("ins");
          next.className = "kx-rev-new";
          add(next, p.next);
          el.appendChild(next);
          into.appendChild(el);
          continue;
        }
      }
      if (p.children) add(el, p.children);
      into.appendChild(el);
    }
  };
  parent.textContent = "";
  add(parent, cellPieces(md));
}

/** The Markdown of a cell element's content. */
export function readCell(el) {
  const walk = (node) => {
    let out = "";
    for (const child of node.childNodes) {
      if (child.nodeType === 3) {
        out += child.nodeValue;
        continue;
      }
      if (child.nodeType !== 1) continue;
      if (child.classList?.contains("kx-rev")) {
        const part = (cls) => [...child.children].filter((c) => c.classList.contains(cls)).map(walk).join("");
        out += child.dataset.kind === "sub" ? `{~~${part("kx-rev-old")}~>${part("kx-rev-new")}~~}` : `{++${part("kx-rev-new")}++}`;
        continue;
      }
      const tag = child.tagName.toLowerCase();
      const inner = walk(child);
      if (tag === "br") {
        out += "<br>";
        continue;
      }
      if (tag !== "code" && inner.trim() === "" && !child.querySelector?.("br")) {
        out += inner;
        continue;
      }
      if (tag === "strong" || tag === "b") out += wrap(inner, child.dataset?.mark || "**");
      else if (tag === "em" || tag === "i") out += wrap(inner, child.dataset?.mark || "*");
      else if (tag === "u") out += `<u>${inner}</u>`;
      else if (tag === "s" || tag === "strike" || tag === "del") out += wrap(inner, "~~");
      else if (tag === "code") out += "`" + child.textContent + "`";
      else if (child.classList?.contains("kx-link")) out += `[${inner}](${child.dataset.href ?? ""})`;
      else out += inner;
    }
    return out;
  };
  let md = walk(el).replace(/(<br>)+$/, (m) => m.slice(4));
  md = md.replace(/<br>$/, "");
  // No-break spaces the editing left at the edges or beside a space.
  md = md.replace(/^\u00a0+|\u00a0+$/g, (m) => " ".repeat(m.length));
  md = md.replace(/\u00a0(?= )|(?<= )\u00a0/g, " ");
  return md;
}

// Marks go inside the spaces, so "** word **" never happens.
function wrap(inner, mark) {
  const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(inner);
  return m[1] + mark + m[2] + mark + m[3];
}

// ---------------------------------------------------------------------------
// Paste filter: rows of a table that another program wrapped are joined.

const DELIMITER_ROW = /^[ \t]*\|?[ \t]*:?-{3,}:?[ \t]*(\|[ \t]*:?-{3,}:?[ \t]*)+\|?[ \t]*$/;
const ROW = /^[ \t]*\|/;

function endsWithBar(line) {
  const t = line.replace(/[ \t]+$/, "");
  return t.endsWith("|") && !t.endsWith("\\|");
}

/** Joins wrapped rows in pasted text that holds a table; other text is unchanged. */
export function joinWrappedTableRows(text) {
  const lines = text.split(/\r\n|\r|\n/);
  if (!lines.some((l) => DELIMITER_ROW.test(l))) return text;
  // Rows are joined first, then we find which rows form tables.
  const joined = [];
  const origin = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const prev = joined[joined.length - 1];
    if (prev !== undefined && ROW.test(prev) && !endsWithBar(prev) && line.trim() !== "" && !ROW.test(line)) {
      joined[joined.length - 1] = prev + " " + line.trim();
      origin[origin.length - 1].push(line);
      continue;
    }
    joined.push(line);
    origin.push([line]);
  }
  const inTable = new Array(joined.length).fill(false);
  for (let i = 0; i + 1 < joined.length; i++) {
    if (ROW.test(joined[i]) && DELIMITER_ROW.test(joined[i + 1])) {
      let j = i;
      while (j < joined.length && (ROW.test(joined[j]) || DELIMITER_ROW.test(joined[j]))) inTable[j++] = true;
      i = j - 1;
    }
  }
  const out = [];
  joined.forEach((line, i) => {
    if (inTable[i]) out.push(line);
    else out.push(...origin[i]);
  });
  return out.join("\n");
}

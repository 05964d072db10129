// The Word file of a text: the print source read with the print view's own
// preparation and Markdown rules, its tokens walked into a docx document in
// the look of the chosen template and page layout. With markup on, the
// writer's suggestions and comments become tracked changes and comments.
// Loaded on demand by the print view (it carries the docx library).

import {
  AlignmentType,
  BorderStyle,
  CommentRangeEnd,
  CommentRangeStart,
  CommentReference,
  DeletedTextRun,
  Document,
  EndnoteReferenceRun,
  ExternalHyperlink,
  Footer,
  FootnoteReferenceRun,
  Header,
  HeadingLevel,
  InsertedTextRun,
  LevelFormat,
  LineRuleType,
  NumberFormat,
  Packer,
  PageBreak,
  PageNumber,
  Paragraph,
  Tab,
  TabStopType,
  Table,
  TableCell,
  TableRow,
  TextRun,
  WidthType,
} from "docx";
import JSZip from "jszip";
import { uiLang, uiText } from "../shared/i18n.js";
import { findNotes, findRevisions } from "../editor/critic.js";
import { PAGE_NUMBER, defaultFont, defaultLayout, isEmptyTriple, runningHeads } from "./layout.js";
import { BR, PAGE_MARK, SPACE_MARK, bodyFor, markdownIt } from "./render.js";

// ---- units and look -------------------------------------------------------------------

// Halves upward, without the binary noise of products like 0.92 × 1.3 × 10.5.
const round = (x) => Math.round(Number(x.toFixed(6)));
const half = (pt) => round(pt * 2);
const twip = (pt) => round(pt * 20);
const CM = 567;
const A4 = { width: 11906, height: 16838 };

const WORD_FONTS = new Map([
  ["Recursive Halvmono", "Consolas"],
  ["IBM Plex Mono", "Consolas"],
  ["iA Writer Duo", "Consolas"],
  ["Literata", "Georgia"],
  ["Newsreader", "Georgia"],
  ["IBM Plex Serif", "Georgia"],
  ["Georgia", "Georgia"],
  ["Schibsted Grotesk", "Calibri"],
  ["IBM Plex Sans", "Calibri"],
  ["Avenir Next", "Calibri"],
  ["iA Writer Quattro", "Calibri"],
  ["Arial", "Arial"],
]);

/** The Word font that stands in for a screen font. */
export function wordFont(screenFont) {
  return WORD_FONTS.get(String(screenFont ?? "")) ?? "Consolas";
}

const LOOKS = {
  manuskript: {
    size: 10.5, color: "1F1F1F", line: 18.375, after: 9, bookAfter: 0, indent: 0, bookIndent: 15.75, hyphenate: false,
    title: { size: 18, line: 22.5, after: 6 },
    headings: [{ size: 15, before: 20, after: 8 }, { size: 12.5, before: 18, after: 6 }, { size: 10.5, before: 14, after: 4 }],
    manchet: { size: 11, color: "555555", italic: false, line: 17.6 },
    quote: { size: 10.5, border: 16, color: "1F1F1F" },
  },
  laeseudgave: {
    size: 11, color: "111111", line: 15.4, after: 0, bookAfter: 0, indent: 11, bookIndent: 16.5, hyphenate: true,
    title: { size: 24, line: 27.6, after: 8 },
    headings: [{ size: 18, before: 16, after: 4 }, { size: 14, before: 16, after: 4 }, { size: 11, before: 12, after: 2, italic: true }],
    manchet: { size: 13, color: "111111", italic: true, line: 17.55 },
    quote: { size: 12.32, border: 12, color: "111111" },
  },
};
const NOTE_SIZE = 9;

function lookFor(template, book, layoutFont, screenFont) {
  const base = LOOKS[template];
  let font = template === "laeseudgave" ? "Georgia" : wordFont(screenFont);
  if (layoutFont !== defaultFont(template)) {
    if (layoutFont === "newsreader") font = "Georgia";
    else if (layoutFont === "grotesk") font = "Calibri";
    else font = wordFont(screenFont);
  }
  return { ...base, font, after: book ? base.bookAfter : base.after, indent: book ? base.bookIndent : base.indent, book };
}

// ---- suggestions and comments as private marks ---------------------------------------

const COMMENT_OPEN = "\uE000";
const COMMENT_CLOSE = "\uE001";
const INS_OPEN = "\uE002";
const INS_CLOSE = "\uE003";
const SUB_OPEN = "\uE004";
const SUB_MIDDLE = "\uE005";
const SUB_CLOSE = "\uE006";
const MARKS = /[\uE000-\uE006]/;

// Every suggestion and comment of the text replaced by marks that survive
// the print preparation; the comments' texts are collected in `comments`.
function markMarkup(text, comments) {
  const items = [
    ...findRevisions(text).map((r) => ({ ...r, type: "rev" })),
    ...findNotes(text).map((c) => ({ ...c, type: "note" })),
  ].sort((a, b) => a.from - b.from);
  let out = "";
  let pos = 0;
  for (const item of items) {
    if (item.from < pos) continue;
    if (item.type === "note") {
      // A comment alone on its line goes to the end of the text before it;
      // one that opens a line of text keeps the line break, or two
      // paragraphs would run together.
      const lineEnd = text.indexOf("\n", item.to);
      const alone = /^[ \t]*$/.test(text.slice(item.to, lineEnd < 0 ? text.length : lineEnd));
      const before = text.slice(pos, item.from).replace(alone ? /[ \t\n]+$/ : /[ \t]+$/, "");
      comments.push(item.text);
      out += before + COMMENT_OPEN + String(comments.length - 1) + COMMENT_CLOSE;
    } else if (item.kind === "ins") {
      out += text.slice(pos, item.from) + INS_OPEN + markMarkup(item.next, comments) + INS_CLOSE;
    } else {
      out += text.slice(pos, item.from) + SUB_OPEN + markMarkup(item.old, comments) + SUB_MIDDLE + markMarkup(item.next, comments) + SUB_CLOSE;
    }
    pos = item.to;
  }
  return out + text.slice(pos);
}

/** Up to three words' first letters, upper-case; "KX" when there are none. */
function initialsOf(name) {
  const letters = String(name ?? "")
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 3)
    .map((w) => [...w][0].toUpperCase())
    .join("");
  return letters || "KX";
}

// ---- the document builder ---------------------------------------------------------------

const LINK_TARGET = /^(?:https?:|mailto:)/i;

class Builder {
  constructor(look, options, author, when) {
    this.look = look;
    this.options = options;
    this.author = author;
    this.when = when;
    this.date = when.toISOString().replace(/\.\d{3}Z$/, "Z");
    this.changeId = 0;
    this.change = null; // "ins" or "del" while inside a suggestion
    this.commentDigits = null;
    this.commentTexts = [];
    this.commentNumbers = new Map();
    this.comments = [];
    this.endnotes = options.notes === "slut";
  }

  // One run of text under the current format and change state.
  run(text, format) {
    const props = { text };
    if (format.bold) props.bold = true;
    if (format.italics) props.italics = true;
    if (format.strike) props.strike = true;
    if (format.underline > 0 || format.link) props.underline = { type: "single" };
    if (format.hyperlink) props.style = "Hyperlink";
    if (format.code) props.font = "Consolas";
    if (format.size) props.size = format.size;
    if (this.change === "ins") return new InsertedTextRun({ ...props, id: ++this.changeId, author: this.author, date: this.date });
    if (this.change === "del") return new DeletedTextRun({ ...props, id: ++this.changeId, author: this.author, date: this.date });
    return new TextRun(props);
  }

  commentAt(index, out) {
    const text = this.commentTexts[index];
    if (text === undefined) return;
    let n = this.commentNumbers.get(index);
    if (n === undefined) {
      n = this.commentNumbers.size + 1;
      this.commentNumbers.set(index, n);
      this.comments.push({
        id: n,
        author: this.author,
        initials: initialsOf(this.author),
        date: this.when,
        children: [new Paragraph({ children: [new TextRun(text)] })],
      });
    }
    out.push(new CommentRangeStart(n), new CommentRangeEnd(n), new TextRun({ children: [new CommentReference(n)] }));
  }

  // Text split at the private marks, which switch the change state and place comments.
  text(content, format, out) {
    if (!MARKS.test(content) && this.commentDigits === null) {
      if (content) out.push(this.run(content, format));
      return;
    }
    let plain = "";
    const flush = () => {
      if (plain) out.push(this.run(plain, format));
      plain = "";
    };
    for (const ch of content) {
      if (this.commentDigits !== null) {
        if (ch === COMMENT_CLOSE) {
          this.commentAt(Number(this.commentDigits), out);
          this.commentDigits = null;
        } else {
          this.commentDigits += ch;
        }
        continue;
      }
      switch (ch) {
        case COMMENT_OPEN:
          flush();
          this.commentDigits = "";
          break;
        case INS_OPEN:
        case SUB_MIDDLE:
          flush();
          this.change = "ins";
          break;
        case SUB_OPEN:
          flush();
          this.change = "del";
          break;
        case INS_CLOSE:
        case SUB_CLOSE:
          flush();
          this.change = null;
          break;
        default:
          plain += ch;
      }
    }
    flush();
  }

  // The runs of an inline token's children.
  inline(children, { quote = false, size = null } = {}) {
    const out = [];
    const format = { bold: false, italics: false, strike: false, underline: 0, link: false, hyperlink: false, code: false, size };
    const links = [];
    let target = out;
    const lineBreak = () => target.push(new TextRun({ break: 1, ...(size ? { size } : {}) }));
    for (const t of children ?? []) {
      switch (t.type) {
        case "text":
          this.text(t.content, format, target);
          break;
        case "softbreak":
          if (quote) lineBreak();
          else this.text(" ", format, target);
          break;
        case "hardbreak":
          lineBreak();
          break;
        case "strong_open":
          format.bold = true;
          break;
        case "strong_close":
          format.bold = false;
          break;
        case "em_open":
          format.italics = true;
          break;
        case "em_close":
          format.italics = false;
          break;
        case "s_open":
          format.strike = true;
          break;
        case "s_close":
          format.strike = false;
          break;
        case "code_inline":
          this.text(t.content, { ...format, code: true }, target);
          break;
        case "link_open": {
          const href = t.attrGet("href") ?? "";
          const external = LINK_TARGET.test(href) && links.every((l) => !l.external);
          links.push({ external, href, runs: external ? [] : null, outer: target });
          if (external) target = links.at(-1).runs;
          format.link = true;
          format.hyperlink = links.some((l) => l.external);
          break;
        }
        case "link_close": {
          const link = links.pop();
          if (link?.external) {
            target = link.outer;
            if (link.runs.length) target.push(new ExternalHyperlink({ link: link.href, children: link.runs }));
          }
          format.link = links.length > 0;
          format.hyperlink = links.some((l) => l.external);
          break;
        }
        case "html_inline": {
          const html = t.content;
          if (html.trimStart().startsWith("<!--")) break;
          if (BR.test(html)) lineBreak();
          else if (/^<u>$/i.test(html)) format.underline++;
          else if (/^<\/u>$/i.test(html)) format.underline = Math.max(0, format.underline - 1);
          else this.text(html, format, target);
          break;
        }
        case "image": {
          if (this.options.images === false) break;
          const alt = (t.children ?? []).map((c) => c.content ?? "").join("");
          const label = uiText("Billede", "Image");
          this.text(alt ? `[${label}: ${alt}]` : `[${label}]`, format, target);
          break;
        }
        case "footnote_ref": {
          const n = t.meta.id + 1;
          target.push(this.endnotes ? new EndnoteReferenceRun(n) : new FootnoteReferenceRun(n));
          break;
        }
        default:
          if (typeof t.content === "string" && t.content) this.text(t.content, format, target);
      }
    }
    // A link left open by broken markup still keeps its text.
    while (links.length) {
      const link = links.pop();
      if (link.external) {
        target = link.outer;
        target.push(...link.runs);
      }
    }
    return out;
  }
}

// ---- blocks -----------------------------------------------------------------------------------

function stripLeadingMark(inline) {
  const kids = inline.children ?? [];
  const first = kids.find((k) => k.type === "text" && k.content !== "");
  if (first && first.content.startsWith(PAGE_MARK)) first.content = first.content.slice(PAGE_MARK.length);
  return kids;
}

// Whether only closings of the open lists follow a paragraph, so it is the list's last.
function lastInList(tokens, i, depth) {
  let closed = 0;
  for (let j = i; j < tokens.length; j++) {
    const type = tokens[j].type;
    if (type === "list_item_close") continue;
    if (type === "bullet_list_close" || type === "ordered_list_close") {
      if (++closed >= depth) return true;
      continue;
    }
    return false;
  }
  return true;
}

function listReference(token) {
  const type = token.attrGet("type");
  const kind = ["a", "A", "i", "I"].includes(type) ? type : "tal";
  return token.markup === ")" ? `${kind}-p` : kind;
}

function tableBlock(b, tokens, start) {
  const look = b.look;
  const rows = [];
  let row = null;
  let header = false;
  let i = start + 1;
  for (; i < tokens.length && tokens[i].type !== "table_close"; i++) {
    const t = tokens[i];
    if (t.type === "thead_open") header = true;
    else if (t.type === "thead_close") header = false;
    else if (t.type === "tr_open") row = { header, cells: [] };
    else if (t.type === "tr_close") rows.push(row);
    else if (t.type === "inline" && row) row.cells.push(t.children);
  }
  const border = { style: BorderStyle.SINGLE, size: 4, color: "999999" };
  const columns = Math.max(1, ...rows.map((r) => r.cells.length));
  const width = A4.width - b.marginsTwips.left - b.marginsTwips.right;
  const table = new Table({
    width: { size: 100, type: WidthType.PERCENTAGE },
    columnWidths: Array.from({ length: columns }, () => Math.floor(width / columns)),
    borders: { top: border, bottom: border, left: border, right: border, insideHorizontal: border, insideVertical: border },
    margins: { top: 60, bottom: 60, left: 120, right: 120 },
    rows: rows.map(
      (r) =>
        new TableRow({
          tableHeader: r.header,
          children: r.cells.map((cell) => new TableCell({ children: [new Paragraph({ style: "Tabel", children: b.inline(cell) })] })),
        }),
    ),
  });
  const air = () => new Paragraph({ spacing: { line: twip(0.8 * look.size), lineRule: LineRuleType.EXACT } });
  return { blocks: [air(), table, air()], next: i };
}

// The body's blocks from the token stream, up to the footnote section.
function bodyBlocks(b, tokens) {
  const look = b.look;
  const out = [];
  const lists = [];
  let quote = 0;
  let instance = 0;
  let prevPlain = false;
  let itemStart = false;
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    switch (t.type) {
      case "footnote_block_open":
        return out;
      case "heading_open": {
        const level = Number(t.tag.slice(1));
        const children = b.inline(tokens[i + 1].children);
        if (level <= 3) out.push(new Paragraph({ heading: [HeadingLevel.HEADING_1, HeadingLevel.HEADING_2, HeadingLevel.HEADING_3][level - 1], children }));
        else out.push(new Paragraph({ style: "Manchet", children }));
        i += 2;
        prevPlain = false;
        break;
      }
      case "paragraph_open": {
        const inline = tokens[i + 1];
        const content = inline.content;
        i += 2;
        if (content === PAGE_MARK) {
          out.push(new Paragraph({ spacing: { before: 0, after: 0 }, children: [new PageBreak()] }));
          prevPlain = false;
          break;
        }
        if (content === SPACE_MARK) {
          if (look.book) out.push(new Paragraph({ spacing: { after: 0 } }));
          prevPlain = false;
          break;
        }
        const options = {};
        let plain = false;
        let children;
        if (content.startsWith(PAGE_MARK)) {
          children = b.inline(stripLeadingMark(inline), { quote: quote > 0 });
          options.indent = { left: twip(36), hanging: twip(36) };
        } else {
          children = b.inline(inline.children, { quote: quote > 0 });
          if (lists.length) {
            const list = lists.at(-1);
            const level = Math.min(2, lists.length - 1);
            // Only the first paragraph of an item carries its number; the rest stand under it.
            if (itemStart) options.numbering = list.ref === "punkt" ? { reference: "punkt", level } : { reference: list.ref, level, instance: list.instance };
            else options.indent = { left: CM * (level + 1) };
            const after = lastInList(tokens, i + 1, lists.length) ? Math.max(twip(look.after), twip(6)) : twip(2);
            options.spacing = { after };
          } else if (quote === 0) {
            plain = true;
            if (look.indent > 0) {
              options.spacing = { after: 0 };
              if (prevPlain) options.indent = { firstLine: twip(look.indent) };
            }
          }
          if (quote > 0) options.style = "Citat";
        }
        itemStart = false;
        out.push(new Paragraph({ ...options, children }));
        prevPlain = plain;
        break;
      }
      case "bullet_list_open":
        lists.push({ ref: "punkt" });
        prevPlain = false;
        break;
      case "ordered_list_open":
        if (lists.length === 0) instance++;
        lists.push({ ref: listReference(t), instance });
        prevPlain = false;
        break;
      case "bullet_list_close":
      case "ordered_list_close":
        lists.pop();
        prevPlain = false;
        break;
      case "list_item_open":
        itemStart = true;
        break;
      case "blockquote_open":
        quote++;
        prevPlain = false;
        break;
      case "blockquote_close":
        quote--;
        prevPlain = false;
        break;
      case "hr":
        out.push(
          new Paragraph({
            alignment: AlignmentType.CENTER,
            spacing: { before: twip(1.2 * look.size), after: twip(1.2 * look.size) },
            children: [new TextRun("*   *   *")],
          }),
        );
        prevPlain = false;
        break;
      case "code_block":
      case "fence": {
        const size = half(0.88 * look.size);
        for (const line of t.content.replace(/\n$/, "").split("\n")) {
          const runs = [];
          b.text(line, { code: true, size, underline: 0 }, runs);
          out.push(new Paragraph({ spacing: { after: 0 }, children: runs }));
        }
        prevPlain = false;
        break;
      }
      case "table_open": {
        const { blocks, next } = tableBlock(b, tokens, i);
        out.push(...blocks);
        i = next;
        prevPlain = false;
        break;
      }
      case "html_block":
        if (!t.content.trimStart().startsWith("<!--")) {
          const runs = [];
          b.text(t.content.replace(/\n+$/, ""), { underline: 0 }, runs);
          out.push(new Paragraph({ children: runs }));
          prevPlain = false;
        }
        break;
      default:
        break;
    }
  }
  return out;
}

// Each note's paragraphs, by the note's number.
function noteBlocks(b, tokens) {
  const notes = {};
  const style = b.endnotes ? "EndnoteText" : "FootnoteText";
  let current = null;
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.type === "footnote_open") {
      current = [];
      notes[t.meta.id + 1] = { children: current };
    } else if (t.type === "footnote_close") {
      current = null;
    } else if (current && t.type === "paragraph_open" && tokens[i + 1]?.type === "inline") {
      current.push(new Paragraph({ style, children: b.inline(tokens[i + 1].children) }));
      i += 1;
    }
  }
  for (const note of Object.values(notes)) if (note.children.length === 0) note.children.push(new Paragraph({ style }));
  return notes;
}

// ---- running heads ----------------------------------------------------------------------------

function headParagraph(triple, look, textWidth) {
  const runs = (seq) =>
    seq.map((x) => new TextRun({ size: 15, color: "8A8F94", font: look.font, ...(x === PAGE_NUMBER ? { children: [PageNumber.CURRENT] } : { text: x }) }));
  if (triple.left.length === 0 && triple.right.length === 0) {
    return new Paragraph({ alignment: AlignmentType.CENTER, spacing: { before: 0, after: 0 }, children: runs(triple.center) });
  }
  const tab = () => new TextRun({ size: 15, children: [new Tab()] });
  return new Paragraph({
    spacing: { before: 0, after: 0 },
    tabStops: [
      { type: TabStopType.CENTER, position: Math.round(textWidth / 2) },
      { type: TabStopType.RIGHT, position: textWidth },
    ],
    children: [...runs(triple.left), tab(), ...runs(triple.center), tab(), ...runs(triple.right)],
  });
}

function headsAndFeet(layout, meta, options, look, textWidth) {
  const heads = runningHeads(layout, meta, options);
  const make = (Kind, triple) => (isEmptyTriple(triple) ? undefined : new Kind({ children: [headParagraph(triple, look, textWidth)] }));
  const pick = (entries) => Object.fromEntries(Object.entries(entries).filter(([, v]) => v));
  return {
    headers: pick({ default: make(Header, heads.pages.header), first: make(Header, heads.first.header) }),
    footers: pick({ default: make(Footer, heads.pages.footer), first: make(Footer, heads.first.footer) }),
  };
}

// ---- styles and numbering ------------------------------------------------------------------

function styles(look) {
  const atLeast = (pt) => ({ line: twip(pt), lineRule: LineRuleType.AT_LEAST });
  const heading = (h) => ({
    run: { size: half(h.size), bold: true, color: look.color, ...(h.italic ? { italics: true } : {}) },
    paragraph: { keepNext: true, spacing: { before: twip(h.before), after: twip(h.after), ...atLeast(1.3 * h.size) } },
  });
  const note = {
    run: { size: half(NOTE_SIZE), color: "333333" },
    paragraph: { spacing: { before: 0, after: twip(3), ...atLeast(1.45 * NOTE_SIZE) } },
  };
  return {
    default: {
      document: {
        run: { font: look.font, size: half(look.size), color: look.color, language: { value: uiLang() === "en" ? "en-GB" : "da-DK" } },
        paragraph: { spacing: { after: twip(look.after), ...atLeast(look.line) } },
      },
      title: { run: { size: half(look.title.size), color: look.color }, paragraph: { spacing: { after: twip(look.title.after), ...atLeast(look.title.line) } } },
      heading1: heading(look.headings[0]),
      heading2: heading(look.headings[1]),
      heading3: heading(look.headings[2]),
      hyperlink: { run: { color: look.color, underline: { type: "single" } } },
      footnoteText: note,
      endnoteText: note,
    },
    paragraphStyles: [
      {
        id: "Citat",
        name: "Citat",
        basedOn: "Normal",
        next: "Normal",
        run: { italics: true, size: half(look.quote.size) },
        paragraph: {
          indent: { left: twip(14) },
          spacing: { before: twip(10), after: twip(10) },
          border: { left: { style: BorderStyle.SINGLE, size: look.quote.border, color: look.quote.color, space: 12 } },
        },
      },
      {
        id: "Manchet",
        name: "Manchet",
        basedOn: "Normal",
        next: "Normal",
        run: { size: half(look.manchet.size), color: look.manchet.color, italics: look.manchet.italic },
        paragraph: { spacing: { after: twip(12), ...atLeast(look.manchet.line) } },
      },
      {
        id: "Tabel",
        name: "Tabel",
        basedOn: "Normal",
        run: { size: half(0.92 * look.size) },
        paragraph: { keepNext: true, spacing: { after: 0, ...atLeast(0.92 * 1.3 * look.size) } },
      },
    ],
  };
}

function numbering(bullet) {
  const levels = (format, text) =>
    [0, 1, 2].map((level) => ({
      level,
      format,
      text: text(level),
      alignment: AlignmentType.START,
      style: { paragraph: { indent: { left: CM * (level + 1), hanging: 283 } } },
    }));
  const config = [{ reference: "punkt", levels: levels(LevelFormat.BULLET, () => bullet) }];
  const kinds = [
    ["tal", LevelFormat.DECIMAL],
    ["a", LevelFormat.LOWER_LETTER],
    ["A", LevelFormat.UPPER_LETTER],
    ["i", LevelFormat.LOWER_ROMAN],
    ["I", LevelFormat.UPPER_ROMAN],
  ];
  for (const [kind, format] of kinds) {
    config.push({ reference: kind, levels: levels(format, (l) => `%${l + 1}.`) });
    config.push({ reference: `${kind}-p`, levels: levels(format, (l) => `%${l + 1})`) });
  }
  return { config };
}

// ---- the finishing edits of the packed file ------------------------------------------

const NO_HYPHENS = ["Title", "Heading1", "Heading2", "Heading3"];

async function finish(bytes, { hyphenate, endnotes }) {
  const zip = await JSZip.loadAsync(bytes);
  if (hyphenate) {
    const file = zip.file("word/styles.xml");
    let xml = await file.async("string");
    for (const id of NO_HYPHENS) {
      xml = xml.replace(new RegExp(`(<w:style\\b[^>]*w:styleId="${id}"[^>]*>[\\s\\S]*?<w:pPr>[\\s\\S]*?)(<w:spacing\\b)`), (all, head, spacing) =>
        head.includes("</w:style>") ? all : `${head}<w:suppressAutoHyphens/>${spacing}`,
      );
    }
    zip.file("word/styles.xml", xml);
  }
  if (endnotes) {
    let xml = await zip.file("word/settings.xml").async("string");
    const props = '<w:endnotePr><w:numFmt w:val="decimal"/></w:endnotePr>';
    xml = xml.includes("<w:compat") ? xml.replace("<w:compat", `${props}<w:compat`) : xml.replace("</w:settings>", `${props}</w:settings>`);
    zip.file("word/settings.xml", xml);
  }
  // The library writes milliseconds into a comment's date; Word's own form has none.
  const comments = zip.file("word/comments.xml");
  if (comments) zip.file("word/comments.xml", (await comments.async("string")).replace(/(w:date="[^"]*?)\.\d{3}Z"/g, '$1Z"'));
  return zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
}

// ---- the operation -------------------------------------------------------------------------

/**
 * The .docx file of `text` (the print source) as bytes. `meta` is the text's
 * print meta; the options are those of the print view.
 */
export async function wordDocument(text, meta, options = {}) {
  const template = options.template === "laeseudgave" ? "laeseudgave" : "manuskript";
  const layout = options.layout ?? defaultLayout(template);
  const look = lookFor(template, options.book === true, layout.font, options.font);
  const author = String(meta?.author ?? "").trim() ? meta.author : "Penvik";
  // Seconds only: a change's date has no milliseconds.
  const when = new Date(Math.floor(Date.now() / 1000) * 1000);
  const b = new Builder(look, options, author, when);

  let source = String(text ?? "");
  if (options.markup) source = markMarkup(source, b.commentTexts);
  const body = bodyFor(source, options.includeDimmed === true, meta, options.citations);
  const tokens = markdownIt(null, options.images !== false).parse(body, {});

  const margins = layout.margins;
  b.marginsTwips = {
    top: Math.round(margins.top * CM),
    right: Math.round(margins.right * CM),
    bottom: Math.round(margins.bottom * CM),
    left: Math.round(margins.left * CM),
  };
  const textWidth = A4.width - Math.round(b.marginsTwips.left) - Math.round(b.marginsTwips.right);

  const children = [];
  if (meta?.startsWithTitle && layout.title !== false) {
    children.push(new Paragraph({ heading: HeadingLevel.TITLE, children: [new TextRun(String(meta.title ?? ""))] }));
  }
  children.push(...bodyBlocks(b, tokens));
  const notes = noteBlocks(b, tokens);
  const noteCount = Object.keys(notes).length;
  const { headers, footers } = headsAndFeet(layout, meta ?? {}, options, look, textWidth);

  const doc = new Document({
    creator: String(meta?.author ?? ""),
    // The library's own default for the last modifier is "Un-named".
    lastModifiedBy: String(meta?.author ?? ""),
    title: String(meta?.title ?? ""),
    ...(b.comments.length ? { comments: { children: b.comments } } : {}),
    ...(look.hyphenate ? { hyphenation: { autoHyphenation: true } } : {}),
    ...(noteCount ? (b.endnotes ? { endnotes: notes } : { footnotes: notes }) : {}),
    styles: styles(look),
    numbering: numbering(String(options.bullet ?? "•") || "•"),
    sections: [
      {
        properties: {
          titlePage: true,
          page: { size: A4, margin: b.marginsTwips },
          // The document-wide setting is Word's; some readers look only at the section's.
          ...(b.endnotes && noteCount ? { endnoteProperties: { numberFormat: { type: NumberFormat.DECIMAL } } } : {}),
        },
        headers,
        footers,
        children,
      },
    ],
  });
  const packed = await Packer.toArrayBuffer(doc);
  return finish(packed, { hyphenate: look.hyphenate, endnotes: b.endnotes && noteCount > 0 });
}

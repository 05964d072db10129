// The sources a text keeps in itself ("<!-- kx:kilder" with a CSL-JSON list)
// and its citations "[@key]": reading and writing the list, finding
// citations, making keys, and formatting citations and reference-list
// entries in Danish and English. Pure functions of their arguments.

import { codeRanges, commentRanges } from "./textSyntax.js";

const BLOCK_MARK = "<!-- kx:kilder";
const BLOCK_HEAD = /^<!-- kx:kilder[ \t]*\n/;

// A key: runs of letters, digits and "_", joined by single punctuation
// characters, so that punctuation never ends a key.
const KEY = /[\p{L}\p{N}_]+(?:[:.#$%&+?~/-][\p{L}\p{N}_]+)*/uy;

/** The length of the longest key at `pos` of `s` (0 when there is none). */
function keyLength(s, pos) {
  KEY.lastIndex = pos;
  const m = KEY.exec(s);
  return m ? m[0].length : 0;
}

/** Whether `id` is a valid source key. */
export function isSourceKey(id) {
  return typeof id === "string" && id.length > 0 && keyLength(id, 0) === id.length;
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// ---------------------------------------------------------------------------
// The list in the text

/** {refs, from, to, broken} of the text's source list, or null without one. */
export function parseSourceList(text) {
  if (typeof text !== "string" || !text.includes(BLOCK_MARK)) return null;
  for (const c of commentRanges(text)) {
    const body = text.slice(c.from, c.to);
    const head = BLOCK_HEAD.exec(body);
    if (!head || !body.endsWith("-->") || body.length - 3 < head[0].length) continue;
    const json = body.slice(head[0].length, body.length - 3);
    const to = text[c.to] === "\n" ? c.to + 1 : c.to;
    let value;
    try {
      value = json.trim() === "" ? [] : JSON.parse(json);
    } catch {
      value = null;
    }
    if (!Array.isArray(value)) return { refs: [], from: c.from, to, broken: true };
    const seen = new Set();
    const refs = [];
    for (const item of value) {
      if (!isObject(item) || !isSourceKey(item.id) || seen.has(item.id)) continue;
      seen.add(item.id);
      refs.push(typeof item.type === "string" ? item : { ...item, type: "book" });
    }
    return { refs, from: c.from, to, broken: false };
  }
  return null;
}

// The block may hold neither "<", ">" nor "--", or it would end the comment
// (or start another) wherever a title happens to hold one.
function sourceLine(ref) {
  return JSON.stringify(ref)
    .replace(/</g, "\\u003c")
    .replace(/>/g, "\\u003e")
    .replace(/-(?=-)/g, "\\u002d");
}

/** The block's text for `refs`; nothing at all for an empty list. */
export function writeSourceList(refs) {
  const list = Array.isArray(refs) ? refs.filter(isObject) : [];
  if (list.length === 0) return "";
  return `${BLOCK_MARK}\n[\n${list.map(sourceLine).join(",\n")}\n]\n-->\n`;
}

/**
 * The editor change {from, to, insert} that gives `text` the list `refs`;
 * null when the text's list is broken (never overwritten) or when there is
 * neither a list nor anything to write.
 */
export function sourceListChange(text, refs) {
  if (typeof text !== "string" || !Array.isArray(refs)) return null;
  const list = parseSourceList(text);
  if (list?.broken) return null;
  const insert = writeSourceList(refs);
  if (list) {
    let from = list.from;
    if (insert === "" && text.slice(0, from).endsWith("\n\n")) from -= 1;
    return { from, to: list.to, insert };
  }
  if (insert === "") return null;
  const sep = text === "" || text.endsWith("\n\n") ? "" : text.endsWith("\n") ? "\n" : "\n\n";
  return { from: text.length, to: text.length, insert: sep + insert };
}

/** The change that removes the source `key` from the text's list (see `sourceListChange`). */
export function removeSourceChange(text, key) {
  const list = parseSourceList(text);
  return sourceListChange(text, (list?.refs ?? []).filter((r) => r.id !== key));
}

// ---------------------------------------------------------------------------
// Citations

function parseItem(piece) {
  const s = piece.trim();
  for (let at = s.indexOf("@"); at >= 0; at = s.indexOf("@", at + 1)) {
    const suppressAuthor = at > 0 && s[at - 1] === "-";
    const prefix = s.slice(0, suppressAuthor ? at - 1 : at);
    if (prefix !== "" && !/\s$/.test(prefix)) continue;
    const n = keyLength(s, at + 1);
    if (n === 0) continue;
    const locator = s
      .slice(at + 1 + n)
      .replace(/^\s*,\s*/, "")
      .trim();
    return { id: s.slice(at + 1, at + 1 + n), prefix: prefix.trim(), locator, suppressAuthor };
  }
  return null;
}

/**
 * The citations {from, to, items} of `text`, positions plus `offset`; a
 * citation overlapping one of the `excluded` ranges is left out.
 */
export function parseCitations(text, offset = 0, excluded = []) {
  const out = [];
  // Not before "(", "[" or ":": links and link definitions are no citations.
  const re = /\[([^[\]\n]*@[^[\]\n]*)\](?![([:])/g;
  for (let m; (m = re.exec(text)); ) {
    const from = m.index;
    const to = from + m[0].length;
    if (excluded.some((r) => r.from < to && r.to > from)) continue;
    const items = m[1].split(";").map(parseItem);
    if (items.some((i) => i === null)) continue;
    out.push({ from: from + offset, to: to + offset, items });
  }
  return out;
}

/** The citations of `text` outside code and HTML comments. */
export function findCitations(text) {
  if (typeof text !== "string" || !text.includes("@")) return [];
  return parseCitations(text, 0, [...codeRanges(text), ...commentRanges(text)]);
}

/** How many citation items cite each key: a Map from key to count. */
export function countCitations(text) {
  const counts = new Map();
  for (const c of findCitations(text)) for (const i of c.items) counts.set(i.id, (counts.get(i.id) ?? 0) + 1);
  return counts;
}

// ---------------------------------------------------------------------------
// Keys

/** The source's year as text ("" when it has none). */
export function yearText(ref) {
  const issued = isObject(ref) ? ref.issued : null;
  if (!isObject(issued)) return "";
  const parts = issued["date-parts"];
  if (Array.isArray(parts) && Array.isArray(parts[0]) && parts[0].length > 0 && parts[0][0] != null) {
    const y = String(parts[0][0]).trim();
    if (y) return y;
  }
  for (const k of ["literal", "raw"]) if (typeof issued[k] === "string" && issued[k].trim()) return issued[k].trim();
  return "";
}

const LETTERS = "abcdefghijklmnopqrstuvwxyz";

const nonEmptyText = (v) => (typeof v === "string" && v !== "" ? v : null);

/** A new key for `ref` that is not among `taken` (a list or a set of keys). */
export function makeSourceKey(ref, taken = []) {
  const used = taken instanceof Set ? taken : new Set(Array.isArray(taken) ? taken : []);
  const src = isObject(ref) ? ref : {};
  const names = "author" in src ? src.author : src.editor;
  const first = Array.isArray(names) && isObject(names[0]) ? names[0] : null;
  const word = (nonEmptyText(first?.family) ?? nonEmptyText(first?.literal) ?? nonEmptyText(src.title) ?? "kilde").split(/\s/)[0];
  let base = word
    .toLowerCase()
    .replace(/æ/g, "ae")
    .replace(/ø/g, "oe")
    .replace(/å/g, "aa")
    .normalize("NFD")
    .replace(/[^a-z0-9]/g, "");
  if (base === "") base = "kilde";
  const year = yearText(src);
  if (/^[0-9]{4}$/.test(year)) base += year;
  if (!used.has(base)) return base;
  for (let n = 1; ; n++) {
    const key = base + LETTERS[n % 26] + (n >= 26 ? String(Math.floor(n / 26)) : "");
    if (!used.has(key)) return key;
  }
}

// ---------------------------------------------------------------------------
// Formatting

const TERMS = {
  da: {
    noDate: "u.å.",
    editor: "Red.",
    editors: "Red.",
    edition: "udg.",
    in: "I",
    pages: "s.",
    heading: "Litteratur",
    months: ["januar", "februar", "marts", "april", "maj", "juni", "juli", "august", "september", "oktober", "november", "december"],
  },
  en: {
    noDate: "n.d.",
    editor: "Ed.",
    editors: "Eds.",
    edition: "ed.",
    in: "In",
    pages: "pp.",
    heading: "References",
    months: ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"],
  },
};

const FULL_DATE = new Set(["article-newspaper", "article-magazine", "webpage", "post", "post-weblog"]);
const PLAIN_TITLE = new Set(["article-journal", "article-newspaper", "article-magazine", "chapter", "paper-conference", "entry-encyclopedia"]);
const IN_CONTAINER = new Set(["chapter", "paper-conference", "entry-encyclopedia"]);

// A hand-edited list may hold a number or anything else where a text belongs.
const asText = (v) => (typeof v === "string" ? v : v == null ? "" : String(v));

const escapeMarkdown = (s) => s.replace(/[\\*_[\]`<]/g, "\\$&");

function close(s) {
  const t = s.trim();
  return t === "" || /[.?!]\**$/.test(t) ? t : `${t}.`;
}

const pageRanges = (s) => s.replace(/(\d)\s*-+\s*(\d)/g, "$1–$2");

function initials(given) {
  return given
    .split(/\s+/)
    .filter(Boolean)
    .map((word) =>
      word
        .split("-")
        .filter(Boolean)
        .map((part) => `${[...part][0].toUpperCase()}.`)
        .join("-"),
    )
    .filter(Boolean)
    .join(" ");
}

function typeOf(ref) {
  return typeof ref.type === "string" ? ref.type : "book";
}

function nameList(ref) {
  const list = Array.isArray(ref.author) && ref.author.length ? ref.author : ref.editor;
  return Array.isArray(list) ? list : [];
}

function shortName(n) {
  if (!isObject(n)) return "";
  for (const k of ["family", "literal", "given"]) {
    const s = asText(n[k]).trim();
    if (s) return s;
  }
  return "";
}

function entryName(n) {
  if (!isObject(n)) return "";
  const literal = asText(n.literal).trim();
  if (literal) return literal;
  const family = asText(n.family).trim();
  const init = initials(asText(n.given));
  return family && init ? `${family}, ${init}` : family || init;
}

function joinNames(names) {
  if (names.length <= 1) return names[0] ?? "";
  if (names.length === 2) return `${names[0]}, & ${names[1]}`;
  if (names.length <= 20) return `${names.slice(0, -1).join(", ")}, & ${names.at(-1)}`;
  return `${names.slice(0, 19).join(", ")}, … ${names.at(-1)}`;
}

function entryNames(list) {
  return joinNames((Array.isArray(list) ? list : []).map(entryName).filter(Boolean));
}

function shortAuthor(ref) {
  const names = nameList(ref).map(shortName).filter(Boolean);
  if (names.length === 1) return names[0];
  if (names.length === 2) return `${names[0]} & ${names[1]}`;
  if (names.length > 2) return `${names[0]} et al.`;
  const title = asText(ref.title).trim();
  if (!title) return asText(ref.id);
  const words = title.split(/\s+/);
  return words.length > 4 ? `${words.slice(0, 4).join(" ")} …` : title;
}

function dateParts(ref) {
  const parts = isObject(ref.issued) ? ref.issued["date-parts"] : null;
  return Array.isArray(parts) && Array.isArray(parts[0]) ? parts[0] : [];
}

function linkOf(ref) {
  const doi = asText(typeof ref.DOI === "string" ? ref.DOI : "")
    .trim()
    .replace(/^https?:\/\/(?:dx\.)?doi\.org\//i, "");
  if (doi) return `https://doi.org/${doi}`;
  return typeof ref.URL === "string" ? ref.URL.trim() : "";
}

/**
 * The citation style for `refs` in `language` ("da", the default, or "en"):
 * `cite` (a citation's in-text form, or null when a key is unknown),
 * `entry` (a source's reference-list entry) and `sorted` (reference-list order).
 */
export function citationStyle(refs, language = "da") {
  const list = Array.isArray(refs) ? refs.filter(isObject) : [];
  const terms = language === "en" ? TERMS.en : TERMS.da;
  const byId = new Map(list.map((r) => [r.id, r]));

  // Same author text and year: lettered a, b, c … by title.
  const letters = new Map();
  const groups = new Map();
  for (const r of list) {
    const k = `${shortAuthor(r)}\u0000${yearText(r)}`;
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(r);
  }
  const danish = new Intl.Collator("da");
  for (const g of groups.values()) {
    if (g.length < 2) continue;
    g.sort((a, b) => danish.compare(asText(a.title), asText(b.title)));
    g.forEach((r, i) => letters.set(r, LETTERS[i % 26]));
  }
  const letter = (r) => letters.get(r) ?? "";
  const label = (r) => (yearText(r) || terms.noDate) + letter(r);

  function datePart(r) {
    const base = label(r);
    if (!FULL_DATE.has(typeOf(r))) return base;
    const [, month, day] = dateParts(r).map(Number);
    if (!Number.isInteger(month) || month < 1 || month > 12) return base;
    const name = terms.months[month - 1];
    const hasDay = Number.isInteger(day) && day >= 1 && day <= 31;
    if (language === "en") return hasDay ? `${base}, ${name} ${day}` : `${base}, ${name}`;
    return hasDay ? `${base}, ${day}. ${name}` : `${base}, ${name}`;
  }

  function cite(citation) {
    const items = citation?.items;
    if (!Array.isArray(items) || items.length === 0 || !items.every((i) => byId.has(i.id))) return null;
    const parts = items.map((i) => {
      const r = byId.get(i.id);
      let s = i.suppressAuthor ? label(r) : `${shortAuthor(r)}, ${label(r)}`;
      if (i.prefix) s = `${i.prefix} ${s}`;
      if (i.locator) s += `, ${i.locator}`;
      return s;
    });
    return `(${parts.join("; ")})`;
  }

  function entry(source) {
    const r = isObject(source) ? source : {};
    const type = typeOf(r);
    const rawTitle = escapeMarkdown(asText(r.title).trim());
    const container = escapeMarkdown(asText(r["container-title"]).trim());
    const authors = entryNames(r.author);
    const editorCount = Array.isArray(r.editor) ? r.editor.map(entryName).filter(Boolean).length : 0;
    const editorTerm = editorCount > 1 ? terms.editors : terms.editor;

    let who = authors;
    if (!who && editorCount) who = `${entryNames(r.editor)} (${editorTerm})`;

    let titlePart = "";
    if (rawTitle) {
      titlePart = PLAIN_TITLE.has(type) ? rawTitle : `*${rawTitle}*`;
      const edition = asText(r.edition).trim();
      if (edition && edition !== "1") titlePart += ` (${edition}. ${terms.edition})`;
      titlePart = close(titlePart);
    }

    const parts = who ? [`${close(who)} (${datePart(r)}).`, titlePart] : [titlePart, `(${datePart(r)}).`];

    if (type === "article-journal" || type === "article-magazine") {
      const volume = asText(r.volume).trim();
      const issue = asText(r.issue).trim();
      const page = pageRanges(asText(r.page).trim());
      const volumeIssue = (volume ? `*${volume}*` : "") + (issue ? `(${issue})` : "");
      const s = [container ? `*${container}*` : "", volumeIssue, page].filter(Boolean).join(", ");
      if (s) parts.push(close(s));
    } else if (IN_CONTAINER.has(type)) {
      if (container) {
        let s = `${terms.in} `;
        if (editorCount && authors) {
          const eds = r.editor
            .filter((n) => entryName(n))
            .map((n) => {
              const literal = asText(n.literal).trim();
              if (literal) return literal;
              return [initials(asText(n.given)), asText(n.family).trim()].filter(Boolean).join(" ");
            });
          s += `${eds.join(", ")} (${editorTerm}), `;
        }
        s += `*${container}*`;
        const page = pageRanges(asText(r.page).trim());
        if (page) s += ` (${terms.pages} ${page})`;
        parts.push(close(s));
      }
      const publisher = asText(r.publisher).trim();
      if (publisher) parts.push(close(escapeMarkdown(publisher)));
    } else if (type === "article-newspaper") {
      if (container) parts.push(close(`*${container}*`));
    } else {
      const from = ("publisher" in r ? asText(r.publisher) : asText(r["container-title"])).trim();
      if (from && from !== authors) parts.push(close(escapeMarkdown(from)));
    }
    parts.push(linkOf(r));
    return parts.filter(Boolean).join(" ");
  }

  function sorted(sources) {
    const collator = new Intl.Collator(language === "en" ? "en" : "da");
    const sortName = (r) => {
      const name = nameList(r).map(shortName).find(Boolean);
      return (name ?? (asText(r.title).trim() || asText(r.id))).toLowerCase();
    };
    return [...(Array.isArray(sources) ? sources.filter(isObject) : [])].sort(
      (a, b) => collator.compare(sortName(a), sortName(b)) || collator.compare(yearText(a), yearText(b)) || collator.compare(letter(a), letter(b)),
    );
  }

  return { cite, entry, sorted };
}

// ---------------------------------------------------------------------------
// Rendering for print and Word

/** The mark at the start of each reference-list entry. */
export const ENTRY_MARK = "\u2064";

const DEFINITION_START = /^\[\^[^\]\s]+\]:/;

/**
 * `text` (a part of `whole`, prepared for print) with its citations replaced,
 * in `style` "forfatter-aar" (author and year, the default) or "fodnoter"
 * (footnotes), and the cited sources listed at the end. `whole` holds the
 * source list.
 */
export function renderCitations(whole, text, language = "da", style = "forfatter-aar") {
  if (typeof text !== "string" || !text.includes("@")) return text;
  const list = parseSourceList(whole);
  if (!list || list.refs.length === 0) return text;
  const lang = language === "en" ? "en" : "da";
  const css = citationStyle(list.refs, lang);
  const byId = new Map(list.refs.map((r) => [r.id, r]));
  const footnotes = style === "fodnoter";
  const cited = new Set();
  const notes = [];
  let out = "";
  let pos = 0;
  for (const c of parseCitations(text, 0, codeRanges(text))) {
    const inText = css.cite(c);
    if (inText === null) continue;
    let replacement = inText;
    if (footnotes) {
      const note = c.items
        .map((i) => [i.prefix, css.entry(byId.get(i.id)).replace(/\.$/, ""), i.locator].filter(Boolean).join(", "))
        .join("; ");
      const lineStart = text.lastIndexOf("\n", c.from - 1) + 1;
      if (DEFINITION_START.test(text.slice(lineStart, c.from))) {
        replacement = note;
      } else {
        notes.push(`[^kx-kilde-${notes.length + 1}]: ${note}.`);
        replacement = `[^kx-kilde-${notes.length}]`;
      }
    }
    for (const i of c.items) cited.add(byId.get(i.id));
    out += text.slice(pos, c.from) + replacement;
    pos = c.to;
  }
  if (cited.size === 0) return text;
  out += text.slice(pos);
  if (notes.length) out = `${out.trimEnd()}\n\n${notes.join("\n")}`;
  const entries = css.sorted([...cited]).map((r) => ENTRY_MARK + css.entry(r));
  return `${out.trimEnd()}\n\n## ${TERMS[lang].heading}\n\n${entries.join("\n\n")}\n`;
}

// ---------------------------------------------------------------------------
// A web source out of a footnote

const NOTE_LINK = /\[([^\]]*)\]\(\s*<?(https?:\/\/[^\s)>]+)>?(?:\s+"[^"]*")?\s*\)/;
const BARE_ADDRESS = /https?:\/\/[^\s<>»«"]+/;

/** A new source of type "webpage" read from a footnote's text. */
export function webSourceFromNote(note) {
  const s = asText(note);
  const link = NOTE_LINK.exec(s);
  const bare = link ? null : BARE_ADDRESS.exec(s);
  let url = link ? link[2] : bare ? bare[0].replace(/[).,;:!?]+$/, "") : "";
  const fragment = url.indexOf("#:~:text=");
  if (fragment >= 0) url = url.slice(0, fragment);

  let publisher = "";
  let title;
  if (link) {
    const before = /^([^:[\]]{2,80}):$/.exec(s.slice(0, link.index).trim());
    if (before) publisher = before[1].trim();
    title = link[1].trim();
  } else {
    let rest = s;
    if (bare) {
      // The address goes with the brackets it stood in, if any.
      let from = bare.index;
      let to = from + bare[0].replace(/[).,;:!?]+$/, "").length;
      const pair = { "(": ")", "<": ">", "«": "»" }[s[from - 1]];
      if (pair && s[to] === pair) {
        from -= 1;
        to += 1;
      }
      rest = s.slice(0, from) + s.slice(to);
    }
    title = rest
      .replace(/\(\s*(?:hentet|retrieved)\b[^)]*\)/giu, "")
      .replace(/\s+/g, " ")
      .replace(/[\s,.:;–-]+$/, "")
      .trim();
  }
  const out = { id: "", type: "webpage" };
  if (title) out.title = title;
  if (publisher) out.publisher = publisher;
  if (url) out.URL = url;
  return out;
}

// The names the editor and the print view know these by.
export { parseSourceList as findSourcesBlock, citationStyle as citationFormatter };

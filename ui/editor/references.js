// The sources a text keeps in itself ("<!-- kx:kilder" with a JSON list)
// and its citations "[@key]": just what the editor needs to show them,
// reading the list, finding citations and the in-text citation.

import { codeRanges, commentRanges } from "./textSyntax.js";

const BLOCK_HEAD = /^<!-- kx:kilder[ \t]*\n/;

const KEY_START = /[\p{L}\p{N}_]/u;
const KEY_CHAR = /[\p{L}\p{N}_]/u;
const KEY_JOIN = ":.#$%&+?~/-";

/** The length of the longest valid key at `pos` of `s` (0 when none). */
function keyLength(s, pos) {
  if (pos >= s.length || !KEY_START.test(s[pos])) return 0;
  let end = pos + 1;
  for (let i = end; i < s.length; ) {
    if (KEY_CHAR.test(s[i])) {
      i++;
      end = i;
    } else if (KEY_JOIN.includes(s[i]) && i + 1 < s.length && KEY_CHAR.test(s[i + 1])) {
      i += 2;
      end = i;
    } else {
      break;
    }
  }
  return end - pos;
}

function validKey(id) {
  return typeof id === "string" && id.length > 0 && keyLength(id, 0) === id.length;
}

/** {refs, from, to, broken} of the text's source list, or null. */
export function findSourcesBlock(text) {
  if (!text.includes("<!-- kx:kilder")) return null;
  for (const c of commentRanges(text)) {
    const body = text.slice(c.from, c.to);
    const head = BLOCK_HEAD.exec(body);
    if (!head) continue;
    const json = body.slice(head[0].length, body.length - 3).trim();
    const to = text[c.to] === "\n" ? c.to + 1 : c.to;
    let value;
    try {
      value = json === "" ? [] : JSON.parse(json);
    } catch {
      return { refs: [], from: c.from, to, broken: true };
    }
    if (!Array.isArray(value)) return { refs: [], from: c.from, to, broken: true };
    const seen = new Set();
    const refs = [];
    for (const item of value) {
      if (!item || typeof item !== "object" || Array.isArray(item)) continue;
      if (!validKey(item.id) || seen.has(item.id)) continue;
      seen.add(item.id);
      refs.push(typeof item.type === "string" ? item : { ...item, type: "book" });
    }
    return { refs, from: c.from, to, broken: false };
  }
  return null;
}

function parseItem(piece) {
  const s = piece.trim();
  for (let at = s.indexOf("@"); at >= 0; at = s.indexOf("@", at + 1)) {
    let prefixEnd = at;
    let suppressAuthor = false;
    if (at > 0 && s[at - 1] === "-") {
      prefixEnd = at - 1;
      suppressAuthor = true;
    }
    const prefix = s.slice(0, prefixEnd);
    if (prefix !== "" && !/\s$/.test(prefix)) continue;
    const n = keyLength(s, at + 1);
    if (n === 0) continue;
    const locator = s.slice(at + 1 + n).replace(/^\s*,\s*/, "").trim();
    return { id: s.slice(at + 1, at + 1 + n), prefix: prefix.trim(), locator, suppressAuthor };
  }
  return null;
}

/**
 * The citations of `text` ({from, to, items}), positions plus `offset`;
 * a citation overlapping one of the `excluded` ranges is left out.
 */
export function parseCitations(text, offset, excluded) {
  const out = [];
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

/** The citations of `text` outside code and HTML comments, positions plus `offset`. */
export function findCitations(text, offset = 0) {
  if (!text.includes("@")) return [];
  return parseCitations(text, offset, [...codeRanges(text), ...commentRanges(text)]);
}

function yearText(ref) {
  const issued = ref.issued;
  if (!issued || typeof issued !== "object") return "";
  const parts = issued["date-parts"];
  if (Array.isArray(parts) && Array.isArray(parts[0]) && parts[0].length > 0) {
    const y = String(parts[0][0] ?? "").trim();
    if (y) return y;
  }
  for (const k of ["literal", "raw"]) if (typeof issued[k] === "string" && issued[k].trim()) return issued[k].trim();
  return "";
}

function shortName(n) {
  if (!n || typeof n !== "object") return "";
  for (const k of ["family", "literal", "given"]) if (typeof n[k] === "string" && n[k].trim()) return n[k].trim();
  return "";
}

function authorText(ref) {
  const list = Array.isArray(ref.author) && ref.author.length ? ref.author : Array.isArray(ref.editor) ? ref.editor : [];
  const names = list.map(shortName).filter(Boolean);
  if (names.length === 1) return names[0];
  if (names.length === 2) return `${names[0]} & ${names[1]}`;
  if (names.length > 2) return `${names[0]} et al.`;
  const title = typeof ref.title === "string" ? ref.title.trim() : "";
  if (!title) return ref.id;
  const words = title.split(/\s+/);
  return words.length > 4 ? `${words.slice(0, 4).join(" ")} …` : title;
}

/** A formatter whose `cite` gives a citation's in-text form, or null for an unknown key. */
export function citationFormatter(refs, language = "da") {
  const byId = new Map(refs.map((r) => [r.id, r]));
  const noDate = language === "en" ? "n.d." : "u.å.";
  // Same author text and year: lettered a, b, c … by title.
  const letters = new Map();
  const groups = new Map();
  for (const r of refs) {
    const k = `${authorText(r)}\u0000${yearText(r)}`;
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(r);
  }
  const collator = new Intl.Collator("da");
  for (const g of groups.values()) {
    if (g.length < 2) continue;
    g.sort((a, b) => collator.compare(String(a.title ?? ""), String(b.title ?? "")));
    g.forEach((r, i) => letters.set(r.id, "abcdefghijklmnopqrstuvwxyz"[i % 26]));
  }
  const label = (r) => (yearText(r) || noDate) + (letters.get(r.id) ?? "");
  return {
    cite(group) {
      if (!group.items.every((i) => byId.has(i.id))) return null;
      const items = group.items.map((i) => {
        const r = byId.get(i.id);
        let s = i.suppressAuthor ? label(r) : `${authorText(r)}, ${label(r)}`;
        if (i.prefix) s = `${i.prefix} ${s}`;
        if (i.locator) s += `, ${i.locator}`;
        return s;
      });
      return `(${items.join("; ")})`;
    },
  };
}

// Citations "[@key]" resolved for print from the text's own source list:
// author–year in parentheses or footnotes, and a reference list at the end.

import { citationFormatter, findCitations, findSourcesBlock } from "../editor/references.js";
import { FOOTNOTE_DEFINITION } from "../editor/inline.js";

const PAGE_MARK = "\u2064";

// Markdown characters in a source's fields must print as written.
function escapeMarkdown(s) {
  return String(s).replace(/[\\`*_[\]<>#|~^]/g, "\\$&");
}

function field(ref, key) {
  const v = ref[key];
  return typeof v === "string" || typeof v === "number" ? escapeMarkdown(String(v).trim()) : "";
}

function personName(n) {
  if (!n || typeof n !== "object") return "";
  const family = typeof n.family === "string" ? n.family.trim() : "";
  const given = typeof n.given === "string" ? n.given.trim() : "";
  if (family && given) return `${family}, ${given}`;
  return family || given || (typeof n.literal === "string" ? n.literal.trim() : "");
}

function year(ref, language) {
  const issued = ref.issued && typeof ref.issued === "object" ? ref.issued : {};
  const parts = issued["date-parts"];
  if (Array.isArray(parts) && Array.isArray(parts[0]) && parts[0][0] != null && String(parts[0][0]).trim()) return String(parts[0][0]).trim();
  for (const k of ["literal", "raw"]) if (typeof issued[k] === "string" && issued[k].trim()) return issued[k].trim();
  return language === "en" ? "n.d." : "u.å.";
}

/** One entry of the reference list, as Markdown. */
export function referenceEntry(ref, language = "da") {
  const people = Array.isArray(ref.author) && ref.author.length ? ref.author : Array.isArray(ref.editor) ? ref.editor : [];
  const names = people.map(personName).filter(Boolean).map(escapeMarkdown);
  let who = names.length > 1 ? `${names.slice(0, -1).join("; ")} & ${names.at(-1)}` : names[0] ?? "";
  const title = field(ref, "title") || escapeMarkdown(ref.id);
  const container = field(ref, "container-title");
  let s = who ? `${who} (${year(ref, language)}). ` : `(${year(ref, language)}). `;
  s += container ? `${title}. *${container}*` : `*${title}*`;
  for (const key of ["volume", "page", "publisher"]) {
    const v = field(ref, key);
    if (v) s += `, ${v}`;
  }
  s += ".";
  const link = field(ref, "DOI") ? `https://doi.org/${field(ref, "DOI")}` : field(ref, "URL");
  if (link) s += ` ${link}`;
  return s;
}

function noteText(group, byId, language) {
  const items = group.items.map((i) => {
    let s = referenceEntry(byId.get(i.id), language).replace(/\.$/, "");
    if (i.prefix) s = `${escapeMarkdown(i.prefix)} ${s}`;
    if (i.locator) s += `, ${escapeMarkdown(i.locator)}`;
    return s;
  });
  return `${items.join("; ")}.`;
}

function lineAt(text, pos) {
  const start = text.lastIndexOf("\n", pos - 1) + 1;
  const end = text.indexOf("\n", pos);
  return text.slice(start, end < 0 ? text.length : end);
}

/**
 * The prepared text with every citation of a known source resolved. `whole`
 * is the unprepared text that holds the source list; `style` is
 * "forfatter-aar" (author–year) or "fodnoter" (footnotes).
 */
export function resolveCitations(whole, prepared, language = "da", style = "forfatter-aar") {
  if (!prepared.includes("@")) return prepared;
  const block = findSourcesBlock(whole);
  if (!block || block.refs.length === 0) return prepared;
  const byId = new Map(block.refs.map((r) => [r.id, r]));
  const formatter = citationFormatter(block.refs, language);
  const cited = new Set();
  const notes = [];
  let out = "";
  let pos = 0;
  for (const group of findCitations(prepared)) {
    const inText = formatter.cite(group);
    if (inText === null) continue;
    let replacement = inText;
    if (style === "fodnoter") {
      if (FOOTNOTE_DEFINITION.test(lineAt(prepared, group.from))) {
        replacement = noteText(group, byId, language).slice(0, -1);
      } else {
        const label = `kx-kilde-${notes.length + 1}`;
        notes.push(`[^${label}]: ${noteText(group, byId, language)}`);
        replacement = `[^${label}]`;
      }
    }
    for (const i of group.items) cited.add(i.id);
    out += prepared.slice(pos, group.from) + replacement;
    pos = group.to;
  }
  if (cited.size === 0) return prepared;
  out += prepared.slice(pos);
  if (notes.length) out = `${out.trimEnd()}\n\n${notes.join("\n\n")}`;
  const collator = new Intl.Collator(language === "en" ? "en" : "da");
  const entries = [...cited].map((id) => referenceEntry(byId.get(id), language)).sort(collator.compare);
  const heading = language === "en" ? "References" : "Litteratur";
  return `${out.trimEnd()}\n\n## ${heading}\n\n${entries.map((e) => PAGE_MARK + e).join("\n\n")}`;
}

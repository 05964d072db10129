// The language-model answer blocks of a text ("<!-- kx:claude"): a fact-check
// or a research answer kept at the end of the text as one hidden comment, so
// that it travels with the text. Finding, writing and marking them, plus the
// pure helpers the help panel draws them with.

import { commentRanges } from "./textSyntax.js";
import { appendBlock, escapeComment, isoDate, shortDate, unescapeComment } from "./parked.js";
import { uiLang, uiText } from "../shared/i18n.js";

const BLOCK = /^<!-- kx:claude id=(\S+) type=(\S+) dato=(\S+)[^\n]*\n([\s\S]*?)\n?-->$/;
const KINDS = ["faktatjek", "research"];

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

/** The answer blocks {id, kind, date, data, from, to}, in text order; `to` includes one following line break. */
export function findClaudeBlocks(text) {
  if (!text.includes("<!-- kx:claude")) return [];
  const blocks = [];
  for (const r of commentRanges(text)) {
    const m = BLOCK.exec(text.slice(r.from, r.to));
    if (!m || !KINDS.includes(m[2])) continue;
    let data;
    try {
      data = JSON.parse(unescapeComment(m[4]));
    } catch {
      continue;
    }
    const to = text[r.to] === "\n" ? r.to + 1 : r.to;
    blocks.push({ id: m[1], kind: m[2], date: m[3], data, from: r.from, to });
  }
  return blocks;
}

/** The text of one answer block, ending in a line break. */
export function claudeBlock(id, type, date, data) {
  return `<!-- kx:claude id=${id} type=${type} dato=${date}\n${escapeComment(JSON.stringify(data))}\n-->\n`;
}

/** "c" and one more than the largest number after the "c" of the text's block ids. */
export function nextClaudeId(text) {
  let max = 0;
  for (const b of findClaudeBlocks(text)) {
    const rest = b.id.slice(1);
    if (/^\d+$/.test(rest)) max = Math.max(max, Number(rest));
  }
  return `c${max + 1}`;
}

/**
 * The marks of `old`'s claims carried to the claims of `next`: each mark goes
 * to the first unmarked new claim with the same quote and verdict.
 */
export function carryHandled(old, next) {
  const oldClaims = Array.isArray(old?.claims) ? old.claims : [];
  const newClaims = Array.isArray(next?.claims) ? next.claims : [];
  const out = {};
  for (const [key, mark] of Object.entries(isObject(old?.handled) ? old.handled : {})) {
    const claim = /^\d+$/.test(key) ? oldClaims[Number(key)] : undefined;
    if (!isObject(claim)) continue;
    const at = newClaims.findIndex((c, i) => !(String(i) in out) && isObject(c) && c.quote === claim.quote && c.verdict === claim.verdict);
    if (at >= 0) out[String(at)] = mark;
  }
  return out;
}

/**
 * The changes that store an answer: a fact-check replaces the earlier
 * fact-checks (keeping the marks of claims that come back); research answers
 * accumulate. The new block goes at the end, after a blank line.
 */
export function storeClaudeBlock(text, kind, data, date = isoDate(new Date())) {
  const id = nextClaudeId(text);
  const changes = [];
  let rest = text;
  let stored = data;
  if (kind === "faktatjek") {
    const old = findClaudeBlocks(text).filter((b) => b.kind === "faktatjek");
    for (const b of old) changes.push({ from: b.from, to: b.to, insert: "" });
    for (const b of [...old].reverse()) rest = rest.slice(0, b.from) + rest.slice(b.to);
    if (old.length > 0) {
      const handled = carryHandled(old[old.length - 1].data, data);
      if (Object.keys(handled).length > 0) stored = { ...data, handled };
    }
  }
  const { insert } = appendBlock(rest, claudeBlock(id, kind, date, stored));
  changes.push({ from: text.length, to: text.length, insert });
  return changes;
}

/** The change that sets (or with no mark removes) the mark of claim `index` in block `id`, or null. */
export function markClaimHandled(text, id, index, mark) {
  const block = findClaudeBlocks(text).find((b) => b.id === id);
  if (!block || block.kind !== "faktatjek" || !isObject(block.data)) return null;
  const data = { ...block.data };
  const handled = isObject(data.handled) ? { ...data.handled } : {};
  if (mark) handled[String(index)] = mark;
  else delete handled[String(index)];
  if (Object.keys(handled).length > 0) data.handled = handled;
  else delete data.handled;
  let insert = claudeBlock(block.id, block.kind, block.date, data);
  // The line break after the block is part of its range only when there was one.
  if (!text.slice(block.from, block.to).endsWith("\n")) insert = insert.slice(0, -1);
  return { from: block.from, to: block.to, insert };
}

// ---------------------------------------------------------------------------
// Sources and quotes.

const encodeFragment = (s) => encodeURIComponent(s).replace(/-/g, "%2D").replace(/,/g, "%2C").replace(/&/g, "%26");

/** The page's address with a text fragment that points at the quote (the bare address for fewer than two words). */
export function textFragmentLink(url, quote) {
  const base = String(url ?? "").split("#")[0];
  const words = String(quote ?? "")
    .replace(/[»«"“”]/g, "")
    .trim()
    .split(/\s+/)
    .filter(Boolean);
  if (words.length < 2) return base;
  const fragment =
    words.length > 10
      ? `${encodeFragment(words.slice(0, 5).join(" "))},${encodeFragment(words.slice(-5).join(" "))}`
      : encodeFragment(words.join(" "));
  return `${base}#:~:text=${fragment}`;
}

/** The host of an address without "www.", or the address itself when it cannot be read. */
export function hostName(url) {
  try {
    return new URL(url).hostname.replace(/^www\./, "");
  } catch {
    return String(url ?? "");
  }
}

/** White space made single blanks and trimmed; over 160 characters cut to 157 and "…". */
export function shortQuote(text) {
  const chars = Array.from(String(text ?? "").replace(/\s+/g, " ").trim());
  return chars.length > 160 ? chars.slice(0, 157).join("") + "…" : chars.join("");
}

const str = (v) => (typeof v === "string" ? v : "");
const noBrackets = (s) => str(s).replace(/[[\]]/g, "");

/** The footnote text that cites `source`, retrieved on `now`. */
export function sourceReference(source, now = new Date()) {
  const publisher = str(source?.publisher).trim();
  const url = str(source?.url);
  const title = noBrackets(source?.title).trim() || url;
  const link = source?.check === "fundet" ? textFragmentLink(url, source?.quote) : url;
  const date = str(source?.date).trim();
  let out = `${publisher ? `${publisher}: ` : ""}[${title}](${link})`;
  if (date) out += `, ${date}`;
  out += uiText(` (hentet ${shortDate(now)})`, ` (retrieved ${shortDate(now)})`);
  return out.replace(/\n+/g, " ");
}

/** The clipping of a source: the quote (or the given text) and a line naming the page. */
export function clipText(source, text) {
  const lines = [];
  const quote = str(source?.quote).trim();
  if (source?.check === "fundet") lines.push(`»${quote}«`);
  else if (str(text).trim()) lines.push(str(text).trim());
  const publisher = str(source?.publisher).trim();
  lines.push(`– ${noBrackets(source?.title)}${publisher ? `, ${publisher}` : ""}. ${str(source?.url)}`);
  return lines.join("\n");
}

// ---------------------------------------------------------------------------
// Claim statuses and the summary.

/** The statuses in their order: wrong first, correct last. */
export const STATUSES = Object.freeze(["forkert", "upræcis", "ikke efterprøvet", "kan ikke afgøres", "korrekt"]);
const VERDICTS = ["forkert", "upræcis", "kan ikke afgøres", "korrekt"];

/** The status of a claim: its verdict only when the block is trusted and a source's quote was found. */
export function claimStatus(claim, trusted) {
  const verdict = claim?.verdict;
  if (trusted !== true) return "ikke efterprøvet";
  const sources = Array.isArray(claim?.sources) ? claim.sources : [];
  if (!sources.some((s) => s?.check === "fundet") && verdict !== "kan ikke afgøres") return "ikke efterprøvet";
  return VERDICTS.includes(verdict) ? verdict : "kan ikke afgøres";
}

export const statusOrder = (status) => STATUSES.indexOf(status);

const STATUS_LABELS = {
  korrekt: ["Korrekt", "Correct"],
  forkert: ["Forkert", "Wrong"],
  upræcis: ["Upræcis", "Imprecise"],
  "kan ikke afgøres": ["Kan ikke afgøres", "Can't be determined"],
  "ikke efterprøvet": ["Ikke efterprøvet", "Not verified"],
};

/** The label of a status or verdict; an unknown verdict reads as "can't be determined". */
export function statusLabel(status) {
  const [da, en] = STATUS_LABELS[status] ?? STATUS_LABELS["kan ikke afgøres"];
  return uiText(da, en);
}

const SUMMARY_WORDS = {
  forkert: ["forkert", "forkerte", "wrong"],
  upræcis: ["upræcis", "upræcise", "imprecise"],
  "ikke efterprøvet": ["ikke efterprøvet", "ikke efterprøvede", "not verified"],
  "kan ikke afgøres": ["kan ikke afgøres", "kan ikke afgøres", "can't be determined"],
  korrekt: ["korrekt", "korrekte", "correct"],
};

function joinList(parts, and) {
  if (parts.length < 2) return parts.join("");
  return `${parts.slice(0, -1).join(", ")} ${and} ${parts[parts.length - 1]}`;
}

/** The summary sentence: the claims counted per status, and how many of those not correct are handled. */
export function claimSummary(claims, trusted, handled = {}) {
  const list = Array.isArray(claims) ? claims : [];
  const en = uiLang() === "en";
  const statuses = list.map((c) => claimStatus(c, trusted));
  const parts = [];
  for (const status of STATUSES) {
    const n = statuses.filter((s) => s === status).length;
    if (n === 0) continue;
    const [one, many, english] = SUMMARY_WORDS[status];
    parts.push(`${n} ${en ? english : n === 1 ? one : many}`);
  }
  const n = list.length;
  let out = en ? `${n} ${n === 1 ? "claim" : "claims"}: ` : `${n} ${n === 1 ? "påstand" : "påstande"}: `;
  out += `${joinList(parts, en ? "and" : "og")}.`;
  const open = statuses.map((s, i) => (s === "korrekt" ? null : i)).filter((i) => i !== null);
  if (open.length > 0) {
    const marks = isObject(handled) ? handled : {};
    const done = open.filter((i) => marks[String(i)]).length;
    out += en ? ` ${done} of ${open.length} handled.` : ` ${done} af ${open.length} håndteret.`;
  }
  return out;
}

/** A stored scope label ("hele teksten", "markeringen (N ord)") in English; any other label unchanged. */
export function englishScope(label) {
  if (label === "hele teksten") return "the whole text";
  const m = /^markeringen \((\d+) ord\)$/.exec(String(label));
  if (m) return `the selection (${m[1]} ${m[1] === "1" ? "word" : "words"})`;
  return label;
}

// The machine-trait rules of the Danish style check: turns and typography
// that make a text sound machine-written. Kinds are given without their
// "hus:" prefix; the engine adds it. Most rules read the masked text; the
// bold lead and Title Case rules read the text before masking, where the
// Markdown marks still stand.

import { MACHINE_WORDS, VAGUE_SOURCES } from "./styleData.js";
import { escapeRegExp } from "./styleSentences.js";

const EMOJI_BULLETS = [0x2705, 0x2714, 0x274c, 0x2b50, 0x1f680, 0x1f511, 0x1f4a1, 0x1f449, 0x1f525, 0x1f4cc, 0x1f3af, 0x1f4c8]
  .map((c) => String.fromCodePoint(c))
  .join("|");

// An entry matched as a whole word, any white space between its words.
const wordEntry = (entry) =>
  new RegExp(`(?<!\\p{L})${entry.split(" ").map(escapeRegExp).join("\\s+")}(?!\\p{L})`, "giu");

const MACHINE_WORD_RULES = MACHINE_WORDS.map(([entry, plain]) => ({ entry, plain, re: wordEntry(entry) }));
const VAGUE_SOURCE_RULES = VAGUE_SOURCES.map((entry) => ({ entry, re: wordEntry(entry) }));

const NOT_END = "[^.!?]";
const NEGATIVE_PARALLELS = [
  {
    re: new RegExp(`(?<!\\p{L})(?:handler|drejer\\s+det\\s+sig|går\\s+det)\\s+ikke\\s+om${NOT_END}{1,70}?,?\\s+men\\s+om(?!\\p{L})`, "giu"),
    label: "«handler ikke om X, men om Y»",
  },
  { re: new RegExp(`(?<!\\p{L})ikke\\s+bare${NOT_END}{1,70}?men\\s+også(?!\\p{L})`, "giu"), label: "«ikke bare X, men også Y»" },
  { re: /(?<!\p{L})ikke\s+blot[\s\S]{1,70}?men\s+også(?!\p{L})/giu, label: "«ikke blot X, men også Y»" },
  // Case matters here: the second half must begin a new sentence.
  { re: new RegExp(`(?<!\\p{L})[Dd]et\\s+er\\s+ikke${NOT_END}{1,50}?\\.\\s+Det\\s+er(?!\\p{L})`, "gu"), label: "«Det er ikke X. Det er Y.»" },
  {
    re: new RegExp(`(?<!\\p{L})er\\s+ikke${NOT_END}{1,40}?\\s+–\\s+(?:det|den|de)\\s+er(?!\\p{L})`, "giu"),
    label: "«X er ikke Y – X er Z»",
  },
];

const FORMULAIC_ENDINGS = [
  {
    re: /^[^\S\n]*(?:kort\s+sagt|i\s+sidste\s+ende|alt\s+i\s+alt|sammenfattende|afslutningsvis)[^.!?\n]{0,80}?[,.]/gimu,
    label: "opsummerende formel-afslutning",
  },
  { re: /^[^\S\n]*trods\s+(?:disse\s+)?(?:udfordringer|forhindringer)/gimu, label: "«Trods udfordringerne …»" },
  { re: /og\s+det\s+er\s+præcis\s+derfor/giu, label: "«og det er præcis derfor»" },
];

/** Whether a heading line is written in Title Case. */
export function isTitleCase(line) {
  const tokens = line
    .replace(/^#+/, "")
    .trim()
    .split(/\s+/)
    .filter((t) => /\p{L}/u.test(t));
  if (tokens.length < 3) return false;
  const longer = tokens.slice(1).filter((t) => t.replace(/\P{L}/gu, "").length > 3);
  if (longer.length < 2) return false;
  const upper = longer.filter((t) => /^\p{Lu}/u.test(t)).length;
  return upper >= Math.max(2, Math.ceil(0.6 * longer.length));
}

/** The text with every quoted range blanked (line breaks kept). */
function withoutQuotes(text, quoted) {
  if (!quoted.length) return text;
  let out = "";
  let at = 0;
  for (const [from, to] of quoted) {
    out += text.slice(at, from) + text.slice(from, to).replace(/[^\n]/g, " ");
    at = to;
  }
  return out + text.slice(at);
}

const TRICOLON_AT = /\p{L}{3,},\s+\p{L}{3,},?\s+og\s+\p{L}{3,}(?!\p{L})/uy;
const LETTER = /\p{L}/u;
const isLetterAt = (text, i) => i >= 0 && i < text.length && LETTER.test(text[i]);

/**
 * Three-part lists ("word, word og word", whole words of three letters or
 * more): [from, to] pairs, non-overlapping, from left to right. Every such
 * list has a comma right after its first word, so only commas are visited.
 */
export function tricolons(text) {
  const out = [];
  let end = 0;
  for (let comma = text.indexOf(","); comma >= 0; comma = text.indexOf(",", comma + 1)) {
    let start = comma;
    while (start > end && isLetterAt(text, start - 1)) start--;
    if (comma - start < 3 || isLetterAt(text, start - 1)) continue;
    TRICOLON_AT.lastIndex = start;
    const m = TRICOLON_AT.exec(text);
    if (!m) continue;
    end = start + m[0].length;
    out.push([start, end]);
    comma = end - 1;
  }
  return out;
}

/** Three-part lists per 1,000 words of prose, and how many there are. */
export function tricolonRate(text, quoted) {
  const cut = withoutQuotes(text, quoted);
  let words = 0;
  for (const paragraph of cut.split(/\n[^\S\n]*\n/)) {
    const p = paragraph.replace(/^[#>\s*\-+\d.]*/, "").trim();
    const n = p ? p.split(/\s+/).length : 0;
    if (n >= 5) words += n;
  }
  const count = tricolons(cut).length;
  return { rate: words ? (count / words) * 1000 : 0, count };
}

function all(re, text, make, out) {
  re.lastIndex = 0;
  for (const m of text.matchAll(re)) out.push(make(m));
}

/** The machine-trait findings of the masked `text` (`raw`: before masking). */
export function machineRules(text, raw = text, quoted = []) {
  const found = [];
  const at = (kind, message, replacement) => (m) => {
    const f = { from: m.index, to: m.index + m[0].length, kind, message };
    if (replacement != null) f.replacement = replacement;
    return f;
  };

  all(/—/g, text, at("em-dash", "Em-dash (—) findes ikke i dansk typografi. Brug – med mellemrum om.", " – "), found);
  all(/(?<=\S);/g, text, at("semikolon", "Semikolon – sæt punktum. Det er sjældent i levende dansk."), found);
  all(
    /(?<![\p{L}\p{N}_])[1-9]\d{0,2},\d{3}(?!\d)/gu,
    text,
    at("tusindtal", "Dansk bruger punktum som tusindtalsseparator (1.402), komma som decimal."),
    found,
  );
  all(
    new RegExp(`^[ \\t]*(?:[-*+][ \\t]+)?(?:${EMOJI_BULLETS})`, "gmu"),
    text,
    at("emoji-punkt", "Emoji som punkttegn – et af de mest genkendte AI-træk."),
    found,
  );
  all(
    /^[ \t]*[-*+][ \t]+\*\*[^*\n]{2,40}\*\*[^\S\n]*:/gm,
    raw,
    at("fed-punkt", "«**Fed indledning**: forklaring» – punktopstillingen der råber AI. Skriv punktet som sætning."),
    found,
  );
  for (const m of raw.matchAll(/^#{1,6}[ \t]+.*$/gm)) {
    if (isTitleCase(m[0])) {
      found.push(at("title-case", "Overskriften ser ud til at være Title Case. Dansk bruger sentence case – kun første ord stort.")(m));
    }
  }
  for (const { re, label } of NEGATIVE_PARALLELS) {
    all(re, text, at("negativ-parallelisme", `Negativ parallelisme ${label} – nul forekomster i korpus. Sig bare det, du mener.`), found);
  }
  for (const { re, label } of FORMULAIC_ENDINGS) {
    all(re, text, at("formel-afslutning", `Formel-afslutning ${label} – slut på det sidste rigtige, du har at sige.`), found);
  }
  all(
    /på\s+den\s+ene\s+side[^.!?]{0,200}?på\s+den\s+anden\s+side/giu,
    text,
    at("tvangsbalance", "Tvangsbalance – har du en holdning, så skriv den."),
    found,
  );
  all(
    /(?:^|[.!?]\s+)Ved\s+[aA][tT]\s+\p{Ll}+[^,.!?]{0,60},\s/gu,
    text,
    at("deltager-optakt", "«Ved at gøre X, …» – sæt hvem der gør hvad forrest."),
    found,
  );
  const lower = text.toLowerCase();
  for (const { entry, plain, re } of MACHINE_WORD_RULES) {
    if (!lower.includes(entry.split(" ")[0])) continue;
    const message = `«${entry}» står nul gange i 90.000 ord af dit eget.` + (plain ? ` Prøv “${plain}”.` : "");
    all(re, text, at("ai-ord", message, plain), found);
  }
  for (const { entry, re } of VAGUE_SOURCE_RULES) {
    if (!lower.includes(entry.split(" ")[0])) continue;
    all(re, text, at("vag-kilde", "Vag kilde – hvem, hvornår, hvor? Navn og årstal, ellers ud."), found);
  }
  const { rate, count } = tricolonRate(text, quoted);
  if (rate > 3 && count >= 3) {
    const shown = rate.toFixed(1);
    const make = at("tricolon", `Tre-leddede opremsninger ${shown} pr. 1.000 ord. To led er ofte nok.`);
    for (const [from, to] of tricolons(text)) found.push(make({ index: from, 0: text.slice(from, to) }));
  }
  found.sort((a, b) => a.from - b.from || a.to - b.to);
  return found;
}

/** The family as the engine runs it. */
export const machineFamily = {
  name: "hus",
  order: 30,
  treatment: "machine",
  run: (ctx) => machineRules(ctx.text, ctx.raw, ctx.quoted),
};

// The blocks a transform chain is made of, and reading and writing one
// chain: one step per line, a block's name, its quoted texts, then its
// options as bare words.

import { uiLang } from "../shared/i18n.js";

const block = (name, da, en, texts, options = [], min = 0, max = 0) => ({ name, da, en, texts, options, min, max });

/** The 22 blocks: name, Danish and English label, texts, options with their least and most number. */
export const BLOCKS = Object.freeze(
  [
    block("wrap", "Sæt tekst før og efter", "Put text before and after", 2),
    block("prefix-lines", "Sæt tekst først på hver linje", "Put text at the start of each line", 1),
    block("suffix-lines", "Sæt tekst sidst på hver linje", "Put text at the end of each line", 1),
    block("replace", "Erstat tekst", "Replace text", 2, ["word", "case"], 0, 2),
    block("quotes", "Ret citationstegn", "Fix quotation marks", 0, ["da", "en", "around"], 0, 3),
    block("tidy", "Ryd op i mellemrum", "Tidy up spaces", 0),
    block("ellipsis", "Tre punktummer bliver til …", "Three full stops become …", 0),
    block("join-lines", "Saml linjer til afsnit", "Join lines into paragraphs", 0),
    block("split-sentences", "Én sætning pr. linje", "One sentence per line", 0),
    block("sort", "Sorter linjer", "Sort lines", 0, ["desc"], 0, 1),
    block("unique", "Fjern ens linjer", "Remove duplicate lines", 0),
    block("reverse", "Vend rækkefølgen", "Reverse the order", 0),
    block("number", "Nummerer linjer", "Number the lines", 0),
    block("case", "Store eller små bogstaver", "Upper or lower case", 0, ["upper", "lower", "sentence"], 1, 1),
    block("list", "Lav til liste", "Make a list", 0, ["bullets", "numbered", "tasks", "none"], 1, 1),
    block("table", "Lav til tabel", "Make a table", 0),
    block("heading", "Sæt overskriftsniveau", "Set heading level", 0, ["0", "1", "2", "3", "4"], 1, 1),
    block("strip", "Fjern formatering eller links", "Remove formatting or links", 0, ["format", "links"], 1, 2),
    block("dim", "Dæmp", "Dim", 0),
    block("note", "Lav til kommentar til mig selv", "Make a comment to myself", 0),
    block("clip", "Flyt til fraklip", "Move to Clippings", 0),
    block("footnote", "Lav til fodnote", "Make a footnote", 0),
  ].map((b) => Object.freeze({ ...b, options: Object.freeze(b.options), hint: hintOf(b) })),
);

// What the writer is shown after a block's name: a quoted "…" per text, then
// optional options in brackets or a required choice joined by "|".
function hintOf(b) {
  const parts = Array(b.texts).fill('"…"');
  if (b.name === "heading") parts.push("0-4");
  else if (b.name === "quotes") parts.push("[da|en]", "[around]");
  else if (b.min === 0) parts.push(...b.options.map((o) => `[${o}]`));
  else if (b.options.length > 0) parts.push(b.options.join("|"));
  return parts.join(" ");
}

const BY_NAME = new Map(BLOCKS.map((b) => [b.name, b]));

/** The block called `name`, or null. */
export function blockNamed(name) {
  return BY_NAME.get(name) ?? null;
}

/** The tokens of one line ({text, quoted}), or null when a quote is never closed. */
function tokens(line) {
  const out = [];
  for (let i = 0; i < line.length; ) {
    const c = line[i];
    if (c === " " || c === "\t") {
      i++;
    } else if (c === '"') {
      let text = "";
      let j = i + 1;
      for (; j < line.length && line[j] !== '"'; j++) {
        if (line[j] === "\\" && j + 1 < line.length) {
          j++;
          text += line[j] === "n" ? "\n" : line[j] === "t" ? "\t" : line[j];
        } else {
          text += line[j];
        }
      }
      if (j >= line.length) return null;
      out.push({ text, quoted: true });
      i = j + 1;
    } else {
      let j = i;
      while (j < line.length && line[j] !== " " && line[j] !== "\t" && line[j] !== '"') j++;
      out.push({ text: line.slice(i, j), quoted: false });
      i = j;
    }
  }
  return out;
}

function messages(en) {
  const q = (s) => (en ? `“${s}”` : `»${s}«`);
  return {
    tooMany: en ? "A transform can have at most 8 steps." : "En omformning kan højst have 8 trin.",
    unclosed: en ? "A double quote is never closed." : "Et anførselstegn mangler sin afslutning.",
    unknown: (n) => (en ? `There is no block called ${q(n)}.` : `Klodsen ${q(n)} findes ikke.`),
    texts: (b, n) =>
      en
        ? `${q(b)} needs ${n === 1 ? "one text" : "two texts"} in double quotes.`
        : `${q(b)} skal have ${n === 1 ? "én tekst" : "to tekster"} i anførselstegn.`,
    noArgs: (b) => (en ? `${q(b)} takes no arguments.` : `${q(b)} tager ingen argumenter.`),
    notKnown: (b, w, list) => (en ? `${q(b)} does not know ${q(w)}. Choose from: ${list}.` : `${q(b)} kender ikke ${q(w)}. Vælg mellem: ${list}.`),
    tooManyOptions: (b, list) => (en ? `${q(b)} has too many options. Choose from: ${list}.` : `${q(b)} har fået for mange valg. Vælg mellem: ${list}.`),
    missing: (b, list) => (en ? `${q(b)} needs an option. Choose from: ${list}.` : `${q(b)} mangler et valg. Vælg mellem: ${list}.`),
    emptySearch: en ? "“replace” cannot search for an empty text." : "»replace« kan ikke lede efter en tom tekst.",
    last: (b) => (en ? `${q(b)} has to be the last step.` : `${q(b)} skal stå sidst i kæden.`),
  };
}

// The error of one step's tokens, or null.
function stepError(toks, say) {
  const name = toks[0].text;
  const b = toks[0].quoted ? null : blockNamed(name);
  if (!b) return say.unknown(name.slice(0, 30));
  const args = toks.slice(1);
  if (args.length < b.texts || args.slice(0, b.texts).some((t) => !t.quoted)) return say.texts(name, b.texts);
  const options = args.slice(b.texts);
  const list = b.options.join(", ");
  if (options.length > 0 && b.options.length === 0) return say.noArgs(name);
  const bad = options.find((o) => o.quoted || !b.options.includes(o.text));
  if (bad) return say.notKnown(name, bad.text, list);
  const words = options.map((o) => o.text);
  if (words.length > b.max || new Set(words).size < words.length || (words.includes("da") && words.includes("en"))) {
    return say.tooManyOptions(name, list);
  }
  if (words.length < b.min) return say.missing(name, list);
  if (name === "replace" && args[0].text === "") return say.emptySearch;
  return null;
}

/**
 * The steps ({block, args, line}) of a transform body and its errors
 * ({line, message}) sorted by line.
 */
export function parseTransform(body, lang = uiLang()) {
  const say = messages(lang === "en");
  const steps = [];
  const errors = [];
  const lines = String(body ?? "").replace(/\r\n?/g, "\n").split("\n");
  const filled = [];
  lines.forEach((raw, i) => {
    if (raw.trim()) filled.push({ raw, line: i + 1 });
  });
  filled.forEach(({ raw, line }, k) => {
    if (k === 8) errors.push({ line, message: say.tooMany });
    if (k >= 8) return;
    const toks = tokens(raw);
    if (!toks) return void errors.push({ line, message: say.unclosed });
    const message = stepError(toks, say);
    if (message) return void errors.push({ line, message });
    steps.push({ block: toks[0].text, args: toks.slice(1).map((t) => t.text), line });
  });
  // "clip" and "footnote" hand the result on, so nothing may follow them.
  filled.forEach(({ raw, line }, k) => {
    const first = raw.trim().split(/[ \t]/)[0];
    if ((first === "clip" || first === "footnote") && k < filled.length - 1) errors.push({ line, message: say.last(first) });
  });
  errors.sort((a, b) => a.line - b.line);
  return { steps, errors };
}

const quoted = (s) => '"' + s.replace(/\\/g, "\\\\").replace(/"/g, '\\"').replace(/\n/g, "\\n").replace(/\t/g, "\\t") + '"';

/** One body line for a step: the name, its texts in double quotes, its options bare. */
export function formatStep(name, args = []) {
  const texts = blockNamed(name)?.texts ?? 0;
  return [name, ...args.map((a, i) => (i < texts ? quoted(String(a)) : String(a)))].join(" ");
}

// The Danish wording rules: fixed spellings, confusions, abbreviations,
// numbers with endings, "Men," at a sentence start, paper words and heavy
// words, and "omkring" after words of talking. They read the masked text
// and need no word data.

import {
  AFTER_KUNDE,
  CONFUSIONS,
  DIRECTIONS_BEFORE_AF,
  DISCUSSING_VERBS,
  DOTTED_ABBREVIATIONS,
  DOTTED_BEFORE_DIGIT,
  FOREIGN_ABBREVIATIONS,
  HEAVY_WORDS,
  KENDE_FORMS,
  PAPER_WORDS,
  POSSESSIVES_BEFORE_BESOEGSTID,
  TALKING_WORDS,
  TEN_PRONOUNS,
  TWO_WORDS,
  WAYS_AFTER_AF,
} from "./grammarData.js";

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const alt = (list) => [...list].sort((a, b) => b.length - a.length).map(esc).join("|");
const isUpper = (c) => c !== undefined && c !== c.toLowerCase();
const isLower = (c) => c !== undefined && /\p{Ll}/u.test(c);

/** The replacement with a capital first letter when the matched text has one. */
export function keepCase(matched, replacement) {
  if (!replacement || !isUpper(matched[0])) return replacement;
  return replacement[0].toUpperCase() + replacement.slice(1);
}

// A wording match stands alone between these.
const L = "(?<![\\p{L}\\p{Nd}'’.\\-])";
const R = "(?![\\p{L}\\p{Nd}'’\\-])";
const re = (body, flags = "giu") => new RegExp(L + body + R, flags + "d");

const ONE_WORD = re(`(?:${alt(Object.keys(TWO_WORDS))})`);
const AL_TING = re("al ting");
const CONFUSION = new Map(CONFUSIONS.map(([w, r, m]) => [w, [r, m]]));
const FOREIGN = new Set(FOREIGN_ABBREVIATIONS);
const CONFUSION_RE = re(`(?:${alt(CONFUSION.keys())})`);
const KUNDE = re(`(?:${alt(TEN_PRONOUNS)}) (kunde) (?:${alt(AFTER_KUNDE)})`);
const HEDER = re(`(?:${alt([...TEN_PRONOUNS, "hvad", "nu"])}) (heder)`);
const NED_AF = re(`(?:${alt(DIRECTIONS_BEFORE_AF)}) (af) (?:${alt(WAYS_AFTER_AF)})`);
const VEL_OG = re("vel og mærket?");
const YNGLINGS = re("ynglings(\\p{L}+)");
const BESOEGSTID = re(`(?:${alt(KENDE_FORMS)}) (?:(?:ikke|aldrig) )?(?:${alt(POSSESSIVES_BEFORE_BESOEGSTID)}) (besøgstid)`);
const NEEDS_DOT = new RegExp(`${L}(${alt(DOTTED_ABBREVIATIONS)})(?= (?:\\p{Ll}|\\d))`, "giud");
const NEEDS_DOT_DIGIT = new RegExp(`${L}(${alt(DOTTED_BEFORE_DIGIT)})(?= \\d)`, "gud");
const BLA = new RegExp(`${L}(?:bla\\.|b\\.la\\.)${R}`, "gud");
const FX = /(?<![\p{L}.])(?:fx\.|f\.x\.)(?= \p{Ll})/giu;
const NUMBER_WORD = /(?<![\p{L}\d.,])(\d+)(?: (årige|årigt|årig|tallets|tallet)|(tallets|tallet))(?!\p{L})/gu;
const DECADE = /(?<![\p{L}\d.,])(\d{2,4})(ernes|erne|eren|er)(?!\p{L})/gu;
const MEN_COMMA = /(?:^|\n|[.!?]\s+)[ \t]*(Men|Og),[ \t]+/dg;

function* matches(regex, text) {
  regex.lastIndex = 0;
  for (const m of text.matchAll(regex)) yield m;
}

/** The wording findings ("ro:" kinds) of a masked text. */
export function wordingRules(text) {
  const out = [];
  const add = (from, to, kind, message, replacement) => {
    const f = { from, to, kind, message };
    if (replacement !== undefined) f.replacement = replacement;
    out.push(f);
  };

  for (const m of matches(ONE_WORD, text)) {
    const two = TWO_WORDS[m[0].toLowerCase()];
    add(m.index, m.index + m[0].length, "ro:to-ord", `Skrives i to ord: »${two}«.`, keepCase(m[0], two));
  }
  for (const m of matches(AL_TING, text)) {
    add(m.index, m.index + m[0].length, "ro:to-ord", "Skrives i ét ord: »alting«.", keepCase(m[0], "alting"));
  }
  for (const m of matches(CONFUSION_RE, text)) {
    if (!isLower(m[0][0])) continue;
    const word = m[0].toLowerCase();
    const [replacement, message] = CONFUSION.get(word);
    let to = m.index + m[0].length;
    if (text[to] === "." && replacement.endsWith(".")) to++;
    add(m.index, to, FOREIGN.has(word) ? "ro:forkortelse" : "ro:forveksling", message, replacement);
  }
  for (const m of matches(KUNDE, text)) {
    const [from, to] = m.indices[1];
    add(from, to, "ro:forveksling", "En kunde køber noget. Udsagnsordet er »kunne«.", "kunne");
  }
  for (const m of matches(HEDER, text)) {
    const [from, to] = m.indices[1];
    add(from, to, "ro:forveksling", "Om navne hedder det »hedder« med to d'er.", keepCase(m[1], "hedder"));
  }
  for (const m of matches(NED_AF, text)) {
    const [from, to] = m.indices[1];
    add(from, to, "ro:forveksling", "Langs en vej eller trappe hedder det »ad«: »ned ad trappen«.", "ad");
  }
  for (const m of matches(VEL_OG, text)) {
    add(m.index, m.index + m[0].length, "ro:forveksling", "Udtrykket hedder »vel at mærke«.", keepCase(m[0], "vel at mærke"));
  }
  for (const m of matches(YNGLINGS, text)) {
    const rest = m[1];
    add(m.index, m.index + m[0].length, "ro:forveksling", `Det hedder »yndlings${rest}«.`, keepCase(m[0], `yndlings${rest}`));
  }
  for (const m of matches(BESOEGSTID, text)) {
    const [from, to] = m.indices[1];
    add(from, to, "ro:forveksling", "Udtrykket hedder »kende sin besøgelsestid«.", "besøgelsestid");
  }
  for (const regex of [NEEDS_DOT, NEEDS_DOT_DIGIT]) {
    for (const m of matches(regex, text)) {
      add(m.index, m.index + m[1].length, "ro:forkortelse", `Forkortelsen skrives med punktum: »${m[1]}.«`, `${m[1]}.`);
    }
  }
  for (const m of matches(BLA, text)) {
    add(m.index, m.index + m[0].length, "ro:forkortelse", "Blandt andet forkortes »bl.a.«", "bl.a.");
  }
  for (const m of matches(FX, text)) {
    add(m.index, m.index + m[0].length, "ro:forkortelse", "»fx« skrives uden punktum.", "fx");
  }
  for (const m of matches(NUMBER_WORD, text)) {
    const ending = m[2] ?? m[3];
    add(m.index, m.index + m[0].length, "ro:tal", `Tal i et sammensat ord får bindestreg: »${m[1]}-${ending}«.`, `${m[1]}-${ending}`);
  }
  for (const m of matches(DECADE, text)) {
    add(m.index, m.index + m[0].length, "ro:tal", `Endelsen efter et tal får apostrof: »${m[1]}'${m[2]}«.`, `${m[1]}'${m[2]}`);
  }
  for (const m of matches(MEN_COMMA, text)) {
    const [from] = m.indices[1];
    const restFrom = m.index + m[0].length;
    const end = text.slice(restFrom).search(/[\n.!?]/);
    const rest = text.slice(restFrom, end < 0 ? text.length : restFrom + end);
    if (/[,–—]/.test(rest)) continue;
    add(from, from + m[1].length + 1, "ro:komma", `Intet komma efter »${m[1]}«.`, m[1]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Paper words and heavy words: one search over every form, longest first.

const FORMS = new Map();
for (const [kind, table] of [["papirord", PAPER_WORDS], ["papirord-2", HEAVY_WORDS]]) {
  for (const [group, forms] of table) for (const [form, plain] of forms) FORMS.set(form, { kind, group, plain });
}
const PAPER = new RegExp(
  `(?<![\\p{L}\\p{Nd}.\\-])(?:${[...FORMS.keys()]
    .sort((a, b) => b.length - a.length)
    .map((f) => esc(f).replace(/ /g, "\\s+"))
    .join("|")})(?![\\p{L}\\p{Nd}\\-])`,
  "giu",
);
const SENTENCE_MARK = /[.!?;:]/g;
const OG_BEFORE = /(?:^|\s)og\s/i;
const OG_AFTER = /\sog\s/i;
const PASSIVE_BEFORE = /(?<![\p{L}\p{Nd}])(?:er|blev|bliver|var|blive|være)(?:\s+der)?\s+$/iu;
const OM_BEFORE = /(?<![\p{L}\p{Nd}])om[\s,][^.!?]{0,20}$/iu;

function skipped(word, text, from, to) {
  const before = text.slice(Math.max(0, from - 60), from);
  if (word === "samt") {
    let last = -1;
    for (const m of before.matchAll(SENTENCE_MARK)) last = m.index;
    if (OG_BEFORE.test(before.slice(last + 1))) return true;
    const after = text.slice(to, to + 60);
    const stop = after.search(/[.!?,]/);
    const m = OG_AFTER.exec(stop < 0 ? after : after.slice(0, stop));
    return m !== null && m.index + m[0].length <= 40;
  }
  if (word === "modtaget") return PASSIVE_BEFORE.test(before);
  if (word === "hvorvidt") return OM_BEFORE.test(before);
  return false;
}

/** The paper-word findings ("papirord", "papirord-2") of a masked text. */
export function paperWordRules(text) {
  const out = [];
  for (const m of matches(PAPER, text)) {
    const form = m[0].toLowerCase().replace(/\s+/g, " ");
    const entry = FORMS.get(form);
    if (!entry) continue;
    const to = m.index + m[0].length;
    if (skipped(form, text, m.index, to)) continue;
    const word = entry.plain ?? entry.group;
    const message = entry.kind === "papirord" ? `Papirord: skriv hellere »${word}«.` : `Tungt for mange læsere: prøv »${word}«.`;
    const f = { from: m.index, to, kind: entry.kind, message };
    if (entry.plain) f.replacement = keepCase(m[0], entry.plain);
    out.push(f);
  }
  return out;
}

// ---------------------------------------------------------------------------
// "omkring" after a word of talking.

const DISCUSSING = new Set(DISCUSSING_VERBS);
const OMKRING = new RegExp(
  `(?<![\\p{L}\\p{Nd}])(${alt([...TALKING_WORDS, ...DISCUSSING_VERBS])})\\s+(omkring)(?![\\p{L}\\p{Nd}])(?!\\s+\\d)`,
  "giud",
);

/** The "omkring" findings of a masked text. */
export function omkringRules(text) {
  const out = [];
  for (const m of matches(OMKRING, text)) {
    const [from, to] = m.indices[2];
    const word = m[1].toLowerCase();
    if (DISCUSSING.has(word)) {
      const verb = word.startsWith("dr") ? "drøfter" : "diskuterer";
      out.push({ from, to, kind: "omkring", message: `»omkring« betyder rundt om eller cirka. Man ${verb} noget.` });
    } else {
      out.push({ from, to, kind: "omkring", message: "»omkring« betyder rundt om eller cirka. Her er det »om«.", replacement: "om" });
    }
  }
  return out;
}

export const wordingFamily = { name: "ordvalg", order: 40, treatment: "append", run: (ctx) => wordingRules(ctx.text) };
export const paperWordFamily = { name: "papirord", order: 41, treatment: "append", run: (ctx) => paperWordRules(ctx.text) };
export const omkringFamily = { name: "omkring", order: 42, treatment: "append", run: (ctx) => omkringRules(ctx.text) };

// Builds ui/spelling/data/praecis.json, the data of the precise-word marks,
// from the project's own list of heads (tools/data/praecis.json) and the
// inflections hunspell-da gives their forms and suggestions.
// Run by a developer (`npm run praecis-data`), never by the normal build; the
// output is committed. Two runs give the same bytes.
//
//   node tools/build-praecis-data.mjs [--aff FILE] [--dic FILE] [--out FILE] [--words DIR]
//
// The treebank's word classes (ordklasser.json in --words) tell which forms
// of a head are also other words; the dictionary's forms do not, as it
// lists every infinitive as a noun too.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { readAff, readDic, classOfComment, expandClass } from './build-word-data.mjs';
import { wordSetsOf } from '../ui/spelling/wordData.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

export const PRAECIS_LABEL =
  'written for Penvik; inflections: hunspell-da 7.5.0 (Stavekontrolden 2.7.001), MPL 1.1';

export const SLOTS = {
  a: ['adj.sg.ubest.fk', 'adj.sg.ubest.itk', 'adj.sg.best', 'adj.pl'],
  v: [
    'vb.inf.akt', 'vb.præs.akt', 'vb.præt.akt', 'vb.perf.part', 'vb.perf.part.pl',
    'vb.inf.pass', 'vb.præs.pass', 'vb.præt.pass', 'vb.imp', 'vb.præs.part',
  ],
  n: [
    'sb.sg.ubest', 'sb.sg.best', 'sb.pl.ubest', 'sb.pl.best',
    'sb.sg.ubest.gen', 'sb.sg.best.gen', 'sb.pl.ubest.gen', 'sb.pl.best.gen',
  ],
};

const byLength = (x, y) => x.length - y.length || (x < y ? -1 : x > y ? 1 : 0);
const shortest = (list) => (list.length ? [...list].sort(byLength)[0] : '');

/** Every {form, tag, gender} hunspell gives a lemma in one word class, or null when it has no such entry. */
function taggedForms(lemma, cls, dic, aff) {
  const out = [];
  let found = false;
  for (const flags of dic.get(lemma) ?? []) {
    if (flags.includes(aff.special.forbidden)) continue;
    for (const flag of flags) {
      const c = aff.classes.get(flag);
      if (!c) continue;
      const info = classOfComment(c.comment);
      if (info.cls !== cls) continue;
      found = true;
      for (const got of expandClass(lemma, c, aff)) out.push({ ...got, gender: info.gender, comment: c.comment });
    }
  }
  return found ? out : null;
}

const genitive = (form) => (!form ? '' : /[sxz]$/.test(form) ? `${form}'` : `${form}s`);

function adjectiveEntry(lemma, forms) {
  const plain = forms.filter((f) => !/GENITIV|KOMPARATIV|SUPERLATIV/.test(f.tag) && !f.form.endsWith('s'));
  const neuter = shortest(plain.filter((f) => f.form !== lemma && f.form.endsWith('t')).map((f) => f.form));
  const definite = shortest(plain.filter((f) => f.form !== lemma && f.form.endsWith('e')).map((f) => f.form));
  // Adjectives in -t, -sk, -e and the like keep their base form.
  const t = neuter || (/(t|sk|e|ø|å|s)$/.test(lemma) ? lemma : '');
  const e = definite || (/[eaiouyæøå]$/.test(lemma) ? lemma : '');
  if (!t || !e) return null;
  return { p: 'a', f: [lemma, t, e, e] };
}

// Participles used as adjectives, which hunspell lists without a class:
// those in -ende never change, those in -et and -t take -ede and -te.
function participleEntry(word, dic) {
  const verb = word.endsWith('ende') ? word.slice(0, -3) : word.endsWith('et') ? `${word.slice(0, -2)}e` : `${word.slice(0, -1)}e`;
  if (!dic.has(word) && !dic.has(verb)) return null;
  if (word.endsWith('ende')) return { p: 'a', f: [word, word, word, word] };
  if (/[^e]et$/.test(word)) return { p: 'a', f: [word, word, `${word.slice(0, -2)}ede`, `${word.slice(0, -2)}ede`] };
  if (/[^aeiouyæøå]t$/.test(word)) return { p: 'a', f: [word, word, `${word}e`, `${word}e`] };
  return null;
}

function nounEntry(lemma, forms) {
  const plain = forms.filter((f) => !/GENITIV/.test(f.tag) && !/s$/.test(f.form) || f.form === lemma);
  const pick = (tag) => shortest(plain.filter((f) => f.tag.includes(tag) && f.form !== lemma).map((f) => f.form));
  const sgDef = pick('BESTEMT_ENTAL');
  let plIndef = shortest(plain.filter((f) => f.tag.includes('PLUR_UBEK')).map((f) => f.form));
  const plDef = pick('PLUR_BEK');
  // A class "flertal, med Ø" keeps the base form in the indefinite plural.
  if (!plIndef && plDef && forms.some((f) => /flertal, med Ø|-Ø i flertal/.test(f.comment))) plIndef = lemma;
  if (!sgDef) return null;
  const genders = new Set(forms.map((f) => f.gender).filter(Boolean));
  const entry = {
    p: 'n',
    f: [lemma, sgDef, plIndef, plDef, genitive(lemma), genitive(sgDef), genitive(plIndef), genitive(plDef)],
  };
  if (genders.size === 1) entry.g = [...genders][0] === 'c' ? 'fk' : 'itk';
  return entry;
}

function verbEntry(lemma, forms) {
  const pick = (tag) => shortest(forms.filter((f) => f.tag.trim() === `+${tag}`).map((f) => f.form));
  const present = pick('NUTID') || (lemma.endsWith('e') ? `${lemma}r` : '');
  const past = pick('DATID');
  const participle = pick('PERF_PART');
  if (!past || !participle) return null;
  const passive = lemma.endsWith('s') ? '' : `${lemma}s`;
  const imperative = pick('IMPERATIV') || (/[^aeiouyæøå]e$/.test(lemma) ? lemma.slice(0, -1) : lemma);
  const presentPart = pick('PRÆSENS_PART') || `${lemma}nde`;
  // A weak verb's participle in the plural equals its past tense.
  return {
    p: 'v',
    f: [lemma, present, past, participle, past, passive, passive, `${past}s`, imperative, presentPart],
  };
}

/** The inflection entry hunspell gives a word in one part of speech, or null. */
export function inflect(word, p, dic, aff) {
  const cls = p;
  const forms = taggedForms(word, cls, dic, aff);
  if (!forms) return p === 'a' ? participleEntry(word, dic) : null;
  if (p === 'a') return adjectiveEntry(word, forms);
  if (p === 'n') return nounEntry(word, forms);
  return verbEntry(word, forms);
}

const firstWord = (text) => text.split(' ')[0];

/** Each form of an entry → its slot numbers. */
export function formsOf(entry) {
  const out = {};
  entry.f.forEach((form, slot) => {
    if (!form) return;
    (out[form] ??= []).push(slot);
  });
  return out;
}

/**
 * The forms of a head that the treebank's word data lists as another class
 * ("så" of "se" is an adverb, "dyr" of "dyr" a noun, "arbejde" of "arbejde
 * med" a noun): they are marked only after a word that supports the head's
 * use. An adjective's own base form stays plain even where it doubles as an
 * adverb ("flot"), so "en flot bil" is still marked.
 */
export function otherClassForms(head, forms, wordSets) {
  const base = firstWord(head.w);
  const out = [];
  for (const form of Object.keys(forms)) {
    let other = ['n', 'v', 'a', 'd'].filter((k) => k !== head.p && wordSets[k].has(form));
    if (head.p === 'a') {
      // A participle is a verb form and an adjective alike ("spændende", "bekymret").
      if (/(ende|et|ede)$/.test(form)) other = other.filter((k) => k !== 'v');
      if (form === base) other = other.filter((k) => k !== 'd');
      // The "-e" forms double as nouns made of the adjective ("gode", "varme"),
      // read as the adjective after a determiner.
      if (forms[form].every((slot) => slot >= 2)) other = other.filter((k) => k !== 'n');
    }
    if (other.length) out.push(form);
  }
  return out;
}

/** The built data: {source, heads, infl}. `wordSets`: the word data's forms by class. */
export function buildPraecis(source, dic, aff, wordSets = null) {
  const hand = source.infl ?? {};
  const infl = new Map();
  const entryOf = (p, word) => {
    const key = `${p}:${word}`;
    if (!infl.has(key)) infl.set(key, Object.hasOwn(hand, key) ? hand[key] : inflect(word, p, dic, aff));
    return infl.get(key);
  };
  const heads = source.heads.map((head) => {
    const entry = entryOf(head.p, firstWord(head.w));
    if (!entry) throw new Error(`no inflection for the head ${head.w}`);
    const out = {};
    for (const key of ['w', 'p', 'l', 'q', 's', 'st', 'sk']) if (key in head) out[key] = head[key];
    out.f = formsOf(entry);
    const amb = new Set(head.amb ?? []);
    if (wordSets) for (const form of otherClassForms(head, out.f, wordSets)) amb.add(form);
    if (amb.size) out.amb = [...amb].sort();
    for (const key of ['g', 'pl']) if (key in head) out[key] = head[key];
    for (const sense of head.s) for (const w of sense.w) entryOf(head.p, firstWord(w));
    for (const w of head.st ?? []) entryOf(head.p, firstWord(w));
    return out;
  });
  const sortedInfl = {};
  for (const key of [...infl.keys()].sort()) sortedInfl[key] = infl.get(key);
  return { source: PRAECIS_LABEL, heads, infl: sortedInfl };
}

/** One head or entry a line, so a change reads well in a diff. */
export function praecisText(data) {
  const heads = data.heads.map((h) => `  ${JSON.stringify(h)}`).join(',\n');
  const infl = Object.entries(data.infl)
    .map(([k, v]) => `  ${JSON.stringify(k)}: ${JSON.stringify(v)}`)
    .join(',\n');
  return `{\n"source": ${JSON.stringify(data.source)},\n"heads": [\n${heads}\n],\n"infl": {\n${infl}\n}\n}\n`;
}

function parseArgs(argv) {
  const opts = {
    source: path.join(root, 'tools', 'data', 'praecis.json'),
    aff: '/usr/share/hunspell/da_DK.aff',
    dic: '/usr/share/hunspell/da_DK.dic',
    out: path.join(root, 'ui', 'spelling', 'data', 'praecis.json'),
    words: path.join(root, 'ui', 'spelling', 'data'),
  };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in opts) || argv[i + 1] === undefined) throw new Error(`unknown argument: ${argv[i]}`);
    opts[key] = path.resolve(argv[i + 1]);
  }
  return opts;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const opts = parseArgs(process.argv.slice(2));
  const source = JSON.parse(readFileSync(opts.source, 'utf8'));
  const wordSets = wordSetsOf([JSON.parse(readFileSync(path.join(opts.words, 'ordklasser.json'), 'utf8'))]);
  const data = buildPraecis(source, readDic(readFileSync(opts.dic, 'utf8')), readAff(readFileSync(opts.aff, 'utf8')), wordSets);
  mkdirSync(path.dirname(opts.out), { recursive: true });
  writeFileSync(opts.out, praecisText(data));
  const entries = Object.values(data.infl);
  console.log(
    `praecis.json: ${data.heads.length} heads, ${entries.length} inflection entries (${entries.filter((e) => e === null).length} without)`,
  );
}

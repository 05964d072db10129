// Builds the Danish word data of the interface from two sources, one file each:
//   ui/spelling/data/ordklasser.json  from the UD Danish-DDT treebank (dev and test parts)
//   ui/spelling/data/ordformer.json   the further forms of the treebank's lemmas, from hunspell-da
//   ui/spelling/data/ordbogsformer.json  for the word classes only: the dictionary's forms of
//                                     the listed words and of its short lemmas
// Run by a developer (`npm run word-data`), never by the normal build; the
// output is committed. Two runs give the same bytes.
//
//   node tools/build-word-data.mjs [--treebank DIR] [--aff FILE] [--dic FILE] [--out DIR]
//
// The treebank folder defaults to shared/data/ud-danish-ddt beside the
// checkout (or beside its parent, for a worktree kept one folder deeper),
// the dictionary to Debian's /usr/share/hunspell/da_DK.{aff,dic}.
import { existsSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

export const TREEBANK_LABEL = 'UD Danish-DDT (dev and test parts), CC BY-SA 4.0';
export const HUNSPELL_LABEL = 'hunspell-da 7.5.0 (Stavekontrolden 2.7.001), MPL 1.1 (of GPL 2.0 / LGPL 2.1 / MPL 1.1)';

export const CONJUNCTIONS = [
  'altimens', 'da', 'eller', 'fordi', 'før', 'hvis', 'hvorvidt', 'idet', 'indtil', 'jamen', 'ligesom',
  'medens', 'medmindre', 'men', 'mens', 'når', 'og', 'omend', 'qua', 'samt', 'selvom', 'skønt',
  'såfremt', 'såsom', 'åååårrr',
];

export function defaultSources() {
  const near = path.resolve(root, '..', 'shared', 'data', 'ud-danish-ddt');
  const far = path.resolve(root, '..', '..', 'shared', 'data', 'ud-danish-ddt');
  const ddt = existsSync(near) || !existsSync(far) ? near : far;
  return {
    conllu: [path.join(ddt, 'da_ddt-ud-dev.conllu'), path.join(ddt, 'da_ddt-ud-test.conllu')],
    aff: '/usr/share/hunspell/da_DK.aff',
    dic: '/usr/share/hunspell/da_DK.dic',
  };
}

// A word as the editor sees one: a letter, then letters and hyphens, not ending in one.
const WORD = /^\p{L}(?:[\p{L}-]*\p{L})?$/u;

const TAG_CLASS = { NOUN: 'n', VERB: 'v', AUX: 'v', ADJ: 'a', ADV: 'd' };
const FUNCTION_TAGS = new Set(['ADP', 'CCONJ', 'SCONJ', 'PRON', 'DET', 'PART']);

function sorted(iterable) {
  return [...new Set(iterable)].sort();
}

function sortedObject(map) {
  const out = {};
  for (const key of [...map.keys()].sort()) out[key] = map.get(key);
  return out;
}

function features(field) {
  const out = {};
  if (field === '_') return out;
  for (const pair of field.split('|')) {
    const at = pair.indexOf('=');
    if (at > 0) out[pair.slice(0, at)] = pair.slice(at + 1);
  }
  return out;
}

/** The tokens of CoNLL-U texts: {form, lemma, tag, feats}, forms and lemmas lower-cased. */
export function readTreebank(texts) {
  const tokens = [];
  for (const text of texts) {
    for (const line of text.split('\n')) {
      if (line === '' || line.startsWith('#')) continue;
      const cols = line.replace(/\r$/, '').split('\t');
      if (cols.length !== 10 || !/^\d+$/.test(cols[0])) continue;
      tokens.push({
        form: cols[1].toLowerCase(),
        lemma: cols[2].toLowerCase(),
        tag: cols[3],
        feats: features(cols[5]),
      });
    }
  }
  return tokens;
}

// The value seen most often; a tie between different values gives none.
function majority(counts) {
  let best = null;
  let bestCount = 0;
  let tie = false;
  for (const [value, count] of [...counts].sort((a, b) => (a[0] < b[0] ? -1 : 1))) {
    if (count > bestCount) {
      best = value;
      bestCount = count;
      tie = false;
    } else if (count === bestCount) {
      tie = true;
    }
  }
  return tie ? null : best;
}

function bump(map, key, value) {
  let counts = map.get(key);
  if (!counts) map.set(key, (counts = new Map()));
  counts.set(value, (counts.get(value) ?? 0) + 1);
}

/** The treebank's word data: the five lists, genders of noun forms, adjective inflections. */
export function treebankData(tokens) {
  const lists = { n: new Set(), v: new Set(), a: new Set(), d: new Set() };
  const genders = new Map();
  const neuter = new Map();
  const definite = new Map();
  // form -> how often it is tagged with each class, and as a function word.
  const tagged = new Map();
  for (const t of tokens) {
    const cls = TAG_CLASS[t.tag] ?? (FUNCTION_TAGS.has(t.tag) ? 'f' : null);
    if (cls) bump(tagged, t.form, cls);
  }
  for (const t of tokens) {
    const cls = TAG_CLASS[t.tag];
    if (!cls || !WORD.test(t.form)) continue;
    // A preposition, pronoun or conjunction that is only now and then tagged
    // otherwise ("i", "på", "der") keeps no class.
    const counts = tagged.get(t.form);
    if ((counts.get('f') ?? 0) > counts.get(cls)) continue;
    lists[cls].add(t.form);
    if (cls === 'n') {
      const g = t.feats.Gender === 'Com' ? 'c' : t.feats.Gender === 'Neut' ? 'n' : null;
      if (g) bump(genders, t.form, g);
    }
    if (cls === 'a' && t.feats.Degree === 'Pos' && !t.feats.Case && WORD.test(t.lemma)) {
      if (t.feats.Gender === 'Neut' && t.feats.Number === 'Sing' && t.feats.Definite !== 'Def') {
        bump(neuter, t.lemma, t.form);
      } else if (t.feats.Number === 'Plur' || t.feats.Definite === 'Def') {
        bump(definite, t.lemma, t.form);
      }
    }
  }
  const gender = new Map();
  for (const [form, counts] of genders) {
    const g = majority(counts);
    if (g) gender.set(form, g);
  }
  const adjectives = new Map();
  for (const [lemma, counts] of neuter) {
    const t = majority(counts);
    const e = definite.has(lemma) ? majority(definite.get(lemma)) : null;
    if (t && e) adjectives.set(lemma, [t, e]);
  }
  return {
    source: TREEBANK_LABEL,
    n: sorted(lists.n),
    v: sorted(lists.v),
    a: sorted(lists.a),
    d: sorted(lists.d),
    c: [...CONJUNCTIONS],
    gender: sortedObject(gender),
    adjectives: sortedObject(adjectives),
  };
}

/**
 * The forms the treebank tags as a function word or a number more often than
 * as any one word class.
 */
export function functionWords(tokens) {
  const counts = new Map();
  for (const t of tokens) {
    const cls = TAG_CLASS[t.tag] ?? (FUNCTION_TAGS.has(t.tag) || t.tag === 'NUM' ? 'f' : null);
    if (cls) bump(counts, t.form, cls);
  }
  const out = new Set();
  for (const [form, c] of counts) {
    const f = c.get('f') ?? 0;
    if (f > 0 && [...c].every(([k, n]) => k === 'f' || n < f)) out.add(form);
  }
  return out;
}

/** The lemmas of the treebank per class n, v, a. */
export function treebankLemmas(tokens) {
  const out = { n: new Set(), v: new Set(), a: new Set() };
  for (const t of tokens) {
    const cls = TAG_CLASS[t.tag];
    if (cls && cls !== 'd' && WORD.test(t.lemma)) out[cls].add(t.lemma);
  }
  return out;
}

// ---------------------------------------------------------------- hunspell

/**
 * The suffix classes of an .aff file with numeric flags: flag -> {comment,
 * rules: [{strip, add, next: [flags], cond: RegExp, tag}]}, and the special flags.
 * Each class's comment is the comment line just above its header.
 */
export function readAff(text) {
  const classes = new Map();
  const special = { needAffix: null, forbidden: null, onlyInCompound: null, compoundFlags: new Set() };
  let comment = '';
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\r$/, '');
    if (line.startsWith('#')) {
      comment = line.slice(1).trim();
      continue;
    }
    const cols = line.trim().split(/\s+/);
    switch (cols[0]) {
      case 'NEEDAFFIX':
        special.needAffix = cols[1];
        break;
      case 'FORBIDDENWORD':
        special.forbidden = cols[1];
        break;
      case 'ONLYINCOMPOUND':
        special.onlyInCompound = cols[1];
        break;
      case 'COMPOUNDBEGIN':
      case 'COMPOUNDMIDDLE':
        special.compoundFlags.add(cols[1]);
        break;
      case 'SFX': {
        if (cols.length === 4 && /^[YN]$/.test(cols[2])) {
          classes.set(cols[1], { comment, rules: [] });
          break;
        }
        const cls = classes.get(cols[1]);
        if (!cls || cols.length < 5) break;
        const [addPart, nextPart] = cols[3].split('/');
        cls.rules.push({
          strip: cols[2] === '0' ? '' : cols[2],
          add: addPart === '0' ? '' : addPart,
          next: nextPart ? nextPart.split(',') : [],
          cond: new RegExp(`${cols[4] === '.' ? '' : cols[4]}$`, 'u'),
          tag: cols[5] ?? '',
        });
        break;
      }
      default:
        break;
    }
  }
  return { classes, special };
}

/** What a class's comment says: {cls: "n"|"v"|"a"|null, gender: "c"|"n"|null}. */
export function classOfComment(comment) {
  const lower = comment.toLowerCase();
  let cls = null;
  if (/^(substantiv|verbalsubstantiv)\b/.test(lower)) cls = 'n';
  else if (/^verbum\b/.test(lower)) cls = 'v';
  else if (/^adjektiv\b/.test(lower)) cls = 'a';
  const common = /fælleskøn/.test(lower);
  const neut = /intetkøn/.test(lower);
  return { cls, gender: cls === 'n' && common !== neut ? (common ? 'c' : 'n') : null };
}

/** The entries of a .dic file: word -> [[flags]] (one list per line naming the word). */
export function readDic(text) {
  const entries = new Map();
  const lines = text.split('\n');
  for (let i = 1; i < lines.length; i++) {
    const line = lines[i].replace(/\r$/, '');
    if (line === '' || line.startsWith('#') || line.startsWith('\t')) continue;
    const field = line.split(/[ \t]/)[0];
    const slash = field.indexOf('/');
    const word = slash < 0 ? field : field.slice(0, slash);
    const flags = slash < 0 ? [] : field.slice(slash + 1).split(',');
    if (!word) continue;
    let list = entries.get(word);
    if (!list) entries.set(word, (list = []));
    list.push(flags);
  }
  return entries;
}

const SKIPPED_TAGS = /GENITIV|KOMPARATIV|SUPERLATIV/;

/**
 * The forms one suffix class gives a word, the continuation classes of each
 * rule applied once more: [{form, tag}], forms that stand alone only.
 */
export function expandClass(word, cls, aff) {
  const out = [];
  const { classes, special } = aff;
  const standsAlone = (next) =>
    !next.includes(special.needAffix) &&
    !next.includes(special.onlyInCompound) &&
    !next.some((f) => special.compoundFlags.has(f));
  for (const rule of cls.rules) {
    if (!word.endsWith(rule.strip) || !rule.cond.test(word)) continue;
    const form = word.slice(0, word.length - rule.strip.length) + rule.add;
    if (standsAlone(rule.next)) out.push({ form, tag: rule.tag });
    for (const flag of rule.next) {
      const inner = classes.get(flag);
      if (!inner) continue;
      for (const r2 of inner.rules) {
        if (!form.endsWith(r2.strip) || !r2.cond.test(form) || !standsAlone(r2.next)) continue;
        // A passive "s" on a past participle gives no verb form ("arbejdets").
        if (/PERF_PART/.test(rule.tag) && /PASSIV/.test(r2.tag)) continue;
        out.push({ form: form.slice(0, form.length - r2.strip.length) + r2.add, tag: `${rule.tag} ${r2.tag}` });
      }
    }
  }
  return out;
}

/**
 * The forms hunspell gives a lemma in one word class: {forms, imperativeOnly,
 * genders (form -> set of genders), neuter, definite}. Only the suffix classes whose comment names that word
 * class are expanded; the lemma itself counts when its entry stands alone.
 */
export function lemmaForms(lemma, wantClass, dic, aff) {
  const forms = new Set();
  // Forms given only as an imperative (often a noun's spelling too).
  const imperativeOnly = new Set();
  const otherwise = new Set();
  const genders = new Map();
  const neuter = new Set();
  const definite = new Set();
  const { classes, special } = aff;
  for (const flags of dic.get(lemma) ?? []) {
    if (flags.includes(special.forbidden)) continue;
    const own = flags.map((f) => [f, classes.get(f)]).filter(([, c]) => c && classOfComment(c.comment).cls === wantClass);
    if (own.length === 0) continue;
    const alone = !flags.includes(special.needAffix) && !flags.includes(special.onlyInCompound);
    const entryForms = alone ? [lemma] : [];
    let entryGender = null;
    let mixed = false;
    for (const [, c] of own) {
      const g = classOfComment(c.comment).gender;
      if (g && entryGender && g !== entryGender) mixed = true;
      if (g) entryGender = g;
    }
    let vowelPlain = false;
    for (const [, c] of own) {
      for (const { form, tag } of expandClass(lemma, c, aff)) {
        if (!WORD.test(form)) continue;
        entryForms.push(form);
        if (/IMPERATIV/.test(tag)) imperativeOnly.add(form);
        else otherwise.add(form);
        if (wantClass !== 'a' || SKIPPED_TAGS.test(tag) || form.endsWith('s')) continue;
        if (form.endsWith('t') && form !== lemma) neuter.add(form);
        else if (form.endsWith('e') && form !== lemma) definite.add(form);
      }
      // Weakly inflected adjectives ending in a vowel keep the plain form.
      const plainE = c.rules.some((r) => r.add === 'e' && r.strip === '' && !r.cond.test(lemma));
      if (wantClass === 'a' && plainE && /[aeiouyæøå]$/.test(lemma)) vowelPlain = true;
    }
    if (vowelPlain && alone) definite.add(lemma);
    if (alone) otherwise.add(lemma);
    for (const form of entryForms) {
      forms.add(form);
      if (!entryGender || mixed) continue;
      if (!genders.has(form)) genders.set(form, new Set());
      genders.get(form).add(entryGender);
    }
  }
  const pick = (set) =>
    set.size === 0 ? null : [...set].sort((x, y) => x.length - y.length || (x < y ? -1 : x > y ? 1 : 0))[0];
  for (const form of otherwise) imperativeOnly.delete(form);
  return {
    forms,
    imperativeOnly,
    genders,
    neuter: pick(neuter),
    definite: pick(definite),
  };
}

/** The further forms, genders and inflections hunspell gives beyond the treebank. */
export function hunspellData(lemmas, treebank, dic, aff) {
  const lists = { n: new Set(), v: new Set(), a: new Set() };
  const imperatives = new Set();
  const genderVotes = new Map();
  const adjectives = new Map();
  // A form the treebank lists keeps the treebank's classes.
  const known = new Set(['n', 'v', 'a', 'd', 'c'].flatMap((k) => treebank[k]));
  const treebankNouns = new Set(treebank.n);
  for (const cls of ['n', 'v', 'a']) {
    for (const lemma of [...lemmas[cls]].sort()) {
      const got = lemmaForms(lemma, cls, dic, aff);
      for (const form of got.forms) {
        if (known.has(form)) continue;
        if (got.imperativeOnly.has(form)) imperatives.add(form);
        else lists[cls].add(form);
      }
      for (const [form, set] of got.genders) for (const g of set) bump(genderVotes, form, g);
      if (cls === 'a' && got.neuter && got.definite && !Object.hasOwn(treebank.adjectives, lemma) && !adjectives.has(lemma)) {
        adjectives.set(lemma, [got.neuter, got.definite]);
      }
    }
  }
  // An imperative that is also a noun is left to the noun.
  for (const form of imperatives) if (!lists.n.has(form)) lists.v.add(form);
  const gender = new Map();
  for (const [form, votes] of genderVotes) {
    // Noun forms only; a form two nouns of different gender share gets none.
    if (votes.size !== 1 || Object.hasOwn(treebank.gender, form)) continue;
    if (!lists.n.has(form) && !treebankNouns.has(form)) continue;
    gender.set(form, [...votes.keys()][0]);
  }
  return {
    source: HUNSPELL_LABEL,
    n: sorted(lists.n),
    v: sorted(lists.v),
    a: sorted(lists.a),
    gender: sortedObject(gender),
    adjectives: sortedObject(adjectives),
  };
}

// Longer words are mostly compounds, which the word classes read through
// their tails; the short ones are the words themselves.
export const SHORT_LEMMA = 8;

/**
 * The dictionary's own forms for the word classes in colour (not the style
 * rules, which keep to the two files above): the forms of every word the
 * data lists that the dictionary knows as a lemma of a class ("ramme", a verb
 * there, is a noun too: "rammen", "rammerne"), and of every lemma of at most
 * SHORT_LEMMA letters, so that ordinary prose ("nøglen", "eksterne",
 * "minimere") finds its words. A form the two files list in a class is left
 * out of that class, and a word the treebank reads as a function word or a
 * number ("for", "ved", "det", "to") gets no class from its homographs.
 */
export function dictionaryData(treebank, forms, dic, aff, functionWords = new Set()) {
  const listed = (k) => new Set([...(treebank[k] ?? []), ...(forms[k] ?? [])]);
  const known = { n: listed('n'), v: listed('v'), a: listed('a') };
  const words = new Set(['n', 'v', 'a', 'd', 'c'].flatMap((k) => [...(treebank[k] ?? []), ...(forms[k] ?? [])]));
  for (const [word] of dic) if ([...word].length <= SHORT_LEMMA && /^\p{Ll}+$/u.test(word)) words.add(word);
  for (const word of functionWords) words.delete(word);
  const lemmas = { n: new Set(), v: new Set(), a: new Set() };
  for (const word of words) {
    for (const flags of dic.get(word) ?? []) {
      if (flags.includes(aff.special.forbidden)) continue;
      for (const flag of flags) {
        const c = aff.classes.get(flag);
        const cls = c ? classOfComment(c.comment).cls : null;
        if (cls) lemmas[cls].add(word);
      }
    }
  }
  const lists = { n: new Set(), v: new Set(), a: new Set() };
  const imperatives = new Set();
  for (const cls of ['n', 'v', 'a']) {
    for (const lemma of [...lemmas[cls]].sort()) {
      const got = lemmaForms(lemma, cls, dic, aff);
      for (const form of got.forms) {
        if (known[cls].has(form) || functionWords.has(form)) continue;
        if (got.imperativeOnly.has(form)) imperatives.add(form);
        else lists[cls].add(form);
      }
    }
  }
  // An imperative that is also a noun is left to the noun.
  for (const form of imperatives) {
    if (!lists.n.has(form) && !known.n.has(form) && !known.v.has(form) && !functionWords.has(form)) lists.v.add(form);
  }
  return { source: HUNSPELL_LABEL, n: sorted(lists.n), v: sorted(lists.v), a: sorted(lists.a) };
}

/** The JSON text of a data file: one key a line, lists on one line each. */
export function dataText(data) {
  const lines = Object.entries(data).map(([k, v]) => `${JSON.stringify(k)}: ${JSON.stringify(v)}`);
  return `{\n${lines.join(',\n')}\n}\n`;
}

/** Both files' texts from the sources' texts. */
export function buildWordData({ conllu, aff, dic }) {
  const tokens = readTreebank(conllu);
  const treebank = treebankData(tokens);
  const dicEntries = readDic(dic);
  const affData = readAff(aff);
  const forms = hunspellData(treebankLemmas(tokens), treebank, dicEntries, affData);
  const more = dictionaryData(treebank, forms, dicEntries, affData, functionWords(tokens));
  return {
    ordklasser: dataText(treebank),
    ordformer: dataText(forms),
    ordbogsformer: dataText(more),
    treebank,
    forms,
    more,
  };
}

/** Reads the sources from their paths and builds. */
export function buildFromFiles(sources) {
  return buildWordData({
    conllu: sources.conllu.map((p) => readFileSync(p, 'utf8')),
    aff: readFileSync(sources.aff, 'utf8'),
    dic: readFileSync(sources.dic, 'utf8'),
  });
}

function parseArgs(argv) {
  const sources = defaultSources();
  let out = path.join(root, 'ui', 'spelling', 'data');
  for (let i = 0; i < argv.length; i++) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case '--treebank':
        sources.conllu = ['dev', 'test'].map((p) => path.resolve(value, `da_ddt-ud-${p}.conllu`));
        i++;
        break;
      case '--aff':
        sources.aff = path.resolve(value);
        i++;
        break;
      case '--dic':
        sources.dic = path.resolve(value);
        i++;
        break;
      case '--out':
        out = path.resolve(value);
        i++;
        break;
      default:
        throw new Error(`unknown argument: ${argv[i]}`);
    }
  }
  return { sources, out };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { sources, out } = parseArgs(process.argv.slice(2));
  const built = buildFromFiles(sources);
  mkdirSync(out, { recursive: true });
  writeFileSync(path.join(out, 'ordklasser.json'), built.ordklasser);
  writeFileSync(path.join(out, 'ordformer.json'), built.ordformer);
  writeFileSync(path.join(out, 'ordbogsformer.json'), built.ordbogsformer);
  for (const [file, data] of [
    ['ordklasser.json', built.treebank],
    ['ordformer.json', built.forms],
    ['ordbogsformer.json', built.more],
  ]) {
    const sizes = ['n', 'v', 'a', 'd', 'c']
      .filter((k) => k in data)
      .map((k) => `${k} ${data[k].length}`)
      .join(', ');
    console.log(
      `${file}: ${sizes}` +
        (data.gender ? `; gender ${Object.keys(data.gender).length}, adjectives ${Object.keys(data.adjectives).length}` : ''),
    );
  }
}

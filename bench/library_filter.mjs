// The library panel's search over an index of 10,000 texts, two words typed:
// the choice of rows alone (search texts computed once, as the panel keeps
// them), and a whole render of the panel with its rows in a DOM without layout.
// These are the script's parts only; the rows as a writer sees them painted are
// measured by bench/library_page.sh.
import { JSDOM } from 'jsdom';
import { LibraryPanel, filterIndex, haystack, newestFirst, queryWords } from '../ui/library/panel.js';

const N = Number(process.env.TEXTS ?? 10000);
const RUNS = Number(process.env.RUNS ?? 50);
const WORDS = ['kapitel', 'regn', 'havn', 'brev', 'nat', 'lys', 'bakke', 'tag'];

function makeIndex() {
  const list = [];
  for (let i = 0; i < N; i++) {
    const w = (k) => WORDS[(i * 7 + k * 3) % WORDS.length];
    list.push({
      name: `${w(0)} ${i}.md`,
      path: `/home/ann/Tekster/Projekt ${i % 40}/Del ${i % 7}/${w(0)} ${i}.md`,
      folder: `Projekt ${i % 40}/Del ${i % 7}`,
      modifiedMs: 1_700_000_000_000 + i * 1000,
      dimmed: i % 50 === 0,
      preview: `Det var sidst på eftermiddagen, da ${w(1)} og ${w(2)} mødtes ved ${w(3)}en, og alt var stille.`,
      status: i % 3 === 0 ? 'igang' : null,
      tags: i % 4 === 0 ? [w(4), 'roman'] : [],
      deadline: null,
    });
  }
  return list;
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[s.length >> 1];
}

const index = makeIndex();
let t0 = process.hrtime.bigint();
const sorted = newestFirst(index);
const hays = sorted.map((e) => haystack(e, 'da-DK'));
console.log(`index of ${N} entries sorted and its search texts made once in ${(Number(process.hrtime.bigint() - t0) / 1e6).toFixed(1)} ms`);

// Many matches (the walk stops at the 300th), few matches (the whole index is
// walked), and the underway filter (every match is sorted by deadline).
for (const [query, filter] of [['Projekt 1', null], ['bakke 9999', null], ['projekt kapitel', { kind: 'igang' }]]) {
  const words = queryWords(query, 'da-DK');
  const times = [];
  let found = 0;
  for (let i = 0; i < RUNS; i++) {
    t0 = process.hrtime.bigint();
    found = filterIndex(sorted, hays, { words, filter, isFavourite: () => false, unfinished: (s) => s === 'igang', sorted: true }).length;
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  console.log(`rows for "${query}"${filter ? ' underway' : ''} (${found} shown): median ${median(times).toFixed(2)} ms`);
}

// The whole render in a DOM without layout (jsdom is many times slower than
// the webview at building elements): the first rows are drawn at once, the
// rest in later batches.
const dom = new JSDOM('<!doctype html><body><section id="lib"></section></body>');
const doc = dom.window.document;
const panel = new LibraryPanel({
  root: doc.getElementById('lib'),
  document: doc,
  invoke: async (name) => (name === 'library_index' ? index : name === 'list_libraries' ? [] : null),
  settings: () => ({ statuses: [], starred: [] }),
  showBanner: () => {},
  timers: { setTimeout: () => 0, clearTimeout: () => {} },
  hooks: {},
});
await panel.ensureIndex();
panel.query = 'projekt 1';
const renders = [];
for (let i = 0; i < RUNS; i++) {
  t0 = process.hrtime.bigint();
  panel.render();
  renders.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
console.log(`render drawing its first ${doc.querySelectorAll('.lib-row').length} rows (jsdom): median ${median(renders).toFixed(2)} ms`);
dom.window.close();

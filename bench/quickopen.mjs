// Quick-open: ranking 20,000 library texts for one keystroke. The first
// pass over a new list also lower-cases every name and path once (the
// dialog does that when the list arrives, before the first key). The script's
// part only; the rows as a writer sees them painted are measured by
// bench/library_page.sh.
import { rankTexts } from '../ui/library/quickopen.js';

const COUNT = 20000;
const ROUNDS = Number(process.env.ROUNDS ?? 30);
const words = ['Kapitel', 'Noter', 'Brev', 'Udkast', 'Essay', 'Dagbog', 'Interview', 'Oversættelse', 'Manus', 'Artikel'];
const folders = ['', 'Roman', 'Roman/Kapitler', 'Arkiv/2024', 'Noveller/Sommer', 'Projekt/docs', 'Kunder/Ørsted/Breve'];

function library() {
  const texts = [];
  for (let i = 0; i < COUNT; i++) {
    const name = `${words[i % words.length]} ${i} ${words[(i * 7) % words.length].toLowerCase()}.md`;
    const folder = folders[i % folders.length];
    texts.push({ name, path: `/home/ann/Dokumenter/${folder ? folder + '/' : ''}${name}`, folder, modifiedMs: 1.7e12 + i * 1000, dimmed: i % 50 === 0 });
  }
  return texts;
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[s.length >> 1];
}

const typed = ['k', 'ka', 'kap', 'kap3', 'kap 31', 'kap 312', 'rom kap', 'zq'];
const texts = library();
const t0 = process.hrtime.bigint();
rankTexts(texts, 'k');
const first = Number(process.hrtime.bigint() - t0) / 1e6;
const times = [];
for (let r = 0; r < ROUNDS; r++) {
  for (const q of typed) {
    const t = process.hrtime.bigint();
    rankTexts(texts, q);
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
}
console.log(`quick-open, ${COUNT} texts: first pass over the list ${first.toFixed(1)} ms; keystroke median ${median(times).toFixed(1)} ms, worst ${Math.max(...times).toFixed(1)} ms (goal: 20 ms)`);

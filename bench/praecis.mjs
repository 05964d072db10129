// Finding the precise-word marks in 100,000 words of Danish prose with
// headings, quotations, reported speech and addresses, at level 3 (every
// head looked at), as the runner does after a pause in typing. Median of
// several runs after a warm-up; processor time beside the wall time.
import { EditorState } from '@codemirror/state';
import { loadPraecis, marksOfState } from '../ui/spelling/praecis.js';

const SENTENCES = [
  'Det er en interessant bog, og vi skal kigge på den sammen i morgen.',
  'Hun var meget glad for den nye løsning, som gav en god mulighed for at spare tid.',
  'Det var et vigtigt skridt, siger han.',
  '»Det er en fantastisk udfordring,« sagde hun og gik ned mod havnen.',
  'Skriv til info@firma.dk eller se www.firma.dk/hjaelp for flere oplysninger.',
  'Vi tog de vigtige beslutninger i et lille lokale med folk fra hele området.',
  'Processen tog lang tid, men resultatet var en stor forbedring af kvaliteten.',
  'Han gik hjem ad den smalle sti, mens det blev mørkt over markerne.',
];

function text(words) {
  const parts = [];
  let n = 0;
  let count = 0;
  while (count < words) {
    if (n % 40 === 0) parts.push(`\n## Kapitel ${n / 40 + 1}\n\n`);
    const s = SENTENCES[n++ % SENTENCES.length];
    parts.push(s, n % 5 === 0 ? '\n\n' : ' ');
    count += s.split(' ').length;
  }
  return parts.join('');
}

const index = await loadPraecis();
const state = EditorState.create({ doc: text(100_000) });
const runner = { level: 3, ignore: [] };
marksOfState(index, state, runner);
const wall = [];
const cpu = [];
let found = 0;
for (let i = 0; i < 7; i++) {
  const t0 = performance.now();
  const c0 = process.cpuUsage();
  found = marksOfState(index, state, runner).length;
  const c = process.cpuUsage(c0);
  wall.push(performance.now() - t0);
  cpu.push((c.user + c.system) / 1000);
}
const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
console.log(
  `precise words, 100,000 words (${state.doc.length} characters, ${found} marks): ${median(wall).toFixed(1)} ms wall, ${median(cpu).toFixed(1)} ms processor (target: at most 300 ms)`,
);

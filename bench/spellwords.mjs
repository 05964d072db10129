// Reading the words to spell-check out of a line: ordinary prose against a
// line without blanks ("hus,hus,…") of the same size, 10 to 80 KB. The live
// marks read whole lines, so such a line is read on every key. Median of
// several runs after a warm-up.
import { spellWords } from '../ui/spelling/spellMarks.js';

const PROSE =
  'Vi gik ned til havnen, hvor bådene lå tæt, og så på vandet en stund, før vi fandt et sted at spise. ';

function sized(unit, bytes) {
  return unit.repeat(Math.ceil(bytes / unit.length)).slice(0, bytes);
}

// Processor time: the machine may be shared, and wall time then says little.
function median(f, runs) {
  for (let i = 0; i < 3; i++) f();
  const t = [];
  for (let i = 0; i < runs; i++) {
    const c0 = process.cpuUsage();
    f();
    const c = process.cpuUsage(c0);
    t.push((c.user + c.system) / 1000);
  }
  return t.sort((a, b) => a - b)[t.length >> 1];
}

const runs = Number(process.env.RUNS ?? 11);
const sizes = (process.env.SIZES ?? '10,20,40,80').split(',').map(Number);
for (const kb of sizes) {
  const bytes = kb * 1000;
  const blank = sized('hus,', bytes);
  const prose = sized(PROSE, bytes);
  const a = median(() => spellWords(blank), runs);
  const b = median(() => spellWords(prose), runs);
  console.log(
    `spell words, ${kb} KB line: without blanks ${a.toFixed(1)} ms, prose ${b.toFixed(1)} ms processor, ratio ${(a / b).toFixed(1)} (goal: linear, as fast as prose of the same size)`,
  );
}

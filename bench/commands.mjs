// The command engines on a 1 MB text: the transform blocks "tidy", "quotes"
// and "join-lines" run on the whole text, and the check "builtin: all".
// Targets: <= 150 ms per block, <= 250 ms for the check (median of RUNS).
import { parseTransform } from '../ui/commands/blocks.js';
import { runTransform } from '../ui/commands/transform.js';
import { runCheck } from '../ui/commands/checks.js';

const SIZE = Number(process.env.SIZE ?? 1024 * 1024);
const RUNS = Number(process.env.RUNS ?? 9);

// Prose as a writer leaves it after a paste: broken lines, double blanks,
// straight quotes, names and figures, footnotes, links, code and comments.
function textOf(size) {
  const paras = [
    'Det var sidst på eftermiddagen, da Hansen gik ned ad bakken mod havnen,  og lyset\nfaldt skråt hen over tagene. Hun sagde "nej" , og gik videre... TK\n\n',
    'Men Hanssen kom for sent. Men ingen sagde noget. Men det det var jo 3 søstre[^1] og [et link](http://x.dk/a)\nmed `kode  her` og {>>en note<<} og <!-- TJEK tallet -->.\n\n',
    '- et punkt\n  der fortsætter\n- og 4 søstre i alt\n\n> et citat\n> der fortsætter\n\n[^1]: En fodnote  med tekst.\n\n',
  ];
  const parts = [];
  let length = 0;
  for (let i = 0; length < size; i++) {
    const p = paras[i % paras.length];
    parts.push(p);
    length += p.length;
  }
  return '<!-- kx:status vaerdi=igang -->\n' + parts.join('');
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[s.length >> 1];
}

// Wall time, and the process's own processor time, which a loaded machine
// inflates less.
function time(fn) {
  const times = [];
  const cpu = [];
  let out;
  for (let i = 0; i < RUNS; i++) {
    const c0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    out = fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    const c = process.cpuUsage(c0);
    cpu.push((c.user + c.system) / 1000);
  }
  return { ms: median(times), cpu: median(cpu), out };
}

const text = textOf(SIZE);
console.log(`text of ${(text.length / 1024).toFixed(0)} KiB, median of ${RUNS} runs`);
for (const body of ['tidy', 'quotes', 'join-lines']) {
  const { steps } = parseTransform(body, 'da');
  const { ms, cpu, out } = time(() => runTransform(steps, text, 'da').text);
  console.log(`${body.padEnd(12)} ${ms.toFixed(1).padStart(7)} ms (processor ${cpu.toFixed(1)} ms)  target <= 150 ms; ${out.length} characters out`);
}
const { ms, cpu, out } = time(() => runCheck({ body: 'builtin: all' }, text, 'da'));
console.log(`${'check all'.padEnd(12)} ${ms.toFixed(1).padStart(7)} ms (processor ${cpu.toFixed(1)} ms)  target <= 250 ms; ${out.length} findings`);
console.log(`load average ${(await import('node:os')).loadavg().map((x) => x.toFixed(1)).join(' ')}`);

// The Danish style check's whole analysis, as the worker runs it after a
// pause in typing: 10,000 and 100,000 words of Danish prose with headings,
// lists, quotations, dialogue and emphasis, in strict mode (every rule's
// findings kept). Median of several runs after a warm-up; the processor time
// is shown beside the wall time, since a busy machine stretches the latter.
// Last, the same 100,000 words with the word data, as the worker has it, so
// the grammar and structure rules run too.
import { analyze } from '../ui/spelling/styleWorker.js';
import { loadWordFiles, wordSetsOf } from '../ui/spelling/wordData.js';

const SENTENCES = [
  'Huset blev solgt i foråret, og den nye ejer flyttede ind med sin familie og to katte.',
  'Der er mange grunde til, at man vælger at bo på landet, men de fleste nævner roen og naturen.',
  'I den forbindelse er det værd at bemærke, at priserne faktisk er steget en del af gangene.',
  'Statsministeren sagde i sin tale, at regeringen vil sætte fokus på boligmarkedet i de kommende år.',
  '»Det er ikke nok,« sagde hun og kiggede ud over fjorden, hvor bådene lå stille.',
  'Vi købte æbler, pærer og blommer på torvet, før vi gik hjem ad den smalle sti.',
  'Det koster 1,402 kr; men det er godt givet ud, hvis man spørger mig.',
  'Fordi vi havde ventet på toget i næsten to timer uden at nogen sagde noget om det, gik vi hjem.',
  'Implementeringen af den nye ordning tog længere tid end forventet — ingen var overrasket.',
  'Eksperter mener, at udviklingen vil fortsætte, men ingen kan sige det med sikkerhed.',
  'Hun skrev langsomt, omhyggeligt og økonomisk, som om hvert ord kostede hende noget.',
  'Bagefter drak vi kaffe i køkkenet og talte om alt det, der var sket siden sidst.',
];
const BLOCKS = [
  (s) => `## Kapitel om ${s.split(' ')[1]} Og Andre Ting\n\n`,
  (s) => `- **Punkt**: ${s}\n- ${s}\n\n`,
  (s) => `> ${s}\n\n`,
  (s) => `– ${s}\n\n`,
  (s) => `Et *lille* ord og \`kode\` og et [link](https://eksempel.dk/side) i teksten. ${s}\n\n`,
];

function prose(words) {
  let out = '# En lang tekst\n\n';
  let n = 0;
  let i = 0;
  while (n < words) {
    const para = [];
    for (let k = 0; k < 5; k++) para.push(SENTENCES[(i + k * 7) % SENTENCES.length]);
    i++;
    let text = para.join(' ') + '\n\n';
    if (i % 4 === 0) text += BLOCKS[i % BLOCKS.length](para[0]);
    out += text;
    n += text.split(/\s+/).filter((w) => /\p{L}/u.test(w)).length;
  }
  return out;
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[s.length >> 1];
}

const wordData = wordSetsOf(await loadWordFiles());

for (const [words, target, runs, data] of [[10000, 100, 15, null], [100000, 1000, 5, null], [100000, 1500, 5, wordData]]) {
  const text = prose(words);
  analyze(text, data, 'start', true);
  analyze(text, data, 'start', true);
  const times = [];
  const cpu = [];
  let flags = 0;
  for (let r = 0; r < runs; r++) {
    const c0 = process.cpuUsage();
    const t0 = performance.now();
    flags = analyze(text, data, 'start', true).flags.length;
    times.push(performance.now() - t0);
    const c = process.cpuUsage(c0);
    cpu.push((c.user + c.system) / 1000);
  }
  const ms = median(times);
  console.log(
    `style check${data ? ' with word data' : ''}, ${words.toLocaleString('en')} words (${(text.length / 1024).toFixed(0)} KiB, ${flags} findings): ` +
      `median ${ms.toFixed(1)} ms wall, ${median(cpu).toFixed(1)} ms processor, over ${runs} runs ` +
      `(target <= ${target} ms)${ms > target ? '  ABOVE TARGET' : ''}`,
  );
}

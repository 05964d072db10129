// The long run of the key-sequence fuzzer (e2e/keyfuzz.mjs), started by
// bench/keyfuzz.sh: one program, seed after seed until the seeds or the
// minutes run out; each failure shrunk and printed with its seed, then the
// failures grouped by what broke.
import { startWithText } from '../e2e/helpers.mjs';
import { Fuzzer, caseText, describeOp, generate, shrink } from '../e2e/keyfuzz.mjs';

function seedsOf(spec) {
  if (/^\d+$/.test(spec)) return Array.from({ length: Number(spec) }, (_, i) => i + 1);
  return spec.split(',').flatMap((part) => {
    const m = /^(\d+)-(\d+)$/.exec(part.trim());
    if (!m) return [Number(part)];
    return Array.from({ length: Number(m[2]) - Number(m[1]) + 1 }, (_, i) => Number(m[1]) + i);
  });
}

const seeds = seedsOf(process.env.SEEDS || '1-400');
const minutes = Number(process.env.MINUTES || 20);
const strict = process.env.STRICT === '1';

let program = null;
let fuzzer = null;
async function start() {
  program = await startWithText('Start.md', 'Start\n');
  fuzzer = new Fuzzer(program);
  if (strict) fuzzer = fuzzer.with([]);
  await fuzzer.setup();
}
async function stop() {
  fuzzer?.teardown();
  await program?.stop().catch(() => {});
  program = null;
}

const began = Date.now();
const families = new Map();
let sequences = 0;
let keys = 0;
await start();
for (const seed of seeds) {
  if (Date.now() - began > minutes * 60_000) break;
  const c = generate(seed);
  let failure;
  try {
    failure = await fuzzer.run(c);
  } catch (err) {
    failure = { invariant: `the run went wrong: ${String(err.message).split('\n')[0]}`, step: c.ops.length - 1, detail: {} };
  }
  sequences++;
  if (failure) {
    let shrunk = { case: c, failure, reproduced: false };
    if (!failure.invariant.startsWith('the run went wrong')) shrunk = await shrink(fuzzer, c, failure);
    else {
      keys += fuzzer.keys;
      await stop();
      await start();
    }
    const { text, caret } = caseText(shrunk.case);
    const ops = shrunk.case.ops.map(describeOp);
    const family = `${shrunk.failure.invariant} · ${ops.at(-1) ?? ''}`;
    if (!families.has(family)) families.set(family, []);
    families.get(family).push(seed);
    console.log(`# seed ${seed}: ${shrunk.failure.invariant}${shrunk.reproduced ? '' : ' (did not fail again)'}`);
    console.log(`  text: ${JSON.stringify(`${text.slice(0, caret)}‸${text.slice(caret)}`)}`);
    console.log(`  ops:  ${JSON.stringify(ops)}`);
    console.log(`  ${JSON.stringify(shrunk.failure.detail)}`);
  }
}
keys += fuzzer.keys;
await stop();
const secs = (Date.now() - began) / 1000;
console.log(`\n${sequences} sequences (seeds ${seeds[0]}–${seeds[Math.min(sequences, seeds.length) - 1]}), ${keys} keys, ${secs.toFixed(0)} s${strict ? ', strict' : ''}`);
if (families.size === 0) console.log('no failures');
for (const [family, list] of families) console.log(`failed: ${family}: seeds ${list.join(', ')}`);
process.exit(families.size === 0 ? 0 : 1);

// exec -> the main page's load-finished (the program reports it on standard error
// under KX_TEST with KX_TEST_TIMING), and the round trip of one bridge call.
import { spawn } from 'node:child_process';
import { bin, openTestPage, startProgram, testHome } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 15);

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

function startOnce() {
  const home = testHome();
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const child = spawn(bin, [], { env: { ...home.env, KX_TEST_TIMING: '1' }, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    let took = null;
    child.stderr.on('data', (d) => {
      err += d;
      if (took === null && err.includes('penvik: load-finished main')) {
        took = Number(process.hrtime.bigint() - t0) / 1e6;
        child.kill('SIGTERM');
      }
    });
    child.on('error', reject);
    child.on('close', () => {
      home.cleanup();
      if (took === null) reject(new Error(`no load-finished line:\n${err}`));
      else resolve(took);
    });
  });
}

const starts = [];
await startOnce(); // warm the file cache
for (let i = 0; i < RUNS; i++) starts.push(await startOnce());

const program = await startProgram();
let roundTrip;
try {
  const results = await openTestPage(program.driver, 'roundtrip.html');
  roundTrip = results.batchMeans;
} finally {
  await program.stop();
}

const startMedian = median(starts);
const tripMedian = median(roundTrip);
console.log(`start (exec -> main page load-finished), ${RUNS} runs: median ${startMedian.toFixed(0)} ms, ` +
  `min ${Math.min(...starts).toFixed(0)} ms, max ${Math.max(...starts).toFixed(0)} ms (target <= 700 ms)`);
console.log(`bridge round trip, median of ${roundTrip.length} batch means: ${tripMedian.toFixed(3)} ms (target <= 0.3 ms)`);

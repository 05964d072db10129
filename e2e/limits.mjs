// Time limits for the end-to-end tests that grow with the machine's load.
// No imports, so that tools/run-e2e.sh can ask it cheaply:
//   node e2e/limits.mjs SECONDS   prints SECONDS as a limit for now
import os from 'node:os';
import { fileURLToPath } from 'node:url';

// At most this many times the quiet machine's limit from the load alone.
const MOST = 4;

// How much slower than a quiet machine this one is now: its load (the last
// minute's average of runnable processes) per CPU, at least 1 and at most 4,
// times E2E_SLOW (a number; 1 when unset) for a machine slower than its load
// shows, such as a small virtual one.
export function slowness() {
  const cpus = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  const load = Math.min(MOST, Math.max(1, os.loadavg()[0] / Math.max(1, cpus)));
  const asked = Number(process.env.E2E_SLOW);
  return load * (Number.isFinite(asked) && asked > 0 ? asked : 1);
}

// A limit of `ms` on a quiet machine, for a wait that starts now.
export function limitFor(ms) {
  return Math.round(ms * slowness());
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  console.log(Math.round(limitFor(Number(process.argv[2]) * 1000) / 1000));
}

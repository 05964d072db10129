#!/usr/bin/env bash
# The key-sequence fuzzer's long run: seeded texts and real X keys, pastes
# and clicks in the real program, every invariant checked; prints the seed
# and the shrunk case of every failure, and the figures (sequences, keys,
# time) at the end. It runs on an X server of its own (it sets the Danish
# layout there).
#   bench/keyfuzz.sh [build folder]
#   SEEDS=1-400 (a range, a list "3,17,40", or a count)   MINUTES=20 (stops after)
#   STRICT=1: step around none of the open faults of e2e/keyfuzz.mjs
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- node bench/keyfuzz.mjs

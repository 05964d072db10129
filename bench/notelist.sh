#!/usr/bin/env bash
# The note list on 500 notes: open to drawn, and each search key to painted,
# in the real program under Xvfb. BEFORE=<older program> measures it in the same run.
#   bench/notelist.sh [build folder]      (targets: <= 300 ms drawn, <= 33 ms per key)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=$PWD/$BUILD/penvik
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/notelist.mjs
fi
exec node bench/notelist.mjs

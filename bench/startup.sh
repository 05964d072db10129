#!/usr/bin/env bash
# Start-up and bridge timings of the real program under Xvfb.
#   bench/startup.sh [build folder]      (targets: start <= 700 ms median, round trip <= 0.3 ms)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=$PWD/$BUILD/penvik
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/startup.mjs
fi
exec node bench/startup.mjs

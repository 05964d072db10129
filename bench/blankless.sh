#!/usr/bin/env bash
# A 40 KB line without blanks against prose of the same size: opening and
# typing in the real program (target: as fast as the prose).
#   bench/blankless.sh [build folder]      (SIZE=, RUNS=, KEYS=)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/blankless.mjs
fi
exec node bench/blankless.mjs

#!/usr/bin/env bash
# The count in the corner of a 5 MB text with a goal: start to figures, last key
# to new count, in the real program.
#   bench/counts.sh [build folder]      (target: <= 300 ms after typing pauses)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/counts.mjs
fi
exec node bench/counts.mjs

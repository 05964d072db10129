#!/usr/bin/env bash
# SIGTERM with a text and a note open, words typed into both just before:
# the time until the program has ended, and whether both files hold them.
#   bench/ending.sh [build folder]      (goal: <= 1000 ms, every window flushed)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/ending.mjs
fi
exec node bench/ending.mjs

#!/usr/bin/env bash
# Whether the window waits for the Danish dictionary: exec -> the window shown
# with the dictionary as usual and with its load held back 3 s, interleaved.
#   bench/spell_start.sh [build folder]      (goal: the dictionary never on the path to the window)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
HOLD_SO=$(mktemp -d)/spell_start_hold.so
trap 'rm -rf "$(dirname "$HOLD_SO")"' EXIT
gcc -shared -fPIC -O2 -o "$HOLD_SO" bench/spell_start_hold.c -ldl
export HOLD_SO
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/spell_start.mjs
else
  node bench/spell_start.mjs
fi

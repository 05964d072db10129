#!/usr/bin/env bash
# The offer to join broken lines for a 5 MB hard-wrapped text, in the real
# program: start to offer, and the longest the page went without a frame while
# the lines were counted. The count alone, on this machine's node, for scale.
#   bench/joinoffer.sh [build folder]      (target: the page keeps drawing, no frame gap over 100 ms from the count)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/joinoffer.mjs
fi
exec node bench/joinoffer.mjs

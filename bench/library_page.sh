#!/usr/bin/env bash
# The library of 10,000 texts in the real program under Xvfb: Ctrl+O to the
# quick-open list painted, each key in it, the library panel's first search,
# and the first search of all texts after a start; each measured inside the
# page and from outside (XTest keys to the pixels, bench/paintlat.c; needs
# libx11-dev libxtst-dev libxdamage-dev).
#   [BEFORE=<an older build's program>] bench/library_page.sh [build folder]
#   (BEFORE measures the older program in the same rounds; OUTSIDE=only
#   only from outside)
#   (goals: <= 150 ms list, <= 33 ms per key, <= 300 ms panel, <= 100 ms first search)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/library_page.mjs
fi
exec node bench/library_page.mjs

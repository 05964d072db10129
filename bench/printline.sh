#!/usr/bin/env bash
# One long paragraph in the print view: a line of "[a](" repeated, a line of
# letters without a break, and prose as one paragraph, from Ctrl+P to the
# pages laid out, at several sizes (target: linear in the size).
#   bench/printline.sh [build folder]      (REPEATS=2500,10000,40000; RUNS=1; KINDS=;
#                                           LIMIT=<ms> per layout, 300000)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
case $BUILD in /*) ;; *) BUILD=$PWD/$BUILD ;; esac
export PENVIK_BIN=${PENVIK_BIN:-$BUILD/penvik}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/printline.mjs
fi
exec node bench/printline.mjs

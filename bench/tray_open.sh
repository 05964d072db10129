#!/usr/bin/env bash
# A text opened from the tray: exec of the second start -> the main window
# shown and its text painted, and the tray's PSS before it (bench/tray_open.mjs).
#   bench/tray_open.sh [build folder]   RUNS=<n> (5); SETTLE_S=<s> (12); BEFORE=<an older build's program>
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ -z "${PAINT_TOOL:-}" ]; then
  tool_dir=$(mktemp -d)
  trap 'rm -rf "$tool_dir"' EXIT
  gcc -O2 -o "$tool_dir/startup_paint" bench/startup_paint.c -lX11 -lXdamage
  export PAINT_TOOL=$tool_dir/startup_paint
fi
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1400x900x24 -br" dbus-run-session -- node bench/tray_open.mjs
  exit
fi
node bench/tray_open.mjs

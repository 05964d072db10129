#!/usr/bin/env bash
# Typing in the text of a shown 15 MB image, against the same text without
# the image and a heading: key press to the first changed pixels (keylat).
#   bench/imagealt.sh [build folder]   (goal: as fast as the heading)
#   KEYLAT_C=<keylat.c> the measuring tool's source (as for keylat.sh);
#   BEFORE=<an older build's program>; RUNS=<n>; KEYS=<n>; INTERVAL=<ms>; SHOTS=<folder>; see bench/imagealt.mjs
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. bench/keylat_tool.bash
build_keylat "$tmp/keylat"
export KEYLAT="$tmp/keylat"
if [ -z "${DISPLAY:-}" ]; then
  # A display of its own with a window manager, as a writer's desktop has.
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- sh -c 'xset r off; openbox >/dev/null 2>&1 & exec node bench/imagealt.mjs'
else
  # A key held past the repeat delay would type again while the program is slow.
  xset r off
  node bench/imagealt.mjs
fi

#!/usr/bin/env bash
# exec -> a 50 KB text painted in its window (its pixels on the X server)
# beside exec -> the window shown and the empty time between, cold (nothing
# running), a second text (a second start with another text while the first
# runs) and warm (a third start once the program is ready for it: for Penvik
# a text window open and the prepared window ready), and PSS with all child
# processes, under Xvfb, for the program and two Markdown editors packaged
# in Debian (ghostwriter, apostrophe) in the same run, with the program's
# medians over theirs.
#   bench/startup_text.sh [build folder]
#   (targets: cold painted faster than both, warm painted <= 150 ms, no empty window)
#   RUNS=<n> rounds (9); ONLY=<name> one program; WARM=0 cold starts only (no second or third start); LIMIT_S=<s> per start (30);
#   STARTUP_PAINT_DEBUG=1 shows each look at the screen;
#   BEFORE=<an older build's program> measures it in the same rounds (PREPARED=0 when
#   either build is one without a prepared text window)
# The two editors are installed here with apt when missing; they are comparison
# points only, never something the program or its tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}

. bench/peers.bash
install_missing ghostwriter:ghostwriter apostrophe:apostrophe

# The watch of the screen (libx11-dev, libxdamage-dev); PAINT_TOOL=<one built already>.
if [ -z "${PAINT_TOOL:-}" ]; then
  tool_dir=$(mktemp -d)
  trap 'rm -rf "$tool_dir"' EXIT
  gcc -O2 -o "$tool_dir/startup_paint" bench/startup_paint.c -lX11 -lXdamage
  export PAINT_TOOL=$tool_dir/startup_paint
fi

# A plain black root: a painted window is told from it.
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1400x900x24 -br" dbus-run-session -- node bench/startup_text.mjs
  exit
fi
node bench/startup_text.mjs

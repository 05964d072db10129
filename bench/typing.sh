#!/usr/bin/env bash
# Key press to painted character in a 50 KB and a 5 MB text, in the page of the
# real program, steady typing and typing while the autosave runs; then the same
# 50 KB text measured from outside (key on the X server -> first changed
# pixels, bench/keylat.sh) beside ghostwriter and apostrophe.
#   bench/typing.sh [build folder]      (targets: median <= 16 ms at 50 KB, <= 33 ms at 5 MB
#                                        in the page; outside no slower than ghostwriter)
#   OUTSIDE=0 leaves the outside measure out; OUTSIDE=only runs it alone.
#   PROFILE=1 OUTSIDE=0: where a key's time goes in the page instead (bench/typing.mjs).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ "${OUTSIDE:-1}" != only ]; then
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/typing.mjs
  else
    node bench/typing.mjs
  fi
fi
if [ "${OUTSIDE:-1}" != 0 ]; then
  # Each program gets a display and a D-Bus session of its own there; ONLY
  # names a case above, not a program.
  ONLY= bench/keylat.sh "$BUILD"
fi

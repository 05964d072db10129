#!/usr/bin/env bash
# Key press to painted character in a 50 KB and a 5 MB text, in the page of the
# real program, steady typing and typing while the autosave runs.
#   bench/typing.sh [build folder]      (targets: median <= 16 ms at 50 KB, <= 33 ms at 5 MB)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/typing.mjs
fi
exec node bench/typing.mjs

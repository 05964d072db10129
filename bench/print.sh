#!/usr/bin/env bash
# The print view and the PDF of a 1 MB text, in the real program under Xvfb.
#   bench/print.sh [build folder]      (targets: print view <= 5 s, PDF <= 10 s)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/print.mjs
fi
exec node bench/print.mjs

#!/usr/bin/env bash
# Pasted images: a 50 MB image saved, a 60 MB image refused, in the real
# program; a 20 MB PNG pasted and dropped from another program until linked.
#   bench/images.sh [build folder]      (targets: saved <= 1.5 s, refused <= 100 ms)
#   BEFORE=<an older build's program> measures it in the same rounds; RUNS=<n>
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/images.mjs
fi
exec node bench/images.mjs

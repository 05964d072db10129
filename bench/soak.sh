#!/usr/bin/env bash
# Memory while typing for an hour (MINUTES=60) into a 200 KB text, in the real
# program: the web process within 30 MB of minute 1, every character saved.
#   bench/soak.sh [build folder]      (MINUTES=5 for a shorter soak)
#   BUILDS=/tmp/a/penvik:/tmp/b/penvik bench/soak.sh   (several builds at once,
#   each with its slope in MB a minute; BEFORE=<program> adds an older one)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/soak.mjs
fi
exec node bench/soak.mjs

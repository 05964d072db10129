#!/usr/bin/env bash
# Time from exec until a typed key shows, with a 5 MB text on the command line.
#   bench/mainroad.sh [build folder]      (target <= 1.5 s)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=$PWD/$BUILD/penvik
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/mainroad.mjs
fi
exec node bench/mainroad.mjs

#!/usr/bin/env bash
# A 1 MB and a 5 MB text from the page to the disk, idle and with a busy
# process per CPU: the autosave, a save at once, and SIGTERM right after
# typing (the typing must be in the file).
#   bench/largesave.sh [build folder]     RUNS=3 SIZES=1,5 LOADS=idle,busy
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/largesave.mjs
fi
exec node bench/largesave.mjs

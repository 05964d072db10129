#!/usr/bin/env bash
# A new note from "note_new" to its window shown, with a ready spare window and
# without one, in the real program under Xvfb.
# BEFORE=<older program> measures it in the same run.
#   bench/newnote.sh [build folder]      (targets: <= 150 ms with the spare, <= 700 ms without)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=$PWD/$BUILD/penvik
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/newnote.mjs
fi
exec node bench/newnote.mjs

#!/usr/bin/env bash
# "spell_check_words" of 5,000 words through the bridge, in the real program.
#   [BEFORE=<older program>] bench/spellcheck_bridge.sh [build folder]      (target: <= 100 ms)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/spellcheck_bridge.mjs
fi
exec node bench/spellcheck_bridge.mjs

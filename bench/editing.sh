#!/usr/bin/env bash
# Keystrokes in a 5 MB text with hidden blocks and lists, in the editor state.
#   bench/editing.sh [build folder]      (a keystroke should stay well under one frame, 16 ms)
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/editing.mjs

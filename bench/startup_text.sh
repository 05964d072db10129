#!/usr/bin/env bash
# exec -> main window shown with a 50 KB text, and PSS with the web processes, under Xvfb.
#   bench/startup_text.sh [build folder]      (targets: <= 700 ms median, <= 250 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=$PWD/$BUILD/penvik
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/startup_text.mjs
fi
exec node bench/startup_text.mjs

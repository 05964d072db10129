#!/usr/bin/env bash
# A paste from another program through the X clipboard: Ctrl+V -> the text in
# the editor for 200 KB and 1 MB, beside the same transfer between two plain
# X clients.
#   bench/xpaste.sh [build folder]      (target: 1 MB within 1 s)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
gcc -O2 -o "$TMP/clipboard_read" bench/clipboard_read.c $(pkg-config --cflags --libs gtk+-3.0)
export CLIPBOARD_READ=$TMP/clipboard_read
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/xpaste.mjs
else
  node bench/xpaste.mjs
fi

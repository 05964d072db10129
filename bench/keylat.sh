#!/usr/bin/env bash
# Key press -> first changed pixels in a 50 KB text, from outside (XTest,
# XDamage and a pixel comparison), for the program beside ghostwriter and
# apostrophe in interleaved rounds, each on an Xvfb display of its own.
#   bench/keylat.sh [build folder]      (target: no slower than ghostwriter)
#   KEYLAT_C=<keylat.c> the measuring tool's source (../shared/tools/keylat.c
#   beside the checkout, else /work/shared/tools/keylat.c); see bench/keylat.mjs
# The two editors are installed with apt when missing; they are comparison
# points only, never something the program or its tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}

src=${KEYLAT_C:-}
if [ -z "$src" ]; then
  for c in "$PWD/../shared/tools/keylat.c" "$PWD/../../shared/tools/keylat.c" /work/shared/tools/keylat.c; do
    if [ -f "$c" ]; then src=$c; break; fi
  done
fi
[ -n "$src" ] && [ -f "$src" ] || { echo "keylat.c not found; set KEYLAT_C" >&2; exit 2; }

. bench/peers.bash
install_missing ghostwriter:ghostwriter apostrophe:apostrophe openbox:openbox

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The window manager activates the program's window; keylat's own focus call
# (on the frame) is left out.
cat >"$tmp/nofocus.h" <<'H'
#include <X11/Xlib.h>
#define XSetInputFocus(display, window, revert, time) ((void)0)
H
gcc -O2 -include "$tmp/nofocus.h" -o "$tmp/keylat" "$src" -lX11 -lXtst -lXdamage
KEYLAT="$tmp/keylat" node bench/keylat.mjs

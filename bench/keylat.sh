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

. bench/peers.bash
install_missing ghostwriter:ghostwriter apostrophe:apostrophe openbox:openbox

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. bench/keylat_tool.bash
build_keylat "$tmp/keylat"
KEYLAT="$tmp/keylat" node bench/keylat.mjs

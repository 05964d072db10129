#!/usr/bin/env bash
# Memory kept: the proportional memory (PSS) of each program with all its
# child processes (the program, WebKit's web and network processes, the
# sandbox and D-Bus helpers), 10 s after its window with a 50 KB text, and
# for the program also started hidden into the tray with no text (10 s after
# its page is ready). Ghostwriter and apostrophe are measured with the same
# text in the same rounds, interleaved. Each start runs as a plain user
# (nobody, when the bench runs as root) in a fresh home and D-Bus session,
# alone on an Xvfb display of its own. Medians over the rounds, the machine's
# load beside them, and each process's PSS split into private and shared.
# The anonymous pages' PSS (anon) is the figure to compare on a busy machine:
# the libraries' shared pages count less the more other programs map them.
#   bench/memory.sh [build folder]            (targets: one text <= ghostwriter, tray <= 200 MiB)
#   RUNS=<n> rounds (3); ONLY=<name> one program; CASE=text|tray one case;
#   SETTLE_S=<s> the wait (10);
#   BEFORE=<an older build's program> measures it in the same rounds (its
#   webext folder beside it); DETAIL=1 adds each process's largest mappings;
#   AS_USER=<name> the plain user (nobody); AS_USER= runs as the caller.
# The two editors are comparison points only, installed with apt when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export PENVIK_BIN=${PENVIK_BIN:-$PWD/$BUILD/penvik}

. bench/peers.bash
install_missing ghostwriter:ghostwriter apostrophe:apostrophe
exec node bench/memory.mjs

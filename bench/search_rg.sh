#!/usr/bin/env bash
# search_bench times `rg -l -i -F` over its generated texts beside
# "search_library" whenever ripgrep is on PATH. This installs ripgrep when it
# is missing and then runs the comparison; with ripgrep already there, `make
# bench` has run it, and this runs it again only when asked with --run.
#   bash bench/search_rg.sh [BUILD] [--run]
# PENVIK_SEARCH_CORPUS=<folder> keeps the 10,000 texts for later runs and for
# trying rg by hand (rg -l -i -F -- sølvbryllup <folder>).
set -euo pipefail
BUILD=${1:-build}
RUN=${2:-}
BENCH="$BUILD/search_bench"
if [ ! -x "$BENCH" ]; then
  echo "search_rg: $BENCH is not built (Google Benchmark missing?)" >&2
  exit 0
fi
if ! command -v rg >/dev/null 2>&1; then
  SUDO=$([ "$(id -u)" = 0 ] || echo sudo)
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq ripgrep
  RUN=--run
fi
if [ "$RUN" = "--run" ]; then
  exec "$BENCH"
fi

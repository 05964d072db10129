#!/usr/bin/env bash
# Filtering the library panel's index of 10,000 texts for two words.
#   bench/library_filter.sh [build folder]      (one render should stay within 10 ms)
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/library_filter.mjs

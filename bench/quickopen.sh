#!/usr/bin/env bash
# Quick-open's ranking of 20,000 texts for one keystroke (goal: at most 20 ms).
#   bench/quickopen.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/quickopen.mjs

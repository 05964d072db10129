#!/usr/bin/env bash
# Finding the precise-word marks in 100,000 words of prose.
#   bench/praecis.sh      (target: at most 300 ms)
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/praecis.mjs

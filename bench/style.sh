#!/usr/bin/env bash
# The Danish style check's analysis of 10,000 and 100,000 words of prose.
#   bench/style.sh [build folder]      (targets: at most 100 ms and 1 s; 1.5 s with word data)
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/style.mjs

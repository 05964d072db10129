#!/usr/bin/env bash
# The transform blocks tidy, quotes and join-lines, and the check "builtin: all",
# each on a 1 MB text.
#   bench/commands.sh [build folder]      (targets: <= 150 ms per block, <= 250 ms for the check)
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/commands.mjs

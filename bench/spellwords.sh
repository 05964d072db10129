#!/usr/bin/env bash
# The spelling words of a line without blanks against prose of the same size.
#   bench/spellwords.sh      (goal: linear, as fast as prose of the same size)
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/spellwords.mjs

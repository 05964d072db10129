#!/usr/bin/env bash
# Runs the end-to-end files one after another. A file that fails runs once
# more: on a loaded machine a wait on the real program can miss its moment,
# and a fault that is real fails twice. The files that failed twice fail the run.
# A file that hangs (a stuck driver session) is stopped after ten minutes and
# counts as failed.
set -u
cd "$(dirname "$0")/.."
files=("$@")
[ ${#files[@]} -eq 0 ] && files=(e2e/*.test.mjs)
failed=()
for f in "${files[@]}"; do
  if ! timeout -k 15 600 node --test --test-concurrency=1 "$f"; then
    echo "# $f failed; running it once more"
    timeout -k 15 600 node --test --test-concurrency=1 "$f" || failed+=("$f")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "# failed twice: ${failed[*]}"
  exit 1
fi

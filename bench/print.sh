#!/usr/bin/env bash
# The print view and the PDF of a 1 MB text, in the real program under Xvfb,
# beside LibreOffice converting the same text (made a Word file by pandoc) to
# PDF in the same rounds. Needs libreoffice-writer-nogui, pandoc and
# poppler-utils; installs the first two with apt-get when they are missing.
# A bench only: CI never runs it.
#   bench/print.sh [build folder]      (RUNS=3 rounds; KEEP=folder keeps the PDFs)
# Targets: the PDF from the key no slower than LibreOffice's; the page never
# held for more than 200 ms at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
# A relative build folder is the project's.
case $BUILD in /*) ;; *) BUILD=$PWD/$BUILD ;; esac
export PENVIK_BIN=${PENVIK_BIN:-$BUILD/penvik}
. bench/peers.bash
install_missing soffice:libreoffice-writer-nogui pandoc:pandoc
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/print.mjs
fi
exec node bench/print.mjs

# Sourced by the benches that measure with keylat: build_keylat <program>
# compiles /work/shared/tools/keylat.c (or ../shared/tools/keylat.c beside
# the checkout, or KEYLAT_C=) with its own focus call left out: the window
# manager activates the program's window, as a click would.
build_keylat() {
  local out=$1 src=${KEYLAT_C:-} c
  if [ -z "$src" ]; then
    for c in "$PWD/../shared/tools/keylat.c" "$PWD/../../shared/tools/keylat.c" /work/shared/tools/keylat.c; do
      if [ -f "$c" ]; then src=$c; break; fi
    done
  fi
  [ -n "$src" ] && [ -f "$src" ] || { echo "keylat.c not found; set KEYLAT_C" >&2; return 2; }
  printf '#include <X11/Xlib.h>\n#define XSetInputFocus(display, window, revert, time) ((void)0)\n' >"$out.nofocus.h"
  gcc -O2 -include "$out.nofocus.h" -o "$out" "$src" -lX11 -lXtst -lXdamage
}

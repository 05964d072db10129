# Sourced by benches (not one itself, so `make bench` leaves it): installs the
# programs a bench compares with when they are missing. They are comparison
# points only, never needed by the program or its tests; a failed install lets
# the bench go on without them.
#   install_missing <command>:<package> ...
install_missing() {
  local missing=() pair
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  echo "installing ${missing[*]} for the comparison" >&2
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >&2 ||
    echo "could not install ${missing[*]}; measuring without them" >&2
}

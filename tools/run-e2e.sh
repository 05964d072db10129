#!/usr/bin/env bash
# Runs the end-to-end files in parallel lanes. Each lane has its own X display
# (Xvfb), D-Bus session and unlocked keyring; each file already has its own
# HOME, so files in different lanes never meet. A lane takes the next file from
# a shared queue until the queue is empty; the slowest files are queued first.
#
# A file that fails runs once more in the same lane: on a loaded machine a wait
# on the real program can miss its moment, and a fault that is real fails
# twice. The files that failed twice fail the run. A file that hangs (a stuck
# driver session) is stopped after ten minutes and counts as failed; on a
# loaded machine that stop comes later, by the same measure as every wait in
# the tests (e2e/limits.mjs): ten minutes times the load per CPU (1 to 4),
# the highest seen while the file runs, times E2E_SLOW.
#
# The files that meet system libraries with a translated face (GTK's printing
# and file dialogs, the desktop's spell checker, the tray, dates and numbers,
# the library's sorting of "æ ø å") run a second time with LANG=da_DK.UTF-8:
# the program's first users run a Danish system, and a name that GTK
# translates (the file printer's, say) breaks only there.
#
#   tools/run-e2e.sh [FILE...]      all files when none is named
#   E2E_LANES=N                     lanes (default: half the CPUs, 1 to 6)
#   E2E_DANISH=0                    skip the Danish runs
#   E2E_LOAD=N                      N busy processes beside the files (N=cpus:
#                                   one per CPU), ended with the run
#   E2E_SLOW=F                      every time limit F times longer
set -u
cd "$(dirname "$0")/.."

# Each entry: a file, and why it runs in Danish too.
danish_files=(
  e2e/printpdf.test.mjs       # the print-to-file printer's name
  e2e/dialogtitles.test.mjs   # GTK's file dialogs and their titles
  e2e/folderchooser.test.mjs  # GTK's file dialogs
  e2e/spelling.test.mjs       # the desktop's spell checker and the Danish speller
  e2e/tray.test.mjs           # the tray menu and its host
  e2e/goal.test.mjs           # dates and numbers in the goal dialog
  e2e/library.test.mjs        # sorting of "æ ø å" in the library
  e2e/librarypanel.test.mjs   # the library panel's lists and dates
)

# The files that take longest go first, so no lane is left with a long file
# at the end.
slow_first=(
  e2e/shares.test.mjs e2e/synkflow.test.mjs e2e/ending.test.mjs e2e/endingpages.test.mjs e2e/notewindows.test.mjs
  e2e/printpdf.test.mjs e2e/aihelp.test.mjs e2e/audio.test.mjs e2e/synk.test.mjs
  e2e/tray.test.mjs e2e/update.test.mjs e2e/history.test.mjs e2e/versions.test.mjs
)

# A limit of $1 seconds on a quiet machine, for now.
limit_now() { node e2e/limits.mjs "$1" 2>/dev/null || echo "$1"; }

run_one() { # file lang log -> status of node --test
  local file=$1 lang=$2 log=$3 pid nap ended status limit now started=$SECONDS
  if [ "$lang" = default ]; then
    timeout -k 15 10h node --test --test-concurrency=1 "$file" >>"$log" 2>&1 &
  else
    LANG=$lang timeout -k 15 10h node --test --test-concurrency=1 "$file" >>"$log" 2>&1 &
  fi
  pid=$!
  # The stop of a hung file: checked every few seconds against the highest
  # limit the load has given so far. timeout passes the TERM on to the test
  # process and its children, and kills them 15 s later.
  limit=$(limit_now 600)
  while :; do
    sleep 5 &
    nap=$!
    wait -n -p ended "$pid" "$nap"
    status=$?
    if [ "$ended" = "$pid" ]; then
      kill "$nap" 2>/dev/null
      return "$status"
    fi
    now=$(limit_now 600)
    [ "$now" -gt "$limit" ] && limit=$now
    if [ $((SECONDS - started)) -ge "$limit" ]; then
      echo "# $file stopped: still running after $((SECONDS - started)) s, past its limit of $limit s (600 s on a quiet machine; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs)" >>"$log"
      kill -TERM "$pid" 2>/dev/null
      wait "$pid"
      return 124
    fi
  done
}

# One lane: take jobs from the queue (a folder of job files; whoever renames
# one first owns it) and report each as it ends.
lane() {
  local work=$1 lane_no=$2 job file lang log start secs
  while :; do
    job=
    for j in $(ls "$work/queue" 2>/dev/null | sort); do
      if mv "$work/queue/$j" "$work/taken/$j" 2>/dev/null; then job=$j; break; fi
    done
    [ -z "$job" ] && return 0
    read -r file lang <"$work/taken/$job"
    log="$work/logs/$job.log"
    start=$(date +%s)
    if run_one "$file" "$lang" "$log"; then
      echo "passed" >"$work/done/$job"
    else
      echo "# $file ($lang) failed; running it once more" >>"$log"
      if run_one "$file" "$lang" "$log"; then
        echo "passed on its second try" >"$work/done/$job"
      else
        echo "FAILED twice" >"$work/done/$job"
      fi
    fi
    secs=$(( $(date +%s) - start ))
    # Print the file's whole output at once so lanes never interleave lines.
    {
      flock 9
      echo "# ---- $file · LANG=$( [ "$lang" = default ] && echo "${LANG:-unset}" || echo "$lang") · lane $lane_no · $(cat "$work/done/$job") · ${secs} s"
      cat "$log"
    } 9>"$work/print.lock"
  done
}

if [ "${1:-}" = --lane ]; then
  shift
  lane "$@"
  exit 0
fi

files=("$@")
[ ${#files[@]} -eq 0 ] && files=(e2e/*.test.mjs)

cpus=$(nproc 2>/dev/null || echo 2)
lanes=${E2E_LANES:-$(( cpus / 2 ))}
[ "$lanes" -lt 1 ] && lanes=1
[ -z "${E2E_LANES:-}" ] && [ "$lanes" -gt 6 ] && lanes=6

work=$(mktemp -d /tmp/penvik-e2e-run.XXXXXX)
mkdir -p "$work/queue" "$work/taken" "$work/done" "$work/logs"
n=0
add_job() {
  n=$((n + 1))
  printf '%s %s\n' "$1" "$2" >"$work/queue/$(printf '%04d' "$n")-$(basename "$1" .test.mjs)-${2%%.*}"
}
has_locale() { locale -a 2>/dev/null | grep -qix 'da_DK.utf-\?8'; }
danish=1
if [ "${E2E_DANISH:-1}" = 0 ]; then
  danish=0
elif ! has_locale; then
  echo "# the locale da_DK.UTF-8 is missing (make deps-test makes it): no Danish runs"
  danish=0
fi
contains() { local x; for x in "${@:2}"; do [ "$x" = "$1" ] && return 0; done; return 1; }
ordered=()
for f in "${slow_first[@]}"; do contains "$f" "${files[@]}" && ordered+=("$f"); done
for f in "${files[@]}"; do contains "$f" "${ordered[@]}" || ordered+=("$f"); done
for f in "${ordered[@]}"; do
  add_job "$f" default
  if [ $danish = 1 ] && contains "$f" "${danish_files[@]}"; then add_job "$f" da_DK.UTF-8; fi
done
[ "$lanes" -gt "$n" ] && lanes=$n
echo "# $n end-to-end runs in $lanes lanes"

# Free display numbers, chosen here so lanes never race for one. Runs that
# start side by side (several checkouts on one machine) begin their search at
# different numbers.
displays=()
d=$((90 + RANDOM % 800))
while [ ${#displays[@]} -lt "$lanes" ]; do
  [ -e "/tmp/.X$d-lock" ] || [ -e "/tmp/.X11-unix/X$d" ] || displays+=("$d")
  d=$((d + 1))
done

# The background load: busy processes beside the files, ended with this run
# however it ends (a failure, Ctrl+C); each also ends by itself once the run
# is gone.
load_pids=()
stop_load() {
  [ ${#load_pids[@]} -gt 0 ] && kill "${load_pids[@]}" 2>/dev/null
  load_pids=()
}
busy=${E2E_LOAD:-0}
[ "$busy" = cpus ] && busy=$cpus
if [ "$busy" -gt 0 ] 2>/dev/null; then
  trap stop_load EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  runner=$$
  for _ in $(seq "$busy"); do
    (while kill -0 "$runner" 2>/dev/null; do :; done) &
    load_pids+=($!)
  done
  echo "# $busy busy processes run beside the files"
fi

started=$(date +%s)
pids=()
for i in $(seq 1 "$lanes"); do
  xvfb-run -n "${displays[$((i - 1))]}" -s "-screen 0 1280x1024x24" dbus-run-session -- sh -c \
    'echo -n penvik-test | HOME=$(mktemp -d) gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec bash tools/run-e2e.sh --lane "$0" "$1"' \
    "$work" "$i" &
  pids+=($!)
  sleep 1
done
for p in "${pids[@]}"; do wait "$p"; done

failed=()
retried=()
for d in "$work"/done/*; do
  [ -e "$d" ] || continue
  job=$(basename "$d")
  read -r file lang <"$work/taken/$job"
  case $(cat "$d") in
    passed) ;;
    passed*) retried+=("$file($lang)") ;;
    *) failed+=("$file($lang)") ;;
  esac
done
# A job no lane finished (a lane that died) fails the run too.
for t in "$work"/taken/* "$work"/queue/*; do
  [ -e "$t" ] || continue
  [ -e "$work/done/$(basename "$t")" ] || { read -r file lang <"$t"; failed+=("$file($lang): not finished"); }
done
stop_load
echo "# end-to-end: $n runs in $lanes lanes, $(( $(date +%s) - started )) s$([ "$busy" -gt 0 ] 2>/dev/null && echo " beside $busy busy processes"), load $(cut -d' ' -f1-3 /proc/loadavg) on $cpus CPUs"
[ ${#retried[@]} -gt 0 ] && echo "# passed on the second try: ${retried[*]}"
rm -rf "$work"
if [ ${#failed[@]} -gt 0 ]; then
  echo "# failed twice: ${failed[*]}"
  exit 1
fi
exit 0

#!/usr/bin/env bash
# What a run of the chanlog program costs before it does any work, against cat, in one run:
#
#   chanlog --version                     against  cat of the 1 KiB example > /dev/null
#   chanlog info of the 1 KiB example     against  the same
#   chanlog stats of 64 MiB of samples    against  cat FILE > /dev/null
#
# each alternately, in alternating order, after one unmeasured run of each, timed from the shell
# (fork and exec included, as a script calling the program pays them); printed are the median
# wall times and the median of the per-round ratios to cat, and the shared libraries the program
# loads (ldd).
#
#   bench/startup-vs-cat.sh [ROUNDS [STATS_ROUNDS]]   (default 100 and 21)
#
# Environment: CHANLOG_BUILD_DIR (default build/default under the repository), CHANLOG_BENCH_DIR
# (default /dev/shm), CHANLOG_BEFORE (another chanlog program, an earlier build say: it runs in
# the same rounds).
# Needs bash 5, GNU time (/usr/bin/time; common.sh asks for it), ldd and awk.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
chanlog=$build/tools/chanlog
make_recording=$build/bench/make-recording
before=${CHANLOG_BEFORE:-}
example=$root/examples/d00017
rounds=${1:-100}
stats_rounds=${2:-21}
base=${CHANLOG_BENCH_DIR:-/dev/shm}
require "$chanlog" "$make_recording" ${before:+"$before"} ldd
rounds_or_usage "$rounds" "$0 [ROUNDS [STATS_ROUNDS]]"
rounds_or_usage "$stats_rounds" "$0 [ROUNDS [STATS_ROUNDS]]"
need "$base" 80

work=$(mktemp -d "$base/chanlog-startup-vs-cat.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$make_recording" rec 8 2097152 # 64 MiB of samples

# time NAME COMMAND...: its wall time, standard output to /dev/null, appended to NAME.times.
time_one() {
  local name=$1 t0 t1
  shift
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  elapsed "$t0" "$t1" >>"$name.times"
}

# compare LABEL ROUNDS BASELINE_COMMAND -- NAME COMMAND [-- NAME COMMAND ...]
compare() {
  local label=$1 n=$2 round names=() commands=() i order
  shift 2
  local baseline=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do baseline+=("$1"); shift; done
  while [ $# -gt 0 ]; do
    shift
    names+=("$1")
    commands+=("$2")
    shift 2
  done
  rm -f ./*.times
  "${baseline[@]}" >/dev/null
  for i in "${!names[@]}"; do eval "${commands[$i]}" >/dev/null; done
  for ((round = 0; round < n; ++round)); do
    if ((round % 2 == 0)); then
      time_one base "${baseline[@]}"
      for i in "${!names[@]}"; do time_one "${names[$i]}" eval "${commands[$i]}"; done
    else
      for ((order = ${#names[@]} - 1; order >= 0; --order)); do
        time_one "${names[$order]}" eval "${commands[$order]}"
      done
      time_one base "${baseline[@]}"
    fi
  done
  printf '%s (%d rounds)\n' "$label" "$n"
  printf '  %-22s %9.2f ms\n' "cat" "$(median <base.times | awk '{ print $1 * 1000 }')"
  for i in "${!names[@]}"; do
    printf '  %-22s %9.2f ms   %5.2f x cat\n' "${names[$i]}" \
      "$(median <"${names[$i]}.times" | awk '{ print $1 * 1000 }')" \
      "$(paste base.times "${names[$i]}.times" | awk '{ print $2 / $1 }' | median)"
  done
}

runs=(-- "chanlog --version" "'$chanlog' --version" -- "chanlog info" "'$chanlog' info '$example'")
if [ -n "$before" ]; then
  runs+=(-- "before --version" "'$before' --version" -- "before info" "'$before' info '$example'")
fi
compare "Start-up" "$rounds" cat "$example" "${runs[@]}"

runs=(-- "chanlog stats" "'$chanlog' stats rec")
[ -n "$before" ] && runs+=(-- "before stats" "'$before' stats rec")
compare "stats of 64 MiB" "$stats_rounds" cat rec "${runs[@]}"

echo "Shared libraries (ldd lines)"
printf '  %-22s %4d\n' chanlog "$(ldd "$chanlog" | wc -l)"
[ -n "$before" ] && printf '  %-22s %4d\n' before "$(ldd "$before" | wc -l)"
exit 0

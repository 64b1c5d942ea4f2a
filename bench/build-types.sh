#!/usr/bin/env bash
# The build types side by side: each is configured and built in build/types/TYPE (the package's
# own flags for Release), then stats, merge, plot, export and Python's chanlog.load of the same
# recording run under each, alternately, in alternating order, held to one processor. Printed
# are the median wall times and, for each type, the median of its per-round ratios to the first
# type. The package builds Release: it should be as fast as the fastest here.
#
#   bench/build-types.sh [ROUNDS [TYPE...]]   (default 7 rounds; Release RelWithDebInfo)
#
# Environment: CHANLOG_BENCH_DIR (default /dev/shm), CHANLOG_BENCH_CPU (default: the last
# processor this shell may run on), CHANLOG_BUILD_JOBS (default 6).
# Needs bash 5, cmake and ninja, GNU time (/usr/bin/time), taskset, awk and /usr/bin/python3.
set -euo pipefail

CHANLOG_BUILD_DIR=${CHANLOG_BUILD_DIR:-}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-7}
shift || true
types=("$@")
((${#types[@]})) || types=(Release RelWithDebInfo)
base=${CHANLOG_BENCH_DIR:-/dev/shm}
jobs=${CHANLOG_BUILD_JOBS:-6}
cpu=${CHANLOG_BENCH_CPU:-$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' | tail -n 1 | sed 's/.*-//')}

for type in "${types[@]}"; do
  dir=$root/build/types/$type
  flags=()
  # What the package preset adds to a Release build (CMakePresets.json).
  [ "$type" = Release ] && flags=(-DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong"
    -DCMAKE_C_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong")
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCHANLOG_BUILD_TESTS=OFF \
    -DCHANLOG_BUILD_BENCH=ON "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
done

export CHANLOG_BUILD_DIR=$root/build/types/${types[0]}
source "$root/bench/common.sh"
rounds_or_usage "$rounds" "$0 [ROUNDS [TYPE...]]"
need "$base" 1200
work=$(mktemp -d "$base/chanlog-build-types.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/bench/make-recording" a 8 8388608 # 256 MiB
"$build/bench/make-recording" b 8 8388608
# The merge writes the next run (d00001, ...) here.
prepare_run() { rm -f out out.png out.csv d[0-9][0-9][0-9][0-9][0-9]; }

# run TYPE WORK: one run of WORK with the programs of TYPE.
run() {
  local dir=$root/build/types/$1
  case $2 in
    stats) measure "$1.$2" /dev/null taskset -c "$cpu" "$dir/tools/chanlog" stats a ;;
    merge) measure "$1.$2" /dev/null taskset -c "$cpu" "$dir/tools/chanlog" merge a b ;;
    plot) measure "$1.$2" /dev/null taskset -c "$cpu" "$dir/tools/chanlog" plot -o out.png a ;;
    export) measure "$1.$2" /dev/null taskset -c "$cpu" "$dir/tools/chanlog" export -o out.csv a ;;
    load) PYTHONPATH=$dir/python measure "$1.$2" /dev/null taskset -c "$cpu" /usr/bin/python3 \
      -c 'import sys, chanlog; chanlog.open(sys.argv[1]).load()' a ;;
  esac
}

echo "build types on processor $cpu, $rounds alternating rounds; load: $(uptime | sed 's/.*load/load/')"
printf '%-8s' work
for type in "${types[@]}"; do printf ' %16s' "$type ms"; done
for type in "${types[@]:1}"; do printf ' %16s' "$type:${types[0]}"; done
echo
for work_name in stats merge plot export load; do
  for type in "${types[@]}"; do run "$type" "$work_name"; done
  rm -f -- *.times *.rss
  for ((round = 0; round < rounds; ++round)); do
    if ((round % 2 == 0)); then
      for type in "${types[@]}"; do run "$type" "$work_name"; done
    else
      for ((i = ${#types[@]} - 1; i >= 0; --i)); do run "${types[i]}" "$work_name"; done
    fi
  done
  printf '%-8s' "$work_name"
  for type in "${types[@]}"; do
    printf ' %16.1f' "$(awk -v t="$(median <"$type.$work_name.times")" 'BEGIN { print t * 1000 }')"
  done
  for type in "${types[@]:1}"; do
    printf ' %16.2f' "$(paste "$type.$work_name.times" "${types[0]}.$work_name.times" |
      awk '{ print $1 / $2 }' | median)"
  done
  echo
done

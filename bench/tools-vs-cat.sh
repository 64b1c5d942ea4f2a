#!/usr/bin/env bash
# The chanlog program's subcommands against the plain tools that read and write the same bytes,
# side by side in one run: each pair alternately, in alternating order, after one unmeasured run
# of each; printed are the median wall times, the median of the per-round ratios and the largest
# peak memory (maximum resident set size) of each.
#
#   info  on a 2 GiB recording   against  info on the 1 KiB example (the work beyond opening)
#   stats on 1 GiB of samples    against  cat FILE > /dev/null, and numpy (bench/stats_numpy.py)
#   cut   of half the channels   against  cat FILE > out
#   cat   of two files (1 GiB)   against  cat a b > out
#   cmp   of two equal files     against  cmp a b
#
#   bench/tools-vs-cat.sh [ROUNDS]      (default 11 rounds; numpy gets a third of them)
#
# Environment: CHANLOG_BUILD_DIR (default build/default under the repository), CHANLOG_BENCH_DIR
# (default /dev/shm: on tmpfs, the program's own cost is measured, not the disk's).
# Needs bash 5, GNU time (/usr/bin/time, Debian package "time"), cmp (diffutils), awk, and numpy
# for /usr/bin/python3 (Debian package "python3-numpy"; without it numpy is left out).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CHANLOG_BUILD_DIR:-$root/build/default}
build=$(cd "$build" 2>/dev/null && pwd) || {
  echo "No build directory ${CHANLOG_BUILD_DIR:-$root/build/default}: build first (cmake --workflow --preset default)" >&2
  exit 1
}
chanlog=$build/tools/chanlog
make_recording=$build/bench/make-recording
numpy_stats=$root/bench/stats_numpy.py
example=$root/examples/d00017
rounds=${1:-11}
base=${CHANLOG_BENCH_DIR:-/dev/shm}

for program in "$chanlog" "$make_recording"; do
  if [ ! -x "$program" ]; then
    echo "$program is missing: build first (cmake --workflow --preset default)" >&2
    exit 1
  fi
done
if [ ! -x /usr/bin/time ]; then
  echo "/usr/bin/time is missing (Debian package \"time\")" >&2
  exit 1
fi
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
  echo "Usage: $0 [ROUNDS]" >&2
  exit 2
fi
have_numpy=1
/usr/bin/python3 -c 'import numpy' 2>/dev/null || have_numpy=0

# The inputs (2 GiB, 1 GiB twice, 512 MiB twice) and one output of 1 GiB at a time.
needed_kib=$((6 * 1024 * 1024 + 256 * 1024))
available_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if [ "$available_kib" -lt "$needed_kib" ]; then
  echo "$base has $((available_kib / 1024)) MiB free; the benchmark needs $((needed_kib / 1024)) MiB" >&2
  exit 1
fi

work=$(mktemp -d "$base/chanlog-tools-vs-cat.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { sort -g | tail -n 1; }

# Runs one command under GNU time (both sides pay for the same wrapper), its standard output to
# `out` or /dev/null, and keeps its time and peak memory under the name given.
measure() {
  local name=$1 sink=$2 t0 t1
  shift 2
  rm -f out
  t0=$(now)
  /usr/bin/time -f %M -o rss "$@" >"$sink"
  t1=$(now)
  elapsed "$t0" "$t1" >>"$name.times"
  cat rss >>"$name.rss"
}

# compare ROUNDS FIRST SECOND: the two functions alternately, in alternating order.
compare() {
  local n=$1 first=$2 second=$3
  rm -f -- *.times *.rss
  "$first"
  "$second"
  rm -f -- *.times *.rss
  for ((round = 0; round < n; ++round)); do
    if ((round % 2 == 0)); then
      "$first"
      "$second"
    else
      "$second"
      "$first"
    fi
  done
  rm -f out
}

# report LABEL NAME BASELINE: medians, the median of the per-round ratios and peak memory.
report() {
  local label=$1 name=$2 baseline=$3
  printf '%-34s %9.1f %9.1f %7.2f %9.1f %9.1f\n' "$label" \
    "$(awk -v t="$(median <"$name.times")" 'BEGIN { print t * 1000 }')" \
    "$(awk -v t="$(median <"$baseline.times")" 'BEGIN { print t * 1000 }')" \
    "$(paste "$name.times" "$baseline.times" | awk '{ print $1 / $2 }' | median)" \
    "$(awk -v k="$(maximum <"$name.rss")" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$(maximum <"$baseline.rss")" 'BEGIN { print k / 1024 }')"
}

echo "Making the inputs in $work ..."
"$make_recording" huge 16 33554432 # 2 GiB
"$make_recording" big 8 33554432   # 1 GiB
cp big same
"$make_recording" a 8 16777216 # 512 MiB each
"$make_recording" b 8 16777216

echo "chanlog against the plain tools, $rounds alternating rounds each"
echo "(wall time: medians in ms; ratio: median of the per-round ratios; RSS: the largest, MiB)"
printf '%-34s %9s %9s %7s %9s %9s\n' command time baseline ratio RSS "base RSS"

info_huge() { measure info /dev/null "$chanlog" info huge; }
info_tiny() { measure tiny /dev/null "$chanlog" info "$example"; }
compare $((rounds * 3)) info_huge info_tiny
report "chanlog info huge (2 GiB)" info tiny
printf '%-34s %9.2f ms\n' "  info huge less info of the example" \
  "$(awk -v a="$(median <info.times)" -v b="$(median <tiny.times)" 'BEGIN { print (a - b) * 1000 }')"

stats_big() { measure stats /dev/null "$chanlog" stats big; }
cat_big() { measure cat /dev/null cat big; }
compare "$rounds" stats_big cat_big
report "chanlog stats big (1 GiB)" stats cat
if ((have_numpy)); then
  numpy_big() { measure numpy /dev/null "$numpy_stats" big; }
  compare $(((rounds + 2) / 3)) numpy_big stats_big
  report "numpy stats_numpy.py big (: stats)" numpy stats
else
  echo "numpy: not measured (/usr/bin/python3 has no numpy)"
fi

cut_big() { measure cut /dev/null "$chanlog" cut -c ch0,ch1,ch2,ch3 -o out big; }
cat_big_out() { measure cat out cat big; }
compare "$rounds" cut_big cat_big_out
report "chanlog cut -c (4 of 8) -o out big" cut cat

cat_ab() { measure chanlog_cat /dev/null "$chanlog" cat -o out a b; }
cat_ab_out() { measure cat out cat a b; }
compare "$rounds" cat_ab cat_ab_out
report "chanlog cat -o out a b (1 GiB)" chanlog_cat cat

cmp_big() { measure chanlog_cmp /dev/null "$chanlog" cmp big same; }
cmp_plain() { measure cmp /dev/null cmp big same; }
compare "$rounds" cmp_big cmp_plain
report "chanlog cmp big same (1 GiB each)" chanlog_cmp cmp

#!/usr/bin/env bash
# merge-chanlog against `cat a b > out` of the same two inputs, which reads and writes the same
# bytes and is the floor for a merge. For inputs of 64 MiB, 512 MiB and 2 GiB in all (two
# recordings of 8 channels each), it runs the two alternately, in alternating order, and prints
# the median wall time of each, the median of the per-round ratios merge/cat and the peak memory
# (maximum resident set size). Then it times merging two recordings of 100,000 channels, where
# only the text parts and the listing count.
#
#   bench/merge-vs-cat.sh [ROUNDS]      (default 11 rounds per size)
#
# Environment: CHANLOG_BUILD_DIR (default build/default under the repository), CHANLOG_BENCH_DIR
# (default /dev/shm: on tmpfs, the program's own cost is measured, not the disk's).
# Needs bash 5, GNU time (/usr/bin/time, Debian package "time") and awk.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CHANLOG_BUILD_DIR:-$root/build/default}
build=$(cd "$build" 2>/dev/null && pwd) || {
  echo "No build directory ${CHANLOG_BUILD_DIR:-$root/build/default}: build first (cmake --workflow --preset default)" >&2
  exit 1
}
merge=$build/merge/merge-chanlog
make_recording=$build/bench/make-recording
rounds=${1:-11}
base=${CHANLOG_BENCH_DIR:-/dev/shm}

for program in "$merge" "$make_recording"; do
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

# The largest size needs its two inputs (2 GiB) and one output (2 GiB) at a time.
needed_kib=$((4 * 1024 * 1024 + 256 * 1024))
available_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if [ "$available_kib" -lt "$needed_kib" ]; then
  echo "$base has $((available_kib / 1024)) MiB free; the benchmark needs $((needed_kib / 1024)) MiB" >&2
  exit 1
fi

work=$(mktemp -d "$base/chanlog-merge-vs-cat.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { sort -g | tail -n 1; }
clean_outputs() { rm -f d0* last_data out; }

# Each run starts from the same directory state: no counter, so the merge names its run d00000
# and advances the counter, as a real run does; the output of the previous run is removed first.
# Both commands run under GNU time, so both pay for the same wrapper.
run_merge() {
  clean_outputs
  local t0 t1
  t0=$(now)
  /usr/bin/time -f %M -o rss "$merge" "$@" >/dev/null
  t1=$(now)
  [ -f d00000 ] || { echo "merge-chanlog wrote no run file" >&2; exit 1; }
  elapsed "$t0" "$t1" >>merge.times
  cat rss >>merge.rss
}

run_cat() {
  clean_outputs
  local t0 t1
  t0=$(now)
  /usr/bin/time -f %M -o rss cat "$@" >out
  t1=$(now)
  elapsed "$t0" "$t1" >>cat.times
  cat rss >>cat.rss
}

# Runs both `rounds` times, alternating which goes first, after one unmeasured round of each.
compare() {
  rm -f merge.times merge.rss cat.times cat.rss
  run_merge "$@"
  run_cat "$@"
  rm -f merge.times merge.rss cat.times cat.rss
  for ((round = 0; round < rounds; ++round)); do
    if ((round % 2 == 0)); then
      run_merge "$@"
      run_cat "$@"
    else
      run_cat "$@"
      run_merge "$@"
    fi
  done
  clean_outputs
}

report() {
  local label=$1 merge_median cat_median ratio_median
  merge_median=$(median <merge.times)
  cat_median=$(median <cat.times)
  ratio_median=$(paste merge.times cat.times | awk '{ print $1 / $2 }' | median)
  printf '%-8s %10.1f %10.1f %8.2f %12.1f %10.1f\n' "$label" \
    "$(awk -v t="$merge_median" 'BEGIN { print t * 1000 }')" \
    "$(awk -v t="$cat_median" 'BEGIN { print t * 1000 }')" "$ratio_median" \
    "$(awk -v k="$(maximum <merge.rss)" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$(maximum <cat.rss)" 'BEGIN { print k / 1024 }')"
}

echo "merge-chanlog a b  against  cat a b > out, in $base, $rounds alternating rounds per size"
echo "(wall time: medians in ms; ratio: median of the per-round ratios; RSS: the largest, MiB)"
printf '%-8s %10s %10s %8s %12s %10s\n' input merge cat ratio "merge RSS" "cat RSS"
# Two inputs of 8 channels each; 8 x 4 bytes per point per input.
for size in "64MiB 1048576" "512MiB 8388608" "2GiB 33554432"; do
  read -r label points <<<"$size"
  "$make_recording" a 8 "$points" a
  "$make_recording" b 8 "$points" b
  compare a b
  report "$label"
  rm -f a b
done

echo
echo "Two recordings of 100,000 channels and 10 points each: text parts and listing only"
"$make_recording" wide1 100000 10 p
"$make_recording" wide2 100000 10 q
rm -f merge.times merge.rss
run_merge wide1 wide2
rm -f merge.times merge.rss
for ((round = 0; round < rounds; ++round)); do run_merge wide1 wide2; done
clean_outputs
printf 'merge-chanlog wide1 wide2 >/dev/null: median %.1f ms, peak RSS %.1f MiB\n' \
  "$(awk -v t="$(median <merge.times)" 'BEGIN { print t * 1000 }')" \
  "$(awk -v k="$(maximum <merge.rss)" 'BEGIN { print k / 1024 }')"

#!/usr/bin/env bash
# chanlog plot against `cat FILE > /dev/null`, which reads the same bytes and is the floor for a
# picture drawn from every sample. On 1 GiB recordings (8 channels, and 1 channel), it runs the
# two alternately, in alternating order, and prints the median wall time of each, the median of
# the per-round ratios plot/cat and the peak memory (maximum resident set size) of the plot:
# all 8 channels, one channel of the 8 (-c), and the recording of one channel.
#
#   bench/plot-vs-cat.sh [ROUNDS]      (default 11 rounds per case)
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
chanlog=$build/tools/chanlog
make_recording=$build/bench/make-recording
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

# Two recordings of 1 GiB each.
needed_kib=$((2 * 1024 * 1024 + 64 * 1024))
available_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if [ "$available_kib" -lt "$needed_kib" ]; then
  echo "$base has $((available_kib / 1024)) MiB free; the benchmark needs $((needed_kib / 1024)) MiB" >&2
  exit 1
fi

work=$(mktemp -d "$base/chanlog-plot-vs-cat.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { sort -g | tail -n 1; }

# Both run under GNU time, so both pay for the same wrapper.
run_plot() {
  rm -f out.png
  local t0 t1
  t0=$(now)
  /usr/bin/time -f %M -o rss "$chanlog" plot "$@" -o out.png
  t1=$(now)
  [ -s out.png ] || { echo "chanlog plot wrote no picture" >&2; exit 1; }
  elapsed "$t0" "$t1" >>plot.times
  cat rss >>plot.rss
}

run_cat() {
  local t0 t1
  t0=$(now)
  /usr/bin/time -f %M -o rss cat "$1" >/dev/null
  t1=$(now)
  elapsed "$t0" "$t1" >>cat.times
}

# Runs both `rounds` times, alternating which goes first, after one unmeasured round of each.
# The first argument is the recording, the rest are options of the plot.
compare() {
  local file=$1
  rm -f plot.times plot.rss cat.times
  run_plot "$@"
  run_cat "$file"
  rm -f plot.times plot.rss cat.times
  for ((round = 0; round < rounds; ++round)); do
    if ((round % 2 == 0)); then
      run_plot "$@"
      run_cat "$file"
    else
      run_cat "$file"
      run_plot "$@"
    fi
  done
}

report() {
  local label=$1 plot_median cat_median ratio_median ratio_range
  plot_median=$(median <plot.times)
  cat_median=$(median <cat.times)
  paste plot.times cat.times | awk '{ print $1 / $2 }' | sort -g >ratios
  ratio_median=$(median <ratios)
  ratio_range="$(head -n 1 ratios)-$(tail -n 1 ratios)"
  printf '%-22s %10.1f %10.1f %8.2f %12s %10.1f\n' "$label" \
    "$(awk -v t="$plot_median" 'BEGIN { print t * 1000 }')" \
    "$(awk -v t="$cat_median" 'BEGIN { print t * 1000 }')" "$ratio_median" \
    "$(awk -v r="$ratio_range" 'BEGIN { split(r, v, "-"); printf "%.2f-%.2f", v[1], v[2] }')" \
    "$(awk -v k="$(maximum <plot.rss)" 'BEGIN { print k / 1024 }')"
}

echo "chanlog plot FILE -o out.png  against  cat FILE > /dev/null, in $base, $rounds alternating rounds"
echo "(wall time: medians in ms; ratio: median and range of the per-round ratios; RSS: the"
echo "largest, MiB)"
printf '%-22s %10s %10s %8s %12s %10s\n' recording plot cat ratio range "plot RSS"
"$make_recording" eight 8 33554432
"$make_recording" one 1 268435456
compare eight
report "8 channels, 1 GiB"
compare eight -c ch3
report "ch3 of 8, 1 GiB"
compare one
report "1 channel, 1 GiB"

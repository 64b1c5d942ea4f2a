#!/usr/bin/env bash
# merge-chanlog against `cat a b > out` of the same two inputs, which reads and writes the same
# bytes and is the floor a merge is held to. Each case runs the commands alternately, in
# alternating order, after one unmeasured round of each, and prints the median wall time of
# each, the median of the per-round ratios to cat and the peak memory (maximum resident set size):
#
#   tmpfs     8 + 8 channels at 64 MiB, 512 MiB and 2 GiB of input, on every processor
#   cores     the same held to one processor (64 MiB, 512 MiB, 2 GiB) and to two (512 MiB), cat too
#   shapes    1 + 1, 1 + 1000 and 100,000 + 100,000 channels at about 512 MiB
#   text      100,000 + 100,000 channels of 10 points, where the text parts are most of it
#   disk      8 + 8 channels, 512 MiB, on a disk, against `cat a b > out && sync out`, with the
#             inputs in the page cache (warm) and dropped from it before each run (cold)
#   floor     on one processor, 8 + 8 channels, 512 MiB: the two halves of any merge that brings
#             the samples into its own memory, each alone: reading the inputs
#             (`cat a b > /dev/null`) and writing as many bytes from memory (`dd` from
#             /dev/zero), beside `cat a b > out`, which has the kernel copy the pages without
#             bringing them into memory, and the merge (the baseline is not run here)
#
#   bench/merge-vs-cat.sh [ROUNDS [CASE...]]    (default 11 rounds, every case)
#
# Environment:
#   CHANLOG_BUILD_DIR      build to measure (default build/default under the repository)
#   CHANLOG_BASELINE       another merge-chanlog, run in the same rounds, with its own columns
#   CHANLOG_BENCH_DIR      scratch directory on tmpfs (default /dev/shm): there the program's own
#                          cost is measured, not the disk's
#   CHANLOG_DISK_DIR       scratch directory on a disk (default build/bench-disk under the
#                          repository)
#   CHANLOG_ONE_CPU        the processor for one core (default: the last this process may use)
#   CHANLOG_TWO_CPUS       the processors for two cores (default: the last two)
# The cold disk case needs root, to drop the page cache, and is left out otherwise. The machine
# may be shared: read medians and ratios, not single times.
# Needs bash 5, GNU time (/usr/bin/time, Debian package "time"), taskset (util-linux) and awk.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
merge=$build/merge/merge-chanlog
make_recording=$build/bench/make-recording
baseline=${CHANLOG_BASELINE:-}
if [ -n "$baseline" ]; then baseline=$(realpath "$baseline"); fi
rounds=${1:-11}
shift $(($# > 0 ? 1 : 0))
cases=("$@")
((${#cases[@]})) || cases=(tmpfs cores shapes text disk floor)
base=${CHANLOG_BENCH_DIR:-/dev/shm}
disk_base=${CHANLOG_DISK_DIR:-$root/build/bench-disk}

require "$merge" "$make_recording" ${baseline:+"$baseline"} taskset
rounds_or_usage "$rounds" "$0 [ROUNDS [tmpfs|cores|shapes|text|disk|floor]...]"
for c in "${cases[@]}"; do
  case $c in tmpfs | cores | shapes | text | disk | floor) ;; *) echo "Unknown case $c" >&2; exit 2 ;; esac
done
wants() { [[ " ${cases[*]} " == *" $1 "* ]]; }

# The processors this process may use, in order; one core is the last of them, two the last two.
mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; ++i) print i; else print $1 }')
one_cpu=${CHANLOG_ONE_CPU:-${cpus[-1]}}
two_cpus=${CHANLOG_TWO_CPUS:-${cpus[-2]:-${cpus[-1]}},${cpus[-1]}}

# The largest tmpfs case needs its two inputs (2 GiB) and one output (2 GiB) at a time.
if wants tmpfs || wants cores || wants shapes || wants text || wants floor; then need "$base" 4352; fi
if wants disk; then need "$disk_base" 1152; fi

work=$(mktemp -d "$base/chanlog-merge-vs-cat.XXXXXX")
disk_work=
cleanup() {
  rm -rf "$work"
  if [ -n "$disk_work" ]; then rm -rf "$disk_work"; fi
}
trap cleanup EXIT

ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t * 1000 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# What runs before each measured command: the outputs of the previous run removed (so that the
# merge names its run d00000 and advances the counter, as a real run does), and for the cold
# disk case the page cache dropped.
cold=0
prepare_run() {
  rm -f d0* last_data out
  if ((cold)); then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  fi
}


# alternate RUN NAME...: `RUN NAME` for each name, once unmeasured, then in each of the rounds,
# in alternating order.
alternate() {
  local run=$1 name round k
  shift
  local -a names=("$@")
  rm -f ./*.times ./*.rss
  for name in "${names[@]}"; do "$run" "$name"; done
  rm -f ./*.times ./*.rss
  for ((round = 0; round < rounds; ++round)); do
    if ((round % 2 == 0)); then
      for name in "${names[@]}"; do "$run" "$name"; done
    else
      for ((k = ${#names[@]} - 1; k >= 0; --k)); do "$run" "${names[k]}"; done
    fi
  done
  prepare_run
}

# compare PIN REFERENCE INPUT1 INPUT2: the reference (`cat`, or `sync` for `cat a b > out &&
# sync out`), the merge and the baseline, each under `taskset -c PIN` unless PIN is "-", in
# alternating order.
compare() {
  local pin=$1 reference=$2 a=$3 b=$4
  local -a run_on=()
  [ "$pin" = - ] || run_on=(taskset -c "$pin")
  local -a names=(cat merge)
  [ -z "$baseline" ] || names+=(baseline)
  one() {
    case $1 in
      cat)
        if [ "$reference" = sync ]; then
          measure cat /dev/null "${run_on[@]}" sh -c 'cat "$1" "$2" > out && sync out' sh "$a" "$b"
        else
          measure cat out "${run_on[@]}" cat "$a" "$b"
        fi
        ;;
      merge) measure merge /dev/null "${run_on[@]}" "$merge" "$a" "$b" ;;
      baseline) measure baseline /dev/null "${run_on[@]}" "$baseline" "$a" "$b" ;;
    esac
  }
  alternate one "${names[@]}"
}

ratio() { paste "$1.times" cat.times | awk '{ print $1 / $2 }' | median; }
header() {
  printf '%-34s %9s %9s %6s' case "cat ms" "merge ms" ratio
  [ -z "$baseline" ] || printf ' %9s %6s' "base ms" ratio
  printf ' %9s %9s' "merge MiB" "cat MiB"
  [ -z "$baseline" ] || printf ' %9s' "base MiB"
  printf '\n'
}
report() {
  printf '%-34s %9s %9s %6.2f' "$1" "$(ms "$(median <cat.times)")" \
    "$(ms "$(median <merge.times)")" "$(ratio merge)"
  [ -z "$baseline" ] || printf ' %9s %6.2f' "$(ms "$(median <baseline.times)")" "$(ratio baseline)"
  printf ' %9s %9s' "$(mib "$(maximum <merge.rss)")" "$(mib "$(maximum <cat.rss)")"
  [ -z "$baseline" ] || printf ' %9s' "$(mib "$(maximum <baseline.rss)")"
  printf '\n'
}

make_inputs() {  # A_CHANNELS B_CHANNELS POINTS
  "$make_recording" a "$1" "$3" a
  "$make_recording" b "$2" "$3" b
}

echo "merge-chanlog a b against cat a b > out, $rounds alternating rounds per case${baseline:+, baseline $baseline}"
echo "(wall time: medians; ratio: median of the per-round ratios to cat; memory: the largest peak RSS)"
echo "(one core: processor $one_cpu; two cores: processors $two_cpus)"
header
cd "$work"
# Two inputs of 8 channels each: 8 x 4 bytes per point per input.
sizes=("64MiB 1048576" "512MiB 8388608" "2GiB 33554432")
if wants tmpfs || wants cores; then
  for size in "${sizes[@]}"; do
    read -r label points <<<"$size"
    make_inputs 8 8 "$points"
    if wants tmpfs; then
      compare - cat a b
      report "tmpfs 8+8 $label"
    fi
    if wants cores; then
      compare "$one_cpu" cat a b
      report "tmpfs 8+8 $label, one core"
      if [ "$label" = 512MiB ]; then
        compare "$two_cpus" cat a b
        report "tmpfs 8+8 $label, two cores"
      fi
    fi
    rm -f a b
  done
fi
if wants shapes; then
  for shape in "1 1 67108864" "1 1000 134080" "100000 100000 671"; do
    read -r first second points <<<"$shape"
    make_inputs "$first" "$second" "$points"
    compare - cat a b
    report "tmpfs $first+$second x $points points"
    rm -f a b
  done
fi
if wants text; then
  make_inputs 100000 100000 10
  compare - cat a b
  report "tmpfs 100000+100000 x 10 points"
  rm -f a b
fi
if wants disk; then
  disk_work=$(mktemp -d "$disk_base/chanlog-merge-vs-cat.XXXXXX")
  cd "$disk_work"
  make_inputs 8 8 8388608
  sync
  compare - sync a b
  report "disk 8+8 512MiB, warm"
  if [ "$(id -u)" = 0 ] && (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
    cold=1
    compare - sync a b
    cold=0
    report "disk 8+8 512MiB, cold"
  else
    echo "disk 8+8 512MiB, cold: left out (dropping the page cache needs root)"
  fi
fi
if wants floor; then
  make_inputs 8 8 8388608
  bytes=$(($(stat -c %s a) + $(stat -c %s b)))
  one_floor() {
    case $1 in
      cat) measure cat out taskset -c "$one_cpu" cat a b ;;
      merge) measure merge /dev/null taskset -c "$one_cpu" "$merge" a b ;;
      read) measure read /dev/null taskset -c "$one_cpu" cat a b ;;
      write)
        measure write out taskset -c "$one_cpu" \
          dd if=/dev/zero bs=1M count="$bytes" iflag=count_bytes status=none
        ;;
    esac
  }
  alternate one_floor cat merge read write
  paste read.times write.times | awk '{ print $1 + $2 }' >floor.times
  echo
  echo "one core, 8+8 512MiB: cat a b > out $(ms "$(median <cat.times)") ms, merge $(ms "$(median <merge.times)") ms ($(printf %.2f "$(ratio merge)")x cat),"
  echo "  reading the inputs $(ms "$(median <read.times)") ms + writing the bytes $(ms "$(median <write.times)") ms = $(ms "$(median <floor.times)") ms ($(printf %.2f "$(ratio floor)")x cat)"
  rm -f a b
fi

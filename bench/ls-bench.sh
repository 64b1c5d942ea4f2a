#!/usr/bin/env bash
# chanlog ls over directories of many runs, with a warm cache, beside `ls -l` of the same
# directory (a stat of each file, no open or read) or `chanlog info` of every file (a whole
# reader each, which reads 64 KiB of a file where the listing reads 4); each pair alternately, in
# alternating order, after one unmeasured run of each. Printed are the median wall times, the
# time per run, the median of the per-round ratios and the largest peak memory (maximum resident
# set size).
#
#   1,000, 10,000 and 100,000 runs of 3 channels x 100 points (1,235 bytes, a text part of 35):
#                 the cost per run, to show it does not grow with their number
#   the same 10,000 as JSON, as CSV, and filtered
#   10,000 runs of 8 channels x 2,048 points (64 KiB each), against chanlog info of each
#   10,000 runs of 300 channels (a text part of about 9 KiB, more than the first read)
#   10,000 runs on a disk (ext4 in build/bench-disk), warm
#
#   bench/ls-bench.sh [ROUNDS]      (default 11 rounds)
#
# Environment: CHANLOG_BUILD_DIR (default build/default under the repository), CHANLOG_BENCH_DIR
# (default /dev/shm), CHANLOG_DISK_DIR (default build/bench-disk under the repository).
# Needs bash 5, GNU time (/usr/bin/time, Debian package "time"), GNU ls and /usr/bin/python3
# (to make 100,000 files in seconds rather than by a process each).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
chanlog=$build/tools/chanlog
make_recording=$build/bench/make-recording
rounds=${1:-11}
base=${CHANLOG_BENCH_DIR:-/dev/shm}
disk_base=${CHANLOG_DISK_DIR:-$root/build/bench-disk}
require "$chanlog" "$make_recording" /usr/bin/python3
rounds_or_usage "$rounds" "$0 [ROUNDS]"
# 121,000 small runs, 10,000 of 64 KiB and 10,000 of 300 channels (19 KiB each), with a block
# each for the small ones; the disk gets 10,000 small ones.
need "$base" 1500
need "$disk_base" 100

work=$(mktemp -d "$base/chanlog-ls-bench.XXXXXX")
disk_work=$(mktemp -d "$disk_base/chanlog-ls-bench.XXXXXX")
trap 'rm -rf "$work" "$disk_work"' EXIT
cd "$work"

# make_runs DIR N RECORDING: N copies of RECORDING named d00000 ... in DIR, and a file that is
# no recording, which is looked at and left out.
make_runs() {
  mkdir -p "$1"
  /usr/bin/python3 - "$1" "$2" "$3" <<'EOF'
import sys
directory, n, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = open(source, "rb").read()
for i in range(n):
    with open(f"{directory}/d{i:05d}", "wb") as f:
        f.write(data)
with open(f"{directory}/notes.txt", "w") as f:
    f.write("not a recording\n")
EOF
}

echo "Making the runs in $work and $disk_work ..."
"$make_recording" small 3 100
"$make_recording" medium 8 2048
"$make_recording" wide 300 8 channel_with_a_longer_name_
for n in 1000 10000 100000; do make_runs "runs$n" "$n" small; done
make_runs medium10000 10000 medium
make_runs wide10000 10000 wide
make_runs "$disk_work/runs10000" 10000 small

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
}

# report LABEL NAME BASELINE RUNS: medians, per run, the median of the per-round ratios, peak RSS.
report() {
  local label=$1 name=$2 baseline=$3 runs=$4
  printf '%-36s %9.1f %8.2f %9.1f %7.2f %8.1f %8.1f\n' "$label" \
    "$(awk -v t="$(median <"$name.times")" 'BEGIN { print t * 1000 }')" \
    "$(awk -v t="$(median <"$name.times")" -v n="$runs" 'BEGIN { print t * 1e6 / n }')" \
    "$(awk -v t="$(median <"$baseline.times")" 'BEGIN { print t * 1000 }')" \
    "$(paste "$name.times" "$baseline.times" | awk '{ print $1 / $2 }' | median)" \
    "$(awk -v k="$(maximum <"$name.rss")" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$(maximum <"$baseline.rss")" 'BEGIN { print k / 1024 }')"
}

echo "chanlog ls against ls -l (or chanlog info), $rounds alternating rounds each"
echo "(wall time: medians in ms; per run in us; ratio: median of the per-round ratios; RSS: MiB)"
printf '%-36s %9s %8s %9s %7s %8s %8s\n' command time "per run" baseline ratio RSS "base RSS"

for n in 1000 10000 100000; do
  eval "ls_$n() { measure ls$n /dev/null \"\$chanlog\" ls runs$n; }"
  eval "plain_$n() { measure plain$n /dev/null ls -l runs$n; }"
  compare "$rounds" "ls_$n" "plain_$n"
  report "chanlog ls, $n runs (: ls -l)" "ls$n" "plain$n" "$n"
done

json_10000() { measure json /dev/null "$chanlog" ls --json runs10000; }
compare "$rounds" json_10000 plain_10000
report "chanlog ls --json, 10000 runs" json plain10000 10000
csv_10000() { measure csv /dev/null "$chanlog" ls --csv runs10000; }
compare "$rounds" csv_10000 plain_10000
report "chanlog ls --csv, 10000 runs" csv plain10000 10000
filter_10000() { measure filter /dev/null "$chanlog" ls --channel ch2 --rate 1000 runs10000; }
compare "$rounds" filter_10000 plain_10000
report "chanlog ls --channel --rate, 10000" filter plain10000 10000

(cd medium10000 && printf '%s\n' d* >../names10000)
medium_ls() { measure medium /dev/null "$chanlog" ls medium10000; }
info_each() {
  measure info /dev/null bash -c 'cd medium10000 && xargs -a ../names10000 "$0" info' "$chanlog"
}
compare "$rounds" medium_ls info_each
report "ls, 10000 of 64 KiB (: info of each)" medium info 10000

wide_ls() { measure wide /dev/null "$chanlog" ls wide10000; }
wide_plain() { measure wideplain /dev/null ls -l wide10000; }
compare "$rounds" wide_ls wide_plain
report "chanlog ls, 10000 runs of 300 ch" wide wideplain 10000

disk_ls() { measure disk /dev/null "$chanlog" ls "$disk_work/runs10000"; }
disk_plain() { measure diskplain /dev/null ls -l "$disk_work/runs10000"; }
compare "$rounds" disk_ls disk_plain
report "chanlog ls, 10000 runs on ext4" disk diskplain 10000

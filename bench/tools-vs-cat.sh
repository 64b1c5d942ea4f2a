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
# (default /dev/shm: on tmpfs, the program's own cost is measured, not the disk's), CHANLOG_BEFORE
# (another chanlog program, an earlier build say: it runs in the same rounds, and its time and
# ratio to the baseline are printed too).
# Needs bash 5, GNU time (/usr/bin/time, Debian package "time"), cmp (diffutils), awk, and numpy
# for /usr/bin/python3 (Debian package "python3-numpy"; without it numpy is left out).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
chanlog=$build/tools/chanlog
before=${CHANLOG_BEFORE:-}
make_recording=$build/bench/make-recording
numpy_stats=$root/bench/stats_numpy.py
example=$root/examples/d00017
rounds=${1:-11}
base=${CHANLOG_BENCH_DIR:-/dev/shm}
require "$chanlog" "$make_recording" ${before:+"$before"} cmp
rounds_or_usage "$rounds" "$0 [ROUNDS]"
have_numpy=1
/usr/bin/python3 -c 'import numpy' 2>/dev/null || have_numpy=0
# The inputs (2 GiB, 1 GiB twice, 512 MiB twice) and one output of 1 GiB at a time.
need "$base" $((6 * 1024 + 256))

work=$(mktemp -d "$base/chanlog-tools-vs-cat.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
prepare_run() { rm -f out; }


# compare ROUNDS FIRST SECOND [THIRD]: the functions alternately, in alternating order.
compare() {
  local n=$1 f
  shift
  local -a each=("$@") backwards=()
  for ((f = ${#each[@]} - 1; f >= 0; --f)); do backwards+=("${each[f]}"); done
  rm -f -- *.times *.rss
  for f in "${each[@]}"; do "$f"; done
  rm -f -- *.times *.rss
  for ((round = 0; round < n; ++round)); do
    if ((round % 2 == 0)); then
      for f in "${each[@]}"; do "$f"; done
    else
      for f in "${backwards[@]}"; do "$f"; done
    fi
  done
  rm -f out
}

# run_before: what $before_of runs, with CHANLOG_BEFORE as the program and "before" as its name.
run_before() {
  local chanlog=$before
  "$before_of" before
}

# report LABEL NAME BASELINE: medians, the median of the per-round ratios and peak memory.
report() {
  local label=$1 name=$2 baseline=$3
  printf '%-34s %9.1f %9.1f %7.2f %9.1f %9.1f' "$label" \
    "$(awk -v t="$(median <"$name.times")" 'BEGIN { print t * 1000 }')" \
    "$(awk -v t="$(median <"$baseline.times")" 'BEGIN { print t * 1000 }')" \
    "$(paste "$name.times" "$baseline.times" | awk '{ print $1 / $2 }' | median)" \
    "$(awk -v k="$(maximum <"$name.rss")" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$(maximum <"$baseline.rss")" 'BEGIN { print k / 1024 }')"
  if [ -f before.times ]; then
    printf ' %9.1f %7.2f' "$(awk -v t="$(median <before.times)" 'BEGIN { print t * 1000 }')" \
      "$(paste before.times "$baseline.times" | awk '{ print $1 / $2 }' | median)"
  fi
  echo
}

echo "Making the inputs in $work ..."
"$make_recording" huge 16 33554432 # 2 GiB
"$make_recording" big 8 33554432   # 1 GiB
cp big same
"$make_recording" a 8 16777216 # 512 MiB each
"$make_recording" b 8 16777216

echo "chanlog against the plain tools, $rounds alternating rounds each"
echo "(wall time: medians in ms; ratio: median of the per-round ratios; RSS: the largest, MiB)"
printf '%-34s %9s %9s %7s %9s %9s' command time baseline ratio RSS "base RSS"
[ -n "$before" ] && printf ' %9s %7s' before ratio
echo

info_huge() { measure "${1:-info}" /dev/null "$chanlog" info huge; }
info_tiny() { measure tiny /dev/null "$chanlog" info "$example"; }
before_of=info_huge
compare $((rounds * 3)) info_huge info_tiny ${before:+run_before}
report "chanlog info huge (2 GiB)" info tiny
printf '%-34s %9.2f ms\n' "  info huge less info of the example" \
  "$(awk -v a="$(median <info.times)" -v b="$(median <tiny.times)" 'BEGIN { print (a - b) * 1000 }')"

stats_big() { measure "${1:-stats}" /dev/null "$chanlog" stats big; }
cat_big() { measure cat /dev/null cat big; }
before_of=stats_big
compare "$rounds" stats_big cat_big ${before:+run_before}
report "chanlog stats big (1 GiB)" stats cat
if ((have_numpy)); then
  numpy_big() { measure numpy /dev/null "$numpy_stats" big; }
  rm -f before.times
  compare $(((rounds + 2) / 3)) numpy_big stats_big
  report "numpy stats_numpy.py big (: stats)" numpy stats
else
  echo "numpy: not measured (/usr/bin/python3 has no numpy)"
fi

cut_big() { measure "${1:-cut}" /dev/null "$chanlog" cut -c ch0,ch1,ch2,ch3 -o out big; }
cat_big_out() { measure cat out cat big; }
before_of=cut_big
compare "$rounds" cut_big cat_big_out ${before:+run_before}
report "chanlog cut -c (4 of 8) -o out big" cut cat

cat_ab() { measure "${1:-chanlog_cat}" /dev/null "$chanlog" cat -o out a b; }
cat_ab_out() { measure cat out cat a b; }
before_of=cat_ab
compare "$rounds" cat_ab cat_ab_out ${before:+run_before}
report "chanlog cat -o out a b (1 GiB)" chanlog_cat cat

cmp_big() { measure "${1:-chanlog_cmp}" /dev/null "$chanlog" cmp big same; }
cmp_plain() { measure cmp /dev/null cmp big same; }
before_of=cmp_big
compare "$rounds" cmp_big cmp_plain ${before:+run_before}
report "chanlog cmp big same (1 GiB each)" chanlog_cmp cmp

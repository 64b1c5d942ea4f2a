#!/usr/bin/env bash
# chanlog stats against `cat FILE > /dev/null` held to a number of processors, over recordings
# of 8 channels whose text parts differ in length (modulo 64), which decides where the samples
# stand against the pages and cache lines of the reads. Each pair runs alternately, in
# alternating order, after one unmeasured run of each; printed are the median wall times and the
# median of the per-round ratios. With a second program (BEFORE, say the build of an earlier
# commit), it runs as a third in every round, so that before and after come from the same rounds.
#
#   bench/stats-vs-cat.sh [ROUNDS [MIB [CORES [HEADER_PADS]]]]
#     ROUNDS       default 7
#     MIB          sample block sizes in MiB, comma separated (default 64,512,2048)
#     CORES        processor counts, comma separated (default 1,2,7); the processors used are
#                  the last ones this shell may run on
#     HEADER_PADS  bytes added to the first channel's name, comma separated (default
#                  0,1,2,3,5,17,38,63: eight lengths of the text part modulo 64)
#
# Environment: CHANLOG_BUILD_DIR (default build/default), CHANLOG_BENCH_DIR (default /dev/shm),
# CHANLOG_BEFORE (another chanlog program to run beside it).
# Needs bash 5, GNU time (/usr/bin/time), taskset (util-linux) and awk.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
chanlog=$build/tools/chanlog
make_recording=$build/bench/make-recording
before=${CHANLOG_BEFORE:-}
rounds=${1:-7}
IFS=, read -r -a sizes <<<"${2:-64,512,2048}"
IFS=, read -r -a core_counts <<<"${3:-1,2,7}"
IFS=, read -r -a pads <<<"${4:-0,1,2,3,5,17,38,63}"
base=${CHANLOG_BENCH_DIR:-/dev/shm}
require "$chanlog" "$make_recording" ${before:+"$before"} taskset
rounds_or_usage "$rounds" "$0 [ROUNDS [MIB [CORES [HEADER_PADS]]]]"
largest=0
for s in "${sizes[@]}"; do ((s > largest)) && largest=$s; done
need "$base" $((largest * 2 + 64))

mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; ++i) print i; else print $1 }')

work=$(mktemp -d "$base/chanlog-stats-vs-cat.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# padded SOURCE SAMPLE_BYTES PAD TARGET: SOURCE with PAD more bytes in its first channel's name.
padded() {
  local header_bytes name_tail
  header_bytes=$(($(stat -c %s "$1") - $2))
  name_tail=$(printf '%*s' "$3" '' | tr ' ' x)
  { head -c "$header_bytes" "$1" | sed "2s/^ch0 /ch0$name_tail /"; tail -c "+$((header_bytes + 1))" "$1"; } >"$4"
}

echo "stats against cat, $rounds alternating rounds each; load: $(uptime | sed 's/.*load/load/')"
printf '%-10s %5s %6s %6s %9s %9s %7s' size cores header text stats cat ratio
[ -n "$before" ] && printf ' %9s %7s' before ratio
echo

for mib in "${sizes[@]}"; do
  "$make_recording" plain 8 $((mib * 32768))
  for pad in "${pads[@]}"; do
    if ((pad == 0)); then ln -f plain rec; else padded plain $((mib * 1048576)) "$pad" rec; fi
    text=$(($(stat -c %s rec) - mib * 1048576))
    for n in "${core_counts[@]}"; do
      pin=$(printf '%s\n' "${cpus[@]}" | tail -n "$n" | paste -sd,)
      rm -f -- *.times *.rss
      run_stats() { measure stats /dev/null taskset -c "$pin" "$chanlog" stats rec; }
      run_cat() { measure cat /dev/null taskset -c "$pin" cat rec; }
      run_before() { [ -z "$before" ] || measure before /dev/null taskset -c "$pin" "$before" stats rec; }
      run_stats; run_cat; run_before
      rm -f -- *.times *.rss
      for ((round = 0; round < rounds; ++round)); do
        if ((round % 2 == 0)); then run_stats; run_cat; run_before; else run_before; run_cat; run_stats; fi
      done
      printf '%-10s %5s %6s %6s %9.1f %9.1f %7.2f' "$mib MiB" "$n" "$pad" "$((text % 64))" \
        "$(awk -v t="$(median <stats.times)" 'BEGIN { print t * 1000 }')" \
        "$(awk -v t="$(median <cat.times)" 'BEGIN { print t * 1000 }')" \
        "$(paste stats.times cat.times | awk '{ print $1 / $2 }' | median)"
      [ -n "$before" ] && printf ' %9.1f %7.2f' \
        "$(awk -v t="$(median <before.times)" 'BEGIN { print t * 1000 }')" \
        "$(paste before.times cat.times | awk '{ print $1 / $2 }' | median)"
      echo
    done
    rm -f rec
  done
  rm -f plain rec
done

#!/usr/bin/env bash
# chanlog spectrogram against its peers at the same picture size, on one channel of 2^26 points
# (1000 a second, 18.6 hours; 256 MiB), exported to a float WAV for the peers:
#   chanlog       chanlog spectrogram -c ch0 --window 1024 --width 1200, every processor
#   chanlog-1cpu  the same on one processor (taskset)
#   sox           sox rec.wav -n spectrogram -x 1200 -y 513: a 1024-point DFT, over the same
#                 half-overlapping windows
#   sndfile       sndfile-spectrogram rec.wav 1200 600 (one window a column), where installed
# It runs them in turn, in an order that rotates each round after one unmeasured round, and
# prints the median wall time of each, the median of its per-round ratios to chanlog's and its
# peak memory (maximum resident set size).
#
#   bench/spectrogram-vs-sox.sh [ROUNDS]      (default 11 rounds)
#
# Environment: CHANLOG_BUILD_DIR (default build/default under the repository), CHANLOG_BENCH_DIR
# (default /dev/shm). Needs bash 5, GNU time (/usr/bin/time), awk, taskset and sox (Debian
# packages "time", "util-linux", "sox"); sndfile-spectrogram (package "sndfile-tools") if there.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
chanlog=$build/tools/chanlog
make_recording=$build/bench/make-recording
rounds=${1:-11}
base=${CHANLOG_BENCH_DIR:-/dev/shm}
require "$chanlog" "$make_recording" sox taskset
rounds_or_usage "$rounds" "$0 [ROUNDS]"
need "$base" 600  # the recording and its WAV, 256 MiB each

work=$(mktemp -d "$base/chanlog-spectrogram-vs-sox.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$make_recording" rec 1 67108864
"$chanlog" export rec -o rec.wav
one_cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')

contestants=(chanlog chanlog-1cpu sox)
command -v sndfile-spectrogram >/dev/null && contestants+=(sndfile)

run() {
  rm -f out.png
  case $1 in
    chanlog) measure chanlog /dev/null "$chanlog" spectrogram rec -c ch0 --window 1024 \
      --width 1200 -o out.png ;;
    chanlog-1cpu) measure chanlog-1cpu /dev/null taskset -c "$one_cpu" "$chanlog" spectrogram \
      rec -c ch0 --window 1024 --width 1200 -o out.png ;;
    sox) measure sox /dev/null sox rec.wav -n spectrogram -x 1200 -y 513 -o out.png ;;
    sndfile) measure sndfile /dev/null sndfile-spectrogram rec.wav 1200 600 out.png ;;
  esac
  [ -s out.png ] || { echo "$1 wrote no picture" >&2; exit 1; }
}

for name in "${contestants[@]}"; do run "$name"; done
for name in "${contestants[@]}"; do rm -f "$name.times" "$name.rss"; done
n=${#contestants[@]}
for ((round = 0; round < rounds; ++round)); do
  for ((i = 0; i < n; ++i)); do run "${contestants[(round + i) % n]}"; done
done

echo "spectrogram of 2^26 points (1 channel) at 1200 pixels wide, in $base, $rounds rounds, $(nproc) processors"
echo "(wall time: median in ms; ratio: median of the per-round ratios to chanlog's; RSS: the largest, MiB)"
printf '%-14s %10s %8s %10s\n' program time ratio RSS
for name in "${contestants[@]}"; do
  paste "$name.times" chanlog.times | awk '{ print $1 / $2 }' | sort -g >ratios
  printf '%-14s %10.1f %8.2f %10.1f\n' "$name" \
    "$(awk -v t="$(median <"$name.times")" 'BEGIN { print t * 1000 }')" "$(median <ratios)" \
    "$(awk -v k="$(maximum <"$name.rss")" 'BEGIN { print k / 1024 }')"
done

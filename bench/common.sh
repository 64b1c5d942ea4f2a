# What the benchmark scripts share; sourced, not run. It finds the build (CHANLOG_BUILD_DIR,
# default build/default under the repository), checks that programs and tools are there, that
# ROUNDS is a count and that a directory has room, and times commands.
#   root, build         the repository and the build measured
#   require PROGRAM...  each a built program or a command on PATH, or exit 1
#   rounds_or_usage N USAGE
#   need DIR MIB        exit 1 unless DIR has MIB MiB free
#   now, elapsed A B, median, maximum
#   measure NAME SINK COMMAND...   COMMAND under GNU time, its standard output to SINK; its wall
#                                  time and peak memory appended to NAME.times and NAME.rss;
#                                  before it, prepare_run if the script defines one

root=$(cd "$(dirname "${BASH_SOURCE[1]}")/.." && pwd)
build=${CHANLOG_BUILD_DIR:-$root/build/default}
build=$(cd "$build" 2>/dev/null && pwd) || {
  echo "No build directory ${CHANLOG_BUILD_DIR:-$root/build/default}: build first (cmake --workflow --preset default)" >&2
  exit 1
}

require() {
  local program
  for program in "$@"; do
    if [[ $program == /* ]]; then
      [ -x "$program" ] && continue
      echo "$program is missing: build first (cmake --workflow --preset default)" >&2
    else
      command -v "$program" >/dev/null && continue
      echo "$program is missing" >&2
    fi
    exit 1
  done
  [ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package \"time\")" >&2; exit 1; }
}

rounds_or_usage() {
  if ! [[ "$1" =~ ^[1-9][0-9]*$ ]]; then
    echo "Usage: $2" >&2
    exit 2
  fi
}

need() {
  local available
  mkdir -p "$1"
  available=$(df -Pk "$1" | awk 'NR == 2 { print $4 }')
  if [ "$available" -lt $(($2 * 1024)) ]; then
    echo "$1 has $((available / 1024)) MiB free; the benchmark needs $2 MiB there" >&2
    exit 1
  fi
}

now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { sort -g | tail -n 1; }

# Both sides of a comparison run under GNU time, so both pay for the same wrapper.
measure() {
  local name=$1 sink=$2 t0 t1
  shift 2
  if declare -F prepare_run >/dev/null; then prepare_run; fi
  t0=$(now)
  /usr/bin/time -f %M -o "$name.rss.last" "$@" >"$sink"
  t1=$(now)
  elapsed "$t0" "$t1" >>"$name.times"
  cat "$name.rss.last" >>"$name.rss"
}

#!/usr/bin/env bash
# The bash completion of chanlog, driven as bash drives it: COMP_WORDS and COMP_CWORD set, the
# completion function called, COMPREPLY compared.
#   completion_test.sh COMPLETION_SCRIPT CHANLOG_PROGRAM EXAMPLES_DIR
set -u
source "$1"
program=$2
cd "$3" || exit 2
failures=0

# Completes the last word of the given command line.
completions() {
  COMP_WORDS=("$program" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _chanlog
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

expect() {
  local want=$1
  shift
  local got
  got=$(completions "$@")
  if [[ $got != "$want" ]]; then
    echo "chanlog $*<TAB>: got '$got', want '$want'" >&2
    failures=$((failures + 1))
  fi
}

expect "spectrogram stats " "s"
expect "--points " cut --po
expect "--json " cmp d00017 d00041 --j
expect "x y z " cut d00017 -c ""
expect "y,x y,y y,z " cut d00017 -c "y,"
expect "force " plot d00041 -c "f"
expect "" plot d00041 -c "q"
expect "d00017 d00017.png " info d0001
expect "--max-duration --min-duration " ls --m
expect "" ls --min-duration 1
exit $((failures > 0))

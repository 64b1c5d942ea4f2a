#!/usr/bin/env bash
# Merges the example recordings: builds merge-chanlog if needed, copies examples/ to a scratch
# folder (build/example-run, so the shipped files stay as they are) and runs the tool there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/default
[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$build" --target merge-chanlog >/dev/null
work=$root/build/example-run
rm -rf "$work"
mkdir -p "$work"
cp "$root/examples/d00017" "$root/examples/d00041" "$root/examples/last_data" "$work/"
cd "$work"
echo "\$ cat last_data"
cat last_data
echo "\$ merge-chanlog d00017"
"$build/merge/merge-chanlog" d00017
echo "\$ ls"
ls
echo "\$ cat last_data"
cat last_data
echo "\$ head -n 6 d00042    # the text part of the new run; the samples follow"
head -n 6 d00042

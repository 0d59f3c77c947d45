#!/usr/bin/env bash
# Process compiler speed, side by side with a peer in the same run:
#   1. bench_trtgram: a generated process of 35,000 lines (control
#      structures, nested loops, many labels, table and file statements)
#      against `luac5.4 -p` on a Lua source of the same size and shape;
#   2. a compile-all run of 500 small processes into one archive;
#   3. growth of compile-all runs from 50 to 5,000 processes: the time per
#      process must stay flat (no whole-archive rewrite per object).
#   bench/trtbuild_bench.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
trt=$PWD/$build/devtools/trtbuild/trtbuild
[ -x "$trt" ] || { echo "build $trt first" >&2; exit 1; }
command -v luac5.4 > /dev/null || { echo "luac5.4 is needed (package lua5.4)" >&2; exit 1; }

work=$(mktemp -d /tmp/kvltrtbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r kvldir/lan "$work/"
echo "0:." > "$work/kvlvolumes"
export KVLDIR=$work

newapp() {
  rm -rf "$work/APP"
  mkdir -p "$work/APP/TRT" "$work/APP/MCHTRA"
  touch "$work/APP/.users"
}

# 1. Compile speed against luac5.4 -p (a process of 35,000 lines exceeds
# what one stored object holds: the compile itself is measured).
"$PWD/$build/bench/bench_trtgram"

seconds() { local s e; s=$(date +%s.%N); "$@" > /dev/null || return 1; e=$(date +%s.%N); echo "$e - $s" | bc -l; }

small() {   # n small processes
  newapp
  for i in $(seq 1 "$1"); do
    printf 'Subprog P%d(A)\nValue Integer A\nIf A > %d Then\n  A = A - 1\nEndif\nReturn A\n' "$i" "$i" \
      > "$work/APP/TRT/P$i.src"
  done
}

for n in 50 500 5000; do
  small "$n"
  t=$(cd "$work" && seconds "$trt" APP '*')
  printf "%-34s %8d procs  %8.3f s  %10.3f ms/process\n" "compile-all" "$n" "$t" "$(echo "$t * 1000 / $n" | bc -l)"
done

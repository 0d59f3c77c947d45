#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per fuzzer, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
secs=${1:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKVL_FUZZ=ON -DKVL_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build-fuzz -j "${KVL_JOBS:-$(nproc)}"
shopt -s nullglob
# Each harness is one single-threaded process: run several side by side.
run_one() {
  local f=$1 secs=$2 name work seeds=()
  shopt -s nullglob
  name=$(basename "$f")
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && seeds=("$PWD/fuzz/corpus/$name")
  if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$OLDPWD/$f" -max_total_time="$secs" \
      -rss_limit_mb=2048 -print_final_stats=0 "$work" "${seeds[@]}" > "$work/log" 2>&1); then
    echo "== $name (${secs}s)"
    tail -40 "$work/log"
    # Keep the inputs libFuzzer wrote (crash-, leak-, timeout-, oom-) where
    # they outlive the run, with a small dump to reproduce from the log.
    local keep="$PWD/build-fuzz/findings/$name" x
    mkdir -p "$keep"
    for x in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      cp "$x" "$keep/"
      echo "-- kept $keep/$(basename "$x") ($(wc -c < "$x") bytes)"
      xxd "$x" | head -64
    done
    echo "fuzz.sh: $name found a fault" >&2
    rm -rf "$work"
    return 1
  fi
  echo "== $name (${secs}s): $(grep -E '^(Done|#[0-9]+ +DONE)' "$work/log" | tail -1)"
  rm -rf "$work"
}
export -f run_one
fuzzers=()
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] && fuzzers+=("$f")
done
par=$(( $(nproc) / 2 ))
[ "$par" -ge 1 ] || par=1
printf '%s\n' "${fuzzers[@]}" | OLDPWD=$PWD xargs -P "$par" -I{} bash -c 'run_one "$1" "$2"' _ {} "$secs"
echo "fuzz.sh: ${#fuzzers[@]} fuzzers ran without a finding"

#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per fuzzer, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
secs=${1:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKVL_FUZZ=ON -DKVL_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build-fuzz -j "$(nproc)"
shopt -s nullglob
ran=0
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  work=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "== $name (${secs}s)"
  (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$OLDPWD/$f" -max_total_time="$secs" \
      -rss_limit_mb=2048 -print_final_stats=0 "$work" "${seeds[@]/#/$OLDPWD/}" \
      > "$work/log" 2>&1) || { tail -40 "$work/log"; echo "fuzz.sh: $name found a fault" >&2; exit 1; }
  grep -E "^(Done|#[0-9]+ +DONE)" "$work/log" | tail -1 || true
  rm -rf "$work"
  ran=$((ran + 1))
done
echo "fuzz.sh: $ran fuzzers ran without a finding"

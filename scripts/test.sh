#!/usr/bin/env bash
# Builds the system and runs every test; prints the build's and the tests'
# failures and the summary, nothing else.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --debug      Debug build (assertions on) in build-debug/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

type=RelWithDebInfo
case "${1:-}" in
  "")
    dir=build
    opts=()
    ;;
  --debug)
    dir=build-debug
    type=Debug
    opts=(-DKVL_BENCH=OFF)
    ;;
  --sanitize)
    dir=build-asan
    opts=(-DKVL_SANITIZE=ON -DKVL_BENCH=OFF)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  *)
    echo "usage: scripts/test.sh [--debug | --sanitize]" >&2
    exit 2
    ;;
esac

jobs=${KVL_JOBS:-$(nproc)}   # KVL_JOBS bounds it on a shared machine
log=$(mktemp)
trap 'rm -f "$log"' EXIT

echo "test.sh: building in $dir/ ($type${opts[*]:+ ${opts[*]}})"
if ! { cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DKVL_WERROR=ON "${opts[@]}" &&
       cmake --build "$dir" -j "$jobs"; } > "$log" 2>&1; then
  # Ninja stops at the first failing step: show from its "FAILED:" line.
  grep -n -m1 "FAILED:" "$log" > /dev/null && sed -n '/FAILED:/,$p' "$log" || tail -60 "$log"
  echo "test.sh: the build failed" >&2
  exit 1
fi

set +e
(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) > "$log" 2>&1
rc=$?
set -e
# The progress lines of tests that pass are left out; failures keep their
# output, and ctest's closing lines ("100% tests passed, ...") stay.
grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$log"
if grep -q "No tests were found" "$log"; then
  echo "test.sh: no test ran" >&2
  rc=1
fi
exit "$rc"

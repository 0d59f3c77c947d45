#!/usr/bin/env bash
# Builds every program of the system.  The engine and the process compiler
# are not built yet: until they are, this builds the libraries and tools
# that exist and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# A folder of its own: scripts/test.sh builds build/ with other options.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-run -j "$(nproc)"
echo
echo "Built in build-run/: the runtime, channel and language libraries"
echo "(runtime/libkvlrt.a, comm/libkvlcomm.a, lang/libkvllang.a), their tests and benchmarks."
echo "The engine (korval) and the process compiler (trtbuild) do not exist yet,"
echo "so there is no sample application to run."

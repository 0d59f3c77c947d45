#!/usr/bin/env bash
# Builds every program of the system.  The engine and the process compiler
# are not built yet: until they are, this builds the libraries and tools
# that exist and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
echo
echo "Built: the runtime, channel and language libraries (build/runtime/libkvlrt.a,"
echo "build/comm/libkvlcomm.a, build/lang/libkvllang.a), their tests and benchmarks."
echo "The engine (korval) and the process compiler (trtbuild) do not exist yet,"
echo "so there is no sample application to run."

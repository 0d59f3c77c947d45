#!/usr/bin/env bash
# Builds every program of the system and compiles the sample application
# (examples/DEMO) with the process compiler.  The engine is not built yet:
# until it is, the compiled application is not run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# A folder of its own: scripts/test.sh builds build/ with other options.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-run -j "$(nproc)"
# The sample application, compiled into its archive in a scratch copy of
# the installation.
work=$(mktemp -d /tmp/kvlrun.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r kvldir/. "$work/"
cp -r examples/DEMO "$work/DEMO"
(cd "$work" && KVLDIR="$work" "$OLDPWD/build-run/devtools/trtbuild/trtbuild" DEMO '*')
echo
echo "Built in build-run/: the libraries, the process compiler (devtools/trtbuild/trtbuild),"
echo "their tests and benchmarks; the sample application examples/DEMO compiled."
echo "The engine (korval) does not exist yet, so the application is not run."

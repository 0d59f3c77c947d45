#!/usr/bin/env bash
# The main job: builds every program of the system, makes a sample
# installation root (from kvldir/) holding the sample applications, compiles
# the batch application examples/BATCH with the process compiler into its
# archive, runs it with the engine in batch mode (korval -a -b BATCH) and
# shows what it wrote.  The interactive sample examples/DEMO is compiled too
# (it needs the user-interface client and tables to run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# A folder of its own: scripts/test.sh builds build/ with other options.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-run -j "$(nproc)"
top=$PWD
work=$(mktemp -d /tmp/kvlrun.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r kvldir/. "$work/"
cp -r examples/DEMO "$work/DEMO"
cp -r examples/BATCH "$work/BATCH"
cd "$work"
export KVLDIR="$work"
"$top/build-run/devtools/trtbuild/trtbuild" DEMO '*' > /dev/null
"$top/build-run/devtools/trtbuild/trtbuild" BATCH '*' > /dev/null
echo
echo "== korval -a -b BATCH (installation root $work)"
status=0
"$top/build-run/korval/korval" -a -b BATCH < /dev/null || status=$?
echo "== korval ended with status $status"
exit "$status"

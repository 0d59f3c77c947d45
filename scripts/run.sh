#!/usr/bin/env bash
# The main job: builds every program of the system, installs it under
# build-run/install (bin/ and the installation root kvldir/) with the sample
# applications in the root, compiles
# the batch application examples/BATCH with the process compiler into its
# archive, runs it with the engine in batch mode (korval -a -b BATCH) and
# shows what it wrote, then how to run it again.  The sample examples/DEMO
# is compiled too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# A folder of its own: scripts/test.sh builds build/ with other options.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-run -j "$(nproc)"
top=$PWD
# The installation (programs in bin/, the root in kvldir/) stays in the
# build folder so the sample can be run again by hand.
inst="$top/build-run/install"
rm -rf "$inst"
cmake --install build-run --prefix "$inst" > /dev/null
work="$inst/kvldir"
cp -r examples/DEMO "$work/DEMO"
cp -r examples/BATCH "$work/BATCH"
cd "$work"
export KVLDIR="$work"
export PATH="$inst/bin:$PATH"
trtbuild DEMO '*' > /dev/null
trtbuild BATCH '*' > /dev/null
echo
echo "== korval -a -b BATCH (installation root $work)"
status=0
korval -a -b BATCH < /dev/null || status=$?
echo "== korval ended with status $status"
echo
echo "To run it again by hand:"
echo "  export KVLDIR=$work PATH=$inst/bin:\$PATH"
echo "  cd \$KVLDIR && korval -a -b BATCH"
exit "$status"

#!/usr/bin/env bash
# Runs the sample application DEMO in batch as scripts/run.sh installs it:
# a fresh installation root from kvldir/, every process compiled, then
# korval -a -b DEMO must end with status 0 and print the expected line.
#   bash examples/DEMO/check.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check.sh BUILD_DIR}" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/kvldemo.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r "$top/kvldir/." "$work/"
cp -r "$top/examples/DEMO" "$work/DEMO"
rm -f "$work/DEMO/check.sh"
cd "$work"
export KVLDIR="$work"
unset KVLNOAR
"$build/devtools/trtbuild/trtbuild" DEMO '*' > trtbuild.log 2>&1 || { cat trtbuild.log >&2; exit 1; }
status=0
"$build/korval/korval" -a -b DEMO < /dev/null > got 2> err || status=$?
want="Fin du menu : 880, lignes lues : 3"
if [ "$status" != 0 ] || [ "$(cat got)" != "$want" ]; then
  echo "examples/DEMO: korval ended with status $status, expected 0 and \"$want\"" >&2
  cat got err >&2
  exit 1
fi
echo "examples/DEMO: $want"

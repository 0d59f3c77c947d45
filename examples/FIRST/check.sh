#!/usr/bin/env bash
# Runs the README's sections "Install" and "A first application" exactly as
# written, in a fresh HOME: the commands are the README's own "sh" blocks,
# taken from the README at each run so the two cannot drift (the build
# folder of the install line is the one given here).  The last block is the
# engine's run; its output must equal the README's "text" block, its status
# 0.  The rows it wrote are then read back with the sqlite3 shell when
# there is one.
#   bash examples/FIRST/check.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check.sh BUILD_DIR}" && pwd)
readme="$(cd "$(dirname "$0")/../.." && pwd)/README.md"
work=$(mktemp -d /tmp/kvlfirst.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The blocks between "## Install" and the next section after "## A first
# application": sh blocks into steps-N.sh, the text block into want.
awk -v dir="$work" '
  /^## Install$/ { on = 1 }
  /^## / && !/^## (Install|A first application)$/ { on = 0 }
  !on { next }
  /^```sh$/ { n++; out = dir "/steps-" n ".sh"; printf "" > out; inb = 1; next }
  /^```text$/ { out = dir "/want"; printf "" > out; inb = 1; next }
  /^```$/ { inb = 0; next }
  inb { print > out }
' "$readme"
n=$(ls "$work"/steps-*.sh | wc -l)
if [ "$n" -lt 3 ] || [ ! -s "$work/want" ]; then
  echo "check.sh: the README's walkthrough was not found ($n command blocks)" >&2
  exit 1
fi
sed -i "s|cmake --install build-run |cmake --install \"$build\" |" "$work/steps-1.sh"
grep -q "cmake --install \"$build\"" "$work/steps-1.sh" || {
  echo "check.sh: the README's install line changed" >&2
  exit 1
}

# A fresh user: its own HOME, the system's PATH, no settings of ours.
mkdir "$work/home"
for v in KVLDIR KVLNOAR KVLTRA KVLLOG ORACLE_SID KVLPWKEYS KVLGEN; do unset "$v"; done
export HOME="$work/home" PATH="/usr/local/bin:/usr/bin:/bin"
{
  for i in $(seq 1 $((n - 1))); do cat "$work/steps-$i.sh"; done
  echo 'korval_status=0'
  echo "{ $(cat "$work/steps-$n.sh"); } > \"$work/got\" 2> \"$work/err\" < /dev/null || korval_status=\$?"
  echo "echo \"\$korval_status\" > \"$work/status\""
  echo "echo \"\$KVLDIR\" > \"$work/kvldir\""
} > "$work/all.sh"
(cd "$work" && bash -e "$work/all.sh") > "$work/log" 2>&1 || {
  echo "check.sh: a step of the README failed:" >&2
  cat "$work/log" >&2
  exit 1
}
status=$(cat "$work/status")
if [ "$status" != 0 ] || ! cmp -s "$work/want" "$work/got"; then
  echo "check.sh: korval ended with status $status; expected (README):" >&2
  cat "$work/want" >&2
  echo "--- got:" >&2
  cat "$work/got" "$work/err" >&2
  exit 1
fi
if command -v sqlite3 > /dev/null; then
  rows=$(sqlite3 "$(cat "$work/kvldir")/data/FIRST.db" 'select CODE_0, trim(NOM_0), PRIX_0 from "FIRST.ART" order by 1')
  want=$'1|Article 1|2.5\n2|Article 2|5\n3|Article 3|7.5'
  if [ "$rows" != "$want" ]; then
    echo "check.sh: the database holds other rows:" >&2
    echo "$rows" >&2
    exit 1
  fi
fi
echo "examples/FIRST: the README's first application ran as written"

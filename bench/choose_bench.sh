#!/usr/bin/env bash
# Choose against Read Next, side by side in the same run: a process shows
# the first 1,000 lines (kvlmxl) of a table of N rows with Choose, to the
# scripted client of bench/choose_client.cpp at protocol level 66, then
# reads the same 1,000 rows with Read First / Read Next into variables,
# with a For loop over the key range 1 to 1,000 (a range read), and with a
# For loop over the whole table left after 1,000 rows (the same unbounded
# read as the Choose's).
# Block exchanges (Blk) before, between and after mark the times, which
# the client takes.  Both a table of the relational server (qsvora over
# its embedded database) and a fixed-record text table of the same rows.
# The ratio Choose / Read Next is printed for each (aim: within 1.5).
# POLL sets the list box's first position value, whose eighth is the
# number of lines between two interruption queries (default 0: every 10
# lines, the client's round trip each time).  KEEP=1 keeps the work folder.
#   bench/choose_bench.sh [build directory, default build] [rows, default 100000]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-100000}
poll=${POLL:-0}
trt=$PWD/$build/devtools/trtbuild/trtbuild
kvl=$PWD/$build/korval/korval
mkfde=$PWD/$build/engine/data/kvl_mkfde
orasql=$PWD/$build/servers/oracle/kvl_orasql
launcher=$PWD/$build/servers/oracle/golden_launcher
for x in "$trt" "$kvl" "$mkfde" "$orasql" "$launcher/kvlsrv" "$PWD/$build/servers/oracle/qsvora"; do
  [ -x "$x" ] || { echo "build trtbuild, korval, kvl_mkfde, kvl_orasql, kvl_golden_kvlsrv and qsvora in $build first" >&2; exit 1; }
done
command -v sqlite3 > /dev/null || { echo "the sqlite3 shell is needed" >&2; exit 1; }

work=$(mktemp -d /tmp/kvlchoosebench.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
cp -r kvldir/lan "$work/"
echo "0:." > "$work/kvlvolumes"
export KVLDIR=$work ORACLE_SID=BENCH KVLTRA=
mkdir -p "$work/log" "$work/data"
c++ -O2 -o "$work/client" bench/choose_client.cpp
client=$work/client

folder() {
  mkdir -p "$work/$1/TRT" "$work/$1/MCHTRA" "$work/$1/FIL"
  touch "$work/$1/.users"
  printf '#<KvlFL>@(#)1.0.0.0 Items\nITM\n\n%s\n3\nCODE\t3\t0\t1\t\nNAM\t7\t10\t1\t\nQTY\t3\t0\t1\t\n1\nKCOD\t2\tCODE\n' \
    "$2" > "$work/$1/FIL/ITEM.srf"
  (cd "$work" && "$mkfde" "$1" ITEM > /dev/null)
  cat > "$work/$1/TRT/MENU.src" <<SRC
#<KvlTL>@(#)%I% bench
Integer n, a(4), i, c, q
Char m(10)
File ITEM
n = 1
kvlmxl = 1000
Blk n Using a
Choose [ITM] Using [ITM]CODE Image "Code", [ITM]NAM Image "Name", [ITM]QTY Image "Qty" Sized ($poll, 0)
Blk n Using a
Read [ITM] First
For i = 1 To 1000
    c = [ITM]CODE : m = [ITM]NAM : q = [ITM]QTY
    Read [ITM] Next
Next i
Blk n Using a
For [ITM] From 1 To 1000
    c = [ITM]CODE : m = [ITM]NAM : q = [ITM]QTY
Next
Blk n Using a
i = 0
For [ITM]
    c = [ITM]CODE : m = [ITM]NAM : q = [ITM]QTY
    i = i + 1
    If i = 1000
        Break
    Endif
Next
Blk n Using a
End
SRC
  (cd "$work" && "$trt" "$1" MENU > /dev/null)
}

report() {
  local what=$1 out=$2
  local t_choose t_read t_for t_open lines
  t_choose=$(sed -n 1p "$out"); t_read=$(sed -n 2p "$out"); t_for=$(sed -n 3p "$out")
  t_open=$(sed -n 4p "$out"); lines=$(sed -n 5p "$out")
  [ "$lines" = 1000 ] || { echo "choose_bench: $what: $lines lines reached the client" >&2; exit 1; }
  printf '%s, %d rows: Choose of 1000 lines %.4f s\n' "$what" "$n" "$t_choose"
  printf '  Read Next of the 1000 rows %.4f s (ratio %.2f)\n' "$t_read" "$(echo "$t_choose / $t_read" | bc -l)"
  printf '  For From 1 To 1000 %.4f s (ratio %.2f)\n' "$t_for" "$(echo "$t_choose / $t_for" | bc -l)"
  printf '  For over the table, left after 1000 rows %.4f s (ratio %.2f)\n' "$t_open" "$(echo "$t_choose / $t_open" | bc -l)"
}

# ---- the relational server
folder ORA 3
printf 'Create table ITEM (CODE_0 number(10), NAM_0 varchar2(10), QTY_0 number(10))\nCreate unique index ITEM_KCOD on ITEM (CODE_0)\n' > "$work/ora.sql"
(cd "$work" && "$orasql" ORA "$work/ora.sql" > /dev/null)
db=$work/data/BENCH.db
table=$(sqlite3 "$db" "select name from sqlite_master where type = 'table' and name like '%ITEM'")
sqlite3 "$db" "insert into \"$table\" with recursive c(x) as (select 1 union all select x + 1 from c where x < $n)
               select x, 'N' || (x % 1000), x % 97 from c;"
(cd "$work" && PATH="$launcher:$PATH" "$client" ORA "$kvl" > "$work/ora.out")
report "relational server" "$work/ora.out"

# ---- a fixed-record text table of the same rows, written by the engine
folder DAT 1
mkdir -p "$work/FILL/TRT" "$work/FILL/MCHTRA"
touch "$work/FILL/.users"
cp -r "$work/DAT/FIL" "$work/FILL/"
: > "$work/FILL/FIL/ITEM.dat"
cat > "$work/FILL/TRT/MENU.src" <<SRC
#<KvlTL>@(#)%I% bench
File ITEM
For i = 1 To $n
    [ITM]CODE = i : [ITM]NAM = "N" + num\$(mod(i, 1000)) : [ITM]QTY = mod(i, 97) : Write [ITM]
Next i
End
SRC
(cd "$work" && "$trt" FILL MENU > /dev/null && "$kvl" -a -b FILL < /dev/null > /dev/null)
mv "$work/FILL/FIL/ITEM.dat" "$work/DAT/FIL/ITEM.dat"
(cd "$work" && "$client" DAT "$kvl" > "$work/dat.out")
report "text table" "$work/dat.out"

#!/usr/bin/env bash
# Table revalidation after an added column, side by side with a peer in
# the same run: tabvalid revalidates the table ITEM of N rows of the
# relational server's embedded database (through qsvora), once as it does
# by default (the column added to the table in place) and once forced to
# rebuild it (-f: a new table, the rows copied, the new table put in the
# old one's place), and forced with the server copying the rows (-f -x,
# quick revalidation); the peer is the
# sqlite3 shell making the same new table and copying the same rows with
# CREATE TABLE ...; INSERT ... SELECT on a copy of the same file.  The
# row counts must agree; the times and their ratio are printed for each N.
# KEEP=1 keeps the work folder; TVWRAP="perf record --" (or any command
# prefix) runs tabvalid under it.
#   bench/tabvalid_bench.sh [build directory, default build] [rows..., default 50000 500000]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
if [ $# -gt 0 ]; then sizes=("$@"); else sizes=(50000 500000); fi
tv=$PWD/$build/devtools/tabvalid/tabvalid
mkfde=$PWD/$build/engine/data/kvl_mkfde
launcher=$PWD/$build/servers/oracle/golden_launcher
for x in "$tv" "$mkfde" "$launcher/kvlsrv" "$PWD/$build/servers/oracle/qsvora"; do
  [ -x "$x" ] || { echo "build tabvalid, kvl_mkfde, kvl_golden_kvlsrv and qsvora in $build first" >&2; exit 1; }
done
command -v sqlite3 > /dev/null || { echo "the sqlite3 shell is needed" >&2; exit 1; }

work=$(mktemp -d /tmp/kvltvbench.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
cp -r kvldir/lan "$work/"
echo "0:." > "$work/kvlvolumes"
export KVLDIR=$work ORACLE_SID=BENCH KVLTRA= PATH="$launcher:$PATH"
mkdir -p "$work/log" "$work/data" "$work/ORA/FIL" "$work/ORA/TRT"
touch "$work/ORA/.users"
db=$work/data/BENCH.db

srf() {
  printf '#<KvlFL>@(#)1.0.0.0 Items\nITM\n\n3\n%s\nCODE\t3\t0\t1\t\nNAM\t7\t10\t1\t\nQTY\t3\t0\t1\t\n' "$1"
  [ "$1" = 4 ] && printf 'EXTRA\t3\t0\t1\t\n'
  printf '1\nKCOD\t2\tCODE\n'
}

seconds() { local s e; s=$(date +%s.%N); "$@" > "$work/out" 2>&1 || { cat "$work/out" >&2; return 1; }; e=$(date +%s.%N); echo "$e - $s" | bc -l; }

for n in "${sizes[@]}"; do
for opts in "" -f "-f -x"; do
  rm -f "$db" "$work/ORA/FIL/ITEM.fde"
  srf 3 > "$work/ORA/FIL/ITEM.srf"
  (cd "$work" && "$tv" ORA ITEM > /dev/null)
  table=$(sqlite3 "$db" "select name from sqlite_master where type = 'table' and name like '%ITEM'")
  sqlite3 "$db" "insert into \"$table\" with recursive c(x) as (select 1 union all select x + 1 from c where x < $n)
                 select x, 'N' || (x % 1000), x % 97 from c;"
  cp "$db" "$work/peer.db"
  srf 4 > "$work/ORA/FIL/ITEM.srf"
  t_tv=$(cd "$work" && seconds ${TVWRAP:-} "$tv" $opts ORA ITEM)
  got=$(sqlite3 "$db" "select count(*), sum(QTY_0) from \"$table\"")
  cols=$(sqlite3 "$db" "select count(*) from pragma_table_info('$table')")
  t_sq=$(seconds sqlite3 "$work/peer.db" "create table NEW (CODE_0 number(10), NAM_0 varchar2(10), QTY_0 number(10), EXTRA_0 number(10));
    insert into NEW select CODE_0, NAM_0, QTY_0, null from \"$table\"; create unique index NEW_K on NEW (CODE_0);")
  want=$(sqlite3 "$work/peer.db" "select count(*), sum(QTY_0) from NEW")
  [ "$got" = "$want" ] || { echo "rows differ: tabvalid $got, peer $want" >&2; exit 1; }
  [ "$cols" = 4 ] || { echo "tabvalid left $cols columns" >&2; exit 1; }
  printf '%8d rows, tabvalid %-5s: %.3f s, sqlite3 %.3f s, ratio %.2f\n' "$n" "$opts" "$t_tv" "$t_sq" \
    "$(echo "$t_tv / $t_sq" | bc -l)"
done
done

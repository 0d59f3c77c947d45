#!/usr/bin/env bash
# Table loops, side by side with a peer in the same run:
#  - a process runs For [ITM] ... Next over the N rows of a table of the
#    relational server's embedded database (through qsvora, key order) and
#    sums a field; a C++ program steps the same SELECT ... ORDER BY with
#    the embedded database's own library on the same file;
#  - a process runs the same loop over a fixed-record text table (driver
#    kind 0) of N records; a C++ program reads the same file record by
#    record with read(2) into a buffer and sums the same field.
# Both sums must agree with the peers'; the ratios of the times are
# printed (the loop processes' start-up, a few milliseconds, included).
# KEEP=1 keeps the work folder.
#   bench/for_bench.sh [build directory, default build] [rows, default 1000000]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-1000000}
trt=$PWD/$build/devtools/trtbuild/trtbuild
kvl=$PWD/$build/korval/korval
mkfde=$PWD/$build/engine/data/kvl_mkfde
orasql=$PWD/$build/servers/oracle/kvl_orasql
launcher=$PWD/$build/servers/oracle/golden_launcher
for x in "$trt" "$kvl" "$mkfde" "$orasql" "$launcher/kvlsrv" "$PWD/$build/servers/oracle/qsvora"; do
  [ -x "$x" ] || { echo "build trtbuild, korval, kvl_mkfde, kvl_orasql, kvl_golden_kvlsrv and qsvora in $build first" >&2; exit 1; }
done
command -v sqlite3 > /dev/null || { echo "the sqlite3 shell is needed" >&2; exit 1; }

work=$(mktemp -d /tmp/kvlforbench.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
cp -r kvldir/lan "$work/"
echo "0:." > "$work/kvlvolumes"
# No trace file (KVLTRA empty): the server's log goes under $work/log.
export KVLDIR=$work ORACLE_SID=BENCH KVLTRA=
mkdir -p "$work/log" "$work/data"

# A folder with the table ITEM (CODE, NAM, QTY; key on CODE) of driver
# kind $2 (driver number in the field-definition file), the loop as MENU.
folder() {
  mkdir -p "$work/$1/TRT" "$work/$1/MCHTRA" "$work/$1/FIL"
  touch "$work/$1/.users"
  printf '#<KvlFL>@(#)1.0.0.0 Items\nITM\n\n%s\n3\nCODE\t3\t0\t1\t\nNAM\t7\t10\t1\t\nQTY\t3\t0\t1\t\n1\nKCOD\t2\tCODE\n' \
    "$2" > "$work/$1/FIL/ITEM.srf"
  (cd "$work" && "$mkfde" "$1" ITEM > /dev/null)
  cat > "$work/$1/TRT/MENU.src" <<'SRC'
#<KvlTL>@(#)%I% bench
File ITEM
s = 0
For [ITM]
    s = s + [ITM]QTY
Next
Openo "*" Using [TTY]
Wrseq s Using [TTY]
End
SRC
  (cd "$work" && "$trt" "$1" MENU > /dev/null)
}

seconds() { local s e; s=$(date +%s.%N); "$@" > "$work/out" || return 1; e=$(date +%s.%N); echo "$e - $s" | bc -l; }

# ---- the relational server
folder ORA 3
printf 'Create table ITEM (CODE_0 number(10), NAM_0 varchar2(10), QTY_0 number(10))\nCreate unique index ITEM_KCOD on ITEM (CODE_0)\n' > "$work/ora.sql"
(cd "$work" && "$orasql" ORA "$work/ora.sql" > /dev/null)
db=$work/data/BENCH.db
table=$(sqlite3 "$db" "select name from sqlite_master where type = 'table' and name like '%ITEM'")
sqlite3 "$db" "insert into \"$table\" with recursive c(x) as (select 1 union all select x + 1 from c where x < $n)
               select x, 'N' || (x % 1000), x % 97 from c;"
cat > "$work/sqlpeer.cpp" <<'SRC'
#include <cstdio>
#include <sqlite3.h>
#include <string>
int main(int argc, char **argv)
{
    sqlite3 *db;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
    std::string q = std::string("select CODE_0, NAM_0, QTY_0 from \"") + argv[2] + "\" order by CODE_0";
    sqlite3_stmt *st;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) != SQLITE_OK) return 1;
    long long s = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        char name[11];
        std::snprintf(name, sizeof name, "%s", reinterpret_cast<const char *>(sqlite3_column_text(st, 1)));
        s += sqlite3_column_int(st, 2) + 0 * sqlite3_column_int(st, 0) + 0 * name[0];
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::printf("%lld\n", s);
    return 0;
}
SRC
c++ -O2 -o "$work/sqlpeer" "$work/sqlpeer.cpp" -lsqlite3
t_ora=$(cd "$work" && PATH="$launcher:$PATH" seconds "$kvl" -a -b ORA < /dev/null)
s_ora=$(cat "$work/out")
t_sql=$(seconds "$work/sqlpeer" "$db" "$table")
s_sql=$(cat "$work/out")
[ "$s_ora" = "$s_sql" ] || { echo "for_bench: the sums differ ($s_ora, $s_sql)" >&2; exit 1; }

# ---- a fixed-record text table, written by the engine first
folder DAT 1
: > "$work/DAT/FIL/ITEM.dat"
mkdir -p "$work/FILL/TRT" "$work/FILL/MCHTRA"
touch "$work/FILL/.users"
cp -r "$work/DAT/FIL" "$work/FILL/"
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
size=$(stat -c %s "$work/DAT/FIL/ITEM.dat")
reclen=$((size / n))
cat > "$work/txtpeer.cpp" <<'SRC'
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
// Fixed records of reclen bytes (the last a line feed); QTY, a 32-bit
// big-endian integer, at offset off.
int main(int argc, char **argv)
{
    int fd = open(argv[1], O_RDONLY);
    long reclen = std::atol(argv[2]), off = std::atol(argv[3]);
    if (fd < 0 || reclen <= 0) return 1;
    static unsigned char buf[1 << 16];
    long per = sizeof buf / reclen;
    long long s = 0;
    ssize_t got;
    while ((got = read(fd, buf, size_t(per * reclen))) > 0)
        for (long at = 0; at + reclen <= got; at += reclen) {
            const unsigned char *q = buf + at + off;
            s += (long)((unsigned)q[0] << 24 | (unsigned)q[1] << 16 | (unsigned)q[2] << 8 | q[3]);
        }
    close(fd);
    std::printf("%lld\n", s);
    return 0;
}
SRC
c++ -O2 -o "$work/txtpeer" "$work/txtpeer.cpp"
t_dat=$(cd "$work" && seconds "$kvl" -a -b DAT < /dev/null)
s_dat=$(cat "$work/out")
# QTY follows CODE (4 bytes) and NAM (its element of 10 characters and
# the terminator the record keeps): the offset is the one whose sum agrees.
off=
for o in 14 15 16; do
  t=$(seconds "$work/txtpeer" "$work/DAT/FIL/ITEM.dat" "$reclen" "$o")
  if [ "$(cat "$work/out")" = "$s_dat" ]; then off=$o; t_txt=$t; break; fi
done
[ -n "$off" ] || { echo "for_bench: no field offset gives the loop's sum $s_dat" >&2; exit 1; }
t_txt=$(seconds "$work/txtpeer" "$work/DAT/FIL/ITEM.dat" "$reclen" "$off")

printf 'For over %d rows of the relational server: %.3f s; SQLite SELECT loop: %.3f s; ratio %.1f\n' \
  "$n" "$t_ora" "$t_sql" "$(echo "$t_ora / $t_sql" | bc -l)"
printf 'For over %d records of a text table: %.3f s; C++ read loop: %.3f s; ratio %.1f\n' \
  "$n" "$t_dat" "$t_txt" "$(echo "$t_dat / $t_txt" | bc -l)"

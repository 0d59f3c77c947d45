#!/usr/bin/env bash
# Wrseq speed, side by side with a peer in the same run: a process writes
# 1,000,000 records of five fields to a local file through a sequential
# unit, and a C++ program writes the same bytes with fwrite.  Both files
# must be equal; the ratio of the times is printed (aim: within 2x).  A
# second process runs the same loop and evaluates the same five values
# without writing them: the difference is what Wrseq itself costs.
#   bench/seq_bench.sh [build directory, default build] [records]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-1000000}
trt=$PWD/$build/devtools/trtbuild/trtbuild
kvl=$PWD/$build/korval/korval
[ -x "$trt" ] && [ -x "$kvl" ] || { echo "build trtbuild and korval in $build first" >&2; exit 1; }

work=$(mktemp -d /tmp/kvlseqbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r kvldir/lan "$work/"
echo "0:." > "$work/kvlvolumes"
mkdir -p "$work/APP/TRT" "$work/APP/MCHTRA"
touch "$work/APP/.users"
export KVLDIR=$work

cat > "$work/APP/TRT/MENU.src" <<SRC
#<KvlTL>@(#)%I% bench
kvlifs = ";"
Openo "records", 0
For i = 1 To $n
    Wrseq i, "alpha", "beta", i * 2, "gamma"
Next i
Openo ""
End
SRC
mkdir -p "$work/BASE/TRT" "$work/BASE/MCHTRA"
touch "$work/BASE/.users"
cat > "$work/BASE/TRT/MENU.src" <<SRC
#<KvlTL>@(#)%I% bench
Char a(20), b(20), c(20)
Integer x, y
For i = 1 To $n
    x = i : a = "alpha" : b = "beta" : y = i * 2 : c = "gamma"
Next i
End
SRC
cat > "$work/peer.cpp" <<'SRC'
#include <cstdio>
#include <cstdlib>
int main(int argc, char **argv)
{
    long n = std::atol(argv[1]);
    FILE *f = std::fopen(argv[2], "w");
    if (!f) return 1;
    char buf[128];
    for (long i = 1; i <= n; ++i) {
        int len = std::snprintf(buf, sizeof buf, "%ld;alpha;beta;%ld;gamma\n", i, i * 2);
        std::fwrite(buf, 1, static_cast<size_t>(len), f);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
SRC
c++ -O2 -o "$work/peer" "$work/peer.cpp"
(cd "$work" && "$trt" APP MENU > /dev/null && "$trt" BASE MENU > /dev/null)

seconds() { local s e; s=$(date +%s.%N); "$@" > /dev/null || return 1; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
t_kvl=$(cd "$work" && seconds "$kvl" -a -b APP < /dev/null)
t_base=$(cd "$work" && seconds "$kvl" -a -b BASE < /dev/null)
t_peer=$(seconds "$work/peer" "$n" "$work/peer.txt")
cmp "$work/APP/records" "$work/peer.txt" || { echo "seq_bench: the two files differ" >&2; exit 1; }
printf 'Wrseq of %d records of five fields: %.3f s (the loop alone %.3f s); fwrite: %.3f s\n' \
  "$n" "$t_kvl" "$t_base" "$t_peer"
printf 'ratio, whole process: %.2f; Wrseq beyond the loop: %.2f\n' \
  "$(echo "$t_kvl / $t_peer" | bc -l)" "$(echo "($t_kvl - $t_base) / $t_peer" | bc -l)"

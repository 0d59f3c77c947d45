#!/usr/bin/env python3
"""Instructions the engine executes per loop iteration, per fib invocation
and per call at depth 1 and 800, counted with valgrind's callgrind on two
sizes of each program: the difference divided by the difference in work,
so start-up and the end cancel out.

    bench/korval_icount.py BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korval_peers as kp  # noqa: E402

LOOP = "%sFor i = 1 To %d\n    %s\nNext i\nSystem \"echo \" + num$(s)\nEnd\n"
FIB = kp.CASES["fib27"][0].replace("FIB(27", "FIB(%d")
DEEP = ("Call DOWN(%d)\nEnd\n"
        "Subprog DOWN(N)\nValue Integer N\nLocal Integer i, x\n"
        "If N > 0 Then\n    Call DOWN(N - 1)\n    Return\nEndif\n"
        "For i = 1 To %d\n    Call NOP(i, x)\nNext i\nReturn\n"
        "Subprog NOP(A, B)\nValue Integer A\nVariable Integer B\nB = A\nReturn\n")


def fib_calls(n):
    a, b = 1, 1  # invocations of fib(0) and fib(1)
    for _ in range(n - 1):
        a, b = b, a + b + 1
    return b


# name: (source of a size, two sizes, units of work of a size)
CASES = {
    "iloop iteration": (lambda n: LOOP % ("Local Integer i, s\ns = 0\n", n, "s = i - s"), (100000, 200000), lambda n: n),
    "loop iteration": (lambda n: LOOP % ("s = 0\n", n, "s = s + i"), (100000, 200000), lambda n: n),
    "fib invocation": (lambda n: FIB % n, (15, 17), fib_calls),
    "call at depth 1": (lambda n: DEEP % (1, n), (2000, 4000), lambda n: n),
    "call at depth 800": (lambda n: DEEP % (800, n), (2000, 4000), lambda n: n),
}


def count(korval, work, env, folder):
    out = os.path.join(work, "cg.out")
    p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, korval, "-a", "-b", folder],
                       cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    m = re.search(r"Collected : (\d+)", p.stderr)
    if not m:
        sys.exit(f"callgrind failed on {folder}: {p.stderr[-500:]}")
    return int(m.group(1))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed")
    build = os.path.abspath(sys.argv[1])
    korval = os.path.join(build, "korval", "korval")
    work = tempfile.mkdtemp(prefix="kvlicount.")
    try:
        env = kp.install(build, work)
        for k, (name, (src, sizes, units)) in enumerate(CASES.items()):
            counts = []
            for j, n in enumerate(sizes):
                folder = f"C{k}S{j}"
                kp.app(work, env, build, folder, src(n))
                counts.append(count(korval, work, env, folder))
            per = (counts[1] - counts[0]) / (units(sizes[1]) - units(sizes[0]))
            print(f"{name:18} {per:10.0f} instructions")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

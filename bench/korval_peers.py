#!/usr/bin/env python3
"""The engine beside Lua 5.4 and Python 3, side by side in one run.

Each program (integer loop, recursive fib(27) through subprogram calls,
string building, decimal arithmetic) is written in the 4GL, compiled by
trtbuild into a scratch installation and run by `korval -a -b`; the same
work runs in lua5.4 and python3.  Every case runs several times; the table
shows the minimum and the median wall time and the engine's ratio to each
peer.  Then korval's start (an empty MENU, start to end) against fork+exec
of /bin/true, and the peak resident memory of fib beside Lua's.

    bench/korval_peers.py BUILD_DIR [runs]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HEAD = "#<KvlTL>@(#)%I% bench\n"

CASES = {
    "loop": (
        "s = 0\nFor i = 1 To 10000000\n    s = s + i\nNext i\nSystem \"echo \" + num$(s)\nEnd\n",
        "local s = 0\nfor i = 1, 10000000 do s = s + i end\nprint(s)\n",
        "s = 0\nfor i in range(1, 10000001):\n    s = s + i\nprint(s)\n",
    ),
    "fib27": (
        "r = 0\nCall FIB(27, r)\nSystem \"echo \" + num$(r)\nEnd\n"
        "Subprog FIB(N, R)\nValue Integer N\nVariable Decimal R\nLocal Decimal a, b\n"
        "If N < 2 Then\n    R = N\n    Return\nEndif\n"
        "Call FIB(N - 1, a)\nCall FIB(N - 2, b)\nR = a + b\nReturn\n",
        "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
        "print(fib(27))\n",
        "import sys\nsys.setrecursionlimit(10000)\n"
        "def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\nprint(fib(27))\n",
    ),
    "strings": (
        "n = 0\nFor i = 1 To 200000\n    t = \"item\" + num$(i) + \"-\"\n    n = n + len(t)\nNext i\n"
        "System \"echo \" + num$(n)\nEnd\n",
        "local n = 0\nfor i = 1, 200000 do local t = \"item\" .. tostring(i) .. \"-\"; n = n + #t end\nprint(n)\n",
        "n = 0\nfor i in range(1, 200001):\n    t = \"item\" + str(i) + \"-\"\n    n = n + len(t)\nprint(n)\n",
    ),
    "decimal": (
        "d = 0\nFor i = 1 To 1000000\n    d = d + 1.25\n    d = d - 0.75\nNext i\n"
        "System \"echo \" + num$(d)\nEnd\n",
        # Lua has no decimal numbers: its doubles stand in.
        "local d = 0\nfor i = 1, 1000000 do d = d + 1.25; d = d - 0.75 end\nprint(d)\n",
        "from decimal import Decimal\nd = Decimal(0)\na = Decimal('1.25')\nb = Decimal('0.75')\n"
        "for i in range(1000000):\n    d = d + a\n    d = d - b\nprint(d)\n",
    ),
}


def run(cmd, cwd, env):
    """Wall time in seconds and output of one run."""
    t0 = time.perf_counter()
    p = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    t = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed: {p.stderr}")
    return t, p.stdout.strip()


def peak_rss(cmd, cwd, env):
    """Peak resident memory (KB) of one run, measured by GNU time: its child
    starts from time's own small image, not from this interpreter's."""
    if not shutil.which("time") and not os.path.exists("/usr/bin/time"):
        return 0
    rep = os.path.join(cwd, ".rss")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rep] + cmd, cwd=cwd, env=env,
                   stdin=subprocess.DEVNULL, capture_output=True, check=True)
    return int(open(rep).read().split()[-1])


def series(cmd, cwd, env, runs):
    times, out = [], ""
    for _ in range(runs):
        t, out = run(cmd, cwd, env)
        times.append(t)
    return min(times), statistics.median(times), out


def install(build, work):
    tpl = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kvldir")
    shutil.copytree(os.path.join(tpl, "lan"), os.path.join(work, "lan"))
    # The shipped settings (the engine's memory budget among them): without
    # them the start budget of 128 KB bounds how deep fib can call.
    shutil.copy(os.path.join(tpl, "APL.ini"), os.path.join(work, "APL.ini"))
    with open(os.path.join(work, "kvlvolumes"), "w") as f:
        f.write("0:.\n")
    os.makedirs(os.path.join(work, "tmp"))
    env = dict(os.environ, KVLDIR=work)
    env.pop("KVLNOAR", None)
    return env


def app(work, env, build, name, text):
    folder = os.path.join(work, name)
    os.makedirs(os.path.join(folder, "TRT"))
    os.makedirs(os.path.join(folder, "MCHTRA"))
    open(os.path.join(folder, ".users"), "w").close()
    with open(os.path.join(folder, "TRT", "MENU.src"), "w") as f:
        f.write(HEAD + text)
    trt = os.path.join(build, "devtools", "trtbuild", "trtbuild")
    subprocess.run([trt, name, "MENU"], cwd=work, env=env, check=True, stdout=subprocess.DEVNULL)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    korval = os.path.join(build, "korval", "korval")
    lua = shutil.which("lua5.4")
    work = tempfile.mkdtemp(prefix="kvlbench.")
    try:
        env = install(build, work)
        print(f"{'case':8} {'korval min/med s':>18} {'lua min/med s':>16} {'python min/med s':>18}"
              f" {'k/lua':>7} {'k/py':>6}")
        rss = (0, 0)
        for name, (kvl, luasrc, pysrc) in CASES.items():
            folder = name.upper()
            app(work, env, build, folder, kvl)
            k = series([korval, "-a", "-b", folder], work, env, runs)
            luaf = os.path.join(work, "bench_" + name + ".lua")
            pyf = os.path.join(work, "bench_" + name + ".py")
            open(luaf, "w").write(luasrc)
            open(pyf, "w").write(pysrc)
            l = series([lua, luaf], work, env, runs) if lua else (0, 0, "")
            p = series([sys.executable, pyf], work, env, runs)
            if name == "fib27":
                rss = (peak_rss([korval, "-a", "-b", folder], work, env),
                       peak_rss([lua, luaf], work, env) if lua else 0)
            ratio_l = f"{k[1] / l[1]:7.1f}" if l[1] else "    n/a"
            print(f"{name:8} {k[0]:8.3f}/{k[1]:<8.3f} {l[0]:7.3f}/{l[1]:<7.3f} {p[0]:8.3f}/{p[1]:<8.3f}"
                  f" {ratio_l} {k[1] / p[1]:6.1f}   ({k[2]} | {l[2]} | {p[2]})")
        # Start-up: an empty MENU, start to end, against fork+exec of /bin/true.
        app(work, env, build, "EMPTY", "End\n")
        starts = 20
        k = series([korval, "-a", "-b", "EMPTY"], work, env, starts)
        t = series(["/bin/true"], work, env, starts)
        print(f"start    korval {k[0] * 1000:.2f}/{k[1] * 1000:.2f} ms, /bin/true {t[0] * 1000:.2f}/"
              f"{t[1] * 1000:.2f} ms (min/median of {starts}), ratio {k[1] / t[1]:.1f}")
        kr, lr = rss
        print(f"peak RSS of fib27: korval {kr} KB, lua {lr} KB" + (f", ratio {kr / lr:.1f}" if lr else ""))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

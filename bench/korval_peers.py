#!/usr/bin/env python3
"""The engine beside Lua 5.4 and Python 3, side by side in one run.

Each program (Integer loop, loop over implicit decimal variables,
recursive fib(27) through subprogram calls,
string building, decimal arithmetic) is written in the 4GL, compiled by
trtbuild into a scratch installation and run by `korval -a -b`; the same
work runs in lua5.4 and python3.  Every case runs several times; the table
shows the minimum and the median wall time and the engine's ratio to each
peer.  Then the same 60,000 calls made at depth 1 and at depth 800,
korval's start (an empty MENU, start to end) against fork+exec of
/bin/true, and the peak resident memory of fib beside Lua's.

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
    # Declared Integer variables: the loop variable and a bounded sum.
    "iloop": (
        "Local Integer i, s\ns = 0\nFor i = 1 To 10000000\n    s = i - s\nNext i\n"
        "System \"echo \" + num$(s)\nEnd\n",
        "local s = 0\nfor i = 1, 10000000 do s = i - s end\nprint(s)\n",
        "s = 0\nfor i in range(1, 10000001):\n    s = i - s\nprint(s)\n",
    ),
    # Implicit variables: created as decimals on first assignment.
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


def interleaved(cmds, cwd, env, runs):
    """series() of several commands in rounds, one run of each per round, so
    that a change in the machine's load falls on all of them alike."""
    times = [[] for _ in cmds]
    outs = ["" for _ in cmds]
    for _ in range(runs):
        for i, cmd in enumerate(cmds):
            if cmd:
                t, outs[i] = run(cmd, cwd, env)
                times[i].append(t)
    return [(min(t), statistics.median(t), o) if t else (0, 0, "") for t, o in zip(times, outs)]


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
            luaf = os.path.join(work, "bench_" + name + ".lua")
            pyf = os.path.join(work, "bench_" + name + ".py")
            open(luaf, "w").write(luasrc)
            open(pyf, "w").write(pysrc)
            k, l, p = interleaved([[korval, "-a", "-b", folder], [lua, luaf] if lua else None,
                                   [sys.executable, pyf]], work, env, runs)
            if name == "fib27":
                rss = (peak_rss([korval, "-a", "-b", folder], work, env),
                       peak_rss([lua, luaf], work, env) if lua else 0)
            ratio_l = f"{k[1] / l[1]:7.1f}" if l[1] else "    n/a"
            print(f"{name:8} {k[0]:8.3f}/{k[1]:<8.3f} {l[0]:7.3f}/{l[1]:<7.3f} {p[0]:8.3f}/{p[1]:<8.3f}"
                  f" {ratio_l} {k[1] / p[1]:6.1f}   ({k[2]} | {l[2]} | {p[2]})")
        # A call's cost at depth: the same calls made at depth 1 and at depth
        # 800 of a chain of subprogram calls.
        deep = ("Call DOWN(%d)\nEnd\n"
                "Subprog DOWN(N)\nValue Integer N\nLocal Integer i, x\n"
                "If N > 0 Then\n    Call DOWN(N - 1)\n    Return\nEndif\n"
                "For i = 1 To 60000\n    Call NOP(i, x)\nNext i\nSystem \"echo \" + num$(x)\nReturn\n"
                "Subprog NOP(A, B)\nValue Integer A\nVariable Integer B\nB = A\nReturn\n")
        depth = {}
        for d in (1, 800):
            app(work, env, build, f"DEEP{d}", deep % d)
        # Interleaved rounds, so both depths see the same machine.
        times = {1: [], 800: []}
        for _ in range(runs):
            for d in (1, 800):
                times[d].append(run([korval, "-a", "-b", f"DEEP{d}"], work, env)[0])
        for d in (1, 800):
            depth[d] = (min(times[d]), statistics.median(times[d]))
        print(f"calls    60000 at depth 1 {depth[1][0]:.3f}/{depth[1][1]:.3f} s, at depth 800 "
              f"{depth[800][0]:.3f}/{depth[800][1]:.3f} s, ratio {depth[800][1] / depth[1][1]:.2f}")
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

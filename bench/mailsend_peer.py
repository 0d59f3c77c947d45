#!/usr/bin/env python3
"""mailsend beside Python's smtplib, side by side in one run.

A 10 MB file goes as a base64 attachment to the SMTP capture peer of the
tests (tools/mailsend/tests/smtpcap.py, aiosmtpd) on 127.0.0.1:25 inside a
private network namespace (mailsend has no port option).  mailsend reads
its description and encodes the file itself; the peer is a Python process
that hands smtplib the very message mailsend's first run delivered
(already encoded) and sends it with sendmail.  Both are timed as whole
processes, several runs each; the table shows the minimum and the median
wall time and mailsend's ratio.

    bench/mailsend_peer.py BUILD_DIR [runs] [megabytes]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CAPTURE = os.path.join(HERE, "..", "tools", "mailsend", "tests", "smtpcap.py")

SMTPLIB = r"""
import smtplib, sys
msg = open(sys.argv[1], "rb").read()
with smtplib.SMTP("127.0.0.1", 25) as s:
    s.sendmail("bench@x.org", ["to@x.org"], msg)
"""


def timed(argv, stdin=None):
    t = time.perf_counter()
    subprocess.run(argv, stdin=stdin, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def inside(build, runs, mb):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="mailbench")
    data = os.path.join(work, "data.bin")
    with open(data, "wb") as f:
        f.write(os.urandom(mb * 1024 * 1024))
    desc = os.path.join(work, "desc.txt")
    with open(desc, "w") as f:
        f.write("To: to@x.org\nSubject: bench\n\nthe attachment\n"
                "# application/octet-stream [data.bin] \"%s\"\n" % data)
    cap = os.path.join(work, "cap")
    os.mkdir(cap)
    server = subprocess.Popen(["/usr/bin/python3", CAPTURE, cap], stdout=subprocess.PIPE)
    try:
        server.stdout.readline()
        mailsend = os.path.join(build, "tools", "mailsend", "mailsend")
        script = os.path.join(work, "peer.py")
        with open(script, "w") as f:
            f.write(SMTPLIB)
        ms, py = [], []
        for i in range(runs):
            with open(desc, "rb") as d:
                ms.append(timed([mailsend, "-r", "bench@x.org"], stdin=d))
            msg = os.path.join(cap, "msg.1.eml")
            py.append(timed(["/usr/bin/python3", script, msg]))
        size = os.path.getsize(os.path.join(cap, "msg.1.eml"))
    finally:
        server.terminate()
        server.wait()
    subprocess.run(["rm", "-rf", work])
    print("message of %.1f MB (a %d MB file in base64), %d runs" % (size / 1e6, mb, runs))
    print("%-22s %9s %9s" % ("", "min s", "median s"))
    for name, t in (("mailsend", ms), ("python3 smtplib", py)):
        print("%-22s %9.3f %9.3f" % (name, min(t), statistics.median(t)))
    print("mailsend / smtplib: %.2f (min), %.2f (median)"
          % (min(ms) / min(py), statistics.median(ms) / statistics.median(py)))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 1
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    mb = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    if os.environ.get("MAILBENCH_NS") != "1":
        env = dict(os.environ, MAILBENCH_NS="1")
        for how in (["unshare", "-n"], ["unshare", "-r", "-n"]):
            if subprocess.run(how + ["true"], stderr=subprocess.DEVNULL).returncode == 0:
                return subprocess.run(how + [sys.executable] + sys.argv, env=env).returncode
        print("mailsend_peer: no private network namespace here (unshare -n refused)")
        return 0
    inside(build, runs, mb)
    return 0


if __name__ == "__main__":
    sys.exit(main())

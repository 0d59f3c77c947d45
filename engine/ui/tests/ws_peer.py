#!/usr/bin/env python3
# Stand-in for the web-service server (program kind 11) of the Callws
# tests, executed by the launcher stand-in on the channel's pipes: reads
# one request (the frame, the three masks' object tables, the descriptor
# and value blocks of the first two masks), writes what it received to the
# file named by KVL_WS_LOG and answers a call status (the error number in
# KVL_WS_ERROR, 0 when unset; "gone": no answer at all), an empty result and an output block whose
# entries fill the third mask's variables: the integer 7 as element 0 of
# its first variable, the text "back" as element 1 and "end" as element 0
# of the next variable.
import os
import struct
import sys

inp, out = sys.stdin.buffer, sys.stdout.buffer


def rd(n):
    b = b""
    while len(b) < n:
        k = inp.read(n - len(b))
        if not k:
            sys.exit(2)
        b += k
    return b


def counted(text, nchars=None):
    b = text.encode()
    return struct.pack(">HH", len(b) + 2, len(text) if nchars is None else nchars) + b


def wstr(text):  # a packed short 16-bit string
    return bytes([378 - 256, len(text)]) + b"".join(struct.pack(">H", ord(c)) for c in text) + b"\0\0"


head = rd(3)
data = rd(struct.unpack(">H", head[1:3])[0])
at = 1
texts = []
for _ in range(5):
    nb, _nc = struct.unpack(">HH", data[at:at + 4])
    at += 4
    texts.append(data[at:at + nb - 2].decode())
    at += nb - 2
sizes = []
for _ in range(3):
    sizes.append(struct.unpack(">7H", data[at:at + 14]))
    at += 14
kinds = data[at:at + 6]
for m in range(3):
    for s in sizes[m]:
        rd(s)
blocks = []
for _ in range(4):
    n = struct.unpack(">I", rd(4))[0]
    blocks.append(rd(n))
with open(os.environ["KVL_WS_LOG"], "w") as log:
    log.write("first %d\n" % data[0])
    log.write("texts %s\n" % "|".join(texts))
    log.write("kinds %s\n" % kinds.decode("latin-1"))
    log.write("tables %d\n" % len(sizes))
    for b in blocks:
        log.write("block %s\n" % b.hex(" "))

if os.environ.get("KVL_WS_ERROR") == "gone":
    sys.exit(0)  # no answer: the server goes away
err = int(os.environ.get("KVL_WS_ERROR", "0"))
status = bytes([19, 1]) + counted("\x01") + struct.pack(">HH", err, 3) + counted("WS")
status += bytes([1 if err else 0]) + counted("refused" if err else "")
out.write(struct.pack(">BH", 0, len(status)) + status)
out.write(struct.pack(">I", 2) + b"\0\0")
entries = [(0, 0, bytes([302 - 256, 0]) + struct.pack(">i", 7)), (0, 1, wstr("back")), (0, 0, wstr("end"))]
body = struct.pack(">H", len(entries)) + b"".join(struct.pack(">HH", a, e) + v for a, e, v in entries)
out.write(struct.pack(">I", len(body)) + body)
out.flush()

#!/usr/bin/python3
"""SMTP capture peer for mailsend's tests and benchmark.

    smtpcap.py DIR [--port N] [--reject ADDR]... [--tempfail ADDR]...

Listens on 127.0.0.1 (port 25 by default) and, for every connection, writes
DIR/wire.N with the bytes the client sent, and for every accepted message
DIR/msg.N.json (sender, recipients) and DIR/msg.N.eml (the content as the
server read it).  RCPT of an address named with --reject is answered 550,
with --tempfail 451; with --refuse-data the end
of every message is answered 554.  Prints "ready" on standard output once it listens;
ends on SIGTERM.
"""
import argparse
import asyncio
import itertools
import json
import os
import signal
import sys

from aiosmtpd.smtp import SMTP


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--port", type=int, default=25)
    ap.add_argument("--reject", action="append", default=[])
    ap.add_argument("--tempfail", action="append", default=[])
    ap.add_argument("--refuse-data", action="store_true")
    args = ap.parse_args()
    conns = itertools.count(1)
    msgs = itertools.count(1)

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in args.reject:
                return "550 5.1.1 <%s>: Recipient address rejected" % address
            if address in args.tempfail:
                return "451 4.3.0 <%s>: Try again later" % address
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if args.refuse_data:
                return "554 5.7.1 Message refused"
            n = next(msgs)
            base = os.path.join(args.dir, "msg.%d" % n)
            with open(base + ".eml", "wb") as f:
                f.write(envelope.original_content)
            with open(base + ".json", "w") as f:
                json.dump({"from": envelope.mail_from, "rcpt": envelope.rcpt_tos}, f)
            return "250 Message accepted for delivery"

    class Wire(SMTP):
        """Keeps the client's bytes as they came, before any unstuffing."""

        def connection_made(self, transport):
            self._wire = open(os.path.join(args.dir, "wire.%d" % next(conns)), "wb")
            super().connection_made(transport)

        def data_received(self, data):
            self._wire.write(data)
            self._wire.flush()
            super().data_received(data)

        def connection_lost(self, exc):
            self._wire.close()
            super().connection_lost(exc)

    handler = Handler()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(
            lambda: Wire(handler, decode_data=False, data_size_limit=None,
                         hostname="capture.test"),
            "127.0.0.1", args.port))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    try:
        loop.run_forever()
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

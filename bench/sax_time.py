#!/usr/bin/env python3
"""Parses an XML file with xml.sax and an empty handler (namespaces on, as
the parser core runs), n times; prints the seconds of the fastest parse."""
import sys
import time
import xml.sax
from xml.sax import handler


def main():
    path, n = sys.argv[1], int(sys.argv[2])
    best = None
    for _ in range(n):
        p = xml.sax.make_parser()
        p.setFeature(handler.feature_namespaces, True)
        p.setContentHandler(handler.ContentHandler())
        t0 = time.perf_counter()
        p.parse(path)
        dt = time.perf_counter() - t0
        best = dt if best is None or dt < best else best
    print('%.6f' % best)


if __name__ == '__main__':
    main()

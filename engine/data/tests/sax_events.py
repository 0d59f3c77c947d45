#!/usr/bin/env python3
"""Writes the parsing events of an XML file, one a line, in the form the
parser core's tests write theirs: an independent reading of the same file."""
import sys
import xml.sax
from xml.sax import handler


def esc(s):
    return (s.replace('\\', '\\\\').replace('\n', '\\n').replace('\r', '\\r')
            .replace('\t', '\\t'))


def qname(n):
    return n[0] + ':' + n[1] if n[0] else n[1]


class Events(handler.ContentHandler, handler.LexicalHandler):
    def __init__(self):
        super().__init__()
        self.out = []
        self.text = None

    def flush(self):
        if self.text is not None:
            self.out.append('chars ' + esc(self.text))
            self.text = None

    def emit(self, line):
        self.flush()
        self.out.append(line)

    def startElementNS(self, name, _q, attrs):
        a = sorted((qname(k), v) for k, v in attrs.items())
        self.emit('start %s %d%s' % (qname(name), len(a),
                                     ''.join(' %s=%s' % (esc(k), esc(v)) for k, v in a)))

    def endElementNS(self, name, _q):
        self.emit('end ' + qname(name))

    def characters(self, content):
        self.text = (self.text or '') + content

    def ignorableWhitespace(self, content):
        self.characters(content)

    def processingInstruction(self, target, data):
        self.emit('pi %s %s' % (esc(target), esc(data or '')))

    def startPrefixMapping(self, prefix, uri):
        self.emit('ns+ %s %s' % (prefix or '', uri or ''))

    def endPrefixMapping(self, prefix):
        self.emit('ns- %s' % (prefix or ''))

    def comment(self, content):
        self.emit('comment ' + esc(content))

    def startCDATA(self):
        self.emit('cdata+')

    def endCDATA(self):
        self.emit('cdata-')

    def endDocument(self):
        self.flush()


def main():
    h = Events()
    p = xml.sax.make_parser()
    p.setFeature(handler.feature_namespaces, True)
    p.setContentHandler(h)
    p.setProperty(handler.property_lexical_handler, h)
    p.parse(sys.argv[1])
    sys.stdout.buffer.write(('\n'.join(h.out) + '\n').encode('utf-8'))


if __name__ == '__main__':
    main()

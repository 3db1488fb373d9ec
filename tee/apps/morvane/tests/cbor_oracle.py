#!/usr/bin/python3
"""Decodes each hexadecimal CBOR item given on stdin (one per line) with
cbor2 and prints it flattened the way the codec test flattens its own
decoder's items: one line "<hex>|<tokens>", or "<hex>|OTHER" for values
outside the codec (floats, other simple values)."""
import datetime
import sys

import cbor2


class Other(Exception):
    pass


def flat(v, out):
    if isinstance(v, bool):
        out.append("T" if v else "F")
    elif v is None:
        out.append("N")
    elif v is cbor2.undefined:
        out.append("U")
    elif isinstance(v, int):
        if -(2 ** 63) <= v < 2 ** 64:
            out.append("i:%d" % v)
        else:
            out.append("big:%s%x" % ("-" if v < 0 else "", -v if v < 0 else v))
    elif isinstance(v, bytes):
        out.append("b:" + v.hex())
    elif isinstance(v, str):
        out.append("t:" + v.encode().hex())
    elif isinstance(v, list):
        out.append("a:%d" % len(v))
        for x in v:
            flat(x, out)
    elif isinstance(v, dict):
        out.append("m:%d" % len(v))
        for k, x in v.items():
            flat(k, out)
            flat(x, out)
    elif isinstance(v, (datetime.datetime, datetime.date)):
        out.append("date")
    elif isinstance(v, cbor2.CBORTag):
        out.append("tag%d" % v.tag)
        flat(v.value, out)
    else:
        raise Other()


for line in sys.stdin:
    h = line.strip()
    if not h:
        continue
    try:
        toks = []
        flat(cbor2.loads(bytes.fromhex(h)), toks)
        print(h + "|" + " ".join(toks))
    except Other:
        print(h + "|OTHER")

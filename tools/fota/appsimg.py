#!/usr/bin/env python3
"""Application images for "apps" (test-only tool).

    appsimg.py -o FILE --factory                      the board's factory image
    appsimg.py -o FILE --version TEXT --body FILE      an image of that body

Image: a 64-byte header, little-endian ("YAPP", u32 1, u32 body length,
20 bytes of version text NUL-padded, SHA-256 of the body), then the body.
The factory body: 2 MiB less the header, from xorshift32 seeded 0x59415050
(x ^= x << 13; x ^= x >> 17; x ^= x << 5), four bytes per state, low first
-- the same bytes the board programs into a blank "apps".
"""

import argparse
import hashlib
import struct
import sys

HEADER_BYTES = 64
FACTORY_VERSION = 'FACTORY-1.0'
FACTORY_BODY_BYTES = 2 * 1024 * 1024 - HEADER_BYTES
FACTORY_SEED = 0x59415050


def image(version, body):
    v = version.encode()
    if len(v) > 20:
        raise SystemExit('appsimg: version text over 20 bytes')
    return b'YAPP' + struct.pack('<II', 1, len(body)) + v.ljust(20, b'\0') + hashlib.sha256(body).digest() + body


def factory_body():
    x = FACTORY_SEED
    out = bytearray(FACTORY_BODY_BYTES)
    m = 0xFFFFFFFF
    for i in range(0, FACTORY_BODY_BYTES, 4):
        x ^= (x << 13) & m
        x ^= x >> 17
        x ^= (x << 5) & m
        out[i:i + 4] = struct.pack('<I', x)[:FACTORY_BODY_BYTES - i]
    return bytes(out)


def factory():
    return image(FACTORY_VERSION, factory_body())


def main(argv=None):
    ap = argparse.ArgumentParser(description='Builds an application image.')
    ap.add_argument('-o', '--output', required=True)
    ap.add_argument('--factory', action='store_true')
    ap.add_argument('--version')
    ap.add_argument('--body')
    a = ap.parse_args(argv)
    if a.factory:
        data = factory()
    elif a.version is not None and a.body:
        with open(a.body, 'rb') as f:
            data = image(a.version, f.read())
    else:
        ap.error('--factory, or --version and --body')
    with open(a.output, 'wb') as f:
        f.write(data)
    return 0


if __name__ == '__main__':
    sys.exit(main())

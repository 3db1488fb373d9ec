#!/usr/bin/env python3
"""Describe a compressed component of an image for the delta engine.

A component is a compressed stream at <offset>+<length> of an image: a
deflate stream (raw, or zlib-wrapped) or an LZMA-alone stream. The engine
rebuilds such a component by encoding its decoded bytes again, so the
description names the encoder parameters that reproduce the stored bytes
exactly, and a tail record for the last bytes when no parameters do.

Python's zlib and lzma link the same zlib and liblzma as the engine, so a
component made with them (zlib window bits -15 or 15, lzma FORMAT_ALONE) is
found byte for byte.

Descriptor (little-endian, what the engine's tests read):
    u8 compression  bits 0-4 type (6 deflate, 11 LZMA-alone); bit 5 zlib-wrapped
    u8 param        deflate: level bits 0-3, bit 4 wrapped;
                    LZMA: preset bits 0-3, dictionary 2^(12+bits 4-7) when non-zero
    u32 block size  0x7FFFFFFF: one stream
    u32 base, u32 compressed size, u32 decompressed size
    u32 n, n bytes  tail records {u32 compressed size, u16 k, k bytes}

Usage: fotacomp.py IMAGE zlib@<offset>+<length> -o DESCRIPTOR
       fotacomp.py IMAGE lzma@<offset>+<length> -o DESCRIPTOR
"""
import argparse
import lzma
import struct
import sys
import zlib

TYPE_DEFLATE = 6
TYPE_LZMA = 11
WRAPPED = 0x20
SINGLE_STREAM = 0x7FFFFFFF
MAX_TAIL = 0xFFFF


class ComponentError(Exception):
    pass


def parse_spec(text):
    """'zlib@<off>+<len>' or 'lzma@<off>+<len>' -> (kind, offset, length)."""
    try:
        kind, where = text.split('@', 1)
        off, length = where.split('+', 1)
        off, length = int(off, 0), int(length, 0)
    except ValueError:
        raise ComponentError('component %r: expected zlib@<offset>+<length> or lzma@...' % text)
    if kind not in ('zlib', 'lzma') or off < 0 or length <= 0:
        raise ComponentError('component %r: unknown kind or empty range' % text)
    return kind, off, length


def _inflate(data, wbits):
    d = zlib.decompressobj(wbits)
    try:
        out = d.decompress(data)
    except zlib.error:
        return None
    return out if d.eof and not d.unused_data else None


def _deflate(data, level, wbits):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, 8, zlib.Z_DEFAULT_STRATEGY)
    return c.compress(data) + c.flush()


def _tail(stored, made):
    """A tail record making `made` (cut to len(stored)) equal `stored`, or None."""
    n = len(stored)
    first = next((i for i in range(n) if i >= len(made) or made[i] != stored[i]), n)
    if first == n:
        # The encoder runs on past the stored end: a record of the last byte cuts it there.
        return b'' if len(made) == n else struct.pack('<IH', n, 1) + stored[-1:]
    if n - first > MAX_TAIL:
        return None
    return struct.pack('<IH', n, n - first) + stored[first:]


def _best(stored, candidates):
    """The (param, encoder output) that reproduces `stored` with the shortest tail."""
    best = None
    for param, made in candidates:
        tail = _tail(stored, made)
        if tail is not None and (best is None or len(tail) < len(best[1])):
            best = (param, tail)
            if not tail:
                break
    return best


def describe(image, kind, off, length):
    """The descriptor bytes (see the module's docstring)."""
    compression, param, data, tail = analyse(image, kind, off, length)
    return (struct.pack('<BBIIII', compression, param, SINGLE_STREAM, off, length, len(data)) +
            struct.pack('<I', len(tail)) + tail)


def stream_length(image, kind, off):
    """The length of the compressed stream starting at `off`."""
    rest = bytes(image[off:])
    if kind == 'zlib':
        for wbits in (15, -15):
            d = zlib.decompressobj(wbits)
            try:
                d.decompress(rest)
            except zlib.error:
                continue
            if d.eof:
                return len(rest) - len(d.unused_data)
        raise ComponentError('no deflate stream at 0x%x' % off)
    d = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
    try:
        d.decompress(rest)
    except lzma.LZMAError:
        raise ComponentError('no LZMA-alone stream at 0x%x' % off)
    if not d.eof:
        raise ComponentError('LZMA stream at 0x%x has no end' % off)
    return len(rest) - len(d.unused_data)


def analyse(image, kind, off, length):
    """(compression byte, param byte, decoded bytes, tail records) of a component."""
    stored = bytes(image[off:off + length])
    if len(stored) != length:
        raise ComponentError('component at 0x%x+0x%x lies past the image' % (off, length))
    if kind == 'zlib':
        for wrapped in (True, False):
            data = _inflate(stored, 15 if wrapped else -15)
            if data is not None:
                break
        else:
            raise ComponentError('no deflate stream at 0x%x+0x%x' % (off, length))
        wbits = 15 if wrapped else -15
        cands = ((lvl | (0x10 if wrapped else 0), _deflate(data, lvl, wbits)) for lvl in (6, 9, 1, 2, 3, 4, 5, 7, 8))
        best = _best(stored, cands)
        compression = TYPE_DEFLATE | (WRAPPED if wrapped else 0)
    else:
        try:
            data = lzma.decompress(stored, format=lzma.FORMAT_ALONE)
        except lzma.LZMAError:
            raise ComponentError('no LZMA-alone stream at 0x%x+0x%x' % (off, length))
        dict_size = struct.unpack_from('<I', stored, 1)[0]
        code = dict_size.bit_length() - 13
        dict_code = code if 1 <= code <= 15 and dict_size == 1 << (12 + code) else 0

        def lz(preset):
            filt = {'id': lzma.FILTER_LZMA1, 'preset': preset}
            if dict_code:
                filt['dict_size'] = 1 << (12 + dict_code)
            return lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[filt])

        best = _best(stored, ((p | dict_code << 4, lz(p)) for p in (6, 9, 1, 0, 2, 3, 4, 5, 7, 8)))
        compression = TYPE_LZMA
    if best is None:
        raise ComponentError('component at 0x%x: no encoder parameters reproduce it' % off)
    param, tail = best
    return compression, param, data, tail


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('image')
    ap.add_argument('component', help='zlib@<offset>+<length> or lzma@<offset>+<length>')
    ap.add_argument('-o', '--output', required=True)
    a = ap.parse_args(argv)
    try:
        kind, off, length = parse_spec(a.component)
        with open(a.image, 'rb') as f:
            desc = describe(f.read(), kind, off, length)
    except (ComponentError, OSError) as e:
        print('fotacomp: %s' % e, file=sys.stderr)
        return 1
    with open(a.output, 'wb') as f:
        f.write(desc)
    return 0


if __name__ == '__main__':
    sys.exit(main())

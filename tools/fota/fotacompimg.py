#!/usr/bin/env python3
"""Image pairs with compressed components, for the update's tests (test-only tool).

    fotacompimg.py SOURCE TARGET [--level L] [--wbits W] [--seed S]
                   [--head N] [--mid N] [--tail N] [--base B]

Each image is: random head bytes, a deflate component (zlib level L, window
bits W: -15 raw, 15 zlib-wrapped), text, an LZMA-alone component (preset 6,
128 KiB dictionary), text. In the target, 5000 bytes are inserted in the
middle of the head, and both components' decoded bytes change (700 bytes
inserted, every 997th byte flipped), so both are re-encoded with other
lengths. Prints the components for fotapkg.py's delta entry,
"zlib@<offset>+<length>/<old offset>:lzma@...", with offsets counted from B
(the bytes the caller puts in front, e.g. an application image's header).
"""
import argparse
import lzma
import random
import zlib


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('source')
    ap.add_argument('target')
    ap.add_argument('--level', type=int, default=6)
    ap.add_argument('--wbits', type=int, default=15)
    ap.add_argument('--seed', type=int, default=5)
    ap.add_argument('--head', type=int, default=150000)
    ap.add_argument('--mid', type=int, default=90000)
    ap.add_argument('--tail', type=int, default=40000)
    ap.add_argument('--base', type=int, default=0)
    a = ap.parse_args(argv)
    rnd = random.Random(a.seed)
    words = [b'flash ', b'block ', b'delta ', b'image ', b'resume ', b'\n']

    def text(n):
        return b''.join(rnd.choice(words) + bytes([rnd.randrange(256)]) * (rnd.random() < 0.1)
                        for _ in range(n // 4))[:n]

    def deflate(d):
        o = zlib.compressobj(a.level, zlib.DEFLATED, a.wbits)
        return o.compress(d) + o.flush()

    def xz(d):
        return lzma.compress(d, format=lzma.FORMAT_ALONE,
                             filters=[{'id': lzma.FILTER_LZMA1, 'preset': 6, 'dict_size': 1 << 17}])

    def changed(d):
        n = bytearray(d)
        n[1000:1000] = text(700)
        for i in range(0, len(n), 997):
            n[i] ^= 0x20
        return bytes(n)

    da, db = text(65536), text(65536)
    head, mid, tail = bytes(rnd.randrange(256) for _ in range(a.head)), text(a.mid), text(a.tail)
    oa, ob = deflate(da), xz(db)
    old = head + oa + mid + ob + tail
    nhead = head[:a.head // 2] + text(5000) + head[a.head // 2:]
    na, nb = deflate(changed(da)), xz(changed(db))
    new = nhead + na + mid + nb + tail
    with open(a.source, 'wb') as f:
        f.write(old)
    with open(a.target, 'wb') as f:
        f.write(new)
    at_oa, at_na = a.base + len(head), a.base + len(nhead)
    at_ob, at_nb = at_oa + len(oa) + len(mid), at_na + len(na) + len(mid)
    print('zlib@%d+%d/%d:lzma@%d+%d/%d' % (at_na, len(na), at_oa, at_nb, len(nb), at_ob))
    return 0


if __name__ == '__main__':
    raise SystemExit(main())

#!/usr/bin/env python3
"""Object deltas: the in-place update of one object (a partition addressed
by offsets, or a file) from its old to its new content (test-only tool).

    fotaobj.py SOURCE TARGET -o DELTA [--sector-size N] [--lzma]
               [--component zlib@<off>+<len>[/<old off>] | lzma@...]...

The delta lists operations in target order: copies of old ranges, inserts
of new bytes, and rebuilds of compressed components (a deflate or LZMA
component at <off>+<len> of the target is patched on its decoded bytes, the
old one taken at <old off>, by default the same offset, its length found by
decoding). The engine saves every block an operation overwrites while a
later one still reads it; the number of slots it needs is worked out here
the way the engine assigns them. Layout: m2m/fota/delta/README.md ("Object
update").
"""
import argparse
import lzma
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fotacomp  # noqa: E402

PROTOCOL, SCOUT = 0x106101, 0x104000
FLAG_LITTLE_ENDIAN = 1 << 31
RUNTYPE_PLAIN_OPS = 1 << 14
INSERT, COPY, REBUILD = 0, 1, 2
FIRST_SAVE_SLOT = 3
MIN_MATCH = 32
KEY = 16


class ObjError(Exception):
    pass


def varint(v):
    if v < 0xFF:
        return bytes([v])
    if v < 0xFFFF:
        return b'\xff' + struct.pack('<H', v)
    if v < 0xFFFFFFFF:
        return b'\xff\xff\xff' + struct.pack('<I', v)
    return b'\xff\xff\xff\xff\xff\xff\xff' + struct.pack('<II', v & 0xFFFFFFFF, v >> 32)


def svarint(v):
    return varint((-v << 1) | 1 if v < 0 else v << 1)


def var16(v):
    return struct.pack('<H', v) if v < 0xFFFF else b'\xff\xff' + struct.pack('<I', v)


class Op:
    def __init__(self, kind, tgt, length, src=0, slen=0, payload=b''):
        self.kind, self.tgt, self.len, self.src, self.slen, self.payload = kind, tgt, length, src, slen, payload

    def reads(self):
        return 0 if self.kind == INSERT else self.len if self.kind == COPY else self.slen


def match_ops(old, new, lo, hi):
    """Copies and inserts covering new[lo:hi]."""
    index = {}
    for i in range(0, max(0, len(old) - KEY + 1)):
        index.setdefault(old[i:i + KEY], i)
    ops, pos, pending = [], lo, lo
    while pos < hi:
        at = index.get(new[pos:pos + KEY]) if pos + KEY <= hi else None
        n = 0
        if at is not None:
            while pos + n < hi and at + n < len(old) and old[at + n] == new[pos + n]:
                n += 1
        if n >= MIN_MATCH:
            if pending < pos:
                ops.append(Op(INSERT, pending, pos - pending, payload=bytes(new[pending:pos])))
            ops.append(Op(COPY, pos, n, src=at))
            pos += n
            pending = pos
        else:
            pos += 1
    if pending < hi:
        ops.append(Op(INSERT, pending, hi - pending, payload=bytes(new[pending:hi])))
    return ops


def component_op(old, new, spec):
    text, _, old_at = spec.partition('/')
    kind, off, length = fotacomp.parse_spec(text)
    old_off = int(old_at, 0) if old_at else off
    old_len = fotacomp.stream_length(old, kind, old_off)
    o_comp, o_param, o_data, _ = fotacomp.analyse(old, kind, old_off, old_len)
    n_comp, n_param, n_data, tails = fotacomp.analyse(new, kind, off, length)
    diff = bytes((n_data[i] - (o_data[i] if i < len(o_data) else 0)) & 0xFF for i in range(len(n_data)))
    desc = lambda c, p, base, cs, ds: struct.pack('<BBIIII', c, p, fotacomp.SINGLE_STREAM, base, cs, ds)
    payload = (b'\x01' + desc(o_comp, o_param, old_off, old_len, len(o_data)) +
               desc(n_comp, n_param, off, length, len(n_data)) + struct.pack('<I', len(tails)) + tails + diff)
    return Op(REBUILD, off, length, src=old_off, slen=old_len, payload=payload)


def slots_needed(ops, ss, src_size, served):
    """Replays the engine's slot assignment: the slot count it needs."""
    mapped = {served // ss: 2} if ops else {}
    slot_last = {}
    top = FIRST_SAVE_SLOT
    for j, op in enumerate(ops):
        if not op.len:
            continue
        for b in range(op.tgt // ss, (op.tgt + op.len + ss - 1) // ss):
            if b in mapped or b * ss >= src_size:
                continue
            readers = [i for i in range(j, len(ops)) if ops[i].reads() and
                       ops[i].src < (b + 1) * ss and ops[i].src + ops[i].reads() > b * ss]
            if not readers:
                continue
            s = next((s for s in range(FIRST_SAVE_SLOT, top) if slot_last.get(s, -1 << 63) < j - 1), top)
            top = max(top, s + 1)
            for k in [k for k, v in mapped.items() if v == s]:
                del mapped[k]
            mapped[b] = s
            slot_last[s] = readers[-1]
    return top


def build(old, new, sector_size=4096, components=(), compress_ops=False, served_last=False):
    """The delta and the slots it needs. The served block (rewritten with the
    operation index at every operation, its new bytes kept in slot 1 until
    the end) is the first block, or with served_last the last block inside
    both objects."""
    if not new:
        raise ObjError('empty target')
    comps = sorted((component_op(old, new, c) for c in components), key=lambda o: o.tgt)
    ops, pos = [], 0
    for c in comps:
        if c.tgt < pos:
            raise ObjError('components overlap')
        ops += match_ops(old, new, pos, c.tgt)
        ops.append(c)
        pos = c.tgt + c.len
    ops += match_ops(old, new, pos, len(new))
    served = (min(len(old), len(new)) - 1) // sector_size * sector_size if served_last and old else 0
    slots = slots_needed(ops, sector_size, len(old), served)
    body = bytearray()
    tend = send = 0
    for op in ops:
        body += svarint(op.tgt - tend) + struct.pack('<I', op.len | op.kind << 30)
        if op.kind == REBUILD:
            body += struct.pack('<II', len(op.payload), op.slen)
        if op.kind != INSERT:
            body += svarint(op.src - send)
            send = op.src + op.reads()
        tend = op.tgt + op.len
    for i in range(len(ops)):
        body += var16(i)
    body += struct.pack('<I', len(ops))
    for op in ops:
        body += op.payload
    runtype = RUNTYPE_PLAIN_OPS
    if compress_ops:
        filt = {'id': lzma.FILTER_LZMA1, 'preset': 6}
        body = lzma._encode_filter_properties(filt) + lzma.compress(bytes(body), format=lzma.FORMAT_RAW,
                                                                     filters=[filt])
        runtype = 0
    source_list = struct.pack('<I', 1) + svarint(0) + svarint(len(old) << 2)
    distance = 32 + len(source_list)
    size = 100 + distance + len(body)
    w = [0] * 25
    w[1], w[2], w[3], w[4], w[5] = size, PROTOCOL, SCOUT, FLAG_LITTLE_ENDIAN, runtype
    w[7], w[8] = zlib.crc32(bytes(old)), zlib.crc32(bytes(new))
    w[9], w[10], w[13], w[15], w[16] = slots, sector_size, len(ops), 0, served
    w[17], w[18] = len(old), len(new)
    head = bytearray(struct.pack('<25I', *w))
    rng = struct.pack('<8I', distance, len(old), len(new), 0, 0, 0, 0, 0)
    delta = bytes(head) + rng + source_list + bytes(body)
    delta = struct.pack('<I', zlib.crc32(delta[4:])) + delta[4:]
    return delta, slots


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('source')
    ap.add_argument('target')
    ap.add_argument('-o', '--output', required=True)
    ap.add_argument('--sector-size', type=lambda v: int(v, 0), default=4096)
    ap.add_argument('--component', action='append', default=[])
    ap.add_argument('--lzma', action='store_true', help='LZMA-compress the operation data')
    a = ap.parse_args(argv)
    try:
        with open(a.source, 'rb') as f:
            old = f.read()
        with open(a.target, 'rb') as f:
            new = f.read()
        delta, slots = build(old, new, a.sector_size, a.component, a.lzma)
    except (ObjError, fotacomp.ComponentError, OSError) as e:
        print('fotaobj: %s' % e, file=sys.stderr)
        return 1
    with open(a.output, 'wb') as f:
        f.write(delta)
    print('slots %d' % slots)
    return 0


if __name__ == '__main__':
    sys.exit(main())

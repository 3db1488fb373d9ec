#!/usr/bin/env python3
"""Delta builder for the firmware-update delta engine (m2m/fota/delta).

Builds, from a source image and a target image, a delta that the engine
applies in place with backup and resume: an image component of one or more
sections (diff and keep runs over segments of the old image, an update
order with buffer fills or, fail-safe, one parity written once, sector
signatures, optional branch relocation tables, excluded ranges of device
data) followed by a partition-list component. Buffers are backup sectors,
or, where the image shrinks, internal buffers: old sectors past the new
image once nothing reads them any more. The format is written down in
m2m/fota/delta/README.md; this module and the engine must agree on every
byte, including the relocation filter and the placement of saved pieces,
which both compute.

Use as a module (fotapkg.py imports it for delta: entries):
    d = build_delta(source, target, sector_size=0x20000, streams='lzma')
    d.data, d.ram_size, d.buffers, d.payload()
or as a tool:
    fotadelta.py SOURCE TARGET -o OUT [--sector-size N] [--streams raw|lzma|deflate]
                 [--reloc thumb|arm|x86] [--reloc-base ADDR] [--marker] [--sections N]
                 [--fail-safe] [--no-internal] [--exclude OLD:NEW:SIZE] [--payload]
                 [--compressed TYPE [--level N] [--wrapped] [--stored-sectors N] [--flash-images PREFIX]]
"""

import argparse
import copy
import heapq
import lzma
import struct
import subprocess
import sys
import zlib

PROTOCOL = 0x106101
SCOUT = 0x104000
FLAG_SECTIONS = 1 << 6
FLAG_MARKER = 1 << 7
FLAG_IFS = 1 << 29
FLAG_LE = 1 << 31
RT_PARTITION_LIST = 1 << 8
RT_RELOC = 1 << 20
COPY_RUN = 0x7FFFFFFF
PAGE_SIZE = 2048
MAX_BACKUP_SECTORS = 20  # what the update agent's payload header allows


class DeltaError(Exception):
    pass


def crc32(data, crc=0):
    return zlib.crc32(data, crc) & 0xFFFFFFFF


# ---- integer encodings ----

def varint(v):
    if v < 255:
        return bytes([v])
    if v < 0xFFFF:
        return b'\xff' + struct.pack('<H', v)
    return b'\xff\xff\xff' + struct.pack('<I', v)


def svarint(v):
    u = 2 * v if v >= 0 else -2 * v - 1
    if u >= 0xFFFFFFFF:
        raise DeltaError('signed value out of range')
    return varint(u)


# ---- section streams ----

def lzma_alone(data, tool='python'):
    if tool == 'xz':
        out = subprocess.run(['xz', '--format=lzma', '-c', '-6'], input=data, stdout=subprocess.PIPE,
                             check=True).stdout
    else:
        out = lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[{'id': lzma.FILTER_LZMA1, 'preset': 6}])
    # The engine needs the decoded size in the header (the high word 0).
    out = out[:5] + struct.pack('<Q', len(data)) + out[13:]
    return out


def chunked_deflate(data):
    chunks = []
    for i in range(0, len(data), 4096):
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        z = c.compress(data[i:i + 4096]) + c.flush()
        if len(z) > 4608:
            raise DeltaError('deflate chunk too large')
        chunks.append(z)
    return struct.pack('<I', len(data)) + b''.join(struct.pack('<H', len(z)) for z in chunks) + b''.join(chunks)


def encode_stream(data, index, mode, tool):
    """Stores a stream the way the engine will read it: raw, LZMA or chunked
    deflate by the stream mode and the stored size (LZMA from 20 bytes)."""
    if mode == 0:
        return data
    if mode == 0xFF and index in (0, 1):
        return chunked_deflate(data)
    if len(data) < 20:
        return data
    z = lzma_alone(data, tool)
    return z + b'\0' * max(0, 20 - len(z))


# ---- relocation filter: bit for bit the engine's kd_reloc.cpp ----

def _sext(v, bits):
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


class RelocSub:
    def __init__(self, keys, moves):
        # keys ascending; moves[j] = (shift, start, end) for bucket j
        self.keys = keys
        self.moves = moves

    def find(self, key, i):
        import bisect
        b = bisect.bisect_right(self.keys, key) - 1
        if b < 0:
            return None
        shift, start, end = self.moves[b]
        return shift if start <= i <= end else None

    def encode(self):
        n = len(self.moves)
        out = struct.pack('<HIH', n, (n - 2) & 0xFFFFFFFF, n)
        out += b''.join(struct.pack('<I', (1 if j else 0) | (1 << 16)) for j in range(n))
        prev = 0
        for k in self.keys:
            out += struct.pack('<I', (k - prev) & 0xFFFFFFFF)
            prev = k
        out += b''.join(struct.pack('<I', m[0] & 0xFFFFFFFF) for m in self.moves)
        out += b''.join(struct.pack('<I', m[1]) for m in self.moves)
        out += b''.join(struct.pack('<I', m[2] - m[1]) for m in self.moves)
        return out


class Reloc:
    KINDS = {'thumb': 4, 'arm': 5, 'x86': 6}

    def __init__(self, isa, segments, base=None):
        self.kind = self.KINDS[isa]
        segs = sorted({s[0]: s for s in sorted(segments, key=lambda s: s[0])}.values(), key=lambda s: s[0])
        self.branch = RelocSub([s[0] for s in segs], [((s[1] - s[0]) & 0xFFFFFFFF, 0, 0x3FFFFFFF) for s in segs])
        self.pointer = None
        if base is not None:
            self.pointer = RelocSub([(base + s[0]) & 0xFFFFFFFF for s in segs],
                                    [((s[0] - s[1]) & 0xFFFFFFFF, 0, 0x3FFFFFFF) for s in segs])

    def encode(self):
        nsub = 2 if self.pointer else 1
        out = bytes([(self.kind << 4) | nsub, 0]) + struct.pack('<I', 0) + self.branch.encode()
        if self.pointer:
            out += self.pointer.encode()
        return out

    def apply(self, buf, data_old, low, high, disp, keep_from, keep_to):
        """buf[k] is the byte at old address data_old + k (a bytearray, changed in place)."""
        isa = min(self.kind - 4, 2)
        odd = disp & 1
        if isa < 2 and odd:
            return
        lo = max(0, low, -disp, data_old)
        hi = min(0x3FFFFFFF - 3, high, 0x3FFFFFFF - disp - 3, data_old + len(buf) - 3)
        if lo >= hi:
            return
        step = (2, 4, 1)[isa]
        i = (lo + step - 1) // step * step
        u32 = 0xFFFFFFFF
        while i < hi:
            k = i - data_old
            w = buf[k] | buf[k + 1] << 8 | buf[k + 2] << 16 | buf[k + 3] << 24
            cand = False
            d = 0
            armkind = 0
            if isa == 0:
                if (w & 0xE800F800) == 0xE800F000:
                    cand = True
                    d = (2 * ((w >> 16) & 0x7FF) + _sext(w & 0x7FF, 11) * 4096 + 4) & u32
            elif isa == 1:
                if (i & 3) == 0 and (w & 0x0E000000) == 0x0A000000:
                    cand = True
                    blx = (w >> 28) == 0xF
                    d = (_sext(w & 0xFFFFFF, 24) * 4 + 8 + (2 if blx and (w & (1 << 24)) else 0)) & u32
                    armkind = 2 if blx else 3
                elif (i & 3) == 0 and (w & 0x0F5F0000) == 0x051F0000:
                    cand = True
                    d = ((w & 0xFFC) + 8 if w & (1 << 23) else 8 - (w & 0xFFC)) & u32
                    armkind = 1
            else:
                b1 = buf[k - 1] if i - 1 >= data_old else 0
                b2 = buf[k - 2] if i - 2 >= data_old else 0
                if ((b1 in (0xE8, 0xE9)) and i - 1 >= data_old) or \
                        (i - 2 >= data_old and b2 == 0x0F and 0x80 <= b1 <= 0x8F):
                    cand = True
                    d = w
            if cand:
                target = (i + d) & u32
                if not (keep_from <= target < keep_to):
                    shift = self.branch.find(target, i)
                    if shift is not None:
                        e = (shift + d - disp) & u32
                        if isa == 0:
                            lo16 = (w & 0xF800) | (((e - 4) & u32) >> 12 & 0x7FF)
                            hi16 = ((w >> 16) & 0xF800) | (((e - 4) & u32) >> 1 & 0x7FF)
                            nw = lo16 | hi16 << 16
                        elif isa == 1:
                            if armkind == 1:
                                nw = w & ~((1 << 23) | 0xFFC) & u32
                                em8 = (e - 8) & u32
                                if em8 < 0x80000000:
                                    nw |= (em8 & 0xFFC) | (1 << 23)
                                else:
                                    nw |= ((8 - e) & u32) & 0xFFC
                            elif armkind == 2:
                                nw = (w & 0xFE000000) | ((e & 2) << 23) | ((((e - 8) & u32) >> 2) & 0xFFFFFF)
                            else:
                                nw = (w & 0xFF000000) | ((((e - 8) & u32) >> 2) & 0xFFFFFF)
                        else:
                            nw = e
                        buf[k:k + 4] = struct.pack('<I', nw & u32)
                        i += 4
                        continue
            if self.pointer and (i & 3) == 0 and not odd:
                shift = self.pointer.find(w, i)
                if shift is not None:
                    buf[k:k + 4] = struct.pack('<I', (w - shift) & u32)
            i += step


# ---- matching the target against the source ----

KEY = 16
STEP = 8


def find_segments(old, new):
    """Segments (new_start, old_start, length) where the target follows the
    source at a fixed shift, allowing scattered changed bytes."""
    index = {}
    for i in range(0, len(old) - KEY + 1, STEP):
        lst = index.setdefault(old[i:i + KEY], [])
        if len(lst) < 8:
            lst.append(i)
    segs = []
    j = 0
    n = len(new)
    shift = None

    def exact(o, j, limit=256):
        k = 0
        while k < limit and j + k < n and o + k < len(old) and new[j + k] == old[o + k]:
            k += 1
        return k

    while j < n - KEY + 1:
        best = None
        if shift is not None and 0 <= j + shift <= len(old) - KEY and new[j:j + KEY] == old[j + shift:j + shift + KEY]:
            best = j + shift
        else:
            cands = index.get(new[j:j + KEY])
            if cands:
                best = max(cands, key=lambda o: exact(o, j))
                if exact(best, j) < 24:
                    best = None
        if best is None:
            j += 1
            continue
        # Extend forward while matches outweigh mismatches.
        o = best
        k = j
        score = best_score = 0
        end = j
        while k < n and o + (k - j) < len(old):
            ok = o + (k - j)
            if new[k:k + 64] == old[ok:ok + 64] and k + 64 <= n:
                k += 64
                score += 64
            else:
                score += 1 if new[k] == old[ok] else -1
                k += 1
            if score > best_score:
                best_score = score
                end = k
            elif score < best_score - 48:
                break
        segs.append((j, o, end - j))
        shift = o - j
        j = end
    return segs


# ---- the delta ----

class Delta:
    def __init__(self, data, ram_size, buffers, sector_size, info):
        self.data = data
        self.ram_size = ram_size
        self.buffers = buffers
        self.sector_size = sector_size
        self.info = info

    def payload(self):
        """The delta agent's payload: RAM size, sector size, backup sectors, the delta."""
        return struct.pack('<III', self.ram_size, self.sector_size, self.buffers) + self.data


def signature(img, lo, hi, excludes=(), new=True):
    """CRC-32 of img[lo:hi] leaving out the excluded ranges (the engine's
    signature_excluding): excludes are (old offset, new offset, size)."""
    crc = 0
    x = lo
    for a, n in sorted((e[1] if new else e[0], e[2]) for e in excludes):
        a0, a1 = max(a, x), min(a + n, hi)
        if a0 >= a1:
            continue
        crc = crc32(img[x:a0], crc)
        x = a1
    return crc32(img[x:hi], crc) if x < hi else crc


def _sector_sig(img, k, ss, excludes=(), new=True):
    return signature(img, k * ss, min((k + 1) * ss, len(img)), excludes, new)


def plan_schedule(K, pieces_by_pos, ss, marker, inner_avail=()):
    """Buffer fills such that the engine's placement (kd_plan.cpp: the first
    buffer in index order whose current fill serves the position, was filled
    while the piece's source was intact, and has room) holds every piece
    that needs a saved copy. Fills are [pos, first, last, bytes]. Backup
    buffers are added as needed; `inner_avail` are internal buffer sectors
    with the first position from which each may be overwritten (after the
    last sector that reads it in place). A position whose pieces do not all
    fit gets one more fill (or buffer) and is placed again from the start,
    as the engine will place it with that fill present. Returns (backup
    buffers, internal buffers) in index order, the marker buffer (one fill
    at 0 serving every position) last of the backup ones. replay_placement
    checks the result."""
    dyn = []
    inner = [[] for _ in inner_avail]
    tail = ([[[0, 0, K - 1, 0]]] if K else [[]]) if marker else []

    def new_fill(fl, avail, spos, p):
        if fl:
            prev = fl[-1]
            f0 = max(prev[2] + 1, prev[0] + (1 if prev[1] == prev[0] else 3), avail)
        else:
            f0 = spos if spos == p and avail <= spos else avail
        return f0 if f0 <= spos and (f0 == p or f0 + 3 <= K) else None

    def place(p):
        """Places the pieces of position p; returns the change the schedule
        needs when one does not fit (nothing is kept of the attempt then)."""
        for (spos, length) in pieces_by_pos[p]:
            allb = dyn + tail + inner
            for bi, fl in enumerate(allb):
                if not fl:
                    continue
                f = fl[-1]
                capb = ss - 6 if marker and bi == len(dyn) else ss
                if f[1] <= p and f[0] <= spos and f[3] + length <= capb:
                    f[3] += length
                    f[2] = max(f[2], p)
                    break
            else:
                for i, avail in enumerate(inner_avail):
                    f0 = new_fill(inner[i], avail, spos, p)
                    if f0 is not None:
                        return ('inner', i, f0)
                for i, fl in enumerate(dyn):
                    f0 = new_fill(fl, 0, spos, p)
                    if f0 is not None:
                        return ('dyn', i, f0)
                return ('buffer', spos if spos == p else 0)
        return None

    for p in range(K):
        saved = copy.deepcopy((dyn, tail, inner))
        while True:
            change = place(p)
            if change is None:
                break
            dyn, tail, inner = copy.deepcopy(saved)
            if change[0] == 'buffer':
                dyn.append([[change[1], p, p, 0]])
            else:
                (inner if change[0] == 'inner' else dyn)[change[1]].append([change[2], p, p, 0])
            saved = copy.deepcopy((dyn, tail, inner))
    return dyn + tail, inner


def encode_schedules(bufs, K, marker, ss):
    out = b''
    nb = len(bufs)
    total = 0
    for b, fl in enumerate(bufs):
        last = b == nb - 1
        prev = 0
        for i, f in enumerate(fl):
            out += varint(f[0] - prev)
            prev = f[0]
        out += varint(K - prev)
        total += len(fl)
        for i, f in enumerate(fl):
            nxt = fl[i + 1][0] if i + 1 < len(fl) else K
            if last or nxt - f[0] <= 2:
                continue  # implicit: whole sector from its own position on
            out += varint(f[3] + 1) + varint(f[1]) + varint(f[2] - f[1] + 1)
        out += varint(len(fl) + 1)  # no partial fills
    return out, total


def replay_placement(bufs, K, pieces_by_pos, ss, marker):
    """The engine's placement (kd_plan.cpp plan_buffered_reads) over the decoded
    schedule; raises when a piece has no place."""
    nb = len(bufs)
    fills = []
    for b, fl in enumerate(bufs):
        lst = []
        for i, f in enumerate(fl):
            nxt = fl[i + 1][0] if i + 1 < len(fl) else K
            capb = ss - 6 if marker and b == nb - 1 else ss
            if b == nb - 1 or nxt - f[0] <= 2:
                lst.append([f[0], f[0], nxt - 1, capb, 0])
            else:
                lst.append([f[0], f[1], f[2], min(f[3], capb), 0])
        fills.append(lst)
    cur = [0] * nb
    for p in range(K):
        for b in range(nb):
            while cur[b] < len(fills[b]) and fills[b][cur[b]][2] < p:
                cur[b] += 1
        for (spos, length) in pieces_by_pos[p]:
            for b in range(nb):
                if cur[b] == len(fills[b]):
                    continue
                f = fills[b][cur[b]]
                if f[1] <= p <= f[2] and f[0] <= spos and f[4] + length <= f[3]:
                    f[4] += length
                    break
            else:
                raise DeltaError('buffer plan does not replay at position %d' % p)


def place_parity(K, saved):
    """The engine's placement of an in-place fail-safe section (kd_plan.cpp
    place_parity): saved = [(source position, target position, length)] in
    read-list order; source positions walked in update order, ranges whose
    target came before released, first fit. Returns the highest offset."""
    by_src = sorted(range(len(saved)), key=lambda i: (saved[i][0], i))
    ranges = []
    reach = 0
    k = 0
    for s in range(K):
        ranges = [r for r in ranges if r[2] >= s]
        while k < len(by_src) and saved[by_src[k]][0] == s:
            _, tp, ln = saved[by_src[k]]
            at = j = 0
            while j < len(ranges) and ranges[j][0] - at < ln:
                at = ranges[j][1]
                j += 1
            ranges.insert(j, (at, at + ln, tp))
            reach = max(reach, at + ln)
            k += 1
    return reach


def choose_order(changed, reads):
    """Update order over the changed sectors: a sector goes once every other
    sector that reads it has been written (so its old bytes are read in
    place); where reads form a cycle, the sector whose pending readers need
    the fewest bytes goes first (those bytes are saved in buffers)."""
    pending = {s: 0 for s in changed}
    count = {s: 0 for s in changed}
    readers_of = {s: [] for s in changed}
    for t in changed:
        for s, n in reads[t].items():
            if s != t and s in pending:
                pending[s] += n
                count[s] += 1
                readers_of[s].append(t)
    heap = [(count[s] > 0, pending[s], s) for s in changed]
    heapq.heapify(heap)
    placed = set()
    order = []
    while heap:
        _, pb, s = heapq.heappop(heap)
        if s in placed or pb != pending[s]:
            continue
        placed.add(s)
        order.append(s)
        for src, n in reads[s].items():
            if src != s and src in pending and src not in placed:
                pending[src] -= n
                count[src] -= 1
                heapq.heappush(heap, (count[src] > 0, pending[src], src))
    return order


def _cut(segs, lo, hi, by_old):
    """Segments (new start, old start, length) with [lo, hi) cut out, in new
    or old coordinates."""
    out = []
    for (sj, so, sl) in segs:
        a = so if by_old else sj
        if a < lo:
            out.append((sj, so, min(sl, lo - a)))
        if a + sl > hi:
            k = max(0, hi - a)
            out.append((sj + k, so + k, sl - k))
    return sorted(s for s in out if s[2] > 0)


def keep_excluded(segs, excludes):
    """Segments with every excluded range cut out, in both images, and put
    back as a segment of its own that keeps the device's old bytes: the
    engine refuses a delta whose excluded ranges are computed from anything
    else, and the device's bytes there are no source for other new bytes."""
    for (o, j, n) in excludes:
        segs = _cut(_cut(segs, j, j + n, False), o, o + n, True)
    return sorted(segs + [(j, o, n) for (o, j, n) in excludes])


class Section:
    """One section planned: everything but the encoding of its buffers."""


def plan_section(old, new, ss, reloc=None, reloc_base=None, marker=False, excludes=(), ifs=False, internal=True,
                 order=None, flash=None):
    """flash: for a compressed image, (old, new) as flash holds them; old and
    new are then the decoded images."""
    if not new:
        raise DeltaError('empty target')
    N = (len(new) + ss - 1) // ss
    O = (len(old) + ss - 1) // ss
    M = max(N, O)
    if M >= 0xFFFF:
        raise DeltaError('too many sectors')
    for (o, j, n) in excludes:
        if o != j or o < 0 or n <= 0 or o + n > min(len(old), len(new)):
            raise DeltaError('an excluded range must lie at the same offset inside both images')
    if ifs and reloc:
        raise DeltaError('an in-place fail-safe delta cannot carry relocation tables')
    segs = keep_excluded(find_segments(old, new), excludes)
    forced = {(j, o, n) for (o, j, n) in excludes}
    rel = Reloc(reloc, [(o, j, l) for (j, o, l) in segs], reloc_base) if reloc else None

    # Per-byte difference over each segment after the relocation filter,
    # chunk by chunk as the engine filters (a segment's share of a sector).
    seg_diffs = []
    for (j, o, l) in segs:
        d = bytearray(l)
        if (j, o, l) in forced:  # the engine keeps these bytes as they are
            seg_diffs.append(d)
            continue
        x = j
        while x < j + l:
            cend = min(j + l, (x // ss + 1) * ss)
            chunk = bytearray(old[o + (x - j):o + (cend - j)])
            if rel:
                disp = j - o
                rel.apply(chunk, x - disp, x - disp, cend - 3 - disp, disp, o, o + l)
            tgt = new[x:cend]
            for k in range(cend - x):
                d[x - j + k] = (tgt[k] - chunk[k]) & 0xFF
            x = cend
        seg_diffs.append(d)

    # Runs: keep where the difference is 0, diff elsewhere (short keeps folded in).
    seg_runs = []
    for d in seg_diffs:
        runs = []
        i = 0
        L = len(d)
        while i < L:
            k0 = i
            while i < L and d[i] == 0:
                i += 1
            keep = i - k0
            s0 = i
            while i < L:
                if d[i] != 0:
                    i += 1
                    continue
                z = i
                while z < L and d[z] == 0 and z - i < 8:
                    z += 1
                if z - i >= 8 or z == L:
                    break
                i = z
            runs.append((keep, s0, i - s0))
        if not runs:
            runs.append((0, 0, 0))
        seg_runs.append(runs)

    # Which sectors change (excluded bytes are the device's, not compared),
    # and what each reads.
    def masked(img):
        img = bytearray(img)
        for (o, _, n) in excludes:
            img[o:o + n] = bytes(len(img[o:o + n]))
        return bytes(img)

    mold, mnew = masked(old), masked(new)
    changed = [k for k in range(N)
               if mnew[k * ss:(k + 1) * ss] != mold[k * ss:min((k + 1) * ss, len(new))]
               or (flash and flash[1][k * ss:(k + 1) * ss] != flash[0][k * ss:min((k + 1) * ss, len(new))])]
    reads = {}
    pieces = {}
    for t in changed:
        lo, hi = t * ss, min((t + 1) * ss, len(new))
        plist = []
        for (j, o, l) in segs:
            x0, x1 = max(lo, j), min(hi, j + l)
            while x0 < x1:
                src = o + (x0 - j)
                s = src // ss
                n = min(x1 - x0, (s + 1) * ss - src)
                plist.append((s, n))
                x0 += n
        pieces[t] = plist
        r = {}
        for s, n in plist:
            r[s] = r.get(s, 0) + n
        reads[t] = r
    if order is None:
        order = choose_order(changed, reads)
    K = len(order)
    pos = {s: i for i, s in enumerate(order)}
    full_order = order + [k for k in range(M) if k not in pos]
    posall = {s: i for i, s in enumerate(full_order)}
    pieces_by_pos = []
    saved = []  # (source position, target position, length), read-list order
    saved_bytes = 0
    last_reader = {}
    for p, t in enumerate(order):
        need = []
        for s, n in pieces[t]:
            sp = posall[s]
            if sp < K and sp <= p:
                need.append((sp, n))
                saved.append((sp, p, n))
                saved_bytes += n
            last_reader[s] = p
        pieces_by_pos.append(need)
    # Internal buffers: old sectors past the new image, free once the last
    # sector that reads them in place is written. Without the marker only
    # (it would have to live in one of them from the section's start).
    free = [(k, last_reader.get(k, -1) + 1) for k in range(N, O)] if internal and not marker else []

    sec = Section()
    sec.__dict__.update(old=old, new=new, ss=ss, N=N, O=O, M=M, K=K, order=order, full_order=full_order, segs=segs,
                        seg_runs=seg_runs, seg_diffs=seg_diffs, rel=rel, marker=marker, excludes=list(excludes),
                        ifs=ifs, pieces_by_pos=pieces_by_pos, saved_bytes=saved_bytes, changed=changed,
                        npieces=sum(len(pieces[t]) for t in changed), flash=flash, comp=None)
    if ifs:
        reach = place_parity(K, saved)
        nbuf = max(1, -(-(reach + (6 if marker else 0)) // ss))
        inner = [k for (k, avail) in free if avail == 0][:nbuf]
        sec.backup, sec.inner, sec.inner_fills = [[]] * (nbuf - len(inner)), inner, [[]] * len(inner)
        sec.nsaved = len(saved)
        return sec
    backup, inner_fills = plan_schedule(K, pieces_by_pos, ss, marker, [a for (_, a) in free])
    used = [i for i, fl in enumerate(inner_fills) if fl]
    sec.inner = [free[i][0] for i in used]
    sec.inner_fills = [inner_fills[i] for i in used]
    sec.backup = backup
    spare = [free[i][0] for i in range(len(free)) if i not in used]
    try:
        replay_placement(sec.backup + sec.inner_fills, K, pieces_by_pos, ss, marker)
    except DeltaError:
        # The last buffer's fills are implicit (each serves from its own
        # position on): give the plan an empty last buffer.
        if marker:
            raise
        if sec.inner and spare:
            sec.inner.append(spare[0])
            sec.inner_fills.append([])
        elif not sec.inner:
            sec.backup.append([])
        try:
            replay_placement(sec.backup + sec.inner_fills, K, pieces_by_pos, ss, marker)
        except DeltaError:
            if not free:
                raise
            return plan_section(old, new, ss, reloc, reloc_base, marker, excludes, ifs, False, order, flash)
    if not sec.backup and not sec.inner:
        sec.backup = [[]]  # with a buffer the delta carries signatures, which resume needs
    return sec


def encode_section(sec, B, streams, lzma_tool, flags, base=0):
    """The section's bytes (116-byte header, lists, streams) with B backup
    buffers (empty ones added before the marker buffer), and its RAM."""
    ss, K, N, O, M = sec.ss, sec.K, sec.N, sec.O, sec.M
    old, new = sec.old, sec.new
    pad = B - len(sec.backup)
    if pad < 0:
        raise DeltaError('section needs more backup buffers than its component')
    backup = sec.backup[:-1] + [[]] * pad + sec.backup[-1:] if sec.marker else sec.backup + [[]] * pad
    nbuf = B + len(sec.inner)
    s3 = b''
    nfills = nbuf
    prev = -1
    for s in sec.order:
        s3 += svarint(s - prev)
        prev = s
    s3 += svarint(0)
    if not sec.ifs:
        bufs = backup + sec.inner_fills
        replay_placement(bufs, K, sec.pieces_by_pos, ss, sec.marker)
        sched, nfills = encode_schedules(bufs, K, sec.marker, ss)
        if nfills > 0xFFFF:
            raise DeltaError('too many buffer fills')
        s3 += sched
    ex = sec.excludes
    sig_old, sig_new = sec.flash or (old, new)  # signatures cover the bytes as flash holds them
    if O >= 2:
        s3 += b''.join(struct.pack('<I', _sector_sig(sig_old, k, ss, ex, False)) for k in range(O))
    if N >= 2:
        s3 += b''.join(struct.pack('<I', _sector_sig(sig_new, k, ss, ex)) for k in range(N))
    # Stream 2 (runs) and the data slices of each sector.
    s2 = b''
    slice_a = [bytearray() for _ in range(M)]
    slice_b = [bytearray() for _ in range(M)]

    def add_slices(slices, start, data):
        x = start
        while data:
            k = x // ss
            n = min(len(data), (k + 1) * ss - x)
            slices[k] += data[:n]
            data = data[n:]
            x += n

    cur_new = cur_old = 0
    for (j, o, l), runs, d in zip(sec.segs, sec.seg_runs, sec.seg_diffs):
        if j != cur_new or o != cur_old:
            s3 += varint(0) + svarint(o - cur_old) + varint(j - cur_new)
            add_slices(slice_a, cur_new, new[cur_new:j])
        s3 += varint(len(runs))
        for (keep, s0, n) in runs:
            s2 += varint(keep) + varint(n)
            add_slices(slice_b, j + s0, bytes(d[s0:s0 + n]))
        cur_new, cur_old = j + l, o + l
    if cur_new < len(new):
        s3 += varint(0) + svarint(0) + varint(len(new) - cur_new)
        add_slices(slice_a, cur_new, new[cur_new:])
    s2 = struct.pack('<IIH', len(sec.segs), 0, nfills) + s2
    runtype = 0
    if sec.rel:
        s3 += sec.rel.encode()
        runtype |= RT_RELOC
    s0 = (sec.comp['prefix'] if sec.comp else b'') + b''.join(bytes(slice_a[k]) for k in sec.full_order)
    s1 = b''.join(bytes(slice_b[k]) for k in sec.full_order)

    mode = {'raw': 0, 'lzma': 0x01, 'lzma-whole': 0x81, 'deflate': 0xFF}[streams]
    enc = [encode_stream(x, i, mode, lzma_tool) for i, x in enumerate((s0, s1, s2, s3))]
    lists = (b''.join(struct.pack('<3I', *e) for e in ex) + b''.join(struct.pack('<H', k) for k in sec.inner)
             + bytes([mode]) + struct.pack('<4I', *(len(e) for e in enc)))

    # Working RAM: an upper bound of what the engine takes (kd_image.cpp,
    # kd_sector.cpp, kd_plan.cpp, kd_stream.cpp), with the RAM copy of the
    # buffers.
    npieces = sec.npieces
    ram = 0x18000 + 3 * ss + nbuf * ss + 40 * (M + 2) + 8 * (M + 1) + 4 * (N + O + 2) + 48 * (nfills + 1)
    ram += 24 * (len(sec.segs) + 1) + 40 * (npieces + 1) + 8 * nbuf + len(s2) + 64
    if sec.ifs:
        ram += 8 * (K + 2) + 24 * (sec.nsaved + 1)
    if ex:
        ram += ss
    for i, (raw, e) in enumerate(zip((s0, s1, s2, s3), enc)):
        if mode == 0xFF and i in (0, 1):
            ram += 0xC000 + 2 * (len(raw) // 4096 + 2) * 3
        elif len(e) >= 20 and mode:
            ram += 0x12000 + max(4096, min(len(raw), 1 << 23)) + (len(raw) if (mode & 0x80 or i == 2) else 0x2000)
        else:
            ram += 0x2100
    if sec.rel:
        ram += 64 * (len(sec.segs) + 4) * (2 if sec.rel.pointer else 1)
    if sec.comp:  # the work area, the codec's memory, the descriptors
        ram += 0x522F0 + 3 * ss + 0x60000 + 8 * (N + O + 4)
        flags |= sec.comp['type']

    flags |= FLAG_IFS if sec.ifs else 0
    body = lists + b''.join(enc)
    size = 116 + len(body)
    hdr = [0, size, PROTOCOL, SCOUT, flags, runtype, 0, 0, 0, B, ss, 0,
           len(ex), 1, len(sec.inner), base, base, len(old), len(new), PAGE_SIZE, 0, 0, 0, 0, 0]
    ext = [len(old), len(new), signature(sig_old, 0, len(old), ex, False), signature(sig_new, 0, len(new), ex)]
    info = {'segments': len(sec.segs), 'changed': len(sec.changed), 'order': K, 'fills': nfills,
            'saved_bytes': sec.saved_bytes, 'inner': len(sec.inner), 'streams': [len(x) for x in (s0, s1, s2, s3)],
            'stored': [len(e) for e in enc]}
    return hdr, ext, body, ram, runtype, info


def _signed(comp):
    comp = bytearray(comp)
    struct.pack_into('<I', comp, 0, crc32(bytes(comp[4:])))
    return bytes(comp)


def build_delta(source, target, sector_size=0x20000, streams='lzma', reloc=None, reloc_base=None, marker=False,
                lzma_tool='python', extra_flags=0, order=None, sections=1, ifs=False, internal=True, excludes=(),
                compressed=None):
    """A delta from source to target. sections > 1 cuts both images at the
    same sector boundaries into that many sections (all but the last of the
    same size in both); excludes are (old offset, new offset, size) ranges of
    device data that the update carries over as it is. compressed (a
    Compressed) makes source and target the decoded images of a compressed
    image; the Delta's `flash` then holds both as flash holds them."""
    old, new = bytes(source), bytes(target)
    ss = sector_size
    if not new:
        raise DeltaError('empty target')
    # The engine finds excluded ranges by binary search on the new offset.
    excludes = sorted(excludes, key=lambda e: e[1])
    for a, b in zip(excludes, excludes[1:]):
        if a[1] + a[2] > b[1]:
            raise DeltaError('excluded ranges overlap')
    if compressed:
        if sections > 1 or ifs or excludes:
            raise DeltaError('a compressed image is one section, without fail-safe or excluded ranges')
        d_old, f_old = compressed.image(old, ss)
        d_new, f_new = compressed.image(new, ss, True)
        sec = plan_section(old, new, ss, reloc, reloc_base, marker, (), False, internal, order, (f_old, f_new))
        if len(sec.backup) > MAX_BACKUP_SECTORS:
            raise DeltaError('%d backup sectors needed, at most %d' % (len(sec.backup), MAX_BACKUP_SECTORS))
        sec.comp = {'type': compressed.type, 'prefix': d_new + d_old + struct.pack('<HH', 0xFFFF, 0xFFFF)}
        hdr, ext, body, ram, runtype, info = encode_section(sec, len(sec.backup), streams, lzma_tool,
                                                            FLAG_LE | (FLAG_MARKER if marker else 0) | extra_flags)
        ram = (max(ram, 0x10004) + 0xFFF) & ~0xFFF
        hdr[11] = ram
        comp = _signed(struct.pack('<25I', *hdr) + struct.pack('<4I', *ext) + body)
        d = Delta(comp + _partition_list(ss), ram, len(sec.backup), ss, info)
        d.flash = (f_old, f_new)
        return d
    flags = FLAG_LE | (FLAG_MARKER if marker else 0) | extra_flags
    if sections > 1:
        per = (min(len(old), len(new)) // ss) // sections * ss
        if per == 0:
            raise DeltaError('images too small for %d sections' % sections)
        bases = [i * per for i in range(sections)]
    else:
        bases = [0]
    plans = []
    for i, b in enumerate(bases):
        last = i == len(bases) - 1
        so = old[b:] if last else old[b:b + per]
        sn = new[b:] if last else new[b:b + per]
        ex = [(o - b, j - b, n) for (o, j, n) in excludes if b <= j < b + len(sn)]
        plans.append(plan_section(so, sn, ss, reloc, reloc_base, marker, ex, ifs, internal and last,
                                  order if len(bases) == 1 else None))
    B = max(len(p.backup) for p in plans)
    if B > MAX_BACKUP_SECTORS:
        raise DeltaError('%d backup sectors needed, at most %d' % (B, MAX_BACKUP_SECTORS))
    encoded = [encode_section(p, B, streams, lzma_tool, flags, b) for p, b in zip(plans, bases)]
    runtype = encoded[0][4]
    I = max(len(p.inner) for p in plans)
    if len(encoded) == 1:
        hdr, ext, body, ram, _, info = encoded[0]
        ram = (max(ram, 0x10004) + 0xFFF) & ~0xFFF
        hdr[11] = ram
        comp = _signed(struct.pack('<25I', *hdr) + struct.pack('<4I', *ext) + body)
    else:
        ram = max(e[3] for e in encoded) + 256 * len(encoded)
        ram = (max(ram, 0x10004) + 0xFFF) & ~0xFFF
        parts = b''
        for hdr, ext, body, _, _, _ in encoded:
            hdr[11] = ram
            parts += _signed(struct.pack('<25I', *hdr) + struct.pack('<4I', *ext) + body)
            parts += b'\0' * (-len(parts) % 4)
        hdr = [0, 100 + len(parts), PROTOCOL, SCOUT, flags | FLAG_SECTIONS | (FLAG_IFS if ifs else 0), runtype, 0, 0,
               0, B, ss, ram, 0, len(encoded), I, 0, 0, len(old), len(new), PAGE_SIZE, 0, 0, 0, 0, 0]
        comp = _signed(struct.pack('<25I', *hdr) + parts)
        info = {'sections': [e[5] for e in encoded]}
    return Delta(comp + _partition_list(ss), ram, B, ss, info)


def _partition_list(ss):
    return _signed(struct.pack('<12I', 0, 52, PROTOCOL, SCOUT, FLAG_LE, RT_PARTITION_LIST, 0, 0, 0, 0, ss, 0)
                   + struct.pack('<I', 0))


def var16(v):
    return struct.pack('<H', v) if v < 0xFFFF else b'\xff\xff' + struct.pack('<I', v)


class Compressed:
    """A compressed image as the engine updates it: decoded sector k is one
    deflate block (raw, or zlib-wrapped) whose encoded bytes lie at the start
    of image sector k, the rest of the sector erased; a block that does not
    shrink is stored as it is. The first `stored` sectors are a gap of stored
    bytes before the one compressed region. `type` is the compression type
    of the section's flags (6 pkzip, 7 squashfs, 15, 17, 18: with encoders)."""

    def __init__(self, type=6, level=9, wrapped=False, stored=0):
        self.type, self.level, self.wrapped, self.stored = type, level, wrapped, stored

    def image(self, data, ss, is_new=False):
        """(descriptor, flash image) of the decoded image data."""
        gap = min(self.stored * ss, len(data))
        blocks = [data[i:i + ss] for i in range(gap, len(data), ss)]
        enc = []
        for b in blocks:
            c = zlib.compressobj(self.level, zlib.DEFLATED, 15 if self.wrapped else -15, 8, zlib.Z_DEFAULT_STRATEGY)
            z = c.compress(b) + c.flush()
            enc.append(z if len(z) < len(b) else b)
        flash = data[:gap] + b''.join(e + b'\xff' * (ss - len(e)) for e in enc)
        param = (self.level << 8) | (0x1000 if self.wrapped else 0)
        desc = struct.pack('<HI', 1, ss) + struct.pack('<HIII', 1, gap, len(data) - gap, sum(len(e) for e in enc))
        desc += struct.pack('<HIII', 0, 0x7FFFFFFF, 0, 0)
        desc += b''.join(var16(len(e)) for e in enc) + (varint(len(enc)) if enc else b'')
        desc += struct.pack('<IH', 2, param)
        return desc, flash[:len(data)]


def parse_range(text):
    """OLD:NEW:SIZE of an excluded range."""
    o, j, n = (int(v, 0) for v in text.split(':'))
    return (o, j, n)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('source')
    ap.add_argument('target')
    ap.add_argument('-o', '--output', required=True)
    ap.add_argument('--sector-size', type=lambda v: int(v, 0), default=0x20000)
    ap.add_argument('--streams', choices=['raw', 'lzma', 'lzma-whole', 'deflate'], default='lzma')
    ap.add_argument('--lzma-tool', choices=['python', 'xz'], default='python')
    ap.add_argument('--reloc', choices=['thumb', 'arm', 'x86'])
    ap.add_argument('--reloc-base', type=lambda v: int(v, 0))
    ap.add_argument('--marker', action='store_true', help='write the backup marker in the last buffer')
    ap.add_argument('--sections', type=int, default=1, help='cut the images into this many sections')
    ap.add_argument('--fail-safe', action='store_true',
                    help='in-place fail-safe: the buffers hold the parity of the saved pieces, written once')
    ap.add_argument('--no-internal', action='store_true', help='no internal buffer sectors')
    ap.add_argument('--exclude', type=parse_range, action='append', default=[], metavar='OLD:NEW:SIZE',
                    help='device data the update carries over as it is (same offset in both images)')
    ap.add_argument('--payload', action='store_true', help="write the delta agent's payload (12-byte header)")
    ap.add_argument('--compressed', type=int, metavar='TYPE',
                    help='SOURCE and TARGET are decoded images of a compressed image of this type')
    ap.add_argument('--level', type=int, default=9, help='deflate level of a compressed image')
    ap.add_argument('--wrapped', action='store_true', help='zlib-wrapped blocks in a compressed image')
    ap.add_argument('--stored-sectors', type=int, default=0, help='stored sectors before the compressed region')
    ap.add_argument('--flash-images', metavar='PREFIX',
                    help='write a compressed image as flash holds it: PREFIX.source, PREFIX.target')
    a = ap.parse_args(argv)
    with open(a.source, 'rb') as f:
        src = f.read()
    with open(a.target, 'rb') as f:
        tgt = f.read()
    try:
        d = build_delta(src, tgt, a.sector_size, a.streams, a.reloc, a.reloc_base, a.marker, a.lzma_tool,
                        sections=a.sections, ifs=a.fail_safe, internal=not a.no_internal, excludes=a.exclude,
                        compressed=Compressed(a.compressed, a.level, a.wrapped, a.stored_sectors)
                        if a.compressed else None)
    except DeltaError as e:
        print('fotadelta: %s' % e, file=sys.stderr)
        return 1
    with open(a.output, 'wb') as f:
        f.write(d.payload() if a.payload else d.data)
    if a.flash_images and a.compressed:
        for name, img in zip(('source', 'target'), d.flash):
            with open('%s.%s' % (a.flash_images, name), 'wb') as f:
                f.write(img)
    print('delta %d bytes, RAM 0x%x, %d backup sectors, %s' % (len(d.data), d.ram_size, d.buffers, d.info))
    return 0


if __name__ == '__main__':
    sys.exit(main())

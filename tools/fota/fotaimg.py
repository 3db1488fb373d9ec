#!/usr/bin/env python3
"""The compressed modem images' coders, as the module's (m2m/fota/fota_clade.cpp
and fota_cp2.cpp) make them, byte for byte (test-only tool): the dictionary
format ("clade") and the block format ("compressor2"), with their image
descriptors. fotapkg.py uses them for its clade: and cp2: entries; the
formats are described in m2m/fota/include/fota_clade.h and fota_cp2.h.

    fotaimg.py clade IMAGE HEAD HIGH -o OUT     (the low region is the rest)
    fotaimg.py cp2 IMAGE -o OUT
"""
import argparse
import struct
import sys

CLADE_TYPES = [(2, [1, 15]), (9, [1, 2, 4, 5, 6, 7, 8, 9, 16]),
               (15, [0, 1, 2, 4, 5, 7, 8, 9, 10, 15, 16, 17, 18, 19, 20])]
CLADE_HEAD_MIN = 0x6000
DICT_WORDS = 2048
MAX_HIGH_BITS, RAW_HIGH_BYTES, ROOM_MAX, FIELD_BITS = 493, 60, 256, 17
NO_OVERFLOW, RAW_LOW = 0xFFFFFF, 0xFFFFFE
CP2_SEEDS = (0x11111111, 0x2222, 0x33330000, 0x4444)
CP2_SLOTS = (4, 2, 1, 1)


class ImageError(Exception):
    pass


def align(v, a):
    return (v + a - 1) // a * a


def _extract(w, t):
    n, pos = CLADE_TYPES[t]
    r = 0
    for k in reversed(range(n)):
        p = pos[k]
        r |= ((w >> p) & 1) << k
        w = (w & ((1 << p) - 1)) | ((w >> (p + 1)) << p)
    return w, r


def _code_words(block, dicts):
    v = pos = 0
    for k in range(16):
        w = struct.unpack_from('<I', block, 4 * k)[0]
        for t in range(3):
            key, r = _extract(w, t)
            idx = dicts[t].get(key)
            if idx is not None:
                v |= (t | idx << 2 | r << 13) << pos
                pos += 13 + CLADE_TYPES[t][0]
                break
        else:
            v |= (3 | w << 2) << pos
            pos += 34
    return v, pos


def _room(high_bits):
    return min(ROOM_MAX, 512 - align(high_bits, 8))


def _reverse512(v):
    return int(format(v, '0512b')[::-1], 2)


def clade_compress(image, head_len, high_len, low_len):
    """The compressed image and its descriptor fields."""
    if head_len < CLADE_HEAD_MIN or head_len + high_len + low_len != len(image):
        raise ImageError('clade: a head of at least 0x6000 bytes and regions that make the image')
    dicts = []
    for t in range(3):
        d = {}
        for i in range(DICT_WORDS):
            d.setdefault(struct.unpack_from('<I', image, t * DICT_WORDS * 4 + 4 * i)[0], i)
        dicts.append(d)
    high = image[head_len:head_len + high_len]
    low = image[head_len + high_len:]

    def block(region, i):
        b = region[64 * i:64 * i + 64]
        return b + b'\0' * (64 - len(b))

    units = max((len(high) + 127) // 128, (len(low) + 63) // 64)
    code = bytearray()
    exc1, exc2a, exc2b = bytearray(), bytearray(), bytearray()
    for u in range(units):
        halves, rooms = [], []
        for h in range(2):
            blk = block(high, 2 * u + h)
            c, n = _code_words(blk, dicts)
            if 1 + n <= MAX_HIGH_BITS:
                halves.append(c << 1)
                rooms.append(_room(1 + n))
            else:
                idx = len(exc1) // 32
                if idx >= 4096:
                    raise ImageError('clade: more raw high blocks than a 12-bit index reaches')
                halves.append(1 | idx << 1 | int.from_bytes(blk[:RAW_HIGH_BYTES], 'little') << 13)
                exc1 += blk[RAW_HIGH_BYTES:] + b'\0' * 28
                rooms.append(_room(MAX_HIGH_BITS))
        lb = block(low, u)
        lc, ln = _code_words(lb, dicts)
        fields = rooms[0] >= FIELD_BITS and rooms[1] >= FIELD_BITS
        cap0 = rooms[0] - FIELD_BITS if fields else 0
        cap1 = rooms[1] - FIELD_BITS if fields else 0
        over = max(0, ln - cap0 - cap1)
        over_bytes = (over + 7) // 8
        ptr = RAW_LOW
        if fields and over_bytes <= 64:
            ptr = NO_OVERFLOW
            if over:
                p = align(len(exc2a), 4)
                if p % 64 + over_bytes > 64:
                    p = align(p, 64)
                exc2a += b'\0' * (p - len(exc2a))
                exc2a += (lc >> (cap0 + cap1)).to_bytes(over_bytes, 'little')
                ptr = p
        if ptr == RAW_LOW:
            exc2b += lb
        if fields:
            for h in range(2):
                stream = (rooms[h] // 8 - 1) | ((ptr >> (12 * h)) & 0xFFF) << 5
                if ptr != RAW_LOW:
                    part = (lc >> (0 if h == 0 else cap0)) & ((1 << (cap0 if h == 0 else cap1)) - 1)
                    stream |= part << FIELD_BITS
                halves[h] |= _reverse512(stream)
        code += halves[0].to_bytes(64, 'little') + halves[1].to_bytes(64, 'little')
    code_at = align(head_len, 64)
    out = bytearray(image[:head_len]) + b'\0' * (code_at - head_len) + code
    exc1_at = len(out)
    exc1 += b'\0' * (align(len(exc1), 64) - len(exc1))
    out += exc1
    exc2a_at = len(out)
    exc2a += b'\0' * (align(len(exc2a), 64) - len(exc2a))
    out += exc2a
    exc2b_at = len(out)
    out += exc2b
    desc = [code_at, len(code), exc2a_at, len(exc2a), exc2b_at, len(exc2b), exc1_at, len(exc1), 0, head_len,
            high_len, low_len]
    return bytes(out), desc


def clade_descriptor(desc, mode):
    """The descriptor words: 45 (mode 0, region lengths at 26, 27) or 14
    (mode 1, at 12, 13)."""
    words = [0] * (45 if mode == 0 else 14)
    words[:10] = desc[:10]
    at = 26 if mode == 0 else 12
    words[at], words[at + 1] = desc[10], desc[11]
    return struct.pack('<%dI' % len(words), *words)


def _cp2_code(block, seeds):
    d = list(seeds)
    nxt = 0
    v = pos = 0
    for k in range(16):
        w = struct.unpack_from('<I', block, 4 * k)[0]
        if w == 0:
            pos += 2
            continue
        exact = upper = -1
        for back in range(1, 5):
            i = (nxt - back) & 3
            if exact < 0 and d[i] == w:
                exact = i
            if upper < 0 and d[i] >> 10 == w >> 10:
                upper = i
        if exact >= 0:
            v |= (1 | exact << 2) << pos
            pos += 4
        elif upper >= 0:
            v |= (2 | upper << 2 | (w & 0x3FF) << 4) << pos
            pos += 14
            d[upper] = w
        else:
            v |= (3 | w << 2) << pos
            pos += 34
            d[nxt] = w
            nxt = (nxt + 1) & 3
    return v, pos


def cp2_compress(image, seeds=CP2_SEEDS):
    """The compressed image and its 180-byte descriptor."""
    if not image or len(image) % 64 or 0 in seeds:
        raise ImageError('cp2: an image of whole 64-byte blocks and seeds that are not 0')
    n = len(image) // 64
    kinds = []
    count = [0] * 4
    for k in range(n):
        blk = image[64 * k:64 * k + 64]
        if not any(blk):
            kinds.append(None)
            continue
        v, bits = _cp2_code(blk, seeds)
        c = 3 if bits > 48 * 8 else ((bits + 7) // 8 + 15) // 16 - 1
        kinds.append((c, v))
        count[c] += 1
    area, lines, at = [0] * 4, [0] * 4, 0
    for c in range(4):
        lines[c] = (count[c] + CP2_SLOTS[c] - 1) // CP2_SLOTS[c]
        area[c] = at
        at += lines[c] * 64
    data_length = at
    meta_offset, meta_length = data_length, 3 * n
    lists_at = meta_offset + meta_length
    entries = [lines[c] * CP2_SLOTS[c] - count[c] for c in range(4)]
    list_bytes = sum((e + 22) // 23 * 64 for e in entries)
    total = lists_at + list_bytes + 64
    out = bytearray(total)
    used = [0] * 4
    for k, kind in enumerate(kinds):
        m = 0xFFFFFF
        if kind is not None:
            c, v = kind
            size = (c + 1) * 16
            off = area[c] + (used[c] // CP2_SLOTS[c]) * 64 + (used[c] % CP2_SLOTS[c]) * size
            used[c] += 1
            out[off:off + size] = image[64 * k:64 * k + 64] if c == 3 else v.to_bytes(48, 'little')[:size]
            m = off // 16 | c << 22
        out[meta_offset + 3 * k:meta_offset + 3 * k + 3] = m.to_bytes(3, 'little')
    p = lists_at
    table = total - 64
    for c in range(4):
        size = (c + 1) * 16
        v = pos = 0
        for e in range(entries[c]):
            slot = count[c] + e
            off = area[c] + (slot // CP2_SLOTS[c]) * 64 + (slot % CP2_SLOTS[c]) * size
            if e and e % 23 == 0:
                pos += 6
            v |= (off // 16) << pos
            pos += 22
        nlines = (entries[c] + 22) // 23
        out[p:p + nlines * 64] = v.to_bytes(nlines * 64, 'little')
        p += nlines * 64
        struct.pack_into('<II', out, table + 8 * c, 0x48 + 16 * c, entries[c] % 23 | (entries[c] // 23) << 6)
    for i in range(4):
        struct.pack_into('<II', out, table + 32 + 8 * i, 0x100 + 4 * i, seeds[i])
    desc = bytearray(180)
    struct.pack_into('<4I', desc, 48, 0, data_length, meta_offset, meta_length)
    struct.pack_into('<5I', desc, 112, len(image), *seeds)
    return bytes(out), bytes(desc)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('format', choices=['clade', 'cp2'])
    ap.add_argument('image')
    ap.add_argument('sizes', nargs='*', type=lambda v: int(v, 0))
    ap.add_argument('-o', '--output', required=True)
    a = ap.parse_args(argv)
    with open(a.image, 'rb') as f:
        image = f.read()
    try:
        if a.format == 'clade':
            head, high = a.sizes
            out, _ = clade_compress(image, head, high, len(image) - head - high)
        else:
            out, _ = cp2_compress(image)
    except (ImageError, ValueError) as e:
        print('fotaimg: %s' % e, file=sys.stderr)
        return 1
    with open(a.output, 'wb') as f:
        f.write(out)
    return 0


if __name__ == '__main__':
    sys.exit(main())

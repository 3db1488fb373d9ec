#!/usr/bin/env python3
"""File-system deltas: the update of a directory tree file by file (test-only
tool).

    fotafs.py SOURCE_DIR TARGET_DIR -o DELTA [--optional NAME]... [--stored]
              [--sector-size N] [--partition NAME] [--crc32c-files]

A file of the target tree present in the source with other bytes is patched
(an object delta, fotaobj.py); a new name whose bytes a removed file holds
is a move; any other new file is installed (LZMA, or stored with
--stored); files and directories only in the source are deleted, new
directories created. --optional marks a target file optional: skipped when
its source does not match (a patch or a move) or when it already exists (an
install). The delta is the file-system section and a partition list naming
--partition. Layout: m2m/fota/delta/README.md ("File-system update").
"""
import argparse
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fotadelta  # noqa: E402
import fotaobj  # noqa: E402

PROTOCOL, SCOUT = 0x106101, 0x104000
FLAG_LE = 1 << 31
RT_FS = 1 << 7
RT_PARTITION_LIST = 1 << 8
RT_STORED = 1 << 14
RT_CRC32C = 1 << 15
NO_CALLBACK = 0xFFFF


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def num(v):
    """fs_read_num's encoding: v * 2 (negative: -v * 2 + 1), or 0xFFFFFFFF
    and the value as a u64."""
    u = 2 * v if v >= 0 else -2 * v + 1
    if u >= 0xFFFFFFFF:
        return struct.pack('<IQ', 0xFFFFFFFF, v & 0xFFFFFFFFFFFFFFFF)
    return struct.pack('<I', u)


def tree(root):
    files, dirs = {}, set()
    for here, subdirs, names in os.walk(root):
        rel = os.path.relpath(here, root)
        rel = '' if rel == '.' else rel.replace(os.sep, '/')
        if rel:
            dirs.add(rel)
        for n in names:
            with open(os.path.join(here, n), 'rb') as f:
                files[(rel + '/' if rel else '') + n] = f.read()
    return files, dirs


def build(src_dir, tgt_dir, optional=(), stored=False, sector_size=4096, partition='efs', crc32c_files=False):
    old, old_dirs = tree(src_dir)
    new, new_dirs = tree(tgt_dir)
    sig = crc32c if crc32c_files else (lambda d: zlib.crc32(d) & 0xFFFFFFFF)
    optional = set(optional)
    changed, copies, inserts = [], [], []
    removed = {n: d for n, d in old.items() if n not in new}
    used = set()
    for name in sorted(new):
        data = new[name]
        if name in old:
            if old[name] == data:
                continue
            if old[name] and data:
                changed.append((name, old[name], data))
                continue
            removed[name] = old[name]  # an empty side: deleted, then installed
            used.add(name)
            inserts.append((name, data))
            continue
        src = next((n for n, d in sorted(removed.items()) if d == data and n not in used), None)
        if src is not None:
            used.add(src)
            copies.append((src, name, data))
        else:
            inserts.append((name, data))
    deletes = sorted(n for n in removed if n not in used or n in new)
    mkdirs = sorted(new_dirs - old_dirs, key=lambda d: (d.count('/'), d))
    rmdirs = sorted(old_dirs - new_dirs, key=lambda d: (-d.count('/'), d))

    def size_word(name, size, same):
        return size << 2 | (1 if same else 0) | (2 if name in optional else 0)

    names = bytearray()  # no attribute texts: every reference is 0
    def text(s):
        names.extend(s.encode() + b'\0')
    for name, _, _ in changed:
        text(name)
    for src, name, _ in copies:
        text(name)
        text(src)
    for name, _ in inserts:
        text(name)
    for d in mkdirs:
        text(d)
    for n in deletes:
        text(n)
    for d in rmdirs:
        text(d)

    patches, ram_units = [], 1
    for name, o, n in changed:
        obj, slots = fotaobj.build(o, n, sector_size)
        ram = 0x20000 + 2 * sector_size + 48 * len(obj) // 8
        units = max(1, (ram + 0xFFFF) // 0x10000 - 1)
        ram_units = max(ram_units, units + 1)
        patches.append(struct.pack('<IIIHH', len(obj), 0, 1, units, slots) + obj)
    blobs = [d if stored or not d else fotadelta.lzma_alone(d) for _, d in inserts]

    numbers = bytearray()
    for name, _, n in changed:
        numbers += num(size_word(name, len(n), True))
    for src, name, d in copies:
        numbers += num(size_word(name, len(d), False))
    for name, d in inserts:
        numbers += num(size_word(name, len(d), False))
    for _, o, n in changed:
        numbers += num(len(n) - len(o))
    numbers += struct.pack('<I', 0) * (len(changed) + len(copies) + len(inserts) + len(mkdirs))
    for p in patches:
        numbers += num(len(p))
    for b in blobs:
        numbers += num(len(b))
    meta = fotadelta.lzma_alone(bytes(names) + bytes(numbers))

    sigs = b''.join(struct.pack('<II', sig(o), sig(n)) for _, o, n in changed)
    sigs += b''.join(struct.pack('<I', sig(d)) for _, _, d in copies)
    sigs += b''.join(struct.pack('<I', sig(d)) for _, d in inserts)
    ext = struct.pack('<H', NO_CALLBACK)
    body = sigs + meta + b''.join(patches) + b''.join(blobs) + ext
    size = 100 + len(body)
    ram = ((0x20000 + len(names) + len(numbers) + 64 * (len(changed) + len(copies) + len(inserts) + len(mkdirs)))
           + 0xFFF) & ~0xFFF
    runtype = RT_FS | (RT_STORED if stored else 0) | (RT_CRC32C if crc32c_files else 0)
    w = [0] * 25
    w[1], w[2], w[3], w[4], w[5] = size, PROTOCOL, SCOUT, FLAG_LE, runtype
    w[10], w[11], w[12], w[13] = sector_size, ram, len(names), len(meta)
    w[14] = ram_units | len(ext) << 16
    w[15], w[16], w[17], w[18] = len(copies), len(changed), len(inserts), len(deletes)
    w[19], w[20] = len(rmdirs), len(mkdirs)
    comp = bytearray(struct.pack('<25I', *w) + body)
    struct.pack_into('<I', comp, 0, zlib.crc32(bytes(comp[4:])) & 0xFFFFFFFF)
    pname = partition.encode()
    plist = bytearray(struct.pack('<12I', 0, 48 + 8 + len(pname), PROTOCOL, SCOUT, FLAG_LE, RT_PARTITION_LIST, 0, 0,
                                  0, 0, sector_size, 0) + struct.pack('<II', 1, len(pname)) + pname)
    struct.pack_into('<I', plist, 0, zlib.crc32(bytes(plist[4:])) & 0xFFFFFFFF)
    info = {'changed': len(changed), 'moved': len(copies), 'installed': len(inserts), 'deleted': len(deletes),
            'mkdirs': len(mkdirs), 'rmdirs': len(rmdirs), 'ram': ram + 0x10000 * ram_units + 0x10000}
    return bytes(comp) + bytes(plist), info


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('source')
    ap.add_argument('target')
    ap.add_argument('-o', '--output', required=True)
    ap.add_argument('--optional', action='append', default=[])
    ap.add_argument('--stored', action='store_true', help='inserted files stored, not LZMA-compressed')
    ap.add_argument('--sector-size', type=lambda v: int(v, 0), default=4096)
    ap.add_argument('--partition', default='efs')
    ap.add_argument('--crc32c-files', action='store_true', help='file signatures with CRC-32C')
    a = ap.parse_args(argv)
    try:
        delta, info = build(a.source, a.target, a.optional, a.stored, a.sector_size, a.partition, a.crc32c_files)
    except (fotaobj.ObjError, OSError) as e:
        print('fotafs: %s' % e, file=sys.stderr)
        return 1
    with open(a.output, 'wb') as f:
        f.write(delta)
    print('delta %d bytes, %s' % (len(delta), info))
    return 0


if __name__ == '__main__':
    sys.exit(main())

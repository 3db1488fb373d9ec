#!/usr/bin/env python3
"""Update packages for the module's update area (test-only tool).

    fotapkg.py -o PKG [--key PEM | --unsigned] [--bad KIND] [--type I=T] ENTRY...
      ENTRY  raw:<id>:<file>                 a plain image for logical partition <id> (agent type 0)
             lzo:<id>:<file>                 the image as LZO1X blocks (agent type 1), one block
                                             (--sector-size) per chunk, the last padded with 0xFF
             delta:<id>:<source>:<target>    an in-place delta (agent type 2), built by fotadelta.py
             delta:<id>:<source>:<target>:zlib@<offset>+<length>[:lzma@<offset>+<length>]...
                                             the same as an object delta (fotaobj.py): each named
                                             compressed component of the target (deflate, raw or
                                             zlib-wrapped, or LZMA-alone) is rebuilt byte for byte
                                             from its decoded bytes; one slot per --sector-size
                                             block, run over the update's journal
             fs:<dir>                        the folder's tree as file records (agent type 4): a
                                             file <dir>/a/b lands at "/a/b" on the module
             fsfile:<path>:<file>            one file record at that module path, as it stands
             cal:<slot>:<file>               the file's bytes into calibration slot 0-4 (agent type 3)
             calerase:<first slot>           erase the calibration slots from this one on (agent type 5)
             clade:<id>:<variant>:<source>:<target>
                                             a compressed modem image in the dictionary format,
                                             variant 0 (agent types 8 then 9) or 3 (13 then 14):
                                             <source> and <target> are the expanded images (head,
                                             high and low region: --clade-regions); the configure
                                             entry carries the source's descriptor and a delta
                                             between the expanded images, the update entry moves
                                             the staged image to the partition's start
             cp2:<id>:<source>:<target>      the same in the block format (variant 1, types 10, 11)
      --bad tag                              no "UPD_PKG" tag
      --bad header                           a header digest that does not match
      --bad digest                           the first checked entry's partition digest wrong
      --bad lzo                              the last LZO chunk's data damaged (the digests
                                             are right: the check passes, the agent fails
                                             after it has written the blocks before)
      --bad offset | count | partition | image | length | delta
                                             digests right, the inside wrong: entry 0's payload
                                             offset past the package's end, 1,000 entries,
                                             entry 0 for partition 99, the raw image's own
                                             digest wrong (the entry's digests match the
                                             bytes), entry 0's destination length over its
                                             payload, entry 0's delta asking for 21 backup
                                             sectors
      --bad signature                        a byte the digests do not cover flipped after
                                             signing (only the signature catches it)
      --key PEM                              the maker's private key (P-256) that signs the
                                             package; default $FOTA_PACKAGE_KEY, else the
                                             tests' key tests/keys/fota_package_test.pem
      --unsigned                             no signature
      --type I=T                             agent type T for entry I (a type the agent refuses)
      --word I:OFFSET=VALUE                  the u16 at OFFSET of entry I set to VALUE (the apply,
                                             reboot, conditional and check flags, the markers)
      --sector-size N, --streams ..., --reloc ..., --marker, --sections N,
      --fail-safe, --no-internal, --exclude OLD:NEW:SIZE   passed to the delta builder

Package layout (little-endian), as the package check and the update agent
read it:
  0    36   not interpreted
  36        "UPD_PKG" and a NUL
  190  32   SHA-256 of the covered region: the L bytes from offset 446
  446  u32  L (this tool covers everything to the package's end, payloads too)
  450  u16  number N of partition entries
  480 + 256 i   entry i:
        16 u16 logical partition id, 18 u32 source length, 22 u32 destination length,
        26 SHA-256 of the source (first source-length bytes before the update),
        58 SHA-256 of the destination (first destination-length bytes after it),
        218 u32 payload size, 222 u32 payload offset (from the start of the package),
        226 u16 agent type, 228 u16 check in a source check, 230 u16 check in a
        destination check, 232 u16 apply (1), 234 u16 reboot after the entry,
        244 u16 conditional entry
  payloads behind the entries, each 4-byte aligned.
  446 + L   the signature, behind the covered region (readers that go by L
        skip it): "PKG_SIG" and a NUL, then the ECDSA P-256 signature (r,
        then s, 32 bytes each, big-endian) of the SHA-256 of bytes 0 to
        446 + L. A delta payload is the
  delta agent's: u32 working RAM, u32 sector size, u32 backup sectors, the delta;
  an object delta's sectors word has bit 31 set (its slots and the journal's
  two blocks below it).
"""

import argparse
import hashlib
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fotacomp  # noqa: E402
import fotadelta  # noqa: E402
import fotaobj  # noqa: E402

# An object delta's component: zlib@<offset>+<length> or lzma@... (a path
# never starts so).
COMPONENT = re.compile(r'(^|:)(zlib|lzma)@[0-9a-fA-Fx]+\+[0-9a-fA-Fx]+(/[0-9a-fA-Fx]+)?($|:)')
# The object update's working RAM, and the journal's blocks behind its slots.
OBJECT_RAM = 16 << 20
OBJECT_JOURNAL_BLOCKS = 2
# Bit 31 of the payload's sectors word: an object delta.
OBJECT_MARK = 1 << 31
import fotaimg  # noqa: E402

HEADER_BYTES = 480
SIGNATURE_TAG = b'PKG_SIG\0'
DEFAULT_KEY = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'keys',
                           'fota_package_test.pem')
ENTRY_BYTES = 256
TAG = b'UPD_PKG\0'
AGENT_RAW, AGENT_LZO, AGENT_DELTA, AGENT_CAL, AGENT_FS, AGENT_SPECIAL = 0, 1, 2, 3, 4, 5
CAL_SLOT_DATA = 30708
LZO_TAG = b'CompressorX\0'
FS_RECORD_HEADER = 86


class Entry:
    def __init__(self, partition, agent, payload, source=b'', target=b'', words=None):
        self.words = words or {}  # u16 fields of the entry's agent words (226-245): offset -> value
        self.partition = partition
        self.agent = agent
        self.payload = payload
        self.source = source
        self.target = target


def entry_bytes(e, payload_offset):
    b = bytearray(ENTRY_BYTES)
    struct.pack_into('<HII', b, 16, e.partition, len(e.source), len(e.target))
    b[26:58] = hashlib.sha256(e.source).digest()
    b[58:90] = hashlib.sha256(e.target).digest()
    struct.pack_into('<II', b, 218, len(e.payload), payload_offset)
    struct.pack_into('<HHHHH', b, 226, e.agent, 1 if e.source else 0, 1 if e.target else 0, 1, 0)
    for off, value in e.words.items():
        struct.pack_into('<H', b, off, value)
    return bytes(b)


def package(entries):
    """The package bytes for a list of Entry."""
    at = HEADER_BYTES + ENTRY_BYTES * len(entries)
    offsets = []
    for e in entries:
        at = (at + 3) & ~3
        offsets.append(at)
        at += len(e.payload)
    body = bytearray(at)
    for i, (e, off) in enumerate(zip(entries, offsets)):
        body[HEADER_BYTES + ENTRY_BYTES * i:HEADER_BYTES + ENTRY_BYTES * (i + 1)] = entry_bytes(e, off)
        body[off:off + len(e.payload)] = e.payload
    body[36:36 + len(TAG)] = TAG
    struct.pack_into('<IH', body, 446, len(body) - 446, len(entries))
    body[190:222] = hashlib.sha256(bytes(body[446:])).digest()
    return bytes(body)


def lzo_payload(data, block):
    """The LZO agent's payload: the tag, one chunk per block, the end mark."""
    import lzo  # python3-lzo
    out = bytearray(LZO_TAG + b'\0' * 4)
    for at in range(0, len(data), block):
        plain = data[at:at + block].ljust(block, b'\xff')
        packed = lzo.compress(plain, 1, False)
        out += struct.pack('<II', len(plain), len(packed)) + packed
    out += struct.pack('<II', 0, 0)
    return bytes(out)


def fs_record(directory, name, content, kind=1):
    """One file record: bytes 0-63 a label, kind, lengths, the parts."""
    d = directory.encode() + b'\0'
    m = name.encode() + b'\0' if kind == 1 else b''
    head = bytearray(FS_RECORD_HEADER)
    label = (directory + name).encode()[:63]
    head[0:len(label)] = label
    struct.pack_into('<H', head, 64, kind)
    struct.pack_into('<III', head, 74, len(content), len(d), len(m))
    return bytes(head) + d + m + content


def fs_payload(records):
    return struct.pack('<I', len(records)) + b''.join(records)


def fs_tree(root):
    """Records for a host folder: each folder (outer first), then its files."""
    records = []
    for here, dirs, files in os.walk(root):
        dirs.sort()
        rel = os.path.relpath(here, root)
        module_dir = '/' if rel == '.' else '/' + rel.replace(os.sep, '/') + '/'
        if rel != '.':
            records.append(fs_record(module_dir, '', b'', kind=0))
        for f in sorted(files):
            records.append(fs_record(module_dir, f, read(os.path.join(here, f))))
    return records


def read(path):
    with open(path, 'rb') as f:
        return f.read()


CLADE_CONFIGURE, CLADE_HEADER, CP2_UPDATE_HEADER = 76, 76, 44
CP2_TYPES = {0: (8, 9), 1: (10, 11), 3: (13, 14)}
WINDOW_BLOCK = 0x20000  # the delta engine's block over the FOTA pool's window


def compressed_entries(pid, variant, source, target, args):
    """The configure and the update entry of a compressed modem image."""
    if variant == 1:
        s_img, s_desc = fotaimg.cp2_compress(source)
        t_img, _ = fotaimg.cp2_compress(target)
    else:
        head, high = args.clade_regions
        s_img, d = fotaimg.clade_compress(source, head, high, len(source) - head - high)
        t_img, _ = fotaimg.clade_compress(target, head, high, len(target) - head - high)
        s_desc = fotaimg.clade_descriptor(d, 0 if variant == 0 else 1)
    delta = fotadelta.build_delta(source, target, WINDOW_BLOCK, args.streams)
    # Area A: the delta's RAM, the expansion's input and the coder's output
    # with a block buffer before it; area B: the expanded image, whole blocks.
    area_a = max(delta.ram_size, len(s_img) + 0x10000, len(t_img) + 0xC000 + 2 * WINDOW_BLOCK)
    area_a = (area_a + 0x1FFFF) & ~0xFFFF
    area_b = (max(len(source), len(target)) + WINDOW_BLOCK - 1) // WINDOW_BLOCK * WINDOW_BLOCK
    h = bytearray(CLADE_HEADER)
    struct.pack_into('<I', h, 8 if variant == 1 else 0, len(t_img))
    struct.pack_into('<II', h, 28, area_a, area_b)
    struct.pack_into('<II', h, 68, len(s_desc), 0)
    configure = bytes(h) + s_desc + delta.payload()
    u = bytearray(CP2_UPDATE_HEADER)
    struct.pack_into('<II', u, 8 if variant == 1 else 0, len(t_img), 0)
    struct.pack_into('<I', u, 40, WINDOW_BLOCK)
    types = CP2_TYPES[variant]
    return [Entry(pid, types[0], configure, s_img, b''), Entry(pid, types[1], bytes(u), b'', t_img)]


def parse_entry(text, args):
    kind, _, rest = text.partition(':')
    if kind == 'clade':
        pid, variant, src, tgt = rest.split(':', 3)
        if int(variant) not in (0, 3):
            raise SystemExit('fotapkg: clade variants are 0 and 3')
        return compressed_entries(int(pid, 0), int(variant), read(src), read(tgt), args)
    if kind == 'cp2':
        pid, src, tgt = rest.split(':', 2)
        return compressed_entries(int(pid, 0), 1, read(src), read(tgt), args)
    if kind == 'raw':
        pid, path = rest.split(':', 1)
        data = read(path)
        return Entry(int(pid, 0), AGENT_RAW, data, b'', data)
    if kind == 'delta' and COMPONENT.search(rest):
        parts = rest.split(':')
        comps = [c for c in parts[1:] if COMPONENT.match(c)]
        paths = [c for c in parts[1:] if not COMPONENT.match(c)]
        if len(paths) != 2:
            raise SystemExit('fotapkg: delta:<id>:<source>:<target>:<component>...')
        source, target = read(paths[0]), read(paths[1])
        try:
            # The served block is rewritten at every operation: the last one, so that
            # the image's first block (its header) is erased as seldom as it can be.
            d, slots = fotaobj.build(source, target, args.sector_size, comps, compress_ops=True, served_last=True)
        except (fotaobj.ObjError, fotacomp.ComponentError) as e:
            raise SystemExit('fotapkg: %s' % e)
        payload = struct.pack('<III', OBJECT_RAM, args.sector_size, OBJECT_MARK | (slots + OBJECT_JOURNAL_BLOCKS)) + d
        return Entry(int(parts[0], 0), AGENT_DELTA, payload, source, target)
    if kind == 'delta':
        pid, src, tgt = rest.split(':', 2)
        source, target = read(src), read(tgt)
        d = fotadelta.build_delta(source, target, args.sector_size, args.streams, args.reloc, args.reloc_base,
                                  marker=args.marker, sections=args.sections, ifs=args.fail_safe,
                                  internal=not args.no_internal, excludes=args.exclude)
        return Entry(int(pid, 0), AGENT_DELTA, d.payload(), source, target)
    if kind == 'lzo':
        pid, path = rest.split(':', 1)
        data = read(path)
        return Entry(int(pid, 0), AGENT_LZO, lzo_payload(data, args.sector_size), b'', data)
    if kind == 'fs':
        return Entry(0, AGENT_FS, fs_payload(fs_tree(rest)))
    if kind == 'fsfile':
        path, host = rest.rsplit(':', 1)
        directory, name = path.rsplit('/', 1) if '/' in path else ('', path)
        return Entry(0, AGENT_FS, fs_payload([fs_record(directory + '/', name, read(host))]))
    if kind == 'cal':
        slot, path = rest.split(':', 1)
        data = read(path)
        if len(data) > CAL_SLOT_DATA:
            # Kept: the module's refusal of it is what such a package tests.
            print('fotapkg: warning: %d bytes exceed a calibration slot (%d)' % (len(data), CAL_SLOT_DATA),
                  file=sys.stderr)
        return Entry(int(slot, 0), AGENT_CAL, data)
    if kind == 'calerase':
        # Word 236 = 0 asks for the erase, word 240 names the first slot.
        return Entry(0, AGENT_SPECIAL, b'', words={236: 0, 240: int(rest, 0)})
    raise SystemExit('fotapkg: unknown entry kind %r' % kind)


def damage(pkg, kind):
    """A broken package of the given kind (see the usage)."""
    b = bytearray(pkg)
    count = struct.unpack_from('<H', b, 450)[0]
    if kind == 'tag':
        b[36:36 + len(TAG)] = b'\0' * len(TAG)
        return bytes(b)
    if kind == 'header':
        b[190] ^= 0xFF
        return bytes(b)
    if kind == 'count':
        struct.pack_into('<H', b, 450, 1000)
        return redigest(b)
    if kind in ('offset', 'partition', 'length'):
        e = HEADER_BYTES
        if kind == 'offset':
            struct.pack_into('<I', b, e + 222, len(b) + 0x1000)
        elif kind == 'partition':
            struct.pack_into('<H', b, e + 16, 99)
        else:
            size = struct.unpack_from('<I', b, e + 218)[0]
            struct.pack_into('<I', b, e + 22, size + 0x20000)
        return redigest(b)
    if kind == 'delta':
        # An image delta asking for more backup sectors than the module keeps.
        e = HEADER_BYTES
        if struct.unpack_from('<H', b, e + 226)[0] != AGENT_DELTA:
            raise SystemExit('fotapkg: --bad delta needs a delta as entry 0')
        struct.pack_into('<I', b, struct.unpack_from('<I', b, e + 222)[0] + 8, 21)
        return redigest(b)
    if kind == 'image':
        # A raw image's body byte changed: the entry's digest follows the
        # bytes, the image's own header digest does not.
        e = HEADER_BYTES
        size, at = struct.unpack_from('<II', b, e + 218)
        if struct.unpack_from('<H', b, e + 226)[0] != AGENT_RAW or size <= 64:
            raise SystemExit('fotapkg: --bad image needs a raw image as entry 0')
        b[at + 64] ^= 0xFF
        b[e + 58:e + 90] = hashlib.sha256(bytes(b[at:at + size])).digest()
        return redigest(b)
    for i in range(count):
        e = HEADER_BYTES + ENTRY_BYTES * i
        agent, src_flag, dst_flag = struct.unpack_from('<HHH', b, e + 226)
        if kind == 'digest' and (src_flag or dst_flag):
            b[e + (26 if src_flag else 58)] ^= 0xFF
            break
        if kind == 'lzo' and agent == AGENT_LZO:
            # The last chunk: the blocks before it are written first.
            at = struct.unpack_from('<I', b, e + 222)[0] + 16
            last = at
            while True:
                plain, packed = struct.unpack_from('<II', b, at)
                if plain == 0 and packed == 0:
                    break
                last = at
                at += 8 + packed
            b[last + 8:last + 8 + 64] = b'\xff' * 64  # a match before any output
            break
    else:
        raise SystemExit('fotapkg: no entry for --bad %s' % kind)
    return redigest(b)


def redigest(b):
    """The package with its header digest computed again."""
    b[190:222] = hashlib.sha256(bytes(b[446:])).digest()
    return bytes(b)


def sign(pkg, key_path):
    """The package with its signature behind the covered region."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
    key = serialization.load_pem_private_key(read(key_path), password=None)
    if not isinstance(key, ec.EllipticCurvePrivateKey) or key.curve.name != 'secp256r1':
        raise SystemExit('fotapkg: the key is not a P-256 private key')
    end = 446 + struct.unpack_from('<I', pkg, 446)[0]
    signed = pkg[:end]
    r, s = decode_dss_signature(key.sign(signed, ec.ECDSA(hashes.SHA256())))
    return signed + SIGNATURE_TAG + r.to_bytes(32, 'big') + s.to_bytes(32, 'big')


def main(argv=None):
    ap = argparse.ArgumentParser(description='Builds an update package.')
    ap.add_argument('-o', '--output', required=True)
    ap.add_argument('--bad', choices=['tag', 'header', 'digest', 'lzo', 'offset', 'count', 'partition', 'image',
                                      'length', 'delta', 'signature'])
    ap.add_argument('--key', default=os.environ.get('FOTA_PACKAGE_KEY', DEFAULT_KEY))
    ap.add_argument('--unsigned', action='store_true')
    ap.add_argument('--type', action='append', default=[], metavar='I=T')
    ap.add_argument('--word', action='append', default=[], metavar='I:OFFSET=VALUE')
    ap.add_argument('--sector-size', type=lambda v: int(v, 0), default=0x20000)
    ap.add_argument('--streams', choices=['raw', 'lzma', 'lzma-whole', 'deflate'], default='lzma')
    ap.add_argument('--reloc', choices=['thumb', 'arm', 'x86'])
    ap.add_argument('--reloc-base', type=lambda v: int(v, 0))
    ap.add_argument('--marker', action='store_true')
    ap.add_argument('--sections', type=int, default=1)
    ap.add_argument('--fail-safe', action='store_true')
    ap.add_argument('--no-internal', action='store_true')
    ap.add_argument('--exclude', type=fotadelta.parse_range, action='append', default=[], metavar='OLD:NEW:SIZE')
    ap.add_argument('--clade-regions', type=lambda v: tuple(int(x, 0) for x in v.split(':')), default=(0x6100, 0),
                    metavar='HEAD:HIGH', help='the expanded images\' head and high region (the low region is the rest)')
    ap.add_argument('entries', nargs='+')
    a = ap.parse_args(argv)
    try:
        entries = []
        for text in a.entries:
            e = parse_entry(text, a)
            entries += e if isinstance(e, list) else [e]
    except (fotadelta.DeltaError, fotaimg.ImageError) as e:
        raise SystemExit('fotapkg: %s' % e)
    for t in a.type:
        i, _, agent = t.partition('=')
        entries[int(i)].agent = int(agent, 0)
    pkg = package(entries)
    if a.word:
        b = bytearray(pkg)
        for w in a.word:
            where, _, value = w.partition('=')
            i, _, off = where.partition(':')
            struct.pack_into('<H', b, HEADER_BYTES + ENTRY_BYTES * int(i) + int(off, 0), int(value, 0))
        pkg = redigest(b)
    if a.bad and a.bad != 'signature':
        pkg = damage(pkg, a.bad)
    if not a.unsigned:
        pkg = sign(pkg, a.key)
    if a.bad == 'signature':
        b = bytearray(pkg)
        b[0] ^= 0xFF  # not interpreted, not under the header digest: signed only
        pkg = bytes(b)
    with open(a.output, 'wb') as f:
        f.write(pkg)
    return 0


if __name__ == '__main__':
    sys.exit(main())

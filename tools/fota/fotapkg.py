#!/usr/bin/env python3
"""Update packages for the module's update area (test-only tool).

    fotapkg.py -o PKG ENTRY...
      ENTRY  raw:<id>:<file>                 a plain image for logical partition <id> (agent type 0)
             delta:<id>:<source>:<target>    an in-place delta (agent type 2), built by fotadelta.py
             lzo:<id>:<file>, fs:<dir>       not built yet (agent types 1 and 4)
      --bad tag|header|digest                not built yet: broken packages
      --sector-size N, --streams ..., --reloc ...   passed to the delta builder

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
  payloads behind the entries, each 4-byte aligned. A delta payload is the
  delta agent's: u32 working RAM, u32 sector size, u32 backup sectors, the delta.
"""

import argparse
import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fotadelta  # noqa: E402

HEADER_BYTES = 480
ENTRY_BYTES = 256
TAG = b'UPD_PKG\0'
AGENT_RAW, AGENT_LZO, AGENT_DELTA, AGENT_FS = 0, 1, 2, 4


class Entry:
    def __init__(self, partition, agent, payload, source=b'', target=b''):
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


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def parse_entry(text, args):
    kind, _, rest = text.partition(':')
    if kind == 'raw':
        pid, path = rest.split(':', 1)
        data = read(path)
        return Entry(int(pid, 0), AGENT_RAW, data, b'', data)
    if kind == 'delta':
        pid, src, tgt = rest.split(':', 2)
        source, target = read(src), read(tgt)
        d = fotadelta.build_delta(source, target, args.sector_size, args.streams, args.reloc, args.reloc_base)
        return Entry(int(pid, 0), AGENT_DELTA, d.payload(), source, target)
    raise SystemExit('fotapkg: entry kind %r is not built yet' % kind)


def main(argv=None):
    ap = argparse.ArgumentParser(description='Builds an update package.')
    ap.add_argument('-o', '--output', required=True)
    ap.add_argument('--bad', choices=['tag', 'header', 'digest'])
    ap.add_argument('--sector-size', type=lambda v: int(v, 0), default=0x20000)
    ap.add_argument('--streams', choices=['raw', 'lzma', 'lzma-whole', 'deflate'], default='lzma')
    ap.add_argument('--reloc', choices=['thumb', 'arm', 'x86'])
    ap.add_argument('--reloc-base', type=lambda v: int(v, 0))
    ap.add_argument('entries', nargs='+')
    a = ap.parse_args(argv)
    if a.bad:
        raise SystemExit('fotapkg: --bad is not built yet')
    try:
        pkg = package([parse_entry(e, a) for e in a.entries])
    except fotadelta.DeltaError as e:
        raise SystemExit('fotapkg: %s' % e)
    with open(a.output, 'wb') as f:
        f.write(pkg)
    return 0


if __name__ == '__main__':
    sys.exit(main())

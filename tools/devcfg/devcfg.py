#!/usr/bin/env python3
"""Lays out a board's device-configuration tables as the property blob the
device-access framework reads, and writes it as a C++ source.

Input (one or more .devcfg files, read in order):

    chip 0x2013                   the chip id that selects this blob
    include "vcs.h"               a header the generated source includes
    device 0 [0x0200014D ...]     a device block, under one or more ids
    string "VCS" [driver_symbol]  a string device (its driver record, or none)
    version 0x0100                a block for that chip version, for the
                                  device above (until the next device)
    u32    NAME VALUE             a word (type 0x02); VALUE may be a C expression
    str    NAME "text"            a string (type 0x11)
    inline NAME B0 B1 ...         bytes kept in the block (type 0x08)
    bytes  NAME B0 B1 ...         bytes in the byte section (type 0x18)
    words  NAME W0 W1 ...         words in the word section (type 0x14)
    struct NAME SYMBOL [LENGTH]   a structure of the image (type 0x12):
                                  {LENGTH or sizeof(SYMBOL), &SYMBOL}

NAME is a property name, or #N for a property found by its number N.
'#' starts a comment. Blob words are written as C expressions, so words
may name the image's constants; every other field is laid out here.

Layout: {total size, name, string, byte and word section offsets, device
count}, the device entries {id, block offset}, the blocks (each property a
header word {type << 24 | name offset, or bit 23 | number} and its value,
each block ended by 0xFF00FF00), then the four sections. A device with
version blocks starts with "DevCfgVersionInfo" (type 0x14): words
{version << 16 | offset of the version block from the device block}.
"""
import argparse
import re
import shlex
import sys

END = 0xFF00FF00
T_U32, T_INLINE, T_STR, T_STRUCT, T_WORDS, T_BYTES = 0x02, 0x08, 0x11, 0x12, 0x14, 0x18
BY_NUMBER = 1 << 23


class Fail(Exception):
    pass


def djb2(s):
    h = 5381
    for b in s.encode():
        h = (h * 33 + b) & 0xFFFFFFFF
    return h


def num(tok, where):
    try:
        return int(tok, 0)
    except ValueError:
        raise Fail(f"{where}: not a number: {tok}")


class Block:
    def __init__(self):
        self.props = []  # (kind, name, args)


class Device:
    def __init__(self, ids, string_name=None, driver=None):
        self.ids = ids
        self.string_name = string_name
        self.driver = driver
        self.main = Block()
        self.versions = []  # (version, Block)


def parse(paths):
    chip, includes, devices = None, [], []
    dev, block = None, None
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for n, raw in enumerate(f, 1):
                where = f"{path}:{n}"
                # a comment starts at a '#' that does not begin a property number
                line = re.sub(r"(?<!\S)#(?!\d)(.*)$", "", raw).strip()
                if not line:
                    continue
                try:
                    tok = shlex.split(line, posix=True)
                except ValueError as e:
                    raise Fail(f"{where}: {e}")
                kw = tok[0]
                if kw == "chip":
                    chip = num(tok[1], where)
                elif kw == "include":
                    includes.append(tok[1])
                elif kw == "device":
                    ids = [num(t, where) for t in tok[1:]]
                    if not ids:
                        raise Fail(f"{where}: a device needs an id")
                    dev = Device(ids)
                    devices.append(dev)
                    block = dev.main
                elif kw == "string":
                    if len(tok) not in (2, 3):
                        raise Fail(f"{where}: string NAME [driver]")
                    dev = Device([], tok[1], tok[2] if len(tok) == 3 else None)
                    devices.append(dev)
                    block = dev.main
                elif kw == "version":
                    if dev is None:
                        raise Fail(f"{where}: a version block belongs to a device")
                    block = Block()
                    dev.versions.append((num(tok[1], where) & 0xFFFF, block))
                elif kw in ("u32", "str", "inline", "bytes", "words", "struct"):
                    if block is None:
                        raise Fail(f"{where}: a property outside a device")
                    if len(tok) < 3 and kw != "words":
                        raise Fail(f"{where}: {kw} NAME VALUE")
                    block.props.append((kw, tok[1], tok[2:], where))
                else:
                    raise Fail(f"{where}: unknown line '{kw}'")
    if chip is None:
        raise Fail("no chip line")
    return chip, includes, devices


class Layout:
    def __init__(self):
        self.names = bytearray()
        self.name_at = {}
        self.strings = bytearray()
        self.bytes_ = bytearray()
        self.words = []  # C expressions
        self.structs = []  # (symbol, length expression)

    def name(self, s):
        if s not in self.name_at:
            self.name_at[s] = len(self.names)
            self.names += s.encode() + b"\0"
        return self.name_at[s]

    def header(self, kind, name, where):
        if name.startswith("#"):
            n = num(name[1:], where)
            if n >= BY_NUMBER:
                raise Fail(f"{where}: property number too large")
            return kind << 24 | BY_NUMBER | n
        off = self.name(name)
        if off >= BY_NUMBER:
            raise Fail(f"{where}: name section too large")
        return kind << 24 | off

    def encode(self, block):
        """The block's words (ints or C expressions), end marker included."""
        out = []
        for kw, name, args, where in block.props:
            if kw == "u32":
                if len(args) != 1:
                    raise Fail(f"{where}: u32 NAME VALUE")
                out += [self.header(T_U32, name, where), args[0]]
            elif kw == "str":
                off = len(self.strings)
                self.strings += args[0].encode() + b"\0"
                out += [self.header(T_STR, name, where), off]
            elif kw in ("inline", "bytes"):
                data = bytes(num(a, where) & 0xFF for a in args)
                if not 1 <= len(data) <= 256:
                    raise Fail(f"{where}: 1 to 256 bytes")
                if kw == "bytes":
                    off = len(self.bytes_)
                    self.bytes_ += bytes([len(data) - 1]) + data
                    out += [self.header(T_BYTES, name, where), off]
                else:
                    raw = bytes([len(data) - 1]) + data
                    raw += b"\0" * (-len(raw) % 4)
                    out.append(self.header(T_INLINE, name, where))
                    out += [int.from_bytes(raw[i:i + 4], "little") for i in range(0, len(raw), 4)]
            elif kw == "words":
                if not args:
                    raise Fail(f"{where}: words NAME W0 ...")
                off = 4 * len(self.words)
                self.words += [len(args) - 1] + args
                out += [self.header(T_WORDS, name, where), off]
            elif kw == "struct":
                if len(args) not in (1, 2):
                    raise Fail(f"{where}: struct NAME SYMBOL [LENGTH]")
                length = args[1] if len(args) == 2 else f"sizeof({args[0]})"
                out += [self.header(T_STRUCT, name, where), len(self.structs)]
                self.structs.append((args[0], length))
        return out + [END]

    def device_block(self, dev):
        main = self.encode(dev.main)
        if not dev.versions:
            return main
        # DevCfgVersionInfo first: its own words, then the rest of the main
        # block, then each version block.
        encoded = [(v, self.encode(b)) for v, b in dev.versions]
        info_header = self.header(T_WORDS, "DevCfgVersionInfo", "version info")
        info_off = 4 * len(self.words)
        start = 2 * 4 + 4 * len(main)  # info property + main block
        elems = []
        at = start
        for v, words in encoded:
            elems.append((v << 16) | at)
            at += 4 * len(words)
        self.words += [len(elems) - 1] + elems
        out = [info_header, info_off] + main
        for _, words in encoded:
            out += words
        return out


def lay_out(chip, devices):
    lay = Layout()
    numbered = [d for d in devices if d.ids]
    # The common block (id 0) comes first: lookups fall back to the first entry.
    numbered.sort(key=lambda d: 0 if 0 in d.ids else 1)
    entries = [(i, d) for d in numbered for i in d.ids]
    blocks, offsets = [], {}
    head_words = 6 + 2 * len(entries)
    at = 4 * head_words
    for d in numbered + [d for d in devices if not d.ids]:
        words = lay.device_block(d)
        offsets[id(d)] = at
        blocks += words
        at += 4 * len(words)
    def padded(b):
        return bytes(b) + b"\0" * (-len(b) % 4)
    name_off = at
    names = padded(lay.names)
    str_off = name_off + len(names)
    strings = padded(lay.strings)
    byte_off = str_off + len(strings)
    bytes_ = padded(lay.bytes_)
    word_off = byte_off + len(bytes_)
    total = word_off + 4 * len(lay.words)
    head = [total, name_off, str_off, byte_off, word_off, len(entries)]
    for i, d in entries:
        head += [i, offsets[id(d)]]
    as_words = lambda b: [int.from_bytes(b[i:i + 4], "little") for i in range(0, len(b), 4)]
    blob = head + blocks + as_words(names) + as_words(strings) + as_words(bytes_) + lay.words
    strings_devs = [(d.string_name, d.driver, offsets[id(d)]) for d in devices if d.string_name]
    return blob, lay.structs, strings_devs


def c_word(w):
    return f"0x{w:08X}u" if isinstance(w, int) else f"static_cast<uint32_t>({w})"


def emit(chip, includes, blob, structs, string_devs, symbol):
    out = ["// Generated by tools/devcfg/devcfg.py from the board's device-configuration",
           "// tables (image/devcfg). Do not edit.",
           '#include "DALProp.h"']
    out += [f'#include "{h}"' for h in includes]
    out += ["", "namespace {", "", "alignas(4) const uint32_t kBlob[] = {"]
    for i in range(0, len(blob), 6):
        out.append("    " + ", ".join(c_word(w) for w in blob[i:i + 6]) + ",")
    out.append("};")
    out.append("const DalPropStructPtr kStructs[] = {")
    for sym, length in structs:
        out.append(f"    {{static_cast<uint32_t>({length}), &{sym}}},")
    out.append("    {0, nullptr},")
    out.append("};")
    hashes = [djb2(n) for n, _, _ in string_devs]
    colliders = []
    for i, h in enumerate(hashes):
        same = [j for j, g in enumerate(hashes) if g == h and j != i]
        colliders.append(same)
        if same:
            out.append(f"constexpr uint32_t kCollide{i}[] = {{{', '.join(str(j) for j in same)}}};")
    out.append("const DalStringDevice kStringDevices[] = {")
    for i, (name, driver, off) in enumerate(string_devs):
        drv = f"&{driver}" if driver else "nullptr"
        coll = f"{len(colliders[i])}, kCollide{i}" if colliders[i] else "0, nullptr"
        out.append(f'    {{"{name}", 0x{hashes[i]:08X}u, {off}u, {drv}, {coll}}},')
    out.append("    {nullptr, 0, 0, nullptr, 0, nullptr},")
    out.append("};")
    out.append(f"const DalPropInfo kInfo = {{reinterpret_cast<const uint8_t *>(kBlob), kStructs, {len(string_devs)}u, kStringDevices}};")
    out += ["", "}  // namespace", ""]
    out.append(f"extern const DalPropInfoEntry {symbol}[] = {{{{0x{chip:04X}u, &kInfo, 0, 0}}, {{0, nullptr, 0, 0}}}};")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("inputs", nargs="+")
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--symbol", default="image_devcfg_table")
    a = ap.parse_args()
    try:
        chip, includes, devices = parse(a.inputs)
        blob, structs, string_devs = lay_out(chip, devices)
    except (Fail, OSError) as e:
        print(f"devcfg: {e}", file=sys.stderr)
        return 1
    text = emit(chip, includes, blob, structs, string_devs, a.symbol)
    with open(a.output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

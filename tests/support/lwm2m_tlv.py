#!/usr/bin/env python3
"""Host codec of the OMA LwM2M 1.0 TLV format (content format 11542).

Written from the LwM2M 1.0 TLV rules alone, apart from the firmware's
codec, so the two can check each other:

  byte 0   bits 7-6  type: 00 object instance, 01 resource instance,
                     10 multiple resource, 11 resource with value
           bit 5     identifier length: 0 one byte, 1 two bytes
           bits 4-3  length type: 00 length in bits 2-0, 01/10/11 one,
                     two or three length bytes follow the identifier
           bits 2-0  the length when bits 4-3 are 00
  then the identifier and the length (big-endian), then the value.

Values: integers as two's-complement big-endian in 1, 2, 4 or 8 bytes
(this tool, like the firmware, writes the fewest that hold the value),
floats as IEEE 754 big-endian in 4 bytes when single precision holds the
value exactly, else 8; booleans as one byte 0/1; object links as two
16-bit ids; strings as UTF-8 and opaque values as their bytes.

Items are JSON objects:
  {"t": "inst", "id": N, "items": [...]}        object instance
  {"t": "res", "id": N, "v": VALUE}             resource with value
  {"t": "multi", "id": N, "items": [...]}       multiple resource
  {"t": "ri", "id": N, "v": VALUE}              resource instance
  VALUE: {"int": N} | {"str": "..."} | {"bool": B} | {"float": F}
         | {"link": [O, I]} | {"hex": "..."}

Commands:
  lwm2m_tlv.py encode FILE   JSON list of items -> hex on stdout
  lwm2m_tlv.py decode HEX    hex -> JSON list of items ("hex" values: the
                             decoder does not know the types)
  lwm2m_tlv.py example NAME  hex of an example of the LwM2M 1.0 text ("device",
                             the Device instance; "acl", two Access Control
                             instances)
  lwm2m_tlv.py selftest      the examples of the LwM2M 1.0 text, both ways
"""
import json
import struct
import sys

TYPES = {"inst": 0x00, "ri": 0x40, "multi": 0x80, "res": 0xC0}
NAMES = {v: k for k, v in TYPES.items()}


def value_bytes(v):
    if "int" in v:
        n = int(v["int"])
        for width in (1, 2, 4, 8):
            lo, hi = -(1 << (8 * width - 1)), (1 << (8 * width - 1)) - 1
            if width == 4:
                lo = -(1 << 31) + 1  # -2^31 takes eight bytes, as the firmware writes it
            if lo <= n <= hi:
                return n.to_bytes(width, "big", signed=True)
        raise ValueError("integer past 64 bits")
    if "bool" in v:
        return b"\x01" if v["bool"] else b"\x00"
    if "float" in v:
        f = float(v["float"])
        try:
            single = struct.pack(">f", f)
            if struct.unpack(">f", single)[0] == f:
                return single
        except OverflowError:
            pass
        return struct.pack(">d", f)
    if "link" in v:
        o, i = v["link"]
        return struct.pack(">HH", o, i)
    if "str" in v:
        return v["str"].encode("utf-8")
    if "hex" in v:
        return bytes.fromhex(v["hex"])
    raise ValueError("unknown value %r" % (v,))


def header(kind, ident, length):
    if length >= 1 << 24:
        raise ValueError("length past 24 bits")
    first = TYPES[kind]
    ident_bytes = ident.to_bytes(2 if ident > 0xFF else 1, "big")
    if ident > 0xFF:
        first |= 0x20
    if length <= 7:
        first |= length
        length_bytes = b""
    else:
        n = 1 if length <= 0xFF else 2 if length <= 0xFFFF else 3
        first |= n << 3
        length_bytes = length.to_bytes(n, "big")
    return bytes([first]) + ident_bytes + length_bytes


def encode(items):
    out = b""
    for item in items:
        kind = item["t"]
        body = encode(item["items"]) if kind in ("inst", "multi") else value_bytes(item["v"])
        out += header(kind, item["id"], len(body)) + body
    return out


def decode(data):
    items, pos = [], 0
    while pos < len(data):
        first = data[pos]
        kind = NAMES[first & 0xC0]
        id_len = 2 if first & 0x20 else 1
        len_len = (first >> 3) & 0x03
        head = 1 + id_len + len_len
        if pos + head > len(data):
            raise ValueError("header past the data")
        ident = int.from_bytes(data[pos + 1:pos + 1 + id_len], "big")
        length = int.from_bytes(data[pos + 1 + id_len:pos + head], "big") if len_len else first & 0x07
        body = data[pos + head:pos + head + length]
        if len(body) != length:
            raise ValueError("value past the data")
        if kind in ("inst", "multi"):
            items.append({"t": kind, "id": ident, "items": decode(body)})
        else:
            items.append({"t": kind, "id": ident, "v": {"hex": body.hex()}})
        pos += head + length
    return items


def res(ident, **v):
    return {"t": "res", "id": ident, "v": v}


def ri(ident, **v):
    return {"t": "ri", "id": ident, "v": v}


# The Device object instance of the LwM2M 1.0 TLV example (/3/0).
DEVICE_ITEMS = [
    res(0, str="Open Mobile Alliance"),
    res(1, str="Lightweight M2M Client"),
    res(2, str="345000123"),
    res(3, str="1.0"),
    {"t": "multi", "id": 6, "items": [ri(0, int=1), ri(1, int=5)]},
    {"t": "multi", "id": 7, "items": [ri(0, int=3800), ri(1, int=5000)]},
    {"t": "multi", "id": 8, "items": [ri(0, int=125), ri(1, int=900)]},
    res(9, int=100),
    res(10, int=15),
    {"t": "multi", "id": 11, "items": [ri(0, int=0)]},
    res(13, int=1367491215),
    res(14, str="+02:00"),
    res(16, str="U"),
]
DEVICE_HEX = (
    "c800144f70656e204d6f62696c6520416c6c69616e6365"
    "c801164c69676874776569676874204d324d20436c69656e74"
    "c80209333435303030313233"
    "c303312e30"
    "8606410001410105"
    "88070842000ed842011388"
    "870841007d42010384"
    "c10964"
    "c10a0f"
    "830b410000"
    "c40d5182428f"
    "c60e2b30323a3030"
    "c11055"
)

# Two Access Control instances of the LwM2M 1.0 example (/2).
ACL_ITEMS = [
    {"t": "inst", "id": 0, "items": [
        res(0, int=1), res(1, int=0),
        {"t": "multi", "id": 2, "items": [ri(127, int=7)]},
        res(3, int=127)]},
    {"t": "inst", "id": 2, "items": [
        res(0, int=3), res(1, int=0),
        {"t": "multi", "id": 2, "items": [ri(127, int=7), ri(310, int=1)]},
        res(3, int=127)]},
]
ACL_HEX = (
    "08000e" "c10001" "c10100" "8302417f07" "c1037f"
    "080212" "c10003" "c10100" "8702417f0761013601" "c1037f"
)


def selftest():
    failures = 0
    for name, items, hexed in (("device", DEVICE_ITEMS, DEVICE_HEX), ("acl", ACL_ITEMS, ACL_HEX)):
        got = encode(items).hex()
        if got != hexed:
            print("%s encode: %s != %s" % (name, got, hexed))
            failures += 1
        if encode(decode(bytes.fromhex(hexed))).hex() != hexed:
            print("%s decode does not give the bytes back" % name)
            failures += 1
    # A value past the data, a multiple resource longer than what follows,
    # a header cut short.
    for bad in ("c10a", "86024100014101", "c8"):
        try:
            decode(bytes.fromhex(bad))
            print("%s: no error" % bad)
            failures += 1
        except ValueError:
            pass
    print("selftest %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "selftest":
        return selftest()
    if len(argv) == 3 and argv[1] == "example" and argv[2] in ("device", "acl"):
        sys.stdout.write(DEVICE_HEX if argv[2] == "device" else ACL_HEX)
        return 0
    if len(argv) == 3 and argv[1] == "encode":
        with open(argv[2]) as f:
            sys.stdout.write(encode(json.load(f)).hex())
        return 0
    if len(argv) == 3 and argv[1] == "decode":
        sys.stdout.write(json.dumps(decode(bytes.fromhex(argv[2]))))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

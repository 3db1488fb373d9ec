#!/usr/bin/python3
# teesign's integrity step on the built Farrow object, checked from outside:
# the record's range is the object's read-only start, its value the
# HMAC-SHA-256 of those bytes (Python's hmac), and a changed byte in the
# range no longer matches.
#   integrity_check.py TEESIGN KEYFILE FARROW.so WORKDIR
import hashlib, hmac, os, re, struct, subprocess, sys

teesign, keyfile, obj, work = sys.argv[1:5]
header = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../tee/common_lib/include/farrow_integrity.h")).read()
key = bytes(int(x, 16) for x in re.search(r"kFarrowIntegrityKey\[32\] = \{([^}]*)\}", header).group(1).replace(",", " ").split())
marker = b"FarrowIntegrity1"


def signed_object(path):
    out = os.path.join(work, "Farrow.mbn")
    subprocess.run([teesign, keyfile, "Farrow", path, out], check=True)
    data = open(out, "rb").read()
    return data[data.index(b"\x7fELF"):]


elf = signed_object(obj)
at = elf.index(marker)
start, end, vstart, vend = struct.unpack_from("<4I", elf, at + 16)
value = elf[at + 32:at + 64]
assert start == 0 and 0 < end <= at, (start, end, at)
assert (vstart, vend) == (32, 64), (vstart, vend)
assert hmac.new(key, elf[start:end], hashlib.sha256).digest() == value, "stored value differs"
assert open(obj, "rb").read()[at + 16:at + 64] == bytes(48), "the input object is left as it was"

# One changed byte inside the range: the value teesign writes follows it, so
# an image changed after signing no longer matches its record.
changed = bytearray(open(obj, "rb").read())
changed[end // 2] ^= 1
path = os.path.join(work, "changed.so")
open(path, "wb").write(changed)
elf2 = signed_object(path)
assert elf2[at + 32:at + 64] != value
assert hmac.new(key, bytes(changed[:end]), hashlib.sha256).digest() != value
print("integrity record ok: %d bytes covered" % end)

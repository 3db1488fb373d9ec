"""teetest_gp.py's family runners for gpcheck's crypto commands (ids 1-39).

FAMILIES: (name, runner) pairs; a runner(gp, check, quick) invokes gpcheck
through gp.invoke and reports each row with check(row, ok, detail). The
vector files are python3-cryptography-vectors' (gp.vectors).
"""
import hashlib
import os
import struct

ECHO, DIGEST, DIGEST_MONTE = 1, 2, 3
TEE_ERROR_SHORT_BUFFER = 0xFFFF0010
TEE_ERROR_NOT_SUPPORTED = 0xFFFF000A
# Rows of a message longer than one request carries stay with the host.
MAX_MESSAGE = 12000

DIGESTS = [  # (name, GP algorithm, length, folder, file prefix)
    ("SHA1", 0x50000002, 20, "SHA1", "SHA1"),
    ("SHA224", 0x50000003, 28, "SHA2", "SHA224"),
    ("SHA256", 0x50000004, 32, "SHA2", "SHA256"),
    ("SHA384", 0x50000005, 48, "SHA2", "SHA384"),
    ("SHA512", 0x50000006, 64, "SHA2", "SHA512"),
]


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def rsp_rows(path):
    """The {KEY: value} records of a CAVP response file: blank lines and
    [sections] end a record, comments are skipped."""
    rows, row = [], {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("#"):
                continue
            if not line or line.startswith("["):
                if row:
                    rows.append(row)
                    row = {}
                continue
            if "=" in line:
                k, _, v = line.partition("=")
                row[k.strip()] = v.strip()
    if row:
        rows.append(row)
    return rows


def echo(gp, check, quick):
    for n in (1, 16, 1000) if quick else (1, 2, 16, 255, 1000, 4000):
        data = os.urandom(n)
        r, out = gp.invoke(ECHO, data, ("out", n))
        check("echo %d" % n, r == 0 and out == [data], "0x%x" % r)
    r, out = gp.invoke(ECHO, b"abcd", ("out", 2))
    check("echo into a short buffer", r == TEE_ERROR_SHORT_BUFFER, "0x%x" % r)


def digest(gp, alg, msg, room):
    r, out = gp.invoke(DIGEST, u32(alg), msg, ("out", room))
    return r, out[0] if out else b""


def digests(gp, check, quick):
    for name, alg, length, folder, prefix in DIGESTS:
        for kind in ("ShortMsg", "LongMsg"):
            rows = rsp_rows(os.path.join(gp.vectors, "hashes", folder, prefix + kind + ".rsp"))
            rows = [r for r in rows if "Msg" in r and "MD" in r]
            if quick:
                rows = rows[:2] + rows[-1:] if kind == "ShortMsg" else rows[:1]
            for i, row in enumerate(rows):
                n = int(row["Len"]) // 8
                msg = bytes.fromhex(row["Msg"])[:n]
                if n > MAX_MESSAGE:
                    continue
                r, md = digest(gp, alg, msg, length)
                check("%s %s row %d" % (name, kind, i), r == 0 and md.hex() == row["MD"].lower(),
                      "0x%x %s" % (r, md.hex()))
        # A short buffer: the size needed, and the digest afterwards is right
        # (the data of the short final was not hashed twice).
        msg = b"abc" * 7
        r, md = digest(gp, alg, msg, length - 1)
        check("%s short buffer" % name, r == TEE_ERROR_SHORT_BUFFER and md == hashlib.new(name.lower(), msg).digest()
              [:length - 1], "0x%x %s" % (r, md.hex()))
        monte = rsp_rows(os.path.join(gp.vectors, "hashes", folder, prefix + "Monte.rsp"))
        seed = bytes.fromhex(next(r["Seed"] for r in monte if "Seed" in r))
        mds = [bytes.fromhex(r["MD"]) for r in monte if "MD" in r]
        if quick and name not in ("SHA1", "SHA256"):
            continue
        r, out = gp.invoke(DIGEST_MONTE, u32(alg), seed, ("out", 100 * length))
        got = [out[0][i * length:(i + 1) * length] for i in range(100)] if r == 0 and out else []
        check("%s Monte" % name, r == 0 and got == mds[:100], "0x%x" % r)
    # MD5 against RFC 1321's suite.
    with open(os.path.join(gp.vectors, "hashes", "MD5", "rfc-1321.txt")) as f:
        md5_rows = rsp_rows(f.name)
    for i, row in enumerate(md5_rows[:2] if quick else md5_rows):
        msg = bytes.fromhex(row["Msg"])[:int(row["Len"]) // 8] if "Len" in row else bytes.fromhex(row["Msg"])
        r, md = digest(gp, 0x50000001, msg, 16)
        check("MD5 row %d" % i, r == 0 and md.hex() == row["MD"].lower(), "0x%x %s" % (r, md.hex()))
    for what, alg in (("an unlisted algorithm", 0x50000007), ("a MAC algorithm", 0x30000002)):
        r, _ = digest(gp, alg, b"x", 64)
        check("digest of %s" % what, r == TEE_ERROR_NOT_SUPPORTED, "0x%x" % r)


FAMILIES = [("echo", echo), ("digest", digests)]


HMAC, OBJECT = 4, 5
TEE_ERROR_MAC_INVALID = 0xFFFF3071
TYPE_GENERIC_SECRET, TYPE_AES = 0xA0000000, 0xA0000010
HMACS = [  # (file, GP algorithm, HMAC key type, key sizes in bits)
    ("rfc-2202-md5.txt", 0x30000001, 0xA0000001, 64, 512),
    ("rfc-2202-sha1.txt", 0x30000002, 0xA0000002, 80, 512),
    ("rfc-4231-sha224.txt", 0x30000003, 0xA0000003, 112, 512),
    ("rfc-4231-sha256.txt", 0x30000004, 0xA0000004, 192, 1024),
    ("rfc-4231-sha384.txt", 0x30000005, 0xA0000005, 256, 1024),
    ("rfc-4231-sha512.txt", 0x30000006, 0xA0000006, 256, 1024),
]


def hmac_call(gp, alg, key_type, max_bits, key, msg, last):
    return gp.invoke(HMAC, u32(alg) + u32(key_type) + u32(max_bits), key, msg, last)


def hmacs(gp, check, quick):
    """The RFC files' rows (keys from generic-secret objects, in an
    operation of the smallest size that holds them; keys beyond the
    algorithm's largest size are not GP keys), then the comparison."""
    for name, alg, key_type, lo, hi in HMACS:
        rows = [r for r in rsp_rows(os.path.join(gp.vectors, "HMAC", name)) if "Key" in r and "MD" in r]
        for i, row in enumerate(rows[:2] if quick else rows):
            key, msg, md = bytes.fromhex(row["Key"]), bytes.fromhex(row["Msg"]), bytes.fromhex(row["MD"])
            bits = len(key) * 8
            if bits > hi:
                continue
            r, out = hmac_call(gp, alg, TYPE_GENERIC_SECRET, max(lo, (bits + 7) // 8 * 8), key, msg, ("out", 64))
            mac = out[0] if out else b""
            # RFC 4231's case 5 gives the first 128 bits only.
            check("%s row %d" % (name, i), r == 0 and mac[:len(md)] == md, "0x%x %s" % (r, mac.hex()))
            r, _ = hmac_call(gp, alg, TYPE_GENERIC_SECRET, max(lo, bits), key, msg, mac)
            check("%s row %d compare" % (name, i), r == 0, "0x%x" % r)
            bad = bytes([mac[0] ^ 1]) + mac[1:] if mac else b"\x00"
            r, _ = hmac_call(gp, alg, TYPE_GENERIC_SECRET, max(lo, bits), key, msg, bad)
            check("%s row %d compare a changed MAC" % (name, i), r == TEE_ERROR_MAC_INVALID, "0x%x" % r)
    # A key in an object of the HMAC type itself, and a short MAC buffer.
    key = bytes(range(32))
    r, out = hmac_call(gp, 0x30000004, 0xA0000004, 256, key, b"abc", ("out", 64))
    want = __import__("hmac").new(key, b"abc", "sha256").digest()
    check("HMAC-SHA256 with an HMAC key object", r == 0 and out == [want], "0x%x" % r)
    r, out = hmac_call(gp, 0x30000004, 0xA0000004, 256, key, b"abc", ("out", 31))
    check("HMAC-SHA256 into 31 bytes", r == TEE_ERROR_SHORT_BUFFER, "0x%x" % r)
    for bits, want in ((192, 0), (1024, 0), (184, TEE_ERROR_NOT_SUPPORTED), (1032, TEE_ERROR_NOT_SUPPORTED)):
        r, _ = hmac_call(gp, 0x30000004, TYPE_GENERIC_SECRET, bits, key[:16], b"abc", ("out", 64))
        check("HMAC-SHA256 maxKeySize %d" % bits, r == want, "0x%x" % r)


def objects(gp, check, quick):
    """Allocation sizes by type, population, information and read-back."""
    cases = [  # (what, type, bits, secret, keep usage, allocation result)
        ("AES 128", TYPE_AES, 128, bytes(16), 0xFFFFFFFF, 0),
        ("AES 192", TYPE_AES, 192, bytes(range(24)), 0xFFFFFFFF, 0),
        ("AES 160", TYPE_AES, 160, b"", 0xFFFFFFFF, TEE_ERROR_NOT_SUPPORTED),
        ("HMAC-SHA256 200", 0xA0000004, 200, b"", 0xFFFFFFFF, 0),
        ("HMAC-SHA256 196", 0xA0000004, 196, b"", 0xFFFFFFFF, TEE_ERROR_NOT_SUPPORTED),
        ("HMAC-SHA256 184", 0xA0000004, 184, b"", 0xFFFFFFFF, TEE_ERROR_NOT_SUPPORTED),
        ("HMAC-SHA1 80", 0xA0000002, 80, bytes(10), 0xFFFFFFFF, 0),
        ("DES 64", 0xA0000011, 64, bytes(8), 0xFFFFFFFF, 0),
        ("DES3 128", 0xA0000013, 128, bytes(16), 0xFFFFFFFF, 0),
        ("DES3 64", 0xA0000013, 64, b"", 0xFFFFFFFF, TEE_ERROR_NOT_SUPPORTED),
        ("generic 4096", TYPE_GENERIC_SECRET, 4096, os.urandom(512), 0xFFFFFFFF, 0),
        ("generic 4104", TYPE_GENERIC_SECRET, 4104, b"", 0xFFFFFFFF, TEE_ERROR_NOT_SUPPORTED),
        ("a shorter secret", TYPE_GENERIC_SECRET, 256, b"abc", 0xFFFFFFFF, 0),
        ("usage restricted", TYPE_AES, 128, bytes(16), 0xFFFFFFFE, 0),
        ("an unlisted type", 0xA00000FF, 128, b"", 0xFFFFFFFF, TEE_ERROR_NOT_SUPPORTED),
        ("allocated only", TYPE_AES, 256, b"", 0xFFFFFFFF, 0),
    ]
    for what, typ, bits, secret, keep, want in cases[:6] if quick else cases:
        r, out = gp.invoke(OBJECT, u32(typ) + u32(bits), secret, ("val", keep, 0), ("out", 44 + len(secret)))
        o = out[0] if out else b""
        if r != 0 or len(o) < 44:
            check(what, False, "0x%x" % r)
            continue
        words = struct.unpack_from("<11I", o)
        if want:
            check(what, words[0] == want, "allocation 0x%x" % words[0])
            continue
        populated = bool(secret)
        info = (typ, bits if populated else 0, bits, 0xFFFFFFFF & keep, 0, 0, 0x20000 if populated else 0)
        ok = words[0] == 0 and words[1] == 0 and words[2:9] == info
        if populated and keep & 1:
            ok = ok and words[9] == 0 and words[10] == len(secret) and o[44:] == secret
        check(what, ok, " ".join("%x" % w for w in words))


FAMILIES += [("hmac", hmacs), ("object", objects)]

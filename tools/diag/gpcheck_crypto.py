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
    """The {KEY: value} records of a CAVP response file ([sections] skipped)."""
    rows, row = [], {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or line.startswith("["):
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

"""teetest_gp.py's family runners for gpcheck's crypto commands (ids 1-39).

FAMILIES: (name, runner) pairs; a runner(gp, check, quick) invokes gpcheck
through gp.invoke and reports each row with check(row, ok, detail). The
vector files are python3-cryptography-vectors' (gp.vectors).
"""
import hashlib
import os
import struct

ECHO, DIGEST, DIGEST_MONTE, DIGEST_PART = 1, 2, 3, 18
TEE_ERROR_SHORT_BUFFER = 0xFFFF0010
TEE_ERROR_NOT_SUPPORTED = 0xFFFF000A
# A message longer than one request carries goes in pieces of this size.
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
    if len(msg) > MAX_MESSAGE:
        return digest_in_parts(gp, alg, msg, room)
    r, out = gp.invoke(DIGEST, u32(alg), msg, ("out", room))
    return r, out[0] if out else b""


def digest_in_parts(gp, alg, msg, room):
    """One digest over several invocations, MAX_MESSAGE bytes each."""
    pieces = [msg[i:i + MAX_MESSAGE] for i in range(0, len(msg), MAX_MESSAGE)]
    for n, piece in enumerate(pieces):
        last = n == len(pieces) - 1
        r, out = gp.invoke(DIGEST_PART, u32(alg) + u32(last), piece, ("out", room if last else 0))
        if r != 0 or last:
            return r, out[0] if out else b""


def digests(gp, check, quick):
    for name, alg, length, folder, prefix in DIGESTS:
        for kind in ("ShortMsg", "LongMsg"):
            rows = rsp_rows(os.path.join(gp.vectors, "hashes", folder, prefix + kind + ".rsp"))
            rows = [r for r in rows if "Msg" in r and "MD" in r]
            if quick:
                rows = rows[:2] + rows[-1:]  # a LongMsg's last row may need pieces
            for i, row in enumerate(rows):
                n = int(row["Len"]) // 8
                msg = bytes.fromhex(row["Msg"])[:n]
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


CIPHER, AE = 6, 7
GCM_MAX_NONCE = 60  # bytes; longer nonces are not supported
TEE_ERROR_BAD_PARAMETERS = 0xFFFF0006


def cavp(path):
    """The test records of a CAVP file, each with the parameters in force:
    [SECTION] and [A = x, B = y] headers, records without a count (a key or
    nonce shared by the records after it) and the record's own fields. A
    line without "=" (FAIL) is a field set to True."""
    ctx, rows, rec = {}, [], {}

    def flush():
        nonlocal rec
        if rec:
            if "COUNT" in rec or "Count" in rec:
                rows.append(dict(ctx, **rec))
            else:
                ctx.update(rec)
        rec = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("#"):
                continue
            if not line:
                flush()
            elif line.startswith("["):
                flush()
                inner = line.strip("[]")
                if "=" not in inner:
                    ctx["_section"] = inner
                for part in inner.split(","):
                    if "=" in part:
                        k, _, v = part.partition("=")
                        ctx[k.strip()] = v.strip()
            elif "=" in line:
                k, _, v = line.partition("=")
                rec[k.strip()] = v.strip()
            else:
                rec[line] = True
    flush()
    return rows


def pick(rows, quick, n=3):
    return rows[:n] if quick else rows


def cipher_call(gp, alg, mode, key, iv, data, split):
    r, out = gp.invoke(CIPHER, u32(alg) + u32(mode) + u32(len(iv)) + u32(split), key, iv + data,
                       ("out", len(data) + 16))
    return r, out[0] if out else b""


def cipher_rows(gp, check, name, alg, rows, key_of, bs):
    for i, row in enumerate(rows):
        enc = row.get("_section", "ENCRYPT") == "ENCRYPT"
        key = key_of(row)
        iv = bytes.fromhex(row.get("IV", ""))
        pt, ct = bytes.fromhex(row["PLAINTEXT"]), bytes.fromhex(row["CIPHERTEXT"])
        src, want = (pt, ct) if enc else (ct, pt)
        # An update of a block and a bit, the rest in the final.
        split = min(len(src), bs + 3) if alg != 0x10000310 else (len(src) - 17) // 16 * 16
        r, out = cipher_call(gp, alg, 0 if enc else 1, key, iv, src, max(split, 0))
        check("%s row %d %s" % (name, i, "enc" if enc else "dec"), r == 0 and out == want, "0x%x %s" % (r, out.hex()))


def ciphers(gp, check, quick):
    base = os.path.join(gp.vectors, "ciphers")
    aes_key = lambda r: bytes.fromhex(r["KEY"])  # noqa: E731
    for mode, alg in (("ECB", 0x10000010), ("CBC", 0x10000110)):
        for kind in ("MMT", "GFSbox", "KeySbox", "VarKey", "VarTxt"):
            for bits in (128, 192, 256):
                path = os.path.join(base, "AES", mode, "%s%s%d.rsp" % (mode, kind, bits))
                rows = cavp(path)
                cipher_rows(gp, check, "AES-%s %s%d" % (mode, kind, bits), alg, pick(rows, quick, 2), aes_key, 16)
            if quick:
                break
    for bits in (128, 192, 256):
        rows = cavp(os.path.join(base, "AES", "CTR", "aes-%d-ctr.txt" % bits))
        cipher_rows(gp, check, "AES-CTR %d" % bits, 0x10000210, pick(rows, quick, 2), aes_key, 16)
    des3_key = lambda r: bytes.fromhex(r["KEY1"] + r["KEY2"] + r["KEY3"])  # noqa: E731
    for mode, alg in (("ECB", 0x10000013), ("CBC", 0x10000113)):
        for option in (1, 2, 3):
            rows = cavp(os.path.join(base, "3DES", mode, "T%sMMT%d.rsp" % (mode, option)))
            cipher_rows(gp, check, "3DES-%s MMT%d" % (mode, option), alg, pick(rows, quick, 2), des3_key, 8)
    # CTS against a composition of CBC: with a partial last block the last
    # two blocks are swapped and the penultimate cut.
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    key, iv = bytes(range(16)), bytes(range(16, 32))
    for n in (17, 31, 32, 33, 64, 100):
        pt = bytes((7 * i) & 0xFF for i in range(n))
        pad = pt + bytes(-n % 16)
        e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        c = e.update(pad) + e.finalize()
        last = n - (n - 1) // 16 * 16
        blocks = [c[i:i + 16] for i in range(0, len(c), 16)]
        # Whole blocks stay CBC; a partial last block swaps with the one before.
        want = c if last == 16 else b"".join(blocks[:-2]) + blocks[-1] + blocks[-2][:last]
        split = (n - 17) // 16 * 16
        r, out = cipher_call(gp, 0x10000310, 0, key, iv, pt, split)
        check("AES-CTS %d bytes" % n, r == 0 and out == want, "0x%x %s" % (r, out.hex()))
        r, out = cipher_call(gp, 0x10000310, 1, key, iv, want, split)
        check("AES-CTS %d bytes back" % n, r == 0 and out == pt, "0x%x" % r)
    # Allocation refusals: key sizes and modes.
    for what, alg, bits in (("AES 160", 0x10000010, 160), ("DES 128", 0x10000011, 128), ("XTS-192", 0x10000410, 192)):
        r, _ = cipher_call(gp, alg, 0, bytes(bits // 8), b"", bytes(16), 0)
        check("cipher %s refused" % what, r in (TEE_ERROR_NOT_SUPPORTED, TEE_ERROR_BAD_PARAMETERS), "0x%x" % r)


def ae_call(gp, alg, mode, key, nonce, aad, data, tag_bits, tag=b""):
    split = len(data) // 2 // 16 * 16
    head = u32(alg) + u32(mode) + u32(len(nonce)) + u32(tag_bits) + u32(len(aad)) + u32(len(data)) + u32(split)
    r, out = gp.invoke(AE, head, key, nonce + aad + data + tag, ("out", len(data) + 16))
    return r, out[0] if out else b""


def aes_gcm(gp, check, quick):
    base = os.path.join(gp.vectors, "ciphers", "AES", "GCM")
    for bits in (128, 192, 256):
        rows = cavp(os.path.join(base, "gcmEncryptExtIV%d.rsp" % bits))
        for i, row in enumerate(rows[::400] if quick else rows):
            key, iv = bytes.fromhex(row["Key"]), bytes.fromhex(row["IV"])
            pt, aad = bytes.fromhex(row["PT"]), bytes.fromhex(row["AAD"])
            ct, tag = bytes.fromhex(row["CT"]), bytes.fromhex(row["Tag"])
            r, out = ae_call(gp, 0x40000810, 0, key, iv, aad, pt, len(tag) * 8)
            if len(iv) > GCM_MAX_NONCE:
                check("GCM enc %d row %d (a %d-byte nonce)" % (bits, i, len(iv)), r == TEE_ERROR_NOT_SUPPORTED,
                      "0x%x" % r)
                continue
            if len(tag) * 8 < 96:
                check("GCM enc %d row %d (a %d-bit tag)" % (bits, i, len(tag) * 8), r == TEE_ERROR_NOT_SUPPORTED,
                      "0x%x" % r)
                continue
            check("GCM enc %d row %d" % (bits, i), r == 0 and out == ct + tag, "0x%x %s" % (r, out.hex()))
        rows = cavp(os.path.join(base, "gcmDecrypt%d.rsp" % bits))
        rows = [r for r in rows if int(r["Taglen"]) >= 96 and int(r["IVlen"]) <= 8 * GCM_MAX_NONCE]
        for i, row in enumerate(rows[::300] if quick else rows):
            key, iv = bytes.fromhex(row["Key"]), bytes.fromhex(row["IV"])
            ct, aad, tag = bytes.fromhex(row["CT"]), bytes.fromhex(row["AAD"]), bytes.fromhex(row["Tag"])
            r, out = ae_call(gp, 0x40000810, 1, key, iv, aad, ct, len(tag) * 8, tag)
            if row.get("FAIL"):
                check("GCM dec %d row %d FAIL" % (bits, i), r == TEE_ERROR_MAC_INVALID, "0x%x" % r)
            else:
                check("GCM dec %d row %d" % (bits, i), r == 0 and out == bytes.fromhex(row["PT"]),
                      "0x%x %s" % (r, out.hex()))


def aes_ccm(gp, check, quick):
    base = os.path.join(gp.vectors, "ciphers", "AES", "CCM")
    for kind in ("VADT", "VNT", "VPT", "VTT"):
        for bits in (128, 192, 256):
            rows = cavp(os.path.join(base, "%s%d.rsp" % (kind, bits)))
            for i, row in enumerate(rows[::41] if quick else rows):
                key, nonce = bytes.fromhex(row["Key"]), bytes.fromhex(row["Nonce"])
                plen, alen, tlen = int(row["Plen"]), int(row["Alen"]), int(row["Tlen"])
                pt, aad = bytes.fromhex(row["Payload"])[:plen], bytes.fromhex(row["Adata"])[:alen]
                ct = bytes.fromhex(row["CT"])
                r, out = ae_call(gp, 0x40000710, 0, key, nonce, aad, pt, tlen * 8)
                check("CCM %s%d row %d" % (kind, bits, i), r == 0 and out == ct, "0x%x %s" % (r, out.hex()))
    for bits in (128, 192, 256):
        rows = cavp(os.path.join(base, "DVPT%d.rsp" % bits))
        for i, row in enumerate(rows[::53] if quick else rows):
            key, nonce = bytes.fromhex(row["Key"]), bytes.fromhex(row["Nonce"])
            plen, alen, tlen = int(row["Plen"]), int(row["Alen"]), int(row["Tlen"])
            aad, blob = bytes.fromhex(row["Adata"])[:alen], bytes.fromhex(row["CT"])
            ct, tag = blob[:plen], blob[plen:]
            r, out = ae_call(gp, 0x40000710, 1, key, nonce, aad, ct, tlen * 8, tag)
            if row["Result"].startswith("Fail"):
                check("CCM DVPT%d row %d Fail" % (bits, i), r == TEE_ERROR_MAC_INVALID, "0x%x" % r)
            else:
                check("CCM DVPT%d row %d" % (bits, i), r == 0 and out == bytes.fromhex(row["Payload"])[:plen],
                      "0x%x %s" % (r, out.hex()))
    # Tag lengths outside the mode's list are refused, not truncated.
    r, _ = ae_call(gp, 0x40000710, 0, bytes(16), bytes(12), b"a", bytes(16), 40)
    check("CCM with a 40-bit tag", r == TEE_ERROR_NOT_SUPPORTED, "0x%x" % r)
    r, _ = ae_call(gp, 0x40000810, 0, bytes(16), bytes(12), b"a", bytes(16), 64)
    check("GCM with a 64-bit tag", r == TEE_ERROR_NOT_SUPPORTED, "0x%x" % r)


FAMILIES += [("cipher", ciphers), ("gcm", aes_gcm), ("ccm", aes_ccm)]


def cipher_macs(gp, check, quick):
    """AES-CMAC against SP 800-38B's examples; CBC-MAC with and without
    PKCS #5 padding against CBC encryption with a zero IV (its last block)."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    TripleDES = algorithms.TripleDES
    for bits in (128, 192, 256):
        rows = cavp(os.path.join(gp.vectors, "CMAC", "nist-800-38b-aes%d.txt" % bits))
        for i, row in enumerate(rows):
            key, msg, want = bytes.fromhex(row["KEY"]), bytes.fromhex(row.get("MESSAGE") or ""), \
                bytes.fromhex(row["OUTPUT"])
            r, out = hmac_call(gp, 0x30000610, TYPE_AES, bits, key, msg, ("out", 16))
            check("AES-CMAC %d row %d" % (bits, i), r == 0 and out == [want], "0x%x %s" % (r, out))
            r, _ = hmac_call(gp, 0x30000610, TYPE_AES, bits, key, msg, want)
            check("AES-CMAC %d row %d compare" % (bits, i), r == 0, "0x%x" % r)
    for name, alg, fam, key_type, key, pkcs5 in (
            ("AES-CBC-MAC", 0x30000110, algorithms.AES, TYPE_AES, bytes(range(16)), False),
            ("AES-CBC-MAC-PKCS5", 0x30000510, algorithms.AES, TYPE_AES, bytes(range(32)), True),
            ("3DES-CBC-MAC", 0x30000113, TripleDES, 0xA0000013, bytes(range(1, 25)), False),
            ("3DES-CBC-MAC-PKCS5", 0x30000513, TripleDES, 0xA0000013, bytes(range(1, 25)), True)):
        bs = 16 if fam is algorithms.AES else 8
        for n in ((0, 5, 33) if pkcs5 else (bs, 3 * bs)):
            msg = bytes((i * 11) & 0xFF for i in range(n))
            data = msg + bytes([bs - n % bs]) * (bs - n % bs) if pkcs5 else msg
            e = Cipher(fam(key), modes.CBC(bytes(bs))).encryptor()
            want = (e.update(data) + e.finalize())[-bs:]
            r, out = hmac_call(gp, alg, key_type, len(key) * 8, key, msg, ("out", bs))
            check("%s %d bytes" % (name, n), r == 0 and out == [want], "0x%x %s" % (r, out))


FAMILIES += [("cmac", cipher_macs)]


BIGINT = 8


def big_operand(v):
    m = abs(v)
    b = m.to_bytes((m.bit_length() + 7) // 8, "big")
    return struct.pack("<BH", 1 if v < 0 else 0, len(b)) + b


def big_results(out):
    number = struct.unpack_from("<i", out)[0]
    vals, at = [], 4
    while at + 4 <= len(out):
        neg, fail, n = struct.unpack_from("<BBH", out, at)
        m = int.from_bytes(out[at + 4:at + 4 + n], "big")
        vals.append((-m if neg else m, fail))
        at += 4 + n
    return number, vals


def big_call(gp, op, *vals):
    r, out = gp.invoke(BIGINT, u32(op), b"".join(big_operand(v) for v in vals), ("out", 1700))
    return (r,) + (big_results(out[0]) if r == 0 and out else (None, []))


def trunc_div(a, b):
    q = abs(a) // abs(b)
    q = -q if (a < 0) != (b < 0) else q
    return q, a - q * b


def bigints(gp, check, quick):
    """A random table against Python's integers: sizes from one word to 2048
    bits, both signs; then the edges (overflow into a small number,
    S32 limits, no inverse)."""
    import math
    import random
    rnd = random.Random(60)

    def num(bits, signed=True):
        v = rnd.getrandbits(bits) | 1 << (bits - 1)
        return -v if signed and rnd.random() < 0.4 else v
    sizes = (32, 256) if quick else (1, 31, 32, 33, 64, 255, 256, 1024, 2048)
    for bits in sizes:
        for _ in range(1 if quick else 3):
            a, b = num(bits), num(max(1, bits // 2 + 7))
            n = num(bits, False) | 1
            if n < 2:
                n = 3
            rows = [
                ("add", 0, (a, b), [a + b]), ("sub", 1, (a, b), [a - b]), ("mul", 2, (a, b), [a * b]),
                ("div", 3, (a, b), list(trunc_div(a, b))), ("mod", 4, (a, n), [a % n]),
                ("addmod", 5, (a, b, n), [(a + b) % n]), ("submod", 6, (a, b, n), [(a - b) % n]),
                ("mulmod", 7, (a, b, n), [(a * b) % n]), ("squaremod", 8, (a, n), [(a * a) % n]),
                ("square", 10, (a,), [a * a]), ("neg", 11, (a,), [-a]),
                ("shift", 12, (a, bits // 3), [(abs(a) >> (bits // 3)) * (-1 if a < 0 else 1)]),
                ("fmm", 18, (a % n, b % n, n), [(a * b) % n]),
            ]
            for name, op, args, want in rows:
                r, _, vals = big_call(gp, op, *args)
                got = [v for v, _ in vals]
                check("%s %d bits" % (name, bits), r == 0 and got == want and not any(f for _, f in vals),
                      "0x%x %s want %s" % (r, got, want))
            r, number, _ = big_call(gp, 13, a, b)
            check("cmp %d bits" % bits, r == 0 and number == (a > b) - (a < b), "%s" % number)
            g = math.gcd(a, n)
            if g == 1:
                r, _, vals = big_call(gp, 9, a, n)
                check("invmod %d bits" % bits, r == 0 and vals and vals[0][0] == pow(a, -1, n), "%s" % vals)
            r, _, vals = big_call(gp, 14, a, b)
            ok = r == 0 and len(vals) == 3 and vals[0][0] == math.gcd(a, b) and \
                vals[1][0] * a + vals[2][0] * b == vals[0][0]
            check("extended gcd %d bits" % bits, ok, "%s" % vals)
            r, number, _ = big_call(gp, 15, a, b)
            check("relatively prime %d bits" % bits, r == 0 and number == (math.gcd(a, b) == 1), "%s" % number)
            r, number, _ = big_call(gp, 17, a)
            check("bit count %d bits" % bits, r == 0 and number == abs(a).bit_length(), "%s" % number)
    for p_, want in ((2 ** 127 - 1, 1), (2 ** 127 + 1, 0), (7919, 1), (7917, 0)):
        r, number, _ = big_call(gp, 16, p_)
        check("probably prime %d" % p_, r == 0 and number == want, "%s" % number)
    for v, ok in ((2 ** 31 - 1, True), (-2 ** 31, True), (2 ** 31, False), (-2 ** 31 - 1, False), (0, True)):
        r, number, vals = big_call(gp, 19, v)
        if ok:
            check("S32 %d" % v, r == 0 and number == v and vals and vals[0][0] == v, "0x%x %s" % (r, vals))
        else:
            check("S32 %d overflows" % v, r == TEE_ERROR_OVERFLOW, "0x%x" % r)
    a, b = 2 ** 60 + 5, 2 ** 40 + 3
    r, _, vals = big_call(gp, 20, a, b)
    check("a product beyond two words", r == 0 and vals and vals[0] == ((a * b) % 2 ** 64, 1), "%s" % vals)
    r, _, vals = big_call(gp, 9, 6, 9)
    check("no inverse of 6 mod 9", r == 0 and vals and vals[0] == (0, 1), "%s" % vals)


TEE_ERROR_OVERFLOW = 0xFFFF300F
FAMILIES += [("bigint", bigints)]


ECDSA, ECDH = 9, 10
NIST_CURVES = {"P-192": (1, 192), "P-224": (2, 224), "P-256": (3, 256), "P-384": (4, 384), "P-521": (5, 521)}
BRAINPOOL = {"brainpoolP%d%s" % (b, k): (0x80000000 + 2 * i + (k == "t1"), b)
             for i, b in enumerate((160, 192, 224, 256, 320, 384, 512)) for k in ("r1", "t1")}
ECDSA_ALGS = {"SHA-1": (0x70001042, "sha1"), "SHA-224": (0x70002042, "sha224"), "SHA-256": (0x70003042, "sha256"),
              "SHA-384": (0x70004042, "sha384"), "SHA-512": (0x70005042, "sha512")}
TEE_ERROR_SIGNATURE_INVALID = 0xFFFF3072


def fixed(v, n):
    return int(v, 16).to_bytes(n, "big") if isinstance(v, str) else v.to_bytes(n, "big")


def sigver_rows(path):
    """FIPS 186-3 SigVer: ([P-256,SHA-256] curve and hash, the record)."""
    section, rows, rec = None, [], {}
    with open(path) as f:
        for line in list(f) + [""]:
            line = line.strip()
            if line.startswith("["):
                section = line.strip("[]").split(",")
            elif "=" in line:
                k, _, v = line.partition("=")
                rec[k.strip()] = v.strip()
            elif not line and rec:
                if "Msg" in rec and section:
                    rows.append((section[0], section[1], rec))
                rec = {}
    return rows


def ecdsa_call(gp, alg, mode, curve, bits, key, data, room=0):
    head = u32(alg) + u32(mode) + u32(curve) + u32(bits)
    r, out = gp.invoke(ECDSA, head, key, data, ("out", room) if room else ("out", 0))
    return r, out[0] if out else b""


def ecdsa(gp, check, quick):
    import hashlib
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
    rows = [r for r in sigver_rows(os.path.join(gp.vectors, "asymmetric", "ECDSA", "FIPS_186-3", "SigVer.rsp"))
            if r[0] in NIST_CURVES and r[0] != "P-192"]
    for i, (cname, hname, row) in enumerate(rows[::9] if quick else rows):
        curve, bits = NIST_CURVES[cname]
        n = (bits + 7) // 8
        alg, h = ECDSA_ALGS[hname]
        digest = hashlib.new(h, bytes.fromhex(row["Msg"])).digest()
        key = fixed(row["Qx"], n) + fixed(row["Qy"], n)
        r, _ = ecdsa_call(gp, alg, 3, curve, bits, key, digest + fixed(row["R"], n) + fixed(row["S"], n))
        want = 0 if row["Result"].startswith("P") else TEE_ERROR_SIGNATURE_INVALID
        check("SigVer %s %s row %d" % (cname, hname, i), r == want, "0x%x %s" % (r, row["Result"]))
    # Signatures made here verify with python3-cryptography, and the other way.
    curves = {"P-224": ec.SECP224R1(), "P-256": ec.SECP256R1(), "P-384": ec.SECP384R1(), "P-521": ec.SECP521R1()}
    for cname, pyc in curves.items():
        curve, bits = NIST_CURVES[cname]
        n = (bits + 7) // 8
        priv = ec.generate_private_key(pyc)
        pub = priv.public_key().public_numbers()
        d = priv.private_numbers().private_value
        digest = hashlib.sha256(cname.encode()).digest()
        r, sig = ecdsa_call(gp, 0x70003042, 2, curve, bits, fixed(d, n), digest, 2 * n)
        ok = r == 0 and len(sig) == 2 * n
        if ok:
            try:
                der = encode_dss_signature(int.from_bytes(sig[:n], "big"), int.from_bytes(sig[n:], "big"))
                from cryptography.hazmat.primitives.asymmetric.utils import Prehashed
                priv.public_key().verify(der, digest, ec.ECDSA(Prehashed(hashes.SHA256())))
            except Exception as e:  # noqa: BLE001
                ok = False
                sig = str(e).encode()
        check("ECDSA %s signature verified by python3-cryptography" % cname, ok, "0x%x %r" % (r, sig[:16]))
        r, _ = ecdsa_call(gp, 0x70003042, 3, curve, bits, fixed(pub.x, n) + fixed(pub.y, n), digest + sig)
        check("ECDSA %s own signature verifies" % cname, r == 0, "0x%x" % r)
        bad = sig[:-1] + bytes([sig[-1] ^ 1]) if sig else b""
        r, _ = ecdsa_call(gp, 0x70003042, 3, curve, bits, fixed(pub.x, n) + fixed(pub.y, n), digest + bad)
        check("ECDSA %s changed signature" % cname, r == TEE_ERROR_SIGNATURE_INVALID, "0x%x" % r)
    # P-256 into 64 bytes, and 63.
    priv = ec.generate_private_key(ec.SECP256R1())
    d = priv.private_numbers().private_value
    r, sig = ecdsa_call(gp, 0x70003042, 2, 3, 256, fixed(d, 32), bytes(32), 63)
    check("ECDSA P-256 into 63 bytes", r == TEE_ERROR_SHORT_BUFFER, "0x%x" % r)


def ecdh_call(gp, curve, bits, d, peer):
    n = (bits + 7) // 8
    r, out = gp.invoke(ECDH, u32(curve) + u32(bits), fixed(d, n), peer, ("out", n))
    return r, out[0] if out else b""


def ecdh(gp, check, quick):
    kas = os.path.join(gp.vectors, "asymmetric", "ECDH", "KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax")
    sets = {"EA": "P-192", "EB": "P-224", "EC": "P-256", "ED": "P-384", "EE": "P-521"}
    rows = [r for r in cavp(kas) if "Z" in r]
    for i, row in enumerate(rows[::7] if quick else rows):
        cname = sets[row["_section"].split(" - ")[0]]
        curve, bits = NIST_CURVES[cname]
        n = (bits + 7) // 8
        reason = row["Result"][:4]
        # F (1), (2): a peer point off the curve makes the TA panic (below,
        # once); F (5), (6) are about the IUT's own public key, which a
        # derivation does not use; F (7) and (8) give another Z.
        if reason in ("F (1", "F (2", "F (5", "F (6"):
            continue
        peer = fixed(row["QsCAVSx"], n) + fixed(row["QsCAVSy"], n)
        try:
            r, z = ecdh_call(gp, curve, bits, row["dsIUT"], peer)
        except Exception:  # noqa: BLE001 - a private value out of range: the key is refused, the TA panics
            gp.load("/firmware/image/gpcheck.mbn")
            gp.open()
            check("KAS %s row %d (%s)" % (cname, i, row["Result"][:5]), reason == "F (7", "the TA panicked")
            continue
        same = r == 0 and z == fixed(row["Z"], n)
        if reason.startswith("P"):
            check("KAS %s row %d" % (cname, i), same, "0x%x %s" % (r, row["Result"]))
        else:
            check("KAS %s row %d (another Z)" % (cname, i), r == 0 and not same, "0x%x" % r)
    for i, row in enumerate(cavp(os.path.join(gp.vectors, "asymmetric", "ECDH", "brainpool.txt"))):
        curve, bits = BRAINPOOL[row["curve"]]
        n = (bits + 7) // 8
        for who, d, px, py in (("A", row["dA"], row["x_qB"], row["y_qB"]), ("B", row["dB"], row["x_qA"], row["y_qA"])):
            r, z = ecdh_call(gp, curve, bits, d, fixed(px, n) + fixed(py, n))
            check("brainpool %s %s" % (row["curve"], who), r == 0 and z == fixed(row["x_Z"], n), "0x%x %s" % (r, z.hex()))
    if not quick:
        # A peer point off the curve is refused: the TA panics (and is loaded
        # again).
        for what, code in (("a peer x off the curve", "F (1"), ("a peer y off the curve", "F (2")):
            row = next(r for r in rows if r["Result"].startswith(code))
            cname = sets[row["_section"].split(" - ")[0]]
            curve, bits = NIST_CURVES[cname]
            n = (bits + 7) // 8
            try:
                r, _ = ecdh_call(gp, curve, bits, row["dsIUT"], fixed(row["QsCAVSx"], n) + fixed(row["QsCAVSy"], n))
                check("KAS %s %s" % (cname, what), False, "answered 0x%x" % r)
            except Exception:  # noqa: BLE001 - the panic ends the TA
                check("KAS %s %s" % (cname, what), True)
                gp.load("/firmware/image/gpcheck.mbn")
                gp.open()


FAMILIES += [("ecdsa", ecdsa), ("ecdh", ecdh)]


GENERATE = 11


def generate_call(gp, typ, max_size, key_size, curve=0, kdf=None, raw=b""):
    body = b"".join(struct.pack("<H", len(x)) + x for x in kdf) if kdf else raw
    r, out = gp.invoke(GENERATE, u32(typ) + u32(max_size) + u32(key_size) + u32(curve), body, ("out", 4 + 1400))
    o = out[0] if out else b""
    return r, (struct.unpack_from("<I", o)[0] if len(o) >= 4 else None), o[4:]


def generation(gp, check, quick):
    """Random keys of each secret type; derived keys (the same twice, another
    for the other TA); EC key pairs whose point python3-cryptography
    recomputes; TEE_ERROR_NOT_SUPPORTED for a type not generated here."""
    from cryptography.hazmat.primitives.asymmetric import ec
    for what, typ, bits in (("AES 128", TYPE_AES, 128), ("AES 256", TYPE_AES, 256), ("HMAC-SHA256 256", 0xA0000004, 256),
                            ("generic 4096", TYPE_GENERIC_SECRET, 4096), ("DES3 192", 0xA0000013, 192)):
        r, res, k1 = generate_call(gp, typ, bits, bits)
        _, _, k2 = generate_call(gp, typ, bits, bits)
        check("random %s" % what, r == 0 and res == 0 and len(k1) == bits // 8 and k1 != k2, "0x%x %s" % (r, res))
    kdf = (b"", b"gpcheck label", b"gpcheck context")
    _, res, d1 = generate_call(gp, TYPE_AES, 256, 256, kdf=kdf)
    _, _, d2 = generate_call(gp, TYPE_AES, 256, 256, kdf=kdf)
    _, _, d3 = generate_call(gp, TYPE_AES, 256, 256, kdf=(b"", b"gpcheck label", b"another context"))
    check("derived key, the same twice", res == 0 and len(d1) == 32 and d1 == d2 and d1 != d3, "%s" % res)
    _, res, _ = generate_call(gp, TYPE_AES, 256, 256, kdf=(b"", b"label only"))
    check("derivation without its three attributes", res == 0xFFFF0006, "0x%x" % (res or 0))
    if not quick:
        # The other TA derives another key from the same attributes.
        gp.load("/firmware/image/gpcheck2.mbn")
        gp.open()
        _, res, other = generate_call(gp, TYPE_AES, 256, 256, kdf=kdf)
        gp.load("/firmware/image/gpcheck.mbn")
        gp.open()
        check("derived key of another TA differs", res == 0 and len(other) == 32 and other != d1, "%s" % res)
    curves = (("P-256", 3, 256, ec.SECP256R1()), ("P-384", 4, 384, ec.SECP384R1()), ("P-521", 5, 521, ec.SECP521R1()),
              ("brainpoolP256r1", 0x80000006, 256, ec.BrainpoolP256R1()))
    for name, curve, bits, pyc in curves[:2] if quick else curves:
        n = (bits + 7) // 8
        r, res, o = generate_call(gp, 0xA1000041, bits, bits, curve)
        ok = r == 0 and res == 0 and len(o) == 3 * n
        if ok:
            d = int.from_bytes(o[:n], "big")
            pub = ec.derive_private_key(d, pyc).public_key().public_numbers()
            ok = fixed(pub.x, n) + fixed(pub.y, n) == o[n:]
        check("EC key pair %s" % name, ok, "0x%x %s" % (r, res))
    r, res, _ = generate_call(gp, 0xA0000041, 256, 256, 3)
    check("a public-key object is not generated", r == 0 and res == TEE_ERROR_NOT_SUPPORTED, "0x%x %s" % (r, res))
    # RSA key pairs: the default exponent, a given one, and refused ones.
    import math
    for what, bits, e in (("RSA-1024", 1024, b""), ("RSA-2048 e=65537", 2048, b"\x01\x00\x01")) if quick else (
            ("RSA-1024", 1024, b""), ("RSA-2048 e=65537", 2048, b"\x01\x00\x01"), ("RSA-3072", 3072, b""),
            ("RSA-2048 e=2^32+15", 2048, (2 ** 32 + 15).to_bytes(5, "big"))):
        r, res, o = generate_call(gp, 0xA1000030, bits, bits, raw=e)
        vals, at = [], 0
        while at + 2 <= len(o):
            n = struct.unpack_from("<H", o, at)[0]
            vals.append(int.from_bytes(o[at + 2:at + 2 + n], "big"))
            at += 2 + n
        ok = r == 0 and res == 0 and len(vals) == 5
        if ok:
            n_, e_, d_, p_, q_ = vals
            lam = (p_ - 1) * (q_ - 1) // math.gcd(p_ - 1, q_ - 1)
            ok = n_ == p_ * q_ and n_.bit_length() == bits and (d_ * e_) % lam == 1 and \
                e_ == (int.from_bytes(e, "big") if e else 65537)
        check("generated %s" % what, ok, "0x%x %s" % (r, res))
    # DSA and DH pairs in the domains of the vector files: y = g^x mod p, x in range.
    rows = dsa_rows(os.path.join(gp.vectors, "asymmetric", "DSA", "FIPS_186-3", "SigVer.rsp"))
    dom = next(r for r in rows if r["L"] == 2048 and r["N"] == 256)
    p_, q_, g_ = int(dom["P"], 16), int(dom["Q"], 16), int(dom["G"], 16)
    for what, typ, body, lo, hi in (("DSA-2048", 0xA1000031, rsa_key(p_, g_, q_), 2, q_ - 2),
                                    ("DH-2048 without a subprime", 0xA1000032, rsa_key(p_, g_), 1, p_ - 1)):
        r, res, o = generate_call(gp, typ, 2048, 2048, raw=body)
        vals, at = [], 0
        while at + 2 <= len(o):
            n = struct.unpack_from("<H", o, at)[0]
            vals.append(int.from_bytes(o[at + 2:at + 2 + n], "big"))
            at += 2 + n
        ok = r == 0 and res == 0 and len(vals) == 2 and lo <= vals[0] <= hi and pow(g_, vals[0], p_) == vals[1]
        check("generated %s pair" % what, ok, "0x%x %s" % (r, res))
    for what, e in (("exponent 3", b"\x03"), ("an even exponent", b"\x01\x00\x00"), ("a 257-bit exponent",
                    (2 ** 256 + 1).to_bytes(33, "big"))):
        r, res, _ = generate_call(gp, 0xA1000030, 2048, 2048, raw=e)
        check("RSA key generation with %s" % what, r == 0 and res == 0xFFFF0006, "0x%x %s" % (r, res))


FAMILIES += [("generate", generation)]


RSA = 12
RSA_SIGN = {"SHA1": (0x70002830, 0x70212930, "sha1"), "SHA224": (0x70003830, 0x70313930, "sha224"),
            "SHA256": (0x70004830, 0x70414930, "sha256"), "SHA384": (0x70005830, 0x70515930, "sha384"),
            "SHA512": (0x70006830, 0x70616930, "sha512")}
OAEP = {"sha1": 0x60210230, "sha224": 0x60310230, "sha256": 0x60410230, "sha384": 0x60510230, "sha512": 0x60610230}


def rsa_key(*vals):
    out = b""
    for v in vals:
        b = v.to_bytes((v.bit_length() + 7) // 8, "big")
        out += struct.pack("<H", len(b)) + b
    return out


def rsa_call(gp, alg, mode, bits, key, data, room=512, salt=0xFFFFFFFF):
    r, out = gp.invoke(RSA, u32(alg) + u32(mode) + u32(bits) + u32(salt), key, data, ("out", room))
    return r, out[0] if out else b""


def rsa_sigver_rows(path):
    """SigVer15/PSS 186-3: (modulus bits, n, SHAAlg, e, Msg, S, SaltVal, Result) records."""
    rows, ctx, rec = [], {}, {}
    with open(path) as f:
        for line in list(f) + [""]:
            line = line.strip()
            if line.startswith("["):
                ctx["mod"] = int(line.strip("[]").split("=")[1])
            elif "=" in line:
                k, _, v = line.partition("=")
                rec[k.strip()] = v.strip()
            elif rec:
                if "n" in rec:
                    ctx["n"] = rec["n"]
                if "Msg" in rec:
                    rows.append(dict(ctx, **rec))
                rec = {}
    return rows


def rsa(gp, check, quick):
    import hashlib
    import subprocess
    import tempfile
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding, rsa as prsa
    base = os.path.join(gp.vectors, "asymmetric", "RSA", "FIPS_186-2")
    for name, pss in (("SigVer15_186-3.rsp", False), ("SigVerPSS_186-3.rsp", True)):
        rows = rsa_sigver_rows(os.path.join(base, name))
        for i, row in enumerate(rows[::23] if quick else rows):
            v15, vpss, h = RSA_SIGN[row["SHAAlg"]]
            digest = hashlib.new(h, bytes.fromhex(row["Msg"])).digest()
            key = rsa_key(int(row["n"], 16), int(row["e"], 16))
            salt = len(bytes.fromhex(row.get("SaltVal", "00"))) if pss and row.get("SaltVal", "00") != "00" else 0
            r, _ = rsa_call(gp, vpss if pss else v15, 3, row["mod"], key, digest + bytes.fromhex(row["S"]),
                            salt=salt if pss else 0xFFFFFFFF)
            want = 0 if row["Result"].startswith("P") else TEE_ERROR_SIGNATURE_INVALID
            check("%s row %d (%d bits)" % (name, i, row["mod"]), r == want, "0x%x %s" % (r, row["Result"]))
    # A key of python3-cryptography: GP signatures verified with openssl
    # pkeyutl, openssl's OAEP ciphertexts decrypted here, and back.
    priv = prsa.generate_private_key(65537, 2048)
    nums = priv.private_numbers()
    pub = nums.public_numbers
    pair = rsa_key(pub.n, pub.e, nums.d, nums.p, nums.q, nums.iqmp, nums.dmp1, nums.dmq1)
    pair3 = rsa_key(pub.n, pub.e, nums.d)
    public = rsa_key(pub.n, pub.e)
    with tempfile.TemporaryDirectory() as tmp:
        kp, pp = os.path.join(tmp, "k.pem"), os.path.join(tmp, "p.pem")
        with open(kp, "wb") as f:
            f.write(priv.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
        with open(pp, "wb") as f:
            f.write(priv.public_key().public_bytes(serialization.Encoding.PEM,
                                                   serialization.PublicFormat.SubjectPublicKeyInfo))

        def openssl(args, data):
            p = subprocess.run(["openssl", "pkeyutl"] + args, input=data, capture_output=True)
            return p.returncode, p.stdout
        for hname in ("SHA256",) if quick else ("SHA1", "SHA256", "SHA512"):
            v15, vpss, h = RSA_SIGN[hname]
            digest = hashlib.new(h, b"gpcheck " + hname.encode()).digest()
            for what, alg, opts, key in (("v1.5", v15, [], pair), ("PSS", vpss, ["-pkeyopt", "rsa_padding_mode:pss",
                                         "-pkeyopt", "rsa_pss_saltlen:%d" % len(digest)], pair3)):
                r, sig = rsa_call(gp, alg, 2, 2048, key, digest)
                with open(os.path.join(tmp, "s"), "wb") as f:
                    f.write(sig)
                rc, out = openssl(["-verify", "-pubin", "-inkey", pp, "-sigfile", os.path.join(tmp, "s"),
                                   "-pkeyopt", "digest:" + h] + opts, digest)
                check("RSA %s %s signature verified by openssl" % (what, hname), r == 0 and rc == 0,
                      "0x%x %s" % (r, out[:40]))
                r, _ = rsa_call(gp, alg, 3, 2048, public, digest + sig)
                check("RSA %s %s own signature verifies" % (what, hname), r == 0, "0x%x" % r)
                bad = sig[:-1] + bytes([sig[-1] ^ 1]) if sig else b""
                r, _ = rsa_call(gp, alg, 3, 2048, public, digest + bad)
                check("RSA %s %s one bit flipped" % (what, hname), r == TEE_ERROR_SIGNATURE_INVALID, "0x%x" % r)
        for h in ("sha256",) if quick else ("sha1", "sha256", "sha384"):
            msg = os.urandom(40)
            rc, ct = openssl(["-encrypt", "-pubin", "-inkey", pp, "-pkeyopt", "rsa_padding_mode:oaep",
                              "-pkeyopt", "rsa_oaep_md:" + h, "-pkeyopt", "rsa_mgf1_md:" + h], msg)
            r, out = rsa_call(gp, OAEP[h], 1, 2048, pair, ct)
            check("openssl OAEP-%s ciphertext decrypted" % h, rc == 0 and r == 0 and out == msg, "0x%x" % r)
            r, ct = rsa_call(gp, OAEP[h], 0, 2048, public, msg)
            hh = getattr(hashes, h.upper())()
            try:
                ok = r == 0 and priv.decrypt(ct, padding.OAEP(padding.MGF1(hh), hh, None)) == msg
            except Exception:  # noqa: BLE001
                ok = False
            check("OAEP-%s ciphertext decrypted by python3-cryptography" % h, ok, "0x%x" % r)
    r, ct = rsa_call(gp, 0x60000130, 0, 2048, public, b"v1.5 message")
    ok = r == 0 and priv.decrypt(ct, padding.PKCS1v15()) == b"v1.5 message"
    check("PKCS #1 v1.5 encryption", ok, "0x%x" % r)
    r, out = rsa_call(gp, 0x60000130, 1, 2048, pair, ct)
    check("PKCS #1 v1.5 decryption", r == 0 and out == b"v1.5 message", "0x%x" % r)
    # No padding: a 10-byte input is the 256-byte value with leading zeros.
    r, ct = rsa_call(gp, 0x60000030, 0, 2048, public, bytes(range(1, 11)))
    want = pow(int.from_bytes(bytes(range(1, 11)), "big"), pub.e, pub.n).to_bytes(256, "big")
    check("RSA without padding, 10 bytes", r == 0 and ct == want, "0x%x" % r)
    r, _ = rsa_call(gp, 0x60410230, 0, 2048, public, bytes(190))
    check("OAEP-SHA256 takes 190 bytes", r == 0, "0x%x" % r)
    r, _ = rsa_call(gp, 0x60410230, 1, 2048, pair, bytes(255))
    check("a ciphertext one byte short", r == 0xFFFF0006, "0x%x" % r)
    r, _ = rsa_call(gp, 0x70414930, 2, 2048, pair, bytes(32), room=255)
    check("RSA-2048 signature into 255 bytes", r == TEE_ERROR_SHORT_BUFFER, "0x%x" % r)


# The labels of the PKCS #1 example files: each key's values, then its
# examples, each a run of "# Label:" lines followed by hex lines.
PKCS1_KEY = {"Modulus": "n", "Public exponent": "e", "Exponent": "d", "Prime 1": "p", "Prime 2": "q",
             "Prime exponent 1": "dp", "Prime exponent 2": "dq", "Coefficient": "qinv"}
PKCS1_EXAMPLE = {"Message to be signed": "msg", "Message": "msg", "Salt": "salt", "Seed": "salt",
                 "Signature": "out", "Encryption": "out"}


def pkcs1_examples(path):
    """(key, example) pairs of pss-vect.txt, oaep-vect.txt and
    pkcs1v15sign-vectors.txt: key {n, e, d, p, q, dp, dq, qinv} as integers,
    example {msg, salt, out} as bytes. A key's public part comes first and
    names its exponent "Exponent"; the private part's "Exponent" is d."""
    pairs, key, ex, label, private = [], {}, None, None, False
    with open(path) as f:
        for line in list(f) + ["# Example end"]:
            line = line.strip()
            if line.startswith("#"):
                text = line[1:].strip().rstrip(":").strip()
                if text.startswith("Example") or text == "Private key" or text == "Public key":
                    if ex and "out" in ex:
                        pairs.append((dict(key), ex))
                    ex = None
                    if text.startswith("Example"):
                        key, private = {}, False
                    private = private or text == "Private key"
                    label = None
                elif "Example" in text:  # "PSS Example 1.2" and the like: a new example of this key
                    if ex and "out" in ex:
                        pairs.append((dict(key), ex))
                    ex, label = {}, None
                elif text in PKCS1_EXAMPLE and ex is not None:
                    label = ("ex", PKCS1_EXAMPLE[text])
                    ex[label[1]] = b""
                elif text in PKCS1_KEY:
                    label = ("key", "e" if text == "Exponent" and not private else PKCS1_KEY[text])
                    key[label[1] + "_hex"] = ""
                else:
                    label = None
            elif line and label and all(c in "0123456789abcdefABCDEF " for c in line):
                data = bytes.fromhex(line)
                if label[0] == "ex":
                    ex[label[1]] += data
                else:
                    key[label[1] + "_hex"] += data.hex()
                    key[label[1]] = int(key[label[1] + "_hex"], 16)
    for key, _ in pairs:
        for k in [k for k in key if k.endswith("_hex")]:
            del key[k]
    return pairs


def rsa_pkcs1(gp, check, quick):
    """The PKCS #1 v2.1 examples: PSS signatures verified and one bit of each
    key's first refused, OAEP ciphertexts decrypted (their seeds are random,
    so nothing is encrypted to match), and v1.5 signatures made to the byte
    and verified. All SHA-1."""
    base = os.path.join(gp.vectors, "asymmetric", "RSA")
    v15, vpss, _ = RSA_SIGN["SHA1"]

    def public(k):
        return rsa_key(k["n"], k["e"])

    def pair(k):
        return rsa_key(k["n"], k["e"], k["d"], k["p"], k["q"], k["qinv"], k["dp"], k["dq"])

    def few(rows):
        return rows[::13] if quick else rows

    seen = set()
    pss = pkcs1_examples(os.path.join(base, "pkcs-1v2-1d2-vec", "pss-vect.txt"))
    check("pss-vect.txt has 60 examples", len(pss) == 60, "%d" % len(pss))
    for i, (k, ex) in enumerate(few(pss)):
        bits, digest = k["n"].bit_length(), hashlib.sha1(ex["msg"]).digest()
        r, _ = rsa_call(gp, vpss, 3, bits, public(k), digest + ex["out"], salt=len(ex["salt"]))
        check("pss-vect row %d (%d bits)" % (i, bits), r == 0, "0x%x" % r)
        if k["n"] not in seen:
            seen.add(k["n"])
            bad = ex["out"][:-1] + bytes([ex["out"][-1] ^ 1])
            r, _ = rsa_call(gp, vpss, 3, bits, public(k), digest + bad, salt=len(ex["salt"]))
            check("pss-vect row %d one bit flipped" % i, r == TEE_ERROR_SIGNATURE_INVALID, "0x%x" % r)
    oaep = pkcs1_examples(os.path.join(base, "pkcs-1v2-1d2-vec", "oaep-vect.txt"))
    check("oaep-vect.txt has 60 examples", len(oaep) == 60, "%d" % len(oaep))
    for i, (k, ex) in enumerate(few(oaep)):
        bits = k["n"].bit_length()
        r, out = rsa_call(gp, OAEP["sha1"], 1, bits, pair(k), ex["out"])
        check("oaep-vect row %d (%d bits) decrypted" % (i, bits), r == 0 and out == ex["msg"], "0x%x" % r)
    v15rows = pkcs1_examples(os.path.join(base, "pkcs1v15sign-vectors.txt"))
    check("pkcs1v15sign-vectors.txt has 300 examples", len(v15rows) == 300, "%d" % len(v15rows))
    for i, (k, ex) in enumerate(few(v15rows)):
        bits, digest = k["n"].bit_length(), hashlib.sha1(ex["msg"]).digest()
        r, sig = rsa_call(gp, v15, 2, bits, pair(k), digest)
        check("pkcs1v15sign row %d (%d bits) signed" % (i, bits), r == 0 and sig == ex["out"], "0x%x" % r)
        r, _ = rsa_call(gp, v15, 3, bits, public(k), digest + ex["out"])
        check("pkcs1v15sign row %d verified" % i, r == 0, "0x%x" % r)


FAMILIES += [("rsa", rsa), ("rsa-pkcs1", rsa_pkcs1)]


DSA, DH = 13, 14
DSA_ALGS = {(1024, "SHA-1"): (0x70002131, "sha1"), (2048, "SHA-224"): (0x70003131, "sha224"),
            (2048, "SHA-256"): (0x70004131, "sha256"), (3072, "SHA-256"): (0x70004131, "sha256")}


def dsa_rows(path):
    """FIPS 186-3 DSA SigVer: records with the [mod = L=..., N=..., SHA-x] and P, Q, G in force."""
    rows, ctx, rec = [], {}, {}
    with open(path) as f:
        for line in list(f) + [""]:
            line = line.strip()
            if line.startswith("["):
                parts = dict(p.strip().split("=", 1) if "=" in p else ("H", p.strip()) for p in
                             line.strip("[]").replace("mod = ", "").split(","))
                ctx = {"L": int(parts["L"]), "N": int(parts["N"]), "H": parts["H"]}
            elif "=" in line:
                k, _, v = line.partition("=")
                rec[k.strip()] = v.strip()
            elif rec:
                ctx.update({k: rec[k] for k in ("P", "Q", "G") if k in rec})
                if "Msg" in rec:
                    rows.append(dict(ctx, **rec))
                rec = {}
    return rows


def ints_key(*vals):
    return rsa_key(*vals)


def dsa(gp, check, quick):
    import hashlib
    rows = [r for r in dsa_rows(os.path.join(gp.vectors, "asymmetric", "DSA", "FIPS_186-3", "SigVer.rsp"))
            if (r["L"], r["H"]) in DSA_ALGS]
    for i, row in enumerate(rows[::11] if quick else rows):
        alg, h = DSA_ALGS[(row["L"], row["H"])]
        n = row["N"] // 8
        digest = hashlib.new(h, bytes.fromhex(row["Msg"])).digest()
        key = ints_key(int(row["P"], 16), int(row["Q"], 16), int(row["G"], 16), int(row["Y"], 16))
        sig = fixed(row["R"], n) + fixed(row["S"], n)
        r, _ = gp.invoke(DSA, u32(alg) + u32(3) + u32(row["L"]), key, digest + sig, ("out", 0))
        want = 0 if row["Result"].startswith("P") else TEE_ERROR_SIGNATURE_INVALID
        check("DSA SigVer L=%d %s row %d" % (row["L"], row["H"], i), r == want, "0x%x %s" % (r, row["Result"]))
    # Signatures made here verify (here and with python3-cryptography); r = q is refused.
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import dsa as pdsa
    from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, encode_dss_signature
    row = next(r for r in rows if r["L"] == 2048 and r["N"] == 256 and r["H"] == "SHA-256")
    p_, q_, g_ = int(row["P"], 16), int(row["Q"], 16), int(row["G"], 16)
    x = int.from_bytes(os.urandom(32), "big") % (q_ - 2) + 1
    y = pow(g_, x, p_)
    digest = hashlib.sha256(b"gpcheck dsa").digest()
    r, out = gp.invoke(DSA, u32(0x70004131) + u32(2) + u32(2048), ints_key(p_, q_, g_, y, x), digest, ("out", 64))
    sig = out[0] if out else b""
    ok = r == 0 and len(sig) == 64
    if ok:
        pub = pdsa.DSAPublicNumbers(y, pdsa.DSAParameterNumbers(p_, q_, g_)).public_key()
        try:
            pub.verify(encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")),
                       digest, Prehashed(hashes.SHA256()))
        except Exception:  # noqa: BLE001
            ok = False
    check("DSA-2048 signature verified by python3-cryptography", ok, "0x%x" % r)
    pub = ints_key(p_, q_, g_, y)
    r, _ = gp.invoke(DSA, u32(0x70004131) + u32(3) + u32(2048), pub, digest + sig, ("out", 0))
    check("DSA-2048 own signature verifies", r == 0, "0x%x" % r)
    r, _ = gp.invoke(DSA, u32(0x70004131) + u32(3) + u32(2048), pub, digest + fixed(q_, 32) + sig[32:], ("out", 0))
    check("DSA signature with r = q", r == TEE_ERROR_SIGNATURE_INVALID, "0x%x" % r)


def counted_records(path):
    """Records that run from one COUNT line to the next, blank lines inside."""
    rows, rec = [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.replace(" ", "").startswith("COUNT="):
                rec = {}
                rows.append(rec)
            elif rec is not None and "=" in line and not line.startswith("#"):
                k, _, v = line.partition("=")
                rec[k.strip()] = v.strip()
    return rows


def dh(gp, check, quick):
    for i, row in enumerate(counted_records(os.path.join(gp.vectors, "asymmetric", "DH", "RFC5114.txt"))):
        p_, g_ = int(row["P"], 16), int(row["G"], 16)
        bits = p_.bit_length()
        n = (bits + 7) // 8
        for who, x, y, peer in (("IUT", row["XstatIUT"], row["YstatIUT"], row["YstatCAVS"]),
                                ("CAVS", row["XstatCAVS"], row["YstatCAVS"], row["YstatIUT"])):
            key = ints_key(p_, g_, int(y, 16), int(x, 16))
            r, out = gp.invoke(DH, u32(bits), key, fixed(peer, n), ("out", n))
            z = out[0] if out else b""
            check("RFC 5114 row %d (%d bits) as %s" % (i, bits, who), r == 0 and z == fixed(row["Z"], n),
                  "0x%x %s" % (r, z.hex()[:32]))


FAMILIES += [("dsa", dsa), ("dh", dh)]


CANCEL = 15


def cancellation(gp, check, quick):
    """The mask of the running command: masked at its start, the previous
    state answered each time, no flag while masked nor without a request."""
    r, out = gp.invoke(CANCEL, ("out", 6))
    check("cancellation mask", r == 0 and out == [bytes([1, 0, 1, 0, 1, 0])], "0x%x %s" % (r, out))


FAMILIES += [("cancel", cancellation)]


def aes_xts(gp, check, quick):
    """IEEE 1619 vectors with a 128-bit tweak, data units of whole bytes of at
    least one block: the unit in an update of whole blocks and the final."""
    for bits in (128, 256):
        rows = cavp(os.path.join(gp.vectors, "ciphers", "AES", "XTS", "tweak-128hexstr", "XTSGenAES%d.rsp" % bits))
        rows = [r for r in rows if int(r["DataUnitLen"]) % 8 == 0 and int(r["DataUnitLen"]) >= 128]
        for i, row in enumerate(rows[::50] if quick else rows):
            enc = row["_section"] == "ENCRYPT"
            pt, ct = bytes.fromhex(row["PT"]), bytes.fromhex(row["CT"])
            src, want = (pt, ct) if enc else (ct, pt)
            split = (len(src) - 17) // 16 * 16 if len(src) > 32 else 0
            r, out = cipher_call(gp, 0x10000410, 0 if enc else 1, bytes.fromhex(row["Key"]), bytes.fromhex(row["i"]),
                                 src, split)
            check("XTS-%d row %d %s" % (bits, i, "enc" if enc else "dec"), r == 0 and out == want,
                  "0x%x %s" % (r, out.hex()[:32]))


FAMILIES += [("xts", aes_xts)]


INFO = 16


def operation_info(gp, check, quick):
    """TEE_GetOperationInfoMultiple: the number of keys and the size it needs."""
    cases = [  # (what, algorithm, mode, maxKeySize, size, result, keys)
        ("digest in 32 bytes", 0x50000004, 5, 0, 32, 0, 0),
        ("RSA signing in 40 bytes", 0x70414930, 2, 2048, 40, 0, 1),
        ("RSA signing in 39 bytes", 0x70414930, 2, 2048, 39, TEE_ERROR_SHORT_BUFFER, None),
        ("XTS in 48 bytes", 0x10000410, 0, 256, 48, 0, 2),
        ("XTS in 40 bytes", 0x10000410, 0, 256, 40, TEE_ERROR_SHORT_BUFFER, None),
        ("HMAC in 40 bytes", 0x30000004, 4, 256, 40, 0, 1),
    ]
    for what, alg, mode, bits, size, want, keys in cases:
        r, out = gp.invoke(INFO, u32(alg) + u32(mode) + u32(bits) + u32(size), ("out", 4 + size))
        o = out[0] if out else b""
        ok = r == 0 and len(o) >= 4 and struct.unpack_from("<I", o)[0] == want
        if ok and keys is not None:
            head = struct.unpack_from("<8I", o, 4)
            ok = head[0] == alg and head[2] == mode and head[4] == bits and head[7] == keys
        check("operation information: %s" % what, ok, "0x%x %s" % (r, o[:12].hex()))


FAMILIES += [("info", operation_info)]


COPY = 17


def copy_attributes(gp, check, quick):
    """A key pair's public part copied into a public-key object."""
    r, out = gp.invoke(COPY, ("out", 14))
    o = out[0] if out else b""
    ok = r == 0 and len(o) == 14 and o[0] == 1 and o[1] == 1
    if ok:
        read, typ, flags = struct.unpack_from("<III", o, 2)
        ok = read == 0xFFFF0008 and typ == 0xA0000041 and flags == 0x20000
    check("EC key pair copied into a public key", ok, "0x%x %s" % (r, o.hex()))


FAMILIES += [("copy", copy_attributes)]

"""teetest_gp.py's family runners for gpcheck's commands of the library's own C API (ids 70-99).

FAMILIES: (name, runner) pairs; a runner(gp, check, quick) invokes gpcheck
through gp.invoke and reports each row with check(row, ok, detail). The
vector files are python3-cryptography-vectors' (gp.vectors); openssl and
python3-cryptography are the other side of SM2, ECIES and P-256.

Run as a script it is the ECIES peer of the library's own tests:
  gpcheck_lib.py enc CURVE KDF MAC KEYSIZE QX QY AAD MSG   -> ciphertext hex
  gpcheck_lib.py dec CURVE KDF MAC KEYSIZE D CIPHERTEXT    -> "AAD MSG" hex ("-" for no AAD)
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

SW_HASH, KDF, SM2_SIGN, SM2_VERIFY, SM2_DECRYPT, ECIES_ENC, ECIES_DEC, P256_VERIFY, P256_SIGN = range(70, 79)
TEE_ERROR_SIGNATURE_INVALID = 0xFFFF3072
SM2_ID = b"1234567812345678"


def u32s(*v):
    return b"".join(struct.pack("<I", x & 0xFFFFFFFF) for x in v)


def records(path):
    """The records of a vector file: blank lines end one; the [sections]
    in force are kept in the record as SECTION, {name: value} for [NAME=VALUE]
    and {"": text} for a plain [text]."""
    rows, row, sections = [], {}, {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("#"):
                continue
            if line.startswith("["):
                name, _, value = line.strip("[]").rpartition("=")
                sections[name] = value
                continue
            if not line:
                if row:
                    rows.append(row)
                row = {}
                continue
            if "=" in line:
                k, _, v = line.partition("=")
                row[k.strip()] = v.strip()
                row["SECTION"] = dict(sections)
    if row:
        rows.append(row)
    return rows


def vec(gp, *parts):
    return os.path.join(gp.vectors, *parts)


# ---- MD5 and SM3 ------------------------------------------------------------------------------
def hashes(gp, check, quick):
    for name, hid, length, path in (("MD5", 7, 16, ("hashes", "MD5", "rfc-1321.txt")),
                                    ("SM3", 8, 32, ("hashes", "SM3", "oscca.txt"))):
        rows = [r for r in records(vec(gp, *path)) if "MD" in r]
        for i, row in enumerate(rows[:2] if quick else rows):
            msg = bytes.fromhex(row["Msg"])[:int(row["Len"]) // 8]
            r, out = gp.invoke(SW_HASH, u32s(hid), msg, ("out", length))
            check("%s row %d" % (name, i), r == 0 and out[0].hex() == row["MD"].lower(), "0x%x" % r)
    # SM3 against openssl dgst over messages that cross the block edges.
    for n in (55, 56, 64, 1000) if not quick else (56,):
        msg = os.urandom(n)
        want = subprocess.run(["openssl", "dgst", "-sm3", "-binary"], input=msg, capture_output=True).stdout
        r, out = gp.invoke(SW_HASH, u32s(8), msg, ("out", 32))
        check("SM3 %d bytes against openssl" % n, r == 0 and out[0] == want, "0x%x" % r)


# ---- KBKDF and PBKDF2 ---------------------------------------------------------------------------
PRFS = {"HMAC_SHA1": (0, 0), "HMAC_SHA224": (0, 1), "HMAC_SHA256": (0, 2), "HMAC_SHA384": (0, 3),
        "HMAC_SHA512": (0, 4), "CMAC_AES128": (1, 2), "CMAC_AES192": (1, 3), "CMAC_AES256": (1, 4)}


def kdfs(gp, check, quick):
    seen = {}
    for row in records(vec(gp, "KDF", "nist-800-108-KBKDF-CTR.txt")):
        if "KO" not in row:
            continue
        prf, where, rlen = (row["SECTION"].get(k, "") for k in ("PRF", "CTRLOCATION", "RLEN"))
        if prf not in PRFS or where == "MIDDLE_FIXED":
            continue  # triple-DES CMAC has no 64-bit-block CMAC here
        key = (prf, where, rlen)
        seen[key] = seen.get(key, 0) + 1
        if quick and seen[key] > 1 or (quick and rlen != "8_BITS"):
            continue
        f, alg = PRFS[prf]
        n = int(row["L"]) // 8
        p0 = u32s(1, f, alg, int(rlen.split("_")[0]) // 8, 3 if where == "BEFORE_FIXED" else 4, n, 0)
        r, out = gp.invoke(KDF, p0, bytes.fromhex(row["KI"]), bytes.fromhex(row["FixedInputData"]), ("out", n))
        check("KBKDF %s %s %s %s" % (prf, where, rlen, row["COUNT"]), r == 0 and out[0].hex() == row["KO"], "0x%x" % r)
    for row in records(vec(gp, "KDF", "rfc-6070-PBKDF2-SHA1.txt")):
        its = int(row["ITERATIONS"])
        if its > (2 if quick else 4096):
            continue  # the 16,777,216-round row takes minutes
        pw, salt = (row[k].replace("\\0", "\0").encode() for k in ("PASSWORD", "SALT"))
        n = int(row["LENGTH"])
        r, out = gp.invoke(KDF, u32s(4, 0, 0, 0, 0, n, its), pw, salt, ("out", n))
        check("PBKDF2 rfc-6070 %s" % row["COUNT"], r == 0 and out[0].hex() == row["DERIVED_KEY"], "0x%x" % r)


# ---- SM2 with openssl ---------------------------------------------------------------------------
def der_ints(der):
    """The contents of the items of a DER SEQUENCE."""
    i, items = (2 if der[1] < 0x80 else 2 + (der[1] & 0x7F)), []
    while i + 2 <= len(der):
        n, h = der[i + 1], 2
        if n & 0x80:
            k = n & 0x7F
            n, h = int.from_bytes(der[i + 2:i + 2 + k], "big"), 2 + k
        items.append(der[i + h:i + h + n])
        i += h + n
    return items


def der_sig(rs):
    def item(v):
        v = v.lstrip(b"\0") or b"\0"
        v = b"\0" + v if v[0] & 0x80 else v
        return b"\x02" + bytes([len(v)]) + v
    body = item(rs[:32]) + item(rs[32:])
    return b"\x30" + bytes([len(body)]) + body


def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, capture_output=True)


def sm2(gp, check, quick):
    with tempfile.TemporaryDirectory() as d:
        key, pub = os.path.join(d, "k.pem"), os.path.join(d, "p.pem")
        openssl("genpkey", "-algorithm", "SM2", "-out", key)
        openssl("pkey", "-in", key, "-pubout", "-out", pub)
        # python3-cryptography has no SM2 keys: the key's numbers from openssl's text.
        text = openssl("pkey", "-in", key, "-text", "-noout").stdout.decode()
        priv, pub_point = (bytes.fromhex("".join(c for c in text.split(label)[1].split(end)[0] if c in "0123456789abcdef"))
                           for label, end in (("priv:", "pub:"), ("pub:", "ASN1")))
        priv, xy = priv[-32:].rjust(32, b"\0"), pub_point[1:]
        opts = ["-rawin", "-digest", "sm3", "-pkeyopt", "distid:" + SM2_ID.decode()]
        for i in range(2 if quick else 6):
            msg = os.urandom(1 + 37 * i)
            m = os.path.join(d, "m")
            with open(m, "wb") as f:
                f.write(msg)
            # Signed by gpcheck, verified by openssl.
            r, out = gp.invoke(SM2_SIGN, priv + xy, SM2_ID, msg, ("out", 64))
            sig = os.path.join(d, "s")
            with open(sig, "wb") as f:
                f.write(der_sig(out[0] if out else b"\0" * 64))
            v = openssl("pkeyutl", "-verify", "-in", m, "-sigfile", sig, "-pubin", "-inkey", pub, *opts)
            check("SM2 sign %d, openssl verifies" % i, r == 0 and b"Verified Successfully" in v.stdout, "0x%x" % r)
            # Signed by openssl, verified by gpcheck; and not for another message.
            openssl("pkeyutl", "-sign", "-in", m, "-inkey", key, "-out", sig, *opts)
            with open(sig, "rb") as f:
                rs = b"".join(x[-32:].rjust(32, b"\0") for x in der_ints(f.read()))
            r, _ = gp.invoke(SM2_VERIFY, xy, SM2_ID, msg, rs)
            check("SM2 openssl sign %d, verified" % i, r == 0, "0x%x" % r)
            r, _ = gp.invoke(SM2_VERIFY, xy, SM2_ID, msg + b"x", rs)
            check("SM2 openssl sign %d, other message" % i, r == TEE_ERROR_SIGNATURE_INVALID, "0x%x" % r)
            r, _ = gp.invoke(SM2_VERIFY, xy, b"another id", msg, rs)
            check("SM2 openssl sign %d, other id" % i, r == TEE_ERROR_SIGNATURE_INVALID, "0x%x" % r)
            # Encrypted by openssl (x, y, C3, C2 in DER), decrypted by gpcheck.
            c = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-in", m).stdout
            x, y, c3, c2 = der_ints(c)
            blob = b"\x04" + x[-32:].rjust(32, b"\0") + y[-32:].rjust(32, b"\0") + c2 + c3
            r, out = gp.invoke(SM2_DECRYPT, priv + xy, blob, ("out", len(msg)))
            check("SM2 openssl ciphertext %d" % i, r == 0 and out[0] == msg, "0x%x" % r)


# ---- ECIES against python3-cryptography -----------------------------------------------------------
def _ec():
    from cryptography.hazmat.primitives.asymmetric import ec
    return ec


def ecies_curves():
    ec = _ec()
    return [(ec.SECP224R1, 28), (ec.SECP256R1, 32), (ec.SECP384R1, 48), (ec.SECP521R1, 66), (ec.BrainpoolP256R1, 32)]


def ecies_keys(params, z):
    """AES key, IV and MAC key from the shared x: HKDF-SHA-256 (32 zero
    bytes of salt, no info), or SHA-1/SHA-256 over Z and a little-endian
    counter from 0 (KDF 2, 3) or 1 (4, 5)."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    macs = [None, hashes.MD5, hashes.SHA1, hashes.SHA224, hashes.SHA256, hashes.SHA384, hashes.SHA512]
    k, m = (16, 24, 32)[params[3]], macs[params[2]]().digest_size
    n = k + 16 + m
    if params[1] == 1:
        km = HKDF(hashes.SHA256(), n, salt=b"\0" * 32, info=None).derive(z)
    else:
        algo = "sha1" if params[1] in (2, 4) else "sha256"
        counter, km = (1 if params[1] >= 4 else 0), b""
        while len(km) < n:
            km += hashlib.new(algo, z + struct.pack("<I", counter)).digest()
            counter += 1
    return km[:k], km[k:k + 16], km[k + 16:n], macs[params[2]]


def ecies_tag(key, algo, data):
    from cryptography.hazmat.primitives import hmac
    h = hmac.HMAC(key, algo())
    h.update(data)
    return h.finalize()


def ecies_encrypt(params, qx, qy, aad, msg):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    ec = _ec()
    curve, L = ecies_curves()[params[0]]
    peer = ec.EllipticCurvePublicNumbers(qx, qy, curve()).public_key()
    eph = ec.generate_private_key(curve())
    key, iv, mkey, algo = ecies_keys(params, eph.exchange(ec.ECDH(), peer).rjust(L, b"\0"))
    p = padding.PKCS7(128).padder()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    ct = enc.update(p.update(msg) + p.finalize()) + enc.finalize()
    fields = struct.pack(">I", len(aad)) + aad + struct.pack(">I", len(ct)) + ct
    n = eph.public_key().public_numbers()
    return n.x.to_bytes(L, "big") + n.y.to_bytes(L, "big") + fields + ecies_tag(mkey, algo, fields)


def ecies_decrypt(params, d, blob):
    """(associated data, message), or None when the tag does not match."""
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    ec = _ec()
    curve, L = ecies_curves()[params[0]]
    me = ec.derive_private_key(d, curve())
    x, y = int.from_bytes(blob[:L], "big"), int.from_bytes(blob[L:2 * L], "big")
    eph = ec.EllipticCurvePublicNumbers(x, y, curve()).public_key()
    key, iv, mkey, algo = ecies_keys(params, me.exchange(ec.ECDH(), eph).rjust(L, b"\0"))
    a = struct.unpack(">I", blob[2 * L:2 * L + 4])[0]
    p = struct.unpack(">I", blob[2 * L + 4 + a:2 * L + 8 + a])[0]
    end = 2 * L + 8 + a + p
    if ecies_tag(mkey, algo, blob[2 * L:end]) != blob[end:]:
        return None
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    u = padding.PKCS7(128).unpadder()
    return blob[2 * L + 4:2 * L + 4 + a], u.update(dec.update(blob[2 * L + 8 + a:end]) + dec.finalize()) + u.finalize()


def ecies(gp, check, quick):
    ec = _ec()
    rows = [(1, 1, 4, 0), (0, 2, 2, 1), (2, 3, 5, 2), (3, 4, 6, 2), (4, 5, 1, 0), (1, 1, 6, 2)]
    for params in rows[:2] if quick else rows:
        curve, L = ecies_curves()[params[0]]
        k = ec.generate_private_key(curve())
        n = k.public_key().public_numbers()
        d = k.private_numbers().private_value
        for size in (16, 45):
            msg, aad = os.urandom(size), os.urandom(size % 7)
            r, out = gp.invoke(ECIES_ENC, u32s(*params) + n.x.to_bytes(L, "big") + n.y.to_bytes(L, "big"), aad, msg,
                               ("out", 2 * L + 8 + len(aad) + size + 16 + 64))
            got = ecies_decrypt(params, d, out[0]) if r == 0 and out else None
            check("ECIES %s %d: gpcheck encrypts" % (params, size), got == (aad, msg), "0x%x" % r)
            blob = ecies_encrypt(params, n.x, n.y, aad, msg)
            r, out = gp.invoke(ECIES_DEC, u32s(*params) + d.to_bytes(L, "big"), blob, ("out", size + 16), ("out", 8))
            check("ECIES %s %d: gpcheck decrypts" % (params, size), r == 0 and out[0] == msg and out[1] == aad,
                  "0x%x" % r)
            bad = bytearray(blob)
            bad[-1] ^= 1
            r, _ = gp.invoke(ECIES_DEC, u32s(*params) + d.to_bytes(L, "big"), bytes(bad), ("out", size + 16), ("out", 8))
            check("ECIES %s %d: changed tag" % (params, size), r != 0, "0x%x" % r)


# ---- fixed-curve P-256 ------------------------------------------------------------------------------
def p256(gp, check, quick):
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import utils
    ec = _ec()
    rows = [r for r in records(vec(gp, "asymmetric", "ECDSA", "FIPS_186-3", "SigVer.rsp"))
            if "Result" in r and r["SECTION"].get("", "").startswith("P-256,")]
    for i, row in enumerate(rows[::5] if quick else rows):
        sha = row["SECTION"][""].split(",")[1].replace("-", "").lower()
        digest = hashlib.new(sha, bytes.fromhex(row["Msg"])).digest()
        q = bytes.fromhex(row["Qx"].rjust(64, "0") + row["Qy"].rjust(64, "0"))
        rs = bytes.fromhex(row["R"].rjust(64, "0") + row["S"].rjust(64, "0"))
        r, _ = gp.invoke(P256_VERIFY, digest, q, rs)
        want = 0 if row["Result"].startswith("P") else TEE_ERROR_SIGNATURE_INVALID
        check("P-256 SigVer %s row %d" % (sha, i), r == want, "0x%x %s" % (r, row["Result"]))
    for i in range(2 if quick else 5):
        digest = hashlib.sha256(os.urandom(40)).digest()
        r, out = gp.invoke(P256_SIGN, digest, ("out", 128))
        ok = r == 0 and out and len(out[0]) == 128
        if ok:
            b = out[0]
            pub = ec.EllipticCurvePublicNumbers(int.from_bytes(b[:32], "big"), int.from_bytes(b[32:64], "big"),
                                                ec.SECP256R1()).public_key()
            sig = utils.encode_dss_signature(int.from_bytes(b[64:96], "big"), int.from_bytes(b[96:], "big"))
            try:
                pub.verify(sig, digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
            except InvalidSignature:
                ok = False
        check("P-256 sign %d, python3-cryptography verifies" % i, ok, "0x%x" % r)


FAMILIES = [("lib hashes", hashes), ("lib kdf", kdfs), ("lib sm2", sm2), ("lib ecies", ecies), ("lib p256", p256)]


def _peer(argv):
    params = [int(a) for a in argv[1:5]]
    if argv[0] == "enc":
        qx, qy, aad, msg = (bytes.fromhex(a) for a in argv[5:9])
        print(ecies_encrypt(params, int.from_bytes(qx, "big"), int.from_bytes(qy, "big"), aad, msg).hex())
        return
    got = ecies_decrypt(params, int(argv[5], 16), bytes.fromhex(argv[6]))
    print("tag-mismatch" if got is None else "%s %s" % (got[0].hex() or "-", got[1].hex()))


if __name__ == "__main__":
    _peer(sys.argv[1:])

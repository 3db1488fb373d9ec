#!/usr/bin/python3
"""Known-answer files through `teetest km` on a booted image's diagnostic port.

  km_vectors.py PORT VECTORS_DIR [GROUP ...]

The groups: aes-gcm, hmac-sha256, ecdsa-p256, rsa-2048 (the files), then
refusals and bad-blobs (the service's codes); all of them by default.

PORT is the image's diagnostic pty; VECTORS_DIR is python3-cryptography-
vectors' data folder. Every request is a raw key-master request (CBOR maps
made with cbor2, keys imported as raw bytes or PKCS#8 made with
python3-cryptography), sent over one connection with tools/diag's framing.
Prints one JSON line a group: {"group", "rows", "failures"} (the first few
failing rows, each with what was expected and what came back), and exits 1
when any row failed or a group ran no row.
"""
import json
import math
import os
import struct
import sys

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "diag"))
import diag_tool  # noqa: E402
import teetest  # noqa: E402

# Service ops and values (sdk/include/ymra_tee_api.h).
GENERATE, IMPORT, EXPORT, CHARS, SIGN_OP, CIPHER_OP = 0, 1, 2, 3, 4, 5
ENCRYPT, DECRYPT, SIGN, VERIFY = 0, 1, 2, 3
RAW, PKCS8 = 3, 1
RSA_ALG, EC_ALG, AES_ALG, HMAC_ALG = 1, 3, 32, 128
SHA256 = 4
PAD_NONE, PAD_OAEP, PAD_PSS, PAD_V15_ENC, PAD_V15_SIG = 1, 2, 3, 4, 5
GCM = 32


class Km:
    """One connection to the port; one call a request."""

    def __init__(self, where):
        self.port = diag_tool.Port(where, 10)
        self.dec = diag_tool.Decoder(None)

    def __call__(self, op, out_len, *inputs):
        args = ["km", str(op), str(out_len)] + [i.hex() if i else "-" for i in inputs]
        req = teetest.request(args)
        d = diag_tool.request(self.port, self.dec, req, 30, lambda _: None, diag_tool.matches(req))
        if d is None:
            raise RuntimeError("no teetest answer to op %d" % op)
        if "result" not in d:
            return "error %s" % d.get("error", d.get("kind")), b""  # the port refused the request
        return d["result"], bytes.fromhex(d["response"])

    # The service's operations in the shapes teetest.h gives them.
    def imp(self, params, fmt, key):
        return self(IMPORT, 4096, cbor2.dumps(params), u32(fmt), key)

    def sign(self, blob, params, msg):
        return self(SIGN_OP, 1024, u32(SIGN), blob, cbor2.dumps(params), msg)

    def verify(self, blob, params, msg, sig):
        r, out = self(SIGN_OP, 16, u32(VERIFY), blob, cbor2.dumps(params), msg, sig)
        return r, (struct.unpack("<I", out)[0] if r == 0 and len(out) == 4 else None)

    def cipher(self, purpose, blob, params, data):
        """(result, the begin's output, the data out)."""
        r, out = self(CIPHER_OP, 4096, u32(purpose), blob, cbor2.dumps(params), data)
        if r != 0:
            return r, b"", b""
        n = struct.unpack_from("<H", out)[0]
        return r, out[2:2 + n], out[2 + n:]


def u32(v):
    return struct.pack("<I", v)


def records(path):
    """The rows of a NIST response file or an RFC text file: dicts of the
    fields, the section's bracketed settings merged in (a run of bracketed
    lines is one section), FAIL as a field."""
    section, row, rows, in_header = {}, {}, [], False

    def close():
        if row:
            rows.append(dict(section, **row))
        row.clear()

    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                if not line:
                    close()
                continue
            if line.startswith("["):
                close()
                if not in_header:
                    section = {}
                in_header = True
                for part in line.strip("[]").split(","):
                    k, _, v = part.partition("=")
                    section[k.strip()] = v.strip() if v else k.strip()
                continue
            in_header = False
            if line == "FAIL":
                row["FAIL"] = True
            else:
                k, _, v = line.partition("=")
                row[k.strip()] = v.strip()
    close()
    return rows


class Group:
    def __init__(self, name):
        self.name, self.rows, self.failures = name, 0, []

    def check(self, what, want, got):
        self.rows += 1
        if want != got and len(self.failures) < 5:
            self.failures.append({"row": what, "want": str(want), "got": str(got)})

    def report(self):
        print(json.dumps({"group": self.name, "rows": self.rows, "failures": self.failures}), flush=True)
        return self.rows > 0 and not self.failures


def hx(row, k):
    return bytes.fromhex(row.get(k, ""))


def aes_gcm(km, vec):
    g = Group("aes-gcm")
    key_params = {51: AES_ALG, 52: 256, 53: [ENCRYPT, DECRYPT], 55: [PAD_NONE], 56: [GCM], 60: 128, 62: True}
    op = {56: GCM, 60: 128, 55: PAD_NONE}
    for row in records(os.path.join(vec, "ciphers/AES/GCM/gcmEncryptExtIV256.rsp")):
        if row["IVlen"] != "96" or row["Taglen"] != "128" or row["AADlen"] != "0":
            continue
        r, blob = km.imp(key_params, RAW, hx(row, "Key"))
        if r:
            g.check("encrypt %s import" % row["Count"], 0, r)
            continue
        r, _, ct = km.cipher(ENCRYPT, blob, {**op, 58: hx(row, "IV")}, hx(row, "PT"))
        g.check("encrypt %s/%s" % (row["PTlen"], row["Count"]), (0, hx(row, "CT") + hx(row, "Tag")), (r, ct))
    for row in records(os.path.join(vec, "ciphers/AES/GCM/gcmDecrypt256.rsp")):
        if row["IVlen"] != "96" or row["Taglen"] != "128" or row["AADlen"] != "0":
            continue
        r, blob = km.imp(key_params, RAW, hx(row, "Key"))
        r, _, pt = km.cipher(DECRYPT, blob, {**op, 58: hx(row, "IV")}, hx(row, "CT") + hx(row, "Tag"))
        # A failing row is a tag mismatch: -30, and no plaintext.
        want = (-30, b"") if row.get("FAIL") else (0, hx(row, "PT"))
        g.check("decrypt %s/%s" % (row["PTlen"], row["Count"]), want, (r, pt))
    return g.report()


def hmac_sha256(km, vec):
    g = Group("hmac-sha256")
    for i, row in enumerate(records(os.path.join(vec, "HMAC/rfc-4231-sha256.txt"))):
        key, msg, md = hx(row, "Key"), hx(row, "Msg"), hx(row, "MD")
        r, blob = km.imp({51: HMAC_ALG, 52: 8 * len(key), 53: [SIGN, VERIFY], 54: [SHA256], 60: 256}, RAW, key)
        if r:
            g.check("%d import" % i, 0, r)
            continue
        g.check("%d sign" % i, (0, md), km.sign(blob, {60: 256}, msg))
        bad = md[:-1] + bytes([md[-1] ^ 1])
        g.check("%d verify" % i, [(0, 1), (0, 0)], [km.verify(blob, {}, msg, md), km.verify(blob, {}, msg, bad)])
    return g.report()


def ecdsa_p256(km, vec):
    g = Group("ecdsa-p256")
    for i, row in enumerate(records(os.path.join(vec, "asymmetric/ECDSA/FIPS_186-3/SigGen.txt"))):
        if row.get("P-256") != "P-256" or row.get("SHA-256") != "SHA-256":
            continue
        priv = ec.derive_private_key(int(row["d"], 16), ec.SECP256R1())
        pk8 = priv.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())
        r, blob = km.imp({51: EC_ALG, 53: [SIGN, VERIFY], 54: [SHA256]}, PKCS8, pk8)
        if r:
            g.check("%d import" % i, 0, r)
            continue
        # The exported key is the file's point.
        spki = priv.public_key().public_bytes(serialization.Encoding.DER,
                                              serialization.PublicFormat.SubjectPublicKeyInfo)
        g.check("%d export" % i, (0, spki), km(EXPORT, 256, blob, u32(0)))
        msg, rs = hx(row, "Msg"), hx(row, "R") + hx(row, "S")
        bad = rs[:40] + bytes([rs[40] ^ 1]) + rs[41:]
        g.check("%d verify" % i, [(0, 1), (0, 0)], [km.verify(blob, {54: SHA256}, msg, rs),
                                                    km.verify(blob, {54: SHA256}, msg, bad)])
        # Its own signature verifies with python3-cryptography.
        r, sig = km.sign(blob, {54: SHA256}, msg)
        ok = False
        if r == 0 and len(sig) == 64:
            der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
            try:
                priv.public_key().verify(der, msg, ec.ECDSA(hashes.SHA256()))
                ok = True
            except Exception:
                pass
        g.check("%d sign" % i, (0, True), (r, ok))
    return g.report()


def rsa_rows(path, mod, sha):
    """The signature rows of one modulus and hash in an RSA response file,
    each with the key fields given in blocks of their own before it."""
    key, out = {}, []
    for row in records(path):
        if "Msg" not in row:
            key.update(row)
        elif row.get("mod") == mod and row.get("SHAAlg") == sha:
            out.append({**key, **row})
    return out


def rsa_pkcs8(row):
    """The row's key as PKCS#8 from its primes and public exponent (a
    failing row may carry a changed e: its d is made again), or None when
    no key has that exponent."""
    p, q, e = int(row["p"], 16), int(row["q"], 16), int(row["e"], 16)
    lam = (p - 1) * (q - 1) // math.gcd(p - 1, q - 1)
    if math.gcd(e, lam) != 1:
        return None, None
    d = pow(e, -1, lam)
    key = rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q), rsa.rsa_crt_iqmp(p, q),
                                rsa.RSAPublicNumbers(e, p * q)).private_key()
    return key, key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption())


def rsa_2048(km, vec):
    """SigVer15 with its F rows (and, v1.5 signatures being deterministic,
    the P rows' signatures made again), and PSS-SHA256 both ways with
    python3-cryptography: the service's salt is as long as the digest, the
    PSS files' salts are not."""
    g = Group("rsa-2048")
    base = os.path.join(vec, "asymmetric/RSA/FIPS_186-2")
    blobs = {}

    def blob_of(row):
        at = (row["n"], row["e"])
        if at not in blobs:
            key, pk8 = rsa_pkcs8(row)
            params = {51: RSA_ALG, 52: 2048, 53: [SIGN, VERIFY], 54: [SHA256], 55: [PAD_V15_SIG, PAD_PSS]}
            blobs[at] = (key,) + (km.imp(params, PKCS8, pk8) if key else (None, b""))
        return blobs[at]

    v15 = {54: SHA256, 55: PAD_V15_SIG}
    rows = rsa_rows(os.path.join(base, "SigVer15_186-3.rsp"), "2048", "SHA256")
    for i, row in enumerate(rows):
        _, r, blob = blob_of(row)
        msg, sig, good = hx(row, "Msg"), hx(row, "S"), row["Result"].startswith("P")
        if r is None and not good:
            continue  # an exponent no private key has
        if r:
            g.check("sigver15 %d import" % i, 0, r)
            continue
        g.check("sigver15 %d (%s)" % (i, row["Result"]), (0, int(good)), km.verify(blob, v15, msg, sig))
        if good:
            g.check("sigver15 %d sign" % i, (0, sig), km.sign(blob, v15, msg))
    pss = {54: SHA256, 55: PAD_PSS}
    scheme = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
    for i, row in enumerate(rows[:3]):
        key, r, blob = blob_of(row)
        msg = hx(row, "Msg")
        r, sig = km.sign(blob, pss, msg)
        ok = False
        try:
            key.public_key().verify(sig, msg, scheme, hashes.SHA256())
            ok = True
        except Exception:
            pass
        g.check("pss sign %d" % i, (0, True), (r, ok))
        theirs = key.sign(msg, scheme, hashes.SHA256())
        g.check("pss verify %d" % i, [(0, 1), (0, 0)],
                [km.verify(blob, pss, msg, theirs), km.verify(blob, pss, msg + b"!", theirs)])
    return g.report()


def refusals(km):
    """Wrong purposes and the nonce rules, each on a key that would
    otherwise do the operation."""
    g = Group("refusals")
    aes = {51: AES_ALG, 52: 256, 55: [PAD_NONE], 56: [GCM], 60: 128}
    op = {56: GCM, 60: 128, 55: PAD_NONE}
    key = bytes(range(32))
    _, enc_only = km.imp({**aes, 53: [ENCRYPT]}, RAW, key)
    _, both = km.imp({**aes, 53: [ENCRYPT, DECRYPT]}, RAW, key)
    _, sign_only = km.imp({51: HMAC_ALG, 52: 256, 53: [SIGN], 54: [SHA256], 60: 256}, RAW, key)
    _, ec_sign = km(GENERATE, 4096, cbor2.dumps({51: EC_ALG, 52: 256, 53: [SIGN], 54: [SHA256]}))
    _, ec_sig = km.sign(ec_sign, {54: SHA256}, b"m")
    nonce = bytes(12)
    r, begin_out, ct = km.cipher(ENCRYPT, both, op, b"sixteen bytes!!!")
    made = cbor2.loads(begin_out).get(58, b"") if r == 0 else b""
    cases = [
        ("decrypt with an encrypt-only key", km.cipher(DECRYPT, enc_only, {**op, 58: nonce}, bytes(32))[0], -3),
        ("verify with a sign-only HMAC key", km.verify(sign_only, {}, b"m", bytes(32))[0], -3),
        # Verifying is a public-key operation: a sign-only EC key still verifies.
        ("verify with a sign-only EC key", km.verify(ec_sign, {54: SHA256}, b"m", ec_sig), (0, 1)),
        ("sign with it under another digest", km.sign(ec_sign, {54: 6}, b"m")[0], -13),
        ("encrypt with an HMAC key (a purpose HMAC has not)", km.cipher(ENCRYPT, sign_only, op, b"m")[0], -2),
        ("a made nonce of 12 bytes", len(made), 12),
        ("its own nonce decrypts", km.cipher(DECRYPT, both, {**op, 58: made}, ct)[::2], (0, b"sixteen bytes!!!")),
        ("CALLER_NONCE not allowed", km.cipher(ENCRYPT, both, {**op, 58: nonce}, b"m")[0], -55),
        ("an 8-byte GCM nonce", km.cipher(DECRYPT, both, {**op, 58: bytes(8)}, ct)[0], -52),
        ("a changed tag", km.cipher(DECRYPT, both, {**op, 58: made}, ct[:-1] + bytes([ct[-1] ^ 1]))[0], -30),
    ]
    for what, got, want in cases:
        g.check(what, want, got)
    return g.report()


# Where the regions of a 427-byte AES-256 blob begin: the 395-byte header's
# fields, then the sealed key material.
BLOB_REGIONS = {"magic": 0, "format": 8, "key id": 16, "purposes": 28, "algorithm": 53, "caller nonce": 158,
                "boot state": 259, "dates": 311, "material offset": 319, "material size": 323, "tag": 327,
                "iv": 339, "plugin": 355, "mac": 363, "material": 395, "last byte": 426}


def bad_blobs(km):
    """A byte flipped in every region of a blob, a blob cut to its header
    and one a byte longer: -33 for the characteristics and at begin, and the
    blob itself still opens after. Maps the parsers refuse."""
    g = Group("bad-blobs")
    params = {51: AES_ALG, 52: 256, 53: [ENCRYPT, DECRYPT], 55: [PAD_NONE], 56: [GCM], 60: 128}
    op = {56: GCM, 60: 128, 55: PAD_NONE}
    r, blob = km(GENERATE, 1024, cbor2.dumps(params))
    g.check("generate", (0, 427), (r, len(blob)))
    for what, at in BLOB_REGIONS.items():
        bad = bytearray(blob)
        bad[at] ^= 0x01
        g.check(what, [-33, -33], [km(CHARS, 1024, bytes(bad))[0], km.cipher(ENCRYPT, bytes(bad), op, b"x")[0]])
    for what, b, want in (("395 bytes", blob[:395], -33), ("428 bytes", blob + b"\0", -33), ("no blob", b"", -38)):
        g.check(what, [want, want], [km(CHARS, 1024, b)[0], km.cipher(ENCRYPT, b, op, b"x")[0]])
    g.check("the blob still opens", [0, 0], [km(CHARS, 1024, blob)[0], km.cipher(ENCRYPT, blob, op, b"x")[0]])
    # Label 0 is the caller's identity, which only its credentials give:
    # -40. A label or value the parameter reader refuses fails a generate
    # map's validation pass (-38); begin parameters pass over the label.
    app_data = bytes.fromhex("183d4101")  # 61: h'01'
    maps = [
        ("the identity in a generate map", cbor2.dumps({**params, 0: b"kernel"}), -40),
        ("an algorithm outside its row", cbor2.dumps({**params, 51: 2}), -38),
        ("an unknown label fails the map's validation", cbor2.dumps({**params, 1000: 1}), -38),
        ("repeated application data", bytes([0xA2]) + bytes.fromhex("18331820") + app_data + app_data[:3] + b"\x02",
         -38),
    ]
    for what, m, want in maps:
        g.check(what, want, km(GENERATE, 1024, m)[0])
    g.check("the identity in begin parameters", -40, km.cipher(ENCRYPT, blob, {**op, 0: b"kernel"}, b"x")[0])
    g.check("an unknown label in begin parameters is passed over", 0,
            km.cipher(ENCRYPT, blob, {**op, 1000: 1}, b"x")[0])
    return g.report()


GROUPS = {"aes-gcm": aes_gcm, "hmac-sha256": hmac_sha256, "ecdsa-p256": ecdsa_p256, "rsa-2048": rsa_2048}


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    km = Km(argv[1])
    names = argv[3:] or list(GROUPS) + ["refusals", "bad-blobs"]
    ok = True
    for name in names:
        if name in GROUPS:
            ok = GROUPS[name](km, argv[2]) and ok
        else:
            ok = {"refusals": refusals, "bad-blobs": bad_blobs}[name](km) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""The other side of an ECIES exchange, composed from python3-cryptography
(ECDH, HKDF or a hash KDF, AES-CBC, HMAC) in the library's ciphertext
layout, for the library's tests.

  ecies_peer.py enc CURVE KDF MAC KEYSIZE QX QY AAD MSG   -> ciphertext hex
  ecies_peer.py dec CURVE KDF MAC KEYSIZE D CIPHERTEXT    -> "AAD MSG" hex
"""
import struct
import sys

from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CURVES = [(ec.SECP224R1, 28), (ec.SECP256R1, 32), (ec.SECP384R1, 48), (ec.SECP521R1, 66), (ec.BrainpoolP256R1, 32)]
MACS = [None, hashes.MD5, hashes.SHA1, hashes.SHA224, hashes.SHA256, hashes.SHA384, hashes.SHA512]
KEYS = [16, 24, 32]


def kdf(kind, z, n):
    if kind == 1:
        return HKDF(hashes.SHA256(), n, salt=b"\0" * 32, info=None).derive(z)
    algo = hashes.SHA1 if kind in (2, 4) else hashes.SHA256
    counter, out = (1 if kind >= 4 else 0), b""
    while len(out) < n:
        h = hashes.Hash(algo())
        h.update(z + struct.pack("<I", counter))
        out += h.finalize()
        counter += 1
    return out[:n]


def keys(args, z):
    k, m = KEYS[args[3]], MACS[args[2]]().digest_size
    km = kdf(args[1], z, k + 16 + m)
    return km[:k], km[k:k + 16], km[k + 16:], m


def tag(key, algo, data):
    h = hmac.HMAC(key, MACS[algo]())
    h.update(data)
    return h.finalize()


def main():
    mode, params = sys.argv[1], [int(a) for a in sys.argv[2:6]]
    curve, L = CURVES[params[0]]
    if mode == "enc":
        qx, qy, aad, msg = (bytes.fromhex(a) for a in sys.argv[6:10])
        peer = ec.EllipticCurvePublicNumbers(int.from_bytes(qx, "big"), int.from_bytes(qy, "big"), curve()).public_key()
        eph = ec.generate_private_key(curve())
        z = eph.exchange(ec.ECDH(), peer).rjust(L, b"\0")
        key, iv, mkey, _ = keys(params, z)
        p = padding.PKCS7(128).padder()
        enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        ct = enc.update(p.update(msg) + p.finalize()) + enc.finalize()
        fields = struct.pack(">I", len(aad)) + aad + struct.pack(">I", len(ct)) + ct
        n = eph.public_key().public_numbers()
        print((n.x.to_bytes(L, "big") + n.y.to_bytes(L, "big") + fields + tag(mkey, params[2], fields)).hex())
        return
    d, blob = int(sys.argv[6], 16), bytes.fromhex(sys.argv[7])
    me = ec.derive_private_key(d, curve())
    x, y = int.from_bytes(blob[:L], "big"), int.from_bytes(blob[L:2 * L], "big")
    eph = ec.EllipticCurvePublicNumbers(x, y, curve()).public_key()
    z = me.exchange(ec.ECDH(), eph).rjust(L, b"\0")
    key, iv, mkey, m = keys(params, z)
    a = struct.unpack(">I", blob[2 * L:2 * L + 4])[0]
    aad = blob[2 * L + 4:2 * L + 4 + a]
    p = struct.unpack(">I", blob[2 * L + 4 + a:2 * L + 8 + a])[0]
    ct = blob[2 * L + 8 + a:2 * L + 8 + a + p]
    if tag(mkey, params[2], blob[2 * L:2 * L + 8 + a + p]) != blob[2 * L + 8 + a + p:]:
        print("tag-mismatch")
        return
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    u = padding.PKCS7(128).unpadder()
    msg = u.update(dec.update(ct) + dec.finalize()) + u.finalize()
    print(aad.hex() or "-", msg.hex())


main()

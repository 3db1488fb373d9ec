#!/usr/bin/python3
# The crypto self-test's known answers: fixed inputs, and their expected
# outputs from python3-cryptography (never from Farrow). Prints the C++ data
# file tee/common_lib/crypto/sw_selftest_data.cpp; run it again only to
# change the inputs.
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM


def pattern(n, a, b):
    return bytes((a * i + b) & 0xFF for i in range(n))


def c_bytes(name, data):
    rows = [", ".join("0x%02x" % x for x in data[i:i + 12]) for i in range(0, len(data), 12)]
    return "const uint8_t %s[%d] = {\n    %s};\n" % (name, len(data), ",\n    ".join(rows))


def c_text(name, value):
    h = format(value, "x")
    if len(h) % 2:
        h = "0" + h
    parts = ['    "%s"' % h[i:i + 96] for i in range(0, len(h), 96)]
    return "const char %s[] =\n%s;\n" % (name, "\n".join(parts))


out = []
# HMAC: SHA-1 with a 16-byte key, SHA-512 with a 20-byte key, 128-byte messages.
for tag, algo, klen, a, b in (("Sha1", hashes.SHA1(), 16, 7, 1), ("Sha512", hashes.SHA512(), 20, 13, 5)):
    key, msg = pattern(klen, a, b), pattern(128, a + 2, b + 3)
    h = hmac.HMAC(key, algo)
    h.update(msg)
    out += [c_bytes("kHmac%sKey" % tag, key), c_bytes("kHmac%sMsg" % tag, msg), c_bytes("kHmac%sMac" % tag, h.finalize())]

# AES-256-CCM, 7-byte nonce, 32 bytes of associated data and of plaintext, 4-byte tag.
key, nonce, aad, pt = pattern(32, 3, 9), pattern(7, 5, 2), pattern(32, 11, 4), pattern(32, 17, 6)
ct = AESCCM(key, tag_length=4).encrypt(nonce, pt, aad)
out += [c_bytes("kAesKey", key), c_bytes("kAesNonce", nonce), c_bytes("kAesAad", aad), c_bytes("kAesPlain", pt),
        c_bytes("kAesCipher", ct[:32]), c_bytes("kAesTag", ct[32:])]

# Three-key triple DES, ECB, one block.
key, block = pattern(24, 29, 3), pattern(8, 31, 7)
enc = Cipher(algorithms.TripleDES(key), modes.ECB()).encryptor()
out += [c_bytes("kTdesKey", key), c_bytes("kTdesPlain", block), c_bytes("kTdesCipher", enc.update(block) + enc.finalize())]

# ECDH on P-384: a peer point, a private scalar, the shared secret.
curve = ec.SECP384R1()
priv = ec.derive_private_key(int.from_bytes(pattern(48, 37, 11), "big") % (2**383), curve)
peer = ec.derive_private_key(int.from_bytes(pattern(48, 41, 13), "big") % (2**383), curve)
pub = peer.public_key().public_numbers()
out += [c_bytes("kEcdhPeerX", pub.x.to_bytes(48, "big")), c_bytes("kEcdhPeerY", pub.y.to_bytes(48, "big")),
        c_bytes("kEcdhPrivate", priv.private_numbers().private_value.to_bytes(48, "big")),
        c_bytes("kEcdhSecret", priv.exchange(ec.ECDH(), peer.public_key()))]

# RSA-2048: the key as hexadecimal text, a 32-byte digest, its PKCS#1 v1.5 signature (SHA-256).
k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
p = k.private_numbers()
digest = pattern(32, 43, 17)
sig = k.sign(digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
for name, v in (("N", p.public_numbers.n), ("E", p.public_numbers.e), ("D", p.d), ("P", p.p), ("Q", p.q),
                ("Dp", p.dmp1), ("Dq", p.dmq1), ("Qinv", p.iqmp)):
    out.append(c_text("kRsa" + name, v))
out += [c_bytes("kRsaDigest", digest), c_bytes("kRsaSignature", sig)]

print("""// The crypto self-test's known answers (sw_selftest.cpp): fixed inputs and
// their expected outputs, computed once with python3-cryptography by
// tests/selftest_kat.py, never with this library.
#include "sw_selftest.h"

namespace kat {
""")
print("\n".join(out))
print("}  // namespace kat")

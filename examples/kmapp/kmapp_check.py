#!/usr/bin/python3
"""kmapp's inputs and outputs on the host, with the openssl command line
and python3-cryptography as the other side.

  kmapp_check.py inputs DIR   msg.bin, ec.p8 (openssl genpkey, then
                              openssl pkcs8 -topk8 -nocrypt -outform DER),
                              ec_pub.pem (openssl's own public key),
                              aes.key, hmac.key
  kmapp_check.py oaep DIR     oaep.ct: a secret (oaep.secret) encrypted with
                              openssl pkeyutl -encrypt under the exported
                              rsa.spki: OAEP, SHA-256 label hash, MGF1-SHA-1
  kmapp_check.py check DIR    the module's outputs, copied into DIR under
                              their own names, checked

Each check prints one JSON line {"check", "ok", "detail"}; the exit status
is 1 when any check failed.
"""
import hashlib
import hmac
import json
import os
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MSG = b"the module signs and seals this message"
AES_KEY = bytes(range(0x40, 0x60))
HMAC_KEY = b"a key of the module for its MAC"
SECRET = b"a secret only the module's RSA key opens"


def openssl(d, *args):
    r = subprocess.run(["openssl"] + list(args), cwd=d, capture_output=True)
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace").strip()


def write(d, name, data):
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def read(d, name):
    try:
        with open(os.path.join(d, name), "rb") as f:
            return f.read()
    except OSError:
        return b""


def inputs(d):
    write(d, "msg.bin", MSG)
    write(d, "aes.key", AES_KEY)
    write(d, "hmac.key", HMAC_KEY)
    for args in (["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ec.pem"],
                 ["pkcs8", "-topk8", "-nocrypt", "-outform", "DER", "-in", "ec.pem", "-out", "ec.p8"],
                 ["pkey", "-in", "ec.pem", "-pubout", "-out", "ec_pub.pem"]):
        rc, out = openssl(d, *args)
        if rc:
            print(out, file=sys.stderr)
            return 1
    return 0


def oaep(d):
    write(d, "oaep.secret", SECRET)
    rc, out = openssl(d, "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", "rsa.spki", "-in",
                      "oaep.secret", "-out", "oaep.ct", "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt",
                      "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha1")
    if rc:
        print(out, file=sys.stderr)
    return rc


def der_signature(rs):
    half = len(rs) // 2
    return encode_dss_signature(int.from_bytes(rs[:half], "big"), int.from_bytes(rs[half:], "big"))


def check(d):
    results = []

    def report(name, ok, detail=""):
        results.append(ok)
        print(json.dumps({"check": name, "ok": bool(ok), "detail": detail}), flush=True)

    # The exported keys load as DER SubjectPublicKeyInfo.
    for key, want in (("ec", "Public-Key: (256 bit)"), ("rsa", "Public-Key: (2048 bit)")):
        rc, out = openssl(d, "pkey", "-pubin", "-inform", "DER", "-in", key + ".spki", "-text", "-noout")
        report(key + " spki loads", rc == 0 and want in out, out[:200])
        openssl(d, "pkey", "-pubin", "-inform", "DER", "-in", key + ".spki", "-out", key + "_spki.pem")
    # ECDSA-SHA256 (r || s as DER) with openssl dgst, for the generated key
    # and for the imported PKCS#8 key against openssl's own public key.
    for name, sig, pub in (("ec sign", "ec.sig", "ec_spki.pem"), ("p8 sign", "p8.sig", "ec_pub.pem")):
        rs = read(d, sig)
        write(d, sig + ".der", der_signature(rs) if len(rs) == 64 else b"")
        rc, out = openssl(d, "dgst", "-sha256", "-verify", pub, "-signature", sig + ".der", "msg.bin")
        report(name + " verifies", rc == 0 and "Verified OK" in out, out)
    # RSA-PSS-SHA256, salt 32, with openssl pkeyutl over the message's digest.
    write(d, "msg.sha256", hashlib.sha256(MSG).digest())
    rc, out = openssl(d, "pkeyutl", "-verify", "-pubin", "-inkey", "rsa_spki.pem", "-in", "msg.sha256", "-sigfile",
                      "rsa.sig", "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32", "-pkeyopt",
                      "digest:sha256")
    report("rsa pss verifies", rc == 0 and "Signature Verified Successfully" in out, out)
    # The secret openssl encrypted came back.
    report("oaep decrypts", read(d, "oaep.pt") == SECRET, read(d, "oaep.pt").hex())
    # AES-256-GCM: the nonce the key master returned, the tag appended.
    try:
        plain = AESGCM(AES_KEY).decrypt(read(d, "aes.nonce"), read(d, "aes.ct"), None)
        report("aes-gcm decrypts", plain == MSG, plain.hex())
    except Exception as e:
        report("aes-gcm decrypts", False, repr(e))
    mac = read(d, "hmac.mac")
    report("hmac equals python's", mac == hmac.new(HMAC_KEY, MSG, hashlib.sha256).digest(), mac.hex())
    return 0 if all(results) else 1


def main(argv):
    steps = {"inputs": inputs, "oaep": oaep, "check": check}
    if len(argv) != 3 or argv[1] not in steps:
        print(__doc__, file=sys.stderr)
        return 2
    return steps[argv[1]](argv[2])


if __name__ == "__main__":
    sys.exit(main(sys.argv))

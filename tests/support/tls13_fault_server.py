#!/usr/bin/env python3
"""A scripted TLS 1.3 server (RFC 8446) for the secure-socket tests: each
accepted connection plays the next case of --cases, a clean handshake bent
by one fault, and one JSON line per case reports what the client sent back
(its alerts, plaintext or decrypted, and whether it closed).

  tls13_fault_server.py --listen 0.0.0.0:4433 --cert ecserver.pem --key ecserver.key
                        --cases clean,wrong_finished,...

Suite TLS_AES_128_GCM_SHA256; group x25519 when the client offers a share
of it, else secp256r1; an ECDSA P-256 certificate signing with
ecdsa_secp256r1_sha256. After the handshake every line of application data
comes back reversed (as `openssl s_server -rev` does), except the first
line of a case that breaks a rule after the handshake: its records answer
that line. Prints "listening"
when ready. The crypto primitives are python3-cryptography's; HKDF is
HMAC of the standard library.
"""
import argparse
import hashlib
import hmac
import json
import socket
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HRR_RANDOM = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")
X25519, SECP256R1 = 0x1D, 0x17
P256 = 2**256 - 2**224 + 2**192 + 2**96 - 1
ECDSA_SHA256 = 0x0403


# ---- wire helpers ----------------------------------------------------------

def u8(v):
    return bytes([v])


def u16(v):
    return struct.pack(">H", v)


def u24(v):
    return struct.pack(">I", v)[1:]


def vec8(b):
    return u8(len(b)) + b


def vec16(b):
    return u16(len(b)) + b


def ext(kind, data):
    return u16(kind) + vec16(data)


def handshake(kind, body):
    return u8(kind) + u24(len(body)) + body


def record(kind, body, length=None):
    return u8(kind) + b"\x03\x03" + u16(len(body) if length is None else length) + body


# ---- key schedule (RFC 8446 section 7, SHA-256) ------------------------------

def hkdf_extract(salt, ikm):
    return hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()


def hkdf_expand_label(secret, label, context, length):
    info = u16(length) + vec8(b"tls13 " + label.encode()) + vec8(context)
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + u8(i), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def derive_secret(secret, label, transcript):
    return hkdf_expand_label(secret, label, hashlib.sha256(transcript).digest(), 32)


class Direction:
    """One direction's AEAD key, IV and sequence number."""

    def __init__(self, secret):
        self.secret = secret
        self.aead = AESGCM(hkdf_expand_label(secret, "key", b"", 16))
        self.iv = hkdf_expand_label(secret, "iv", b"", 12)
        self.seq = 0

    def nonce(self):
        n = bytes(4) + struct.pack(">Q", self.seq)
        self.seq += 1
        return bytes(a ^ b for a, b in zip(self.iv, n))

    def seal(self, inner_type, plaintext, pad=0):
        inner = plaintext + u8(inner_type) + bytes(pad)
        header = record(23, b"", len(inner) + 16)
        return header + self.aead.encrypt(self.nonce(), inner, header)

    def open(self, header, body):
        """The inner type and content, or None when the record does not open."""
        try:
            inner = self.aead.decrypt(self.nonce(), body, header)
        except Exception:
            self.seq -= 1
            return None
        inner = inner.rstrip(b"\0")
        return (inner[-1], inner[:-1]) if inner else (0, b"")

    def updated(self):
        return Direction(hkdf_expand_label(self.secret, "traffic upd", b"", 32))


def verify_data(base_secret, transcript):
    key = hkdf_expand_label(base_secret, "finished", b"", 32)
    return hmac.new(key, hashlib.sha256(transcript).digest(), hashlib.sha256).digest()


# ---- the client's records ----------------------------------------------------

class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.eof = False

    def record(self):
        """(header, body) of the next record, or None at the end."""
        while len(self.buf) < 5 or len(self.buf) < 5 + struct.unpack(">H", self.buf[3:5])[0]:
            try:
                more = self.sock.recv(65536)
            except (socket.timeout, OSError):
                more = b""
            if not more:
                self.eof = True
                return None
            self.buf += more
        n = 5 + struct.unpack(">H", self.buf[3:5])[0]
        rec, self.buf = self.buf[:n], self.buf[n:]
        return rec[:5], rec[5:]


def parse_client_hello(msg):
    """The fields of a ClientHello message (header included) the server uses."""
    p = 4 + 2 + 32
    sid = msg[p + 1:p + 1 + msg[p]]
    p += 1 + msg[p]
    n = struct.unpack(">H", msg[p:p + 2])[0]
    suites = [struct.unpack(">H", msg[p + 2 + i:p + 4 + i])[0] for i in range(0, n, 2)]
    p += 2 + n
    p += 1 + msg[p]
    end = p + 2 + struct.unpack(">H", msg[p:p + 2])[0]
    p += 2
    exts, shares = {}, {}
    while p < end:
        kind, n = struct.unpack(">HH", msg[p:p + 4])
        data = msg[p + 4:p + 4 + n]
        exts[kind] = data
        p += 4 + n
        if kind == 51:
            q = 2
            while q < len(data):
                group, klen = struct.unpack(">HH", data[q:q + 4])
                shares[group] = data[q + 4:q + 4 + klen]
                q += 4 + klen
    return {"session_id": sid, "suites": suites, "exts": exts, "shares": shares}


# ---- one connection ------------------------------------------------------------

class Conn:
    """A handshake with hook points; a case sets the hooks it bends."""

    def __init__(self, sock, cert_der, key):
        self.sock, self.cert_der, self.key = sock, cert_der, key
        self.reader = Reader(sock)
        self.alerts, self.notes = [], []
        # Hooks (identity by default).
        self.random = lambda r: r
        self.sh_exts = lambda e: e
        self.sh_msg = lambda m: m        # the ServerHello message, header included
        self.sh_record = lambda r: r     # its record
        self.share = lambda group, pub: pub  # the server's key_exchange bytes
        self.ee_exts = lambda e: e
        self.msg = {}             # name ("ee", "cert", "cv", "fin") -> function(message) -> message
        self.flight = None        # function(messages) -> records after the ServerHello
        self.after_sh = b""       # raw bytes sent right after the ServerHello record
        self.post = None          # function(conn) -> bytes sent in answer to the first line
        self.truncate = None      # function(ServerHello record length) -> bytes sent before closing
        self.tls12 = False        # a ServerHello without supported_versions
        self.hrr = []             # functions(ClientHello) -> a HelloRetryRequest's extensions, one a retry
        self.after_ee = []        # handshake messages between EncryptedExtensions and Certificate

    def send(self, data):
        self.sock.sendall(data)

    def server_hello(self, ch, group, pub):
        exts = [] if self.tls12 else [ext(43, b"\x03\x04")]
        exts.append(ext(51, u16(group) + vec16(self.share(group, pub))))
        exts = self.sh_exts(exts)
        body = (b"\x03\x03" + self.random(bytes(range(0x40, 0x60))) + vec8(ch["session_id"]) +
                u16(0x1301) + b"\x00" + vec16(b"".join(exts)))
        return self.sh_msg(handshake(2, body))

    def run(self):
        first = self.reader.record()
        if not first or first[0][0] != 22 or first[1][0] != 1:
            self.notes.append("no ClientHello")
            return
        ch_msg = first[1]
        ch = parse_client_hello(ch_msg)
        prefix = b""  # after retry requests: message_hash(ClientHello1), the retries, the hellos between
        for make in self.hrr:
            exts = make(ch)
            hrr = handshake(2, b"\x03\x03" + HRR_RANDOM + vec8(ch["session_id"]) + u16(0x1301) + b"\x00" +
                            vec16(b"".join(exts)))
            prefix += (handshake(254, hashlib.sha256(ch_msg).digest()) if not prefix else ch_msg) + hrr
            self.send(record(22, hrr))
            got = self.next_record()
            if got is None or got[0] != 22:
                self.drain()
                return
            ch_msg = got[1]
            ch = parse_client_hello(ch_msg)
        if X25519 in ch["shares"]:
            group = X25519
            priv = x25519.X25519PrivateKey.generate()
            pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            shared = priv.exchange(x25519.X25519PublicKey.from_public_bytes(ch["shares"][X25519]))
        else:
            group = SECP256R1
            priv = ec.generate_private_key(ec.SECP256R1())
            pub = priv.public_key().public_bytes(serialization.Encoding.X962,
                                                 serialization.PublicFormat.UncompressedPoint)
            peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), ch["shares"][SECP256R1])
            shared = priv.exchange(ec.ECDH(), peer)
        sh = self.server_hello(ch, group, pub)
        transcript = prefix + ch_msg + sh
        early = hkdf_extract(None, bytes(32))
        hs = hkdf_extract(derive_secret(early, "derived", b""), shared)
        s_hs = derive_secret(hs, "s hs traffic", transcript)
        c_hs = derive_secret(hs, "c hs traffic", transcript)
        master = hkdf_extract(derive_secret(hs, "derived", b""), bytes(32))
        self.enc, self.dec = Direction(s_hs), Direction(c_hs)

        msgs = []

        def add(name, m):
            nonlocal transcript
            m = self.msg.get(name, lambda x: x)(m)
            transcript += m
            msgs.append((name, m))

        add("ee", handshake(8, vec16(b"".join(self.ee_exts([])))))
        for m in self.after_ee:
            add("extra", m)
        entry = vec24(self.cert_der) + vec16(b"")
        add("cert", handshake(11, vec8(b"") + vec24(entry)))
        signed = b"\x20" * 64 + b"TLS 1.3, server CertificateVerify\x00" + hashlib.sha256(transcript).digest()
        sig = self.key.sign(signed, ec.ECDSA(hashes.SHA256()))
        add("cv", handshake(15, u16(ECDSA_SHA256) + vec16(sig)))
        add("fin", handshake(20, verify_data(s_hs, transcript)))
        s_ap = derive_secret(master, "s ap traffic", transcript)
        c_ap = derive_secret(master, "c ap traffic", transcript)
        plain = [m for _, m in msgs]
        recs = self.flight(plain) if self.flight else [self.enc.seal(22, m) for m in plain]
        sh_rec = self.sh_record(record(22, sh))
        wire = sh_rec + self.after_sh + b"".join(recs)
        if self.truncate is not None:
            self.send(wire[:self.truncate(len(sh_rec))])
            self.sock.shutdown(socket.SHUT_WR)
            self.drain()
            return
        self.send(wire)
        client_fin = handshake(20, verify_data(c_hs, transcript))
        # The client's answer: its Finished under the handshake key, or an alert.
        while True:
            got = self.next_record()
            if got is None or got[0] == 21:
                self.drain()
                return
            if got[0] == 22:
                if got[1] != client_fin:
                    self.notes.append("client Finished does not verify")
                    return
                break
        self.enc, self.dec = Direction(s_ap), Direction(c_ap)
        self.echo()

    def next_record(self):
        """(inner type, content) of the client's next record; alerts are kept."""
        while True:
            got = self.reader.record()
            if got is None:
                return None
            header, body = got
            if header[0] == 20:
                continue  # the compatibility change_cipher_spec
            if header[0] == 23:
                opened = self.dec.open(header, body)
                if opened is None:
                    self.notes.append("record of %d bytes does not open" % len(body))
                    return None
                kind, content = opened
            else:
                kind, content = header[0], body
            if kind == 21:
                self.alerts.append(list(content[:2]) if len(content) == 2 else ["bad", content.hex()])
            return kind, content

    def drain(self):
        while self.next_record() is not None:
            pass

    def echo(self):
        pending = b""
        while True:
            got = self.next_record()
            if got is None:
                return
            kind, content = got
            if kind == 23:
                pending += content
                while b"\n" in pending:
                    line, _, pending = pending.partition(b"\n")
                    if self.post:  # the case's records answer the first line
                        self.send(self.post(self))
                        self.post = None
                    else:
                        self.send(self.enc.seal(23, line[::-1] + b"\n"))
            elif kind == 22 and content[:1] == b"\x18":
                self.dec = self.dec.updated()


def vec24(b):
    return u24(len(b)) + b


# ---- the cases ----------------------------------------------------------------------

def replace_ext(kind, data):
    return lambda exts: [e if struct.unpack(">H", e[:2])[0] != kind else ext(kind, data) for e in exts]


def bend_byte(at, delta):
    """Changes the byte at offset `at` of a message by delta (a length field)."""
    return lambda m: m[:at] + u8((m[at] + delta) & 0xFF) + m[at + 1:]


def flip_last(b):
    return b[:-1] + u8(b[-1] ^ 1)


def sh_ext_block_at(m):
    """Offset of the extension block's length in a ServerHello message."""
    return 4 + 2 + 32 + 1 + m[38] + 2 + 1


def cert_entry_ext(extension):
    """A Certificate whose one entry carries `extension`."""
    def bend(m):
        ctx = m[4]
        entry = m[4 + 1 + ctx + 3:]
        der = entry[3:3 + struct.unpack(">I", b"\0" + entry[:3])[0]]
        return handshake(11, vec8(m[5:5 + ctx]) + vec24(vec24(der) + vec16(extension)))
    return bend


SIG_ALGS = ext(13, vec16(u16(ECDSA_SHA256) + u16(0x0804)))


def cert_request(context, exts, stretch=0):
    """A CertificateRequest; stretch lengthens its extension block's length."""
    return handshake(13, vec8(context) + u16(len(exts) + stretch) + exts)


def retry(group):
    """A HelloRetryRequest's extensions asking for a share of group."""
    return lambda ch: [ext(43, b"\x03\x04"), ext(51, u16(group))]


def setup(c, name):
    """Bends connection c for the case; False for an unknown name."""
    def sentinel(tail):
        return lambda r: r[:24] + b"DOWNGRD" + tail

    def set_(**kw):
        return lambda: [setattr(c, k, v) for k, v in kw.items()]

    def msg(**kw):
        return lambda: c.msg.update(kw)

    post = lambda f: set_(post=f)
    cases = {
        "clean": lambda: None,
        # Records and their headers.
        "truncated_header": set_(truncate=lambda sh_len: 3),
        "truncated_protected_header": set_(truncate=lambda sh_len: sh_len + 4),
        "plaintext_record_16385": set_(sh_record=lambda r: record(22, r[5:] + bytes(16385 - (len(r) - 5)))),
        "protected_record_over_limit": set_(flight=lambda msgs: [record(23, bytes(16384 + 45 + 1))]),
        "plaintext_unknown_type": set_(sh_record=lambda r: record(24, r[5:])),
        "appdata_before_server_hello": set_(sh_record=lambda r: record(23, bytes(40))),
        "plaintext_after_server_hello": set_(flight=lambda msgs: [record(22, msgs[0])]),
        "protected_unknown_inner_type": set_(flight=lambda msgs: [c.enc.seal(99, msgs[0])]),
        "alert_of_three_bytes": set_(after_sh=record(21, b"\x02\x28\x00")),
        # Lengths inside handshake messages.
        "server_hello_session_id_33": set_(sh_msg=lambda m: m[:38] + u8(33) + m[39:]),
        "server_hello_extensions_past_end": set_(sh_msg=lambda m: bend_byte(sh_ext_block_at(m) + 1, 1)(m)),
        "server_hello_longer_than_record": set_(sh_msg=lambda m: m[:1] + u24(len(m) - 4 + 20) + m[4:]),
        "ee_list_past_end": msg(ee=bend_byte(5, 1)),
        "certificate_list_past_end": msg(cert=bend_byte(7, 1)),
        "certificate_verify_signature_past_end": msg(cv=bend_byte(7, 1)),
        "finished_one_byte_short": msg(fin=lambda m: m[:3] + u8(m[3] - 1) + m[4:-1]),
        "certificate_request_extensions_past_end": set_(after_ee=[cert_request(b"", SIG_ALGS, 1)]),
        "certificate_request_with_context": set_(after_ee=[cert_request(b"\x07", SIG_ALGS)]),
        "certificate_request_without_signature_algorithms": set_(after_ee=[cert_request(b"", b"")]),
        "ticket_length_past_end": post(lambda k: k.enc.seal(22, handshake(4, bytes(8) + vec8(b"n") + u16(10) + b"abc" +
                                                                               u16(0)))),
        # Extensions never sent, out of place or twice.
        "sh_alpn_never_sent": set_(sh_exts=lambda e: e + [ext(16, b"\x00\x03\x02h2")]),
        "sh_pre_shared_key_never_offered": set_(sh_exts=lambda e: e + [ext(41, b"\x00\x00")]),
        "sh_without_key_share": set_(sh_exts=lambda e: e[:1]),
        "sh_key_share_twice": set_(sh_exts=lambda e: e + [e[1]]),
        "ee_alpn_never_sent": set_(ee_exts=lambda e: e + [ext(16, b"\x00\x03\x02h2")]),
        "ee_early_data_never_offered": set_(ee_exts=lambda e: e + [ext(42, b"")]),
        "ee_server_name_twice": set_(ee_exts=lambda e: e + [ext(0, b""), ext(0, b"")]),
        "certificate_entry_key_share": msg(cert=cert_entry_ext(ext(51, b""))),
        # The downgrade sentinel.
        "downgrade_sentinel_tls13": set_(random=sentinel(b"\x01")),
        "downgrade_sentinel_tls12": set_(random=sentinel(b"\x00"), tls12=True),
        # Retry requests (the client offers no share with option 6).
        "hrr_then_hello": set_(hrr=[retry(SECP256R1)]),
        "hrr_twice": set_(hrr=[retry(SECP256R1), retry(0x18)]),
        "hrr_for_group_already_shared": set_(hrr=[lambda ch: retry(next(iter(ch["shares"])))(ch)]),
        "hrr_without_change": set_(hrr=[lambda ch: [ext(43, b"\x03\x04")]]),
        # Key shares.
        "x25519_share_31_bytes": set_(share=lambda g, pub: pub[:31]),
        "x25519_share_all_zero": set_(share=lambda g, pub: bytes(32)),
        "p256_share_short": set_(share=lambda g, pub: pub[:64]),
        "p256_share_off_curve": set_(share=lambda g, pub: flip_last(pub)),
        "p256_share_infinity": set_(share=lambda g, pub: b"\x00"),
        "p256_share_x_is_p": set_(share=lambda g, pub: b"\x04" + P256.to_bytes(32, "big") + (1).to_bytes(32, "big")),
        "share_of_group_not_offered": set_(sh_exts=replace_ext(51, u16(X25519) + vec16(bytes(range(1, 33))))),
        # Authentication.
        "certificate_verify_bad_signature": msg(cv=flip_last),
        "wrong_finished": msg(fin=flip_last),
        # After the handshake.
        "ccs_after_handshake": post(lambda k: record(20, b"\x01")),
        "zero_length_appdata_then_line": post(lambda k: k.enc.seal(23, b"") + k.enc.seal(23, b"after empty\n")),
        "all_zero_plaintext": post(lambda k: k.enc.seal(0, b"", pad=8)),
        "appdata_16385": post(lambda k: k.enc.seal(23, bytes(16385))),
        "key_update_request_2": post(lambda k: k.enc.seal(22, handshake(24, b"\x02"))),
        "key_update_two_bytes": post(lambda k: k.enc.seal(22, handshake(24, b"\x00\x00"))),
        "ticket_empty": post(lambda k: k.enc.seal(22, handshake(4, bytes(8) + vec8(b"") + u16(0) + u16(0)))),
        "record_bad_tag": post(lambda k: flip_last(k.enc.seal(23, b"x\n"))),
    }
    if name not in cases:
        return False
    cases[name]()
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--cases", required=True)
    ap.add_argument("--timeout", type=float, default=15.0)
    a = ap.parse_args()
    cert = x509.load_pem_x509_certificate(open(a.cert, "rb").read())
    cert_der = cert.public_bytes(serialization.Encoding.DER)
    key = serialization.load_pem_private_key(open(a.key, "rb").read(), password=None)
    host, _, port = a.listen.rpartition(":")
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((host, int(port)))
    lsock.listen(4)
    names = a.cases.split(",")
    for n in names:
        if not setup(Conn(None, b"", None), n):
            print(json.dumps({"error": "unknown case " + n}), flush=True)
            return 2
    print("listening", flush=True)
    for name in names:
        sock, _ = lsock.accept()
        sock.settimeout(a.timeout)
        conn = Conn(sock, cert_der, key)
        setup(conn, name)
        try:
            conn.run()
        except Exception as e:  # a client answer the script did not expect
            conn.notes.append("%s: %s" % (type(e).__name__, e))
        sock.close()
        print(json.dumps({"case": name, "alerts": conn.alerts, "eof": conn.reader.eof, "notes": conn.notes}),
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A scripted MQTT broker that plays one fault, for the AT MQTT tests.

fault_broker.py <port> <fault>

It accepts one client at a time, answers CONNECT with CONNACK (or with the
refusal the fault names), PINGREQ with PINGRESP, and answers SUBSCRIBE and
PUBLISH as the fault says; "ready" is printed once it listens.
"""
import socket
import sys


def remain(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(first, body=b""):
    return bytes([first]) + remain(len(body)) + body


def read_packet(conn):
    head = conn.recv(1)
    if not head:
        return None, None
    n, mult = 0, 1
    while True:
        b = conn.recv(1)
        if not b:
            return None, None
        n += (b[0] & 0x7F) * mult
        mult *= 128
        if not b[0] & 0x80:
            break
    body = b""
    while len(body) < n:
        chunk = conn.recv(n - len(body))
        if not chunk:
            return None, None
        body += chunk
    return head[0], body


# Bytes sent in place of the SUBACK, for the faults of the stream.
ON_SUBSCRIBE = {
    "remain4": b"\x30\x80\x80\x80\x01",
    "remain5": b"\x30\xff\xff\xff\xff\x7f",
    "topic_past": b"\x30\x03\x00\x05\x74",
    "id_past": b"\x32\x04\x00\x01\x74\x00",
    "connect": b"\x10\x00",
    "subscribe": b"\x82\x05\x00\x01\x00\x01\x61",
    "long_suback": b"\x90" + remain(1500) + b"\x00\x0b" + b"\x01" * 1498,
    "short_puback": b"\x40\x01\x00",
}


def serve(conn, fault):
    kind, _ = read_packet(conn)
    if kind is None or kind >> 4 != 1:
        return
    code = int(fault[7:]) if fault.startswith("connack") else 0
    conn.sendall(packet(0x20, bytes([0, code])))
    if code:
        return
    while True:
        kind, body = read_packet(conn)
        if kind is None:
            return
        t = kind >> 4
        if t == 8:
            pid = body[0:2]
            if fault in ON_SUBSCRIBE:
                conn.sendall(ON_SUBSCRIBE[fault])
            elif fault == "cut":
                conn.sendall(b"\x30\x0a\x00\x03a/b")
                conn.close()
                return
            elif fault == "suback_id":
                conn.sendall(packet(0x90, b"\x12\x34\x01"))
            else:
                conn.sendall(packet(0x90, pid + b"\x01"))
        elif t == 3:
            qos = (kind >> 1) & 3
            tlen = body[0] << 8 | body[1]
            pid = body[2 + tlen:4 + tlen]
            wrong = bytes([pid[0] ^ 0xff, pid[1]]) if qos else b""
            if qos == 1:
                conn.sendall(packet(0x40, wrong if fault == "puback_id" else pid))
            elif qos == 2:
                conn.sendall(packet(0x50, pid))
        elif t == 6:  # PUBREL
            pid = body[0:2]
            conn.sendall(packet(0x70, bytes([pid[0] ^ 0xff, pid[1]]) if fault == "pubcomp_id" else pid))
        elif t == 12:
            if fault != "no_pingresp":
                conn.sendall(b"\xd0\x00")
        elif t == 14:
            return


def main():
    port, fault = int(sys.argv[1]), sys.argv[2]
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(4)
    print("ready", flush=True)
    while True:
        conn, _ = s.accept()
        try:
            serve(conn, fault)
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()

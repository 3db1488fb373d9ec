#!/usr/bin/python3
"""A TCP proxy that re-cuts a TLS server's plaintext handshake records.

  tls_record_splitter.py <listen address> <port> <server address> <port> <size>

Each connection accepted on the listening address is joined to the server.
What the client sends passes unchanged. What the server sends is read
record by record: its handshake records (type 22) up to its first
ChangeCipherSpec or application-data record - the ServerHello of TLS 1.3,
the whole first flight of TLS 1.2 - go on cut into records of at most
<size> bytes each (the handshake bytes unchanged, in order); everything
from that record on passes as it came. A ChangeCipherSpec that follows a
TLS 1.3 HelloRetryRequest passes alone: the second ServerHello after it is
plaintext too and is cut the same way ("retry" is printed then). Prints
"listening" when ready.
"""
import socket
import sys
import threading

LISTEN, LPORT, SERVER, SPORT, SIZE = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


# The random of a ServerHello that is a HelloRetryRequest (RFC 8446 4.1.3).
RETRY_RANDOM = bytes.fromhex("CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C")


def split_server(server, client):
    handshake = b""  # the handshake bytes so far, to find a HelloRetryRequest
    try:
        while True:
            head = read_exact(server, 5)
            if head is None:
                break
            body = read_exact(server, head[3] << 8 | head[4])
            if body is None:
                break
            if head[0] != 22:
                client.sendall(head + body)
                retried = handshake[:1] == b"\x02" and handshake[6:38] == RETRY_RANDOM
                if head[0] == 20 and retried:
                    print("retry", flush=True)
                    handshake = handshake[4 + int.from_bytes(handshake[1:4], "big"):]
                    continue  # the second ServerHello comes in plaintext
                break  # the rest passes as it comes
            handshake += body
            out = b""
            for at in range(0, len(body), SIZE):
                piece = body[at:at + SIZE]
                out += head[:3] + len(piece).to_bytes(2, "big") + piece
            client.sendall(out)
    except OSError:
        return client.close()
    pump(server, client)


def serve(client):
    try:
        server = socket.create_connection((SERVER, SPORT))
    except OSError:
        return client.close()
    threading.Thread(target=pump, args=(client, server), daemon=True).start()
    split_server(server, client)


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((LISTEN, LPORT))
listener.listen(8)
print("listening", flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()

#!/usr/bin/python3
"""The HTTP tests' server: plain HTTP on port 8080 and, given a certificate
and key, TLS on 8443 (up to TLS 1.3) and 8444 (TLS 1.2 only), all serving
files from a folder and a few scripted answers. Each request's head is kept
in <root>/last_head.txt.

  GET/HEAD /<file>   the file (application/octet-stream)
  PUT /<file>        stores the body (201), DELETE /<file> removes it (200)
  POST /echo         answers the body back (text/plain)
  GET /chunked       "hello world, chunked" in three chunks, size lines split
  GET /auth          401 unless Basic tester:secret, then "welcome"
  GET /moved         301 with a Location and a 5-byte body
  GET /noclen        a body without length, ended by the close
  GET /close         closes before any status line
  GET /stall         promises 100 bytes, sends 10 and stalls
  GET /short         promises 100 bytes, sends 10 and closes
  GET /odd<n>        odd status and header lines (see ODD)
  GET /cut/<length>/<sent>/<end>
                     promises <length> bytes, sends <sent> bytes of the
                     pattern i % 251 (fewer or more than promised) and ends
                     with <end>: fin (a close; over TLS without
                     close_notify), rst (a reset) or notify (close_notify,
                     then the close without waiting for the client's)
  GET /chunkcut      a chunked body closed after its first chunk
"""
import base64
import os
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time

ROOT = sys.argv[1]
CERT = sys.argv[2] if len(sys.argv) > 3 else None
KEY = sys.argv[3] if len(sys.argv) > 3 else None

ODD = {
    # lower-case header names, no reason phrase
    "1": b"HTTP/1.1 200\r\ncontent-length: 5\r\ncontent-type: text/odd\r\n\r\nabcde",
    # Content-Length after other text on its line: taken as 0
    "2": b"HTTP/1.1 200 OK\r\nX-Note: Content-Length: 7\r\n\r\nabcdefg",
    # a bare "Content-Type:" line and a status line that is only text
    "3": b"HTTP/1.1 200 OK\r\nContent-Type:\r\nContent-Length: 2\r\n\r\nok",
    "4": b"garbage\r\n\r\n",
}


class Handler(socketserver.BaseRequestHandler):
    def read_head(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(4096)
            if not chunk:
                return None, b""
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        return head.decode("latin-1"), rest

    def read_body(self, rest, length):
        while len(rest) < length:
            chunk = self.request.recv(65536)
            if not chunk:
                break
            rest += chunk
        return rest[:length]

    def answer(self, status, body=b"", ctype="text/plain", extra=""):
        head = "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%sConnection: close\r\n\r\n" % (
            status, ctype, len(body), extra)
        self.request.sendall(head.encode() + body)

    def handle(self):
        head, rest = self.read_head()
        if head is None:
            return
        with open(os.path.join(ROOT, "last_head.txt"), "w", encoding="latin-1") as f:
            f.write(head)
        lines = head.split("\r\n")
        method, path, _ = lines[0].split(" ", 2)
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        length = int(fields.get("content-length", "0") or 0)
        body = self.read_body(rest, length) if length else b""
        name = path.lstrip("/")
        if path == "/echo":
            return self.answer("200 OK", body)
        if path == "/chunked":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
            for piece in (b"6\r", b"\nhello \r\n", b"6", b"\r\nworld,", b"\r\n8\r\n chunked\r\n", b"0\r\n\r\n"):
                self.request.sendall(piece)
                time.sleep(0.05)
            return
        if path == "/auth":
            want = "Basic " + base64.b64encode(b"tester:secret").decode()
            if fields.get("authorization") != want:
                return self.answer("401 Unauthorized", b"", extra='WWW-Authenticate: Basic realm="t"\r\n')
            return self.answer("200 OK", b"welcome")
        if path == "/moved":
            return self.answer("301 Moved Permanently", b"moved", extra="Location: /f.bin\r\n")
        if path == "/noclen":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nno length here")
            return
        if path == "/close":
            return
        if path == "/short":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
            return
        if path == "/stall":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
            time.sleep(30)
            return
        if path.startswith("/cut/"):
            _, _, length, sent, end = path.split("/")
            self.request.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %s\r\n\r\n" % length).encode())
            try:
                self.request.sendall(bytes(i % 251 for i in range(int(sent))))
                if end == "rst":
                    self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.request.close()
                elif end == "notify":
                    # close_notify without waiting for the client's, then the close
                    self.request.setblocking(False)
                    try:
                        self.request.unwrap()
                    except ssl.SSLWantReadError:
                        pass
            except (OSError, ValueError):
                pass  # the client ended first (it read all it wanted)
            return
        if path == "/chunkcut":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n")
            return
        if path.startswith("/odd"):
            self.request.sendall(ODD[path[4:]])
            return
        file = os.path.join(ROOT, name)
        if "/" in name or name.startswith("."):
            return self.answer("403 Forbidden")
        if method == "PUT":
            with open(file, "wb") as f:
                f.write(body)
            return self.answer("201 Created")
        if method == "DELETE":
            if not os.path.exists(file):
                return self.answer("404 Not Found")
            os.unlink(file)
            return self.answer("200 OK")
        if not os.path.exists(file):
            return self.answer("404 Not Found")
        with open(file, "rb") as f:
            data = f.read()
        if method == "HEAD":
            self.request.sendall(("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                  "Content-Length: %d\r\n\r\n" % len(data)).encode())
            return
        self.answer("200 OK", data, "application/octet-stream")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


class TlsServer(Server):
    highest = None

    def get_request(self):
        sock, addr = super().get_request()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(CERT, KEY)
        if self.highest:
            # The module's TLS 1.2 suites need DHE (its library has no
            # static RSA key exchange): the RFC 7919 group.
            context.maximum_version = self.highest
            context.load_dh_params(DH_PARAMS)
        return context.wrap_socket(sock, server_side=True), addr


class Tls12Server(TlsServer):
    highest = ssl.TLSVersion.TLSv1_2


servers = [Server(("0.0.0.0", 8080), Handler)]
if CERT:
    DH_PARAMS = os.path.join(ROOT, "dh.pem")
    subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048",
                    "-out", DH_PARAMS], check=True)
    servers.append(TlsServer(("0.0.0.0", 8443), Handler))
    servers.append(Tls12Server(("0.0.0.0", 8444), Handler))
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("listening", flush=True)
servers[0].serve_forever()

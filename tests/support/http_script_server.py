#!/usr/bin/env python3
"""A scripted HTTP/1.1 server for the HTTP client's tests: the request path
picks the answer and how it is cut into sends.

  /chunked          chunks of 1, 15, 4096, 10000, 3 and 20000 bytes of the
                    pattern, sent 7 bytes, then 1000, then 7 ..., so size
                    lines and CRLFs are cut across reads
  /echo             200 with the request's body
  /len/<n>          <n> bytes of the pattern with Content-Length
  /status99, /status1000   status codes outside 100 to 999
  /bigheader        a header of 9000 bytes
  /badchunk         a chunk size with an extension
  /close            Content-Length 1000, 9 bytes, then the connection closes
  /stall            Content-Length 10, 3 bytes, then nothing
  CONNECT <h>:<p>   200 without a body, then the connection is a tunnel to
                    <h>:<p> (a proxy for the client's proxy connect)
  http://<h>:<p>/x  answered as /x (a forward proxy serving itself)

The pattern's byte i is 'a' + (7 i + i // 251) mod 26. Usage:
http_script_server.py <address> <port> [--tls <cert> <key> [1.2|1.3]];
prints "listening" when ready. With --tls every connection is TLS (only
the version given, else any), the certificate and key PEM files.
"""
import select
import socket
import socketserver
import ssl
import sys
import time

TLS = None

CHUNKS = (1, 15, 4096, 10000, 3, 20000)


def pattern(start, n):
    return bytes(ord('a') + (7 * i + i // 251) % 26 for i in range(start, start + n))


class Handler(socketserver.BaseRequestHandler):
    def send(self, data, piece=1 << 20, pause=0.0):
        for off in range(0, len(data), piece):
            self.request.sendall(data[off:off + piece])
            if pause:
                time.sleep(pause)

    def tunnel(self, target):
        host, _, port = target.rpartition(':')
        try:
            far = socket.create_connection((host, int(port)), timeout=5)
        except (OSError, ValueError):
            self.send(b'HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n')
            return
        self.send(b'HTTP/1.1 200 Connection established\r\n\r\n')
        ends = (self.request, far)
        with far:
            while True:
                ready, _, _ = select.select(ends, (), ())
                for r in ready:
                    data = r.recv(65536)
                    if not data:
                        return
                    (far if r is self.request else self.request).sendall(data)

    def answer(self, method, path, body):
        if method == 'CONNECT':
            self.tunnel(path)
            return False
        if path.startswith('http://'):
            path = '/' + path[7:].partition('/')[2]
        if path == '/chunked':
            coded = b''
            at = 0
            for n in CHUNKS:
                coded += b'%x\r\n' % n + pattern(at, n) + b'\r\n'
                at += n
            coded += b'0\r\n\r\n'
            self.send(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n')
            off, odd = 0, False
            while off < len(coded):
                n = 1000 if odd else 7
                self.send(coded[off:off + n])
                off += n
                odd = not odd
                time.sleep(0.003)
            return True
        if path == '/echo':
            self.send(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(body) + body)
            return True
        if path.startswith('/len/'):
            n = int(path[5:])
            head = b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % n
            self.send(head + (b'' if method == 'HEAD' else pattern(0, n)), 3001)
            return True
        if path == '/status99':
            self.send(b'HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n')
            return True
        if path == '/status1000':
            self.send(b'HTTP/1.1 1000 High\r\nContent-Length: 0\r\n\r\n')
            return True
        if path == '/bigheader':
            self.send(b'HTTP/1.1 200 OK\r\nX: ' + b'h' * 9000 + b'\r\n\r\n')
            return True
        if path == '/badchunk':
            self.send(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext\r\nabcd\r\n0\r\n\r\n')
            return True
        if path == '/close':
            self.send(b'HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this')
            return False
        if path == '/stall':
            self.send(b'HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc')
            return True
        self.send(b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n')
        return True

    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if TLS:
            try:
                self.request = TLS.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                print('handshake failed:', e, flush=True)
                return
        buf = b''
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            buf += data
            while b'\r\n\r\n' in buf:
                end = buf.index(b'\r\n\r\n')
                head = buf[:end].decode('latin-1')
                length = 0
                for line in head.split('\r\n')[1:]:
                    name, _, value = line.partition(':')
                    if name.strip().lower() == 'content-length':
                        length = int(value.strip() or 0)
                if len(buf) < end + 4 + length:
                    break
                body = buf[end + 4:end + 4 + length]
                buf = buf[end + 4 + length:]
                method, path = head.split(' ')[0:2]
                if not self.answer(method, path, body):
                    return


    def finish(self):
        # A TLS connection ends with its socket, no close_notify: a close
        # like the plain one's.
        if TLS:
            self.request.close()


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == '__main__':
    if len(sys.argv) > 3 and sys.argv[3] == '--tls':
        TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        TLS.load_cert_chain(sys.argv[4], sys.argv[5])
        if len(sys.argv) > 6:
            v = {'1.2': ssl.TLSVersion.TLSv1_2, '1.3': ssl.TLSVersion.TLSv1_3}[sys.argv[6]]
            TLS.minimum_version = TLS.maximum_version = v
    with Server((sys.argv[1], int(sys.argv[2])), Handler) as srv:
        print('listening', flush=True)
        srv.serve_forever()

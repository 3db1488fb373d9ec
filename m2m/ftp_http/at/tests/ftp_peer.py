#!/usr/bin/python3
# The FTP server the AT FTP tests talk to: pyftpdlib on 10.64.0.1 serving
# a folder to user "tester" (password "secret"), optionally playing one
# faulty behaviour (--fault NAME) from the table below. With --cert and
# --key it speaks explicit TLS and requires it on control and data.
import argparse
import errno
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

ap = argparse.ArgumentParser()
ap.add_argument("root")
ap.add_argument("--port", type=int, default=2121)
ap.add_argument("--fault", default="")
ap.add_argument("--cert", default="")
ap.add_argument("--key", default="")
args = ap.parse_args()

Base = FTPHandler
if args.cert:
    from pyftpdlib.handlers import TLS_FTPHandler

    class Base(TLS_FTPHandler):
        certfile = args.cert
        keyfile = args.key
        tls_control_required = True
        tls_data_required = True


class Slow:
    """A served file that trickles: 8192 bytes every 100 ms."""

    def __init__(self, f):
        self.f = f

    def read(self, n):
        time.sleep(0.1)
        return self.f.read(min(n, 8192))

    def __getattr__(self, name):
        return getattr(self.f, name)


class Cut:
    """A served file that gives 4096 bytes, then fails or goes silent."""

    def __init__(self, f, fault):
        self.f, self.fault, self.given = f, fault, False

    def read(self, n):
        if not self.given:
            self.given = True
            return self.f.read(min(n, 4096))
        if self.fault == "stall":
            time.sleep(25)
            return b""
        raise OSError("transfer cut")

    def __getattr__(self, name):
        return getattr(self.f, name)


class Faulty(Base):
    fault = args.fault

    def ftp_PASS(self, line):
        if self.fault != "multiline230":
            return Base.ftp_PASS(self, line)
        # A multi-line welcome: the reader must go to its last line.
        orig = self.respond

        def multi(resp, *rest):
            if resp.startswith("230 "):
                self.push("230-Welcome\r\n230-second line\r\n")
            orig(resp, *rest)

        self.respond = multi
        try:
            Base.ftp_PASS(self, line)
        finally:
            self.respond = orig

    def ftp_PASV(self, line):
        if self.fault == "pasv_dead":
            # A port nobody listens on.
            self.respond("227 Entering Passive Mode (10,64,0,1,0,9).")
            return
        return Base.ftp_PASV(self, line)

    def ftp_PORT(self, line):
        if self.fault == "port_never":
            # Takes the address and never connects.
            self.respond("200 Active data connection established.")
            return
        return Base.ftp_PORT(self, line)

    def ftp_RETR(self, file):
        if self.fault in ("close_mid", "stall"):
            orig_open = self.fs.open
            self.fs.open = lambda path, mode: Cut(orig_open(path, mode), self.fault)
        if self.fault == "slow":
            orig_open = self.fs.open
            self.fs.open = lambda path, mode: Slow(orig_open(path, mode))
        return Base.ftp_RETR(self, file)


auth = DummyAuthorizer()
auth.add_user("tester", "secret", args.root, perm="elradfmwMT")
Faulty.authorizer = auth
Faulty.passive_ports = range(40000, 40100)
if args.fault == "pasv_foreign":
    Faulty.masquerade_address = "10.9.9.9"
Faulty.permit_foreign_addresses = False
# Served files are read, not sent with sendfile, so a fault can cut them.
Faulty.use_sendfile = False
# A test may start this server before its image has brought the TUN and
# its address up: the bind waits for the address (30 s at most) instead of
# failing, which left the test connecting to nobody. (pyftpdlib wraps the
# bind's error in one of its own: the code is the wrapped one's.)
def bind_error(e):
    inner = e.args[0] if e.args and isinstance(e.args[0], OSError) else e
    return inner.errno


for tries in range(300):
    try:
        server = FTPServer(("10.64.0.1", args.port), Faulty)
        break
    except OSError as e:
        if bind_error(e) != errno.EADDRNOTAVAIL or tries == 299:
            raise
        time.sleep(0.1)
print("listening", flush=True)
server.serve_forever()

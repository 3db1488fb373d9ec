#!/usr/bin/env python3
"""Host side of the module's flash log link (m2m/api/flog/include/plume.h).

  flog_tool.py --port HOST:PORT push LOCAL [NAME]    LOCAL into "/datatx/NAME"
  flog_tool.py --port HOST:PORT get NAME OUT         "/datatx/NAME" into OUT
  flog_tool.py --port HOST:PORT delete NAME
  flog_tool.py --port HOST:PORT log NAME OUT         a log handle's file into OUT
  flog_tool.py --port HOST:PORT load NAME | stop NAME  an application module in "/datatx/"
  flog_tool.py --port HOST:PORT flash LOCAL PARTITION [NAME]  LOCAL into a flash partition
  flog_tool.py --port HOST:PORT loadpart PARTITION:NAME  an application module from a partition
  flog_tool.py --port HOST:PORT cert KIND DIR/NAME LOCAL [KEY]  a credential into the secure-socket
      store as NAME: KIND cert (with KEY), ca, psk or chain; the pushed files are deleted
  flog_tool.py --port HOST:PORT echo SECONDS         echo on, print the lines for SECONDS
  flog_tool.py --port HOST:PORT ping

Every command opens a connection first (code 0 with the tool's tag) and
ends with a ping of the next tag, whose answer comes once the module has
handled every frame of the command. One JSON line per command:
{"ok": true|false, ...}; the exit code is 0 when ok.
"""
import argparse
import json
import socket
import struct
import sys
import time

HEADER = struct.Struct("<BBHIHH")
PAYLOAD_MAX = 500
OK, FAIL, FILE, ECHO = 1, 0xFF, 3, 5
DRAIN_SECONDS = 30.0  # how long the link may take to answer the closing ping
CODES = {"open": 0, "get": 9, "delete": 10, "push": 8, "log": 29, "load": 30, "stop": 31, "echo_on": 6,
         "echo_off": 7, "ping": 33, "flash": 35, "loadpart": 36}
CERT_CODES = {"cert": 17, "ca": 20, "psk": 23, "chain": 26}


class Link:
    def __init__(self, port, timeout, tag):
        host, _, num = port.rpartition(":")
        self.sock = socket.create_connection((host or "127.0.0.1", int(num)), timeout=timeout)
        self.timeout = timeout
        self.tag = tag
        self.buf = b""

    def send(self, code, payload=b"", seq=1, total=0):
        self.sock.sendall(HEADER.pack(self.tag, code, seq, total, len(payload), 0) + payload)

    def recv(self, timeout=None):
        """The next frame (tag, code, seq, total, payload), or None."""
        end = time.time() + (self.timeout if timeout is None else timeout)
        while True:
            if len(self.buf) >= HEADER.size:
                tag, code, seq, total, n, _ = HEADER.unpack_from(self.buf)
                if len(self.buf) >= HEADER.size + n:
                    payload = self.buf[HEADER.size:HEADER.size + n]
                    self.buf = self.buf[HEADER.size + n:]
                    return tag, code, seq, total, payload
            left = end - time.time()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buf += data

    def reply(self, timeout=None):
        """The code of the next plain reply, skipping echoed lines."""
        while True:
            f = self.recv(timeout)
            if f is None:
                return None
            if f[1] != ECHO:
                return f[1]

    def open(self):
        self.send(CODES["open"])
        return self.reply() == OK

    def drain(self):
        """Waits until the module has handled every frame sent on this
        connection: it takes frames in order, so its answer to a ping of
        another tag comes after all of theirs. A command that ended early
        (a refused push leaves its data frames behind, each answered) thus
        leaves no answer for the next program to read as its own."""
        tag = self.tag % 255 + 1
        end = time.time() + DRAIN_SECONDS
        try:
            self.sock.sendall(HEADER.pack(tag, CODES["ping"], 1, 0, 0, 0))
            while True:
                f = self.recv(end - time.time())
                if f is None or (f[0] == tag and f[1] == OK):
                    return
        except OSError:
            return


def push(link, local, name, code=CODES["push"]):
    data = open(local, "rb").read()
    link.send(code, name.encode(), 1, len(data))
    if not data:
        return {"ok": link.reply() == OK, "bytes": 0}
    seq = 2
    for at in range(0, len(data), PAYLOAD_MAX):
        link.send(code, data[at:at + PAYLOAD_MAX], seq, len(data))
        seq += 1
    return {"ok": link.reply(link.timeout + len(data) / 20000.0) == OK, "bytes": len(data)}


def cert(link, code, name, local, key):
    """Kinds other than psk come as two files, the certificate first; only
    cert reads the second (its key), the others get an empty partner. The
    store's answer follows the last file's."""
    if "/" not in name:
        raise ValueError("the name is DIR/NAME")
    if not push(link, local, name, code)["ok"]:
        return {"ok": False}
    if code != CERT_CODES["psk"]:
        folder = name.rsplit("/", 1)[0]
        if key:
            if not push(link, key, folder + "/" + key.rsplit("/", 1)[-1], code)["ok"]:
                return {"ok": False}
        else:
            link.send(code, (folder + "/partner").encode(), 1, 0)
            if link.reply() != OK:
                return {"ok": False}
    return {"ok": link.reply() == OK, "name": name.rsplit("/", 1)[-1]}


def fetch(link, code, name, out):
    link.send(code, name.encode())
    first = link.recv()
    while first is not None and first[1] == ECHO:
        first = link.recv()
    if first is None or first[1] != FILE:
        return {"ok": False, "code": first[1] if first else None}
    data, size = b"", None
    while size is None or len(data) < size:
        f = link.recv(1.0 if size is None else None)
        if f is None:
            if size is None:
                size = 0  # a file of 0 bytes: the header frame alone
                break
            return {"ok": False, "bytes": len(data)}
        if f[1] == ECHO:
            continue
        if f[1] != FILE:
            return {"ok": False, "code": f[1]}
        size = f[3]
        data += f[4]
    open(out, "wb").write(data)
    return {"ok": True, "bytes": len(data), "name": first[4].decode(errors="replace")}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", required=True, help="host:port of the flash log's TCP port")
    ap.add_argument("--timeout", type=float, default=5.0)
    ap.add_argument("--tag", type=int, default=7, help="the connection tag (1-255)")
    ap.add_argument("cmd", choices=["push", "get", "delete", "log", "load", "stop", "echo", "ping", "flash",
                                        "loadpart", "cert"])
    ap.add_argument("args", nargs="*")
    a = ap.parse_args(argv)
    try:
        link = Link(a.port, a.timeout, a.tag)
    except OSError as e:
        print(json.dumps({"ok": False, "error": str(e)}))
        return 1
    try:
        return run(ap, a, link)
    finally:
        link.drain()


def run(ap, a, link):
    if not link.open():
        print(json.dumps({"ok": False, "error": "no answer to the connection"}), flush=True)
        return 1
    try:
        if a.cmd == "push":
            r = push(link, a.args[0], a.args[1] if len(a.args) > 1 else a.args[0].rsplit("/", 1)[-1])
        elif a.cmd == "flash":
            name = a.args[2] if len(a.args) > 2 else a.args[0].rsplit("/", 1)[-1]
            r = push(link, a.args[0], a.args[1] + ":" + name, CODES["flash"])
        elif a.cmd == "cert":
            r = cert(link, CERT_CODES[a.args[0]], a.args[1], a.args[2], a.args[3] if len(a.args) > 3 else None)
        elif a.cmd in ("get", "log"):
            r = fetch(link, CODES[a.cmd], a.args[0], a.args[1])
        elif a.cmd in ("delete", "load", "stop", "ping", "loadpart"):
            link.send(CODES[a.cmd], a.args[0].encode() if a.args else b"")
            code = link.reply(a.timeout)
            r = {"ok": code == OK, "code": code}
        else:  # echo
            link.send(CODES["echo_on"])
            lines, end = [], time.time() + float(a.args[0] if a.args else 1)
            while time.time() < end:
                f = link.recv(end - time.time())
                if f and f[1] == ECHO:
                    lines.append(f[4].decode(errors="replace"))
            r = {"ok": True, "lines": lines}
    except (IndexError, ValueError) as e:
        ap.error(str(e))
    print(json.dumps(dict(r, cmd=a.cmd)), flush=True)
    return 0 if r.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main())

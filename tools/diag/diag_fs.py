"""File-system commands of diag_tool.py: subsystem 62 ("fs ...") and the
plain command 89 ("fs89 ...").

  fs ls PATH | stat PATH | df PATH | md5 PATH | rm PATH | rmdir PATH
  fs mkdir PATH [MODE] | mv OLD NEW
  fs get REMOTE LOCAL | put LOCAL REMOTE
  fs item get PATH [LENGTH] | item put PATH HEX
  fs89 mkdir|rmdir|rm|info|ls|lsdir PATH | df | get REMOTE LOCAL | put LOCAL REMOTE

Each prints one JSON object (or line) with the result; a failure result
makes the tool exit 1. Error packets (19 access refused, 20 bad parameter,
21 bad length, 71 file access locked) are reported as {"error": text,
"code": code}.
"""
import hashlib
import struct

SUBSYS = 62
LEGACY = 89
ERRORS = (19, 20, 21, 71, 0x13)
PUT_PIECE = 8192     # data bytes per write command
READ_PIECE = 1024    # the device reads at most this much per command
LEGACY_PIECE = 256
O_WRONLY, O_CREAT, O_TRUNC = 0x1, 0x40, 0x200


class FsError(Exception):
    def __init__(self, text, code=None):
        super().__init__(text)
        self.code = code


class Fs:
    def __init__(self, port, timeout):
        self.port = port
        self.timeout = timeout

    def exchange(self, req):
        """Sends req and returns its response (an error packet included)."""
        self.port.send(req)
        while True:
            p = self.port.recv(self.timeout)
            if p is None:
                raise FsError("no response")
            if p[0] in ERRORS:
                return p
            if req[0] == 0x4B and p[:4] == req[:4]:
                return p
            if req[0] == LEGACY and p[0] == LEGACY and p[1] == req[1]:
                return p

    def call(self, cmd, body=b""):
        p = self.exchange(struct.pack("<BBH", 0x4B, SUBSYS, cmd) + body)
        if p[0] != 0x4B:
            raise FsError("error packet %d" % p[0], p[0])
        return p

    def legacy(self, sub, body=b""):
        p = self.exchange(bytes([LEGACY, sub]) + body)
        if p[0] != LEGACY:
            raise FsError("error packet %d" % p[0], p[0])
        return p


def cstr(text):
    return text.encode() + b"\0"


def short(text):
    b = cstr(text)
    return bytes([len(b)]) + b


def result_of(p, off):
    return struct.unpack_from("<I", p, off)[0]


def fs_ls(fs, path):
    p = fs.call(11, cstr(path))
    handle, res = struct.unpack_from("<II", p, 4)
    if res:
        return {"result": res}
    entries = []
    seq = 1
    while True:
        p = fs.call(12, struct.pack("<Ii", handle, seq))
        res, kind, mode, size = struct.unpack_from("<IIII", p, 12)
        name = p[40:].split(b"\0")[0].decode(errors="replace")
        if res or not name:
            break
        entries.append({"name": name, "type": kind, "mode": mode, "size": size})
        seq += 1
    fs.call(13, struct.pack("<I", handle))
    return {"result": res, "entries": entries}


def fs_get(fs, remote, local):
    p = fs.call(2, struct.pack("<II", 0, 0) + cstr(remote))
    slot, res = struct.unpack_from("<iI", p, 4)
    if res:
        return {"result": res}
    data = bytearray()
    try:
        while True:
            p = fs.call(4, struct.pack("<III", slot, READ_PIECE, len(data)))
            got, res = struct.unpack_from("<iI", p, 12)
            if res or got <= 0:
                break
            data += p[20:20 + got]
    finally:
        fs.call(3, struct.pack("<I", slot))
    if not res:
        with open(local, "wb") as f:
            f.write(data)
    return {"result": res, "bytes": len(data), "md5": hashlib.md5(data).hexdigest()}


def fs_put(fs, local, remote):
    with open(local, "rb") as f:
        data = f.read()
    p = fs.call(2, struct.pack("<II", O_WRONLY | O_CREAT | O_TRUNC, 0o666) + cstr(remote))
    slot, res = struct.unpack_from("<iI", p, 4)
    if res:
        return {"result": res}
    try:
        for off in range(0, len(data), PUT_PIECE):
            p = fs.call(5, struct.pack("<II", slot, off) + data[off:off + PUT_PIECE])
            res = result_of(p, 16)
            if res:
                break
    finally:
        p = fs.call(3, struct.pack("<I", slot))
    res = res or result_of(p, 4)
    return {"result": res, "bytes": len(data), "md5": hashlib.md5(data).hexdigest()}


def fs_command(fs, args):
    if not args:
        raise ValueError("fs needs a command")
    c, a = args[0], args[1:]
    if c == "ls":
        return fs_ls(fs, a[0])
    if c == "stat":
        p = fs.call(15, cstr(a[0]))
        res, mode, size, nlink = struct.unpack_from("<IIII", p, 4)
        return {"result": res, "mode": mode, "size": size, "nlink": nlink}
    if c == "get":
        return fs_get(fs, a[0], a[1])
    if c == "put":
        return fs_put(fs, a[0], a[1])
    if c == "rm":
        return {"result": result_of(fs.call(8, cstr(a[0])), 4)}
    if c == "mkdir":
        mode = int(a[1], 0) if len(a) > 1 else 0o755
        return {"result": result_of(fs.call(9, struct.pack("<H", mode) + cstr(a[0])), 4)}
    if c == "rmdir":
        return {"result": result_of(fs.call(10, cstr(a[0])), 4)}
    if c == "mv":
        return {"result": result_of(fs.call(14, cstr(a[0]) + cstr(a[1])), 4)}
    if c == "df":
        p = fs.call(19, cstr(a[0]))
        res, _, _, _, bsize, total, avail, free = struct.unpack_from("<8I", p, 4)
        return {"result": res, "block_size": bsize, "blocks": total, "available": avail, "free": free}
    if c == "md5":
        p = fs.call(43, struct.pack("<H", 0) + cstr(a[0]))
        res = result_of(p, 6)
        return {"result": res, "md5": p[10:26].hex() if not res else ""}
    if c == "item" and a and a[0] == "get":
        length = int(a[2], 0) if len(a) > 2 else 128
        p = fs.call(27, struct.pack("<II", length, 0) + cstr(a[1]))
        got, res = struct.unpack_from("<iI", p, 4)
        return {"result": res, "data": p[12:12 + max(got, 0)].hex()}
    if c == "item" and a and a[0] == "put":
        data = bytes.fromhex(a[2])
        p = fs.call(26, struct.pack("<II", len(data), 0) + data + cstr(a[1]))
        return {"result": result_of(p, 4)}
    raise ValueError("unknown fs command " + c)


def fs89_get(fs, remote, local):
    p = fs.legacy(4, b"\0" + short(remote))
    if p[2]:
        return {"status": p[2]}
    more, size, n = p[4], struct.unpack_from("<I", p, 5)[0], struct.unpack_from("<H", p, 9)[0]
    data = bytearray(p[11:11 + n])
    packets, seq = 1, 0
    while more:
        seq = 1 if seq == 255 else seq + 1
        p = fs.legacy(4, bytes([seq]))
        if p[2]:
            return {"status": p[2]}
        more, n = p[4], struct.unpack_from("<H", p, 5)[0]
        data += p[7:7 + n]
        packets += 1
    with open(local, "wb") as f:
        f.write(data)
    return {"status": 0, "size": size, "bytes": len(data), "packets": packets,
            "md5": hashlib.md5(data).hexdigest()}


def fs89_put(fs, local, remote):
    with open(local, "rb") as f:
        data = f.read()
    pieces = [data[i:i + LEGACY_PIECE] for i in range(0, len(data), LEGACY_PIECE)] or [b""]
    first = pieces[0]
    p = fs.legacy(5, struct.pack("<BBBI", 0, 1 if len(pieces) > 1 else 0, 1, len(data)) + b"\0" * 4 +
                  short(remote) + struct.pack("<H", len(first)) + first)
    if p[2]:
        return {"status": p[2]}
    seq = 0
    for i, piece in enumerate(pieces[1:], 1):
        seq = 1 if seq == 255 else seq + 1
        more = 1 if i < len(pieces) - 1 else 0
        p = fs.legacy(5, struct.pack("<BBH", seq, more, len(piece)) + piece)
        if p[2]:
            return {"status": p[2]}
    return {"status": 0, "bytes": len(data), "md5": hashlib.md5(data).hexdigest()}


def fs89_command(fs, args):
    if not args:
        raise ValueError("fs89 needs a command")
    c, a = args[0], args[1:]
    simple = {"mkdir": 0, "rmdir": 1, "rm": 6}
    if c in simple:
        return {"status": fs.legacy(simple[c], short(a[0]))[2]}
    if c in ("lsdir", "ls"):
        p = fs.legacy(2 if c == "lsdir" else 3, short(a[0]))
        if p[2]:
            return {"status": p[2]}
        count, length = struct.unpack_from("<HH", p, 3)
        names = [n.decode() for n in p[7:7 + length].split(b"\0") if n]
        return {"status": 0, "count": count, "names": names}
    if c == "info":
        p = fs.legacy(7, short(a[0]))
        if p[2]:
            return {"status": p[2]}
        ctime, size = struct.unpack_from("<II", p, 7)
        return {"status": 0, "ctime": ctime, "size": size}
    if c == "df":
        p = fs.legacy(12)
        return {"status": p[2], "free": struct.unpack_from("<I", p, 3)[0] if not p[2] else 0}
    if c == "get":
        return fs89_get(fs, a[0], a[1])
    if c == "put":
        return fs89_put(fs, a[0], a[1])
    raise ValueError("unknown fs89 command " + c)


def run(port, timeout, cmd, args):
    """Runs one fs or fs89 command; its JSON-ready answer."""
    fs = Fs(port, timeout)
    try:
        d = fs_command(fs, args) if cmd == "fs" else fs89_command(fs, args)
    except FsError as e:
        d = {"error": str(e)}
        if e.code is not None:
            d["code"] = e.code
    except IndexError:
        raise ValueError("%s %s: missing argument" % (cmd, " ".join(args)))
    d["kind"] = cmd
    return d

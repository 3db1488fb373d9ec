"""The file-programming protocol on the diagnostic port (diag_tool.py xfp).

The module speaks it only when its boot loader left the programming flag
(`boot xfp <mode>` on the control socket, for the next boot). Operations,
separated by ";" in one connection, each frame answered by one status byte:

  start [COUNT]                 COUNT single 0x55 bytes (11: the diagnostic
                                port switches; 3 on the UART's data port)
  prog TYPE CHUNK HEX [badsum]  a transfer of data type TYPE (16..20) in
                                chunks of CHUNK words, then its checksum
  files on|off                  file mode on / off
  mkdir PATH | rm PATH | sync   a path frame, then the operation
  put PATH CHUNK HEX            a file (padded when the length is odd)
  sku 0|1 | test | cstdel       the six-byte commands
  reset                         CMD_RESET (the modem side rebuilds)
  frame HEX                     any frame
"""
import socket
import struct
import time
import os
import select


def word_sum(data):
    s = 0
    for i in range(0, len(data), 2):
        s += data[i] + (data[i + 1] << 8 if i + 1 < len(data) else 0)
    return s & 0xFFFFFFFF


def six(sub):
    return b"\x54\x41" + struct.pack("<HH", 2, sub)


SIX = {"sku0": 0x4130, "sku1": 0x4131, "test": 0x4132, "cstdel": 0x4133, "files_on": 0x4330,
       "rm": 0x4331, "mkdir": 0x4332, "open": 0x4333, "files_off": 0x4334, "sync": 0x4335}


def chunks(header, data, chunk_words):
    """The frames of a transfer: the header with the first piece (a whole
    chunk, or everything when it fits one), then the pieces."""
    size = 2 * chunk_words
    first = max(size - len(header), 0)
    if len(header) + len(data) <= size:
        return [header + data]
    frames = [header + data[:first]]
    for at in range(first, len(data), size):
        frames.append(data[at:at + size])
    return frames


def plan(op):
    """(label, frame) pairs of one operation."""
    w = op.split()
    if not w:
        return []
    c = w[0]
    if c == "start":
        return [("start", int(w[1], 0) if len(w) > 1 else 11)]
    if c == "prog":
        kind, chunk, data = int(w[1], 0), int(w[2], 0), bytes.fromhex(w[3])
        header = struct.pack("<HIIH", 1, kind, (len(data) + 1) // 2, chunk)
        s = word_sum(data) + (1 if "badsum" in w[4:] else 0)
        return [("prog", f) for f in chunks(header, data, chunk)] + [("sum", struct.pack("<I", s & 0xFFFFFFFF))]
    if c == "files":
        return [("files", six(SIX["files_on" if w[1] == "on" else "files_off"]))]
    if c in ("mkdir", "rm"):
        return [("path", w[1].encode()), (c, six(SIX[c]))]
    if c == "sync":
        return [("sync", six(SIX["sync"]))]
    if c == "put":
        path, chunk, data = w[1].encode(), int(w[2], 0), bytes.fromhex(w[3])
        pad = len(data) % 2
        body = data + b"\0" * pad
        header = struct.pack("<HHHIH", 1, 0x20 | pad, 0, len(body) // 2, chunk)
        return ([("path", path), ("open", six(SIX["open"]))] + [("put", f) for f in chunks(header, body, chunk)] +
                [("sum", struct.pack("<I", word_sum(body)))])
    if c == "sku":
        return [("sku", six(SIX["sku" + w[1]]))]
    if c in ("test", "cstdel"):
        return [(c, six(SIX[c]))]
    if c == "reset":
        return [("reset", struct.pack("<H", 4))]
    if c == "frame":
        return [("frame", bytes.fromhex(w[1]))]
    raise ValueError("unknown xfp operation: " + c)


class Raw:
    def __init__(self, port):
        self.port = port

    def write(self, data):
        if self.port.sock:
            self.port.sock.sendall(data)
        else:
            os.write(self.port.fd, data)

    def status(self, timeout):
        """One status byte, or None."""
        if self.port.sock:
            self.port.sock.settimeout(timeout)
            try:
                b = self.port.sock.recv(1)
            except socket.timeout:
                return None
            return b[0] if b else None
        r, _, _ = select.select([self.port.fd], [], [], timeout)
        return os.read(self.port.fd, 1)[0] if r else None


def run(port, timeout, args, out):
    raw = Raw(port)
    ops = " ".join(args).split(";")
    steps = [s for op in ops for s in plan(op.strip())]
    ok = True
    for label, frame in steps:
        if isinstance(frame, int):
            for _ in range(frame):
                raw.write(b"\x55")
                time.sleep(0.05)
        else:
            raw.write(frame)
        st = raw.status(timeout)
        out({"kind": "xfp", "op": label, "status": "none" if st is None else "0x%02x" % st})
        ok = ok and st is not None
        if st is None:
            break
    return 0 if ok else 1

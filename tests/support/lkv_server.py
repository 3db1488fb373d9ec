#!/usr/bin/python3
"""A test LKV positioning server over HTTPS.

It decodes each request body (the bit-packed LKV request: total length,
header section with the device identifier, body section with the cell
list) with a reader of its own, logs one JSON line per request to LOG, and
answers as the file MODE says when the request arrives:
  position   0x81 with one listed-cell group per (technology, ids) and a
             position for every cell: the cell's id gives its place
             (latitude 48.85 + (id % 100) / 100, longitude 2.35)
  error4     0x82 with blacklist code 4
  busy       503 with "Retry-After: 120"
  groups12   0x81 announcing 12 groups of one cell each
  cut        0x81 cut in the middle of its first cell
  cs         position, with settings A and the extended block that turn
             crowd-sourcing on (passive windows, up to 2 data sets, delta
             threshold 10, no accuracy limit)
The decoder follows the measurement data (0x20) and the crowd-sourcing
section (0x40) and logs their records and data sets.
Usage: lkv_server.py ADDR CERT KEY MODEFILE LOG
"""
import json
import socket
import ssl
import sys


class Bits:
    def __init__(self, data):
        self.data = data
        self.pos = 0  # in bits

    def get(self, n):
        v = 0
        for _ in range(n):
            byte = self.data[self.pos // 8]
            v = (v << 1) | ((byte >> (7 - self.pos % 8)) & 1)
            self.pos += 1
        return v

    def align(self):
        self.pos = (self.pos + 7) // 8 * 8

    def byte_pos(self):
        return self.pos // 8


class Writer:
    def __init__(self):
        self.bits = []

    def put(self, n, v):
        for i in range(n - 1, -1, -1):
            self.bits.append((v >> i) & 1)
        return self

    def align(self):
        while len(self.bits) % 8:
            self.bits.append(0)
        return self

    def bytes(self):
        self.align()
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            b = 0
            for bit in self.bits[i:i + 8]:
                b = (b << 1) | bit
            out.append(b)
        return bytes(out)


def decode_request(body):
    r = Bits(body)
    req = {"total": r.get(16)}
    r.align()
    req["version"] = r.get(8)
    req["header_type"] = r.get(8)
    hlen_at = r.byte_pos()
    hlen = r.get(16)
    req["pcid"] = "%016x" % r.get(64)
    n = r.get(8)
    r.pos += 8 * n
    r.get(8)
    r.get(8)
    r.align()
    opts = r.get(4)
    r.get(4)
    ids = []
    for _ in range(2):
        n = r.get(8)
        ids.append(bytes(r.get(8) for _ in range(n)).rstrip(b"\0").decode("latin-1"))
    req["oem"], req["model"] = ids
    r.get(8)
    if opts & 1:
        mask = r.get(16)
        for i in range(16):
            if mask & (1 << i):
                r.get(16)
    if opts & 2:
        r.get(16)
    r.align()
    r.pos = (hlen_at + hlen - 1) * 8  # the body follows the header's length
    req["body_type"] = r.get(8)
    r.get(16)
    flags = r.get(8)
    req["flags"] = flags
    opt = r.get(8)
    widths = [(0x02, 8), (0x04, 8), (0x08, 8), (0x10, 48), (0x20, 8), (0x40, 40)]
    for bit, w in widths:
        if opt & bit:
            r.get(w)
    r.align()
    cells = []
    if flags & 0x02:
        cells.append({"tech": r.get(8), "mcc": r.get(16), "mnc": r.get(16), "tac": r.get(16), "cid": r.get(32)})
        r.align()
    if flags & 0x08:
        for _ in range(r.get(8)):
            tech, mcc, mnc, tac = r.get(8), r.get(16), r.get(16), r.get(16)
            for _ in range(r.get(8)):
                cells.append({"tech": tech, "mcc": mcc, "mnc": mnc, "tac": tac, "cid": r.get(32)})
            r.align()
    req["cells"] = cells
    if flags & 0x14:
        if flags & 0x60:
            raise ValueError("observed entries before measurement data are not read")
        return req
    if flags & 0x20:
        req["meas_records"] = [read_record(r) for _ in range(r.get(8))]
    if flags & 0x40:
        sets = []
        for _ in range(r.get(8)):
            ds = {"halves": [read_record(r) for _ in range(r.get(8))]}
            r.align()
            mask = r.get(8)
            ds["lat"] = signed24(r.get(24)) / 93206.75555555556
            ds["lon"] = signed24(r.get(24)) / 46603.37777777778
            r.get(8)
            if mask & 0x1:
                r.get(16)
            if mask & 0x2:
                r.get(8)
            if mask & 0x4:
                read_description(r)
            if mask & 0x8:
                r.get(48)
            r.align()
            if mask & 0x10:
                r.get(32)
                r.align()
            r.get(16)
            r.align()
            sets.append(ds)
        req["cs_sets"] = sets
    if r.pos > 8 * len(body):
        raise ValueError("request cut")
    return req


def signed24(v):
    return v - (1 << 24) if v & 0x800000 else v


def read_description(r):
    mask = r.get(8)
    if mask & 0x1:
        r.get(40)
    if mask & 0x2:
        r.get(32)
    if mask & 0x4:
        r.get(32)
    r.align()
    if mask & 0x8:
        r.get(48)
    if mask & 0x10:
        r.get(8)
    r.align()
    return mask


def read_record(r):
    rec = {"leading": r.get(8), "mask": read_description(r), "ids": []}
    for _ in range(r.get(8)):
        rec["ids"].append(r.get(24))
        r.get(8 + 16)
        for _ in range(r.get(8)):
            r.get(16)
            f = r.get(16)
            r.get(16 * (bool(f & 1) + bool(f & 2)) + 48 * bool(f & 1))
            r.get(8 * sum(1 for b in (0x10, 0x20, 0x40, 0x80) if f & b))
    return rec


def lat_code(deg):
    return int(deg * 93206.75555555556) & 0xFFFFFF


def lon_code(deg):
    return int(deg * 46603.37777777778) & 0xFFFFFF


def answer_position(cells, groups12=False, cut=False, cs=False):
    w = Writer().put(16, 0).align().put(8, 0x81).put(16, 0).put(8, 0xA2 if cs else 0x02)
    groups = {}
    if groups12:
        for g in range(12):
            groups[(6, 208, 1, g)] = [{"cid": 500 + g}]
    else:
        for c in cells:
            groups.setdefault((c["tech"], c["mcc"], c["mnc"], c["tac"]), []).append(c)
    w.put(8, len(groups))
    for (tech, mcc, mnc, tac), members in groups.items():
        w.put(8, tech).put(16, mcc).put(16, mnc).put(16, tac).put(8, len(members))
        for c in members:
            lat = 48.85 + (c["cid"] % 100) / 100.0
            w.put(8, 0x3).put(32, c["cid"]).put(8, 0).put(24, lat_code(lat)).put(24, lon_code(2.35)).put(8, 34)
            w.align()
    if cs:
        # Settings A: data sets 2, accuracy code 0, switch 0, delta
        # threshold 10, the rest 0; extended flags 0x09 (enabled, passive)
        # with its scan durations and two bytes.
        w.put(4, 2).put(4, 0).put(4, 0).put(4, 0).put(8, 10).put(24, 0)
        w.put(8, 0x09).put(32, 0).put(16, 0)
    data = bytearray(w.bytes())
    data[0:2] = len(data).to_bytes(2, "big")
    if cut:
        data = data[:12]
    return 200, {}, bytes(data)


def answer(mode, req):
    if mode == "error4":
        w = Writer().put(16, 0).align().put(8, 0x82).put(16, 0).put(8, 1).put(8, 4).put(8, 2).put(8, 0x6E).put(8, 0x6F)
        return 200, {}, w.bytes()
    if mode == "busy":
        return 503, {"Retry-After": "120"}, b""
    return answer_position(req.get("cells", []), mode == "groups12", mode == "cut", mode == "cs")


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return head.decode("latin-1"), body[:length]


def main():
    addr, cert, key, mode_file, log = sys.argv[1:6]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 443))
    s.listen(4)
    print("ready", flush=True)
    while True:
        raw, _ = s.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
            head, body = read_request(conn)
            if head is None:
                conn.close()
                continue
            mode = open(mode_file).read().strip()
            try:
                req = decode_request(body)
            except Exception as e:  # a request this reader cannot follow is logged as such
                req = {"error": str(e)}
            req["line"] = head.split("\r\n")[0]
            req["user_agent"] = [l for l in head.split("\r\n") if l.lower().startswith("user-agent:")]
            req["mode"] = mode
            with open(log, "a") as f:
                f.write(json.dumps(req) + "\n")
            status, headers, payload = answer(mode, req)
            reason = {200: "OK", 503: "Service Unavailable"}[status]
            out = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n" % (status, reason, len(payload))
            for k, v in headers.items():
                out += "%s: %s\r\n" % (k, v)
            conn.sendall(out.encode() + b"\r\n" + payload)
            conn.close()
        except (ssl.SSLError, OSError) as e:
            print("connection:", e, flush=True)


if __name__ == "__main__":
    main()

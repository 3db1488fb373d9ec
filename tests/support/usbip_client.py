#!/usr/bin/python3
"""A USB/IP client for the tests: lists and imports the module's device and
runs control, bulk and unlink requests, and the request tables the tests
check the device with.

  usbip_client.py --port P list
  usbip_client.py --port P tables --profile fixture|image [--serial HEX] [--echo]
  usbip_client.py --port P handover [--settle S]

`tables` exits 0 after printing "ok: N checks", or 1 with the first
mismatch ("FAIL <case>: <what>").

Protocol 0x0111, all fields big-endian; 48-byte command headers.
"""
import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import traceback

VERSION = 0x0111
OP_REQ_DEVLIST, OP_REP_DEVLIST = 0x8005, 0x0005
OP_REQ_IMPORT, OP_REP_IMPORT = 0x8003, 0x0003
CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
EPIPE, ECONNRESET, ENOMEM = -32, -104, -12
URB_QUEUE_LIMIT = 64
DEVICE_BYTES = 312
TIMEOUT_S = 20


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError("connection closed after %d of %d bytes" % (len(b), n))
        b += c
    return b


def submit_header(devid, direction, ep, length, setup=b"\0" * 8, packets=0xFFFFFFFF):
    return struct.pack(">IIIIIIIIII8s", CMD_SUBMIT, 1, devid, direction, ep, 0, length, 0, packets, 0, setup)


def expect_closed(s):
    try:
        check(s.recv(1) == b"", "the connection stayed open")
    except ConnectionResetError:
        pass


def parse_device(b):
    path = b[:256].rstrip(b"\0").decode()
    busid = b[256:288].rstrip(b"\0").decode()
    busnum, devnum, speed, vid, pid, bcd, cls, sub, proto, cfg, ncfg, nif = struct.unpack(">IIIHHHBBBBBB", b[288:312])
    return dict(path=path, busid=busid, busnum=busnum, devnum=devnum, speed=speed, vendor=vid, product=pid,
                bcd=bcd, cls=cls, subclass=sub, protocol=proto, config=cfg, configs=ncfg, interfaces=nif)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def devlist(port):
    s = connect(port)
    s.sendall(struct.pack(">HHI", VERSION, OP_REQ_DEVLIST, 0))
    ver, code, status = struct.unpack(">HHI", recv_exact(s, 8))
    check(ver == VERSION and code == OP_REP_DEVLIST and status == 0, "devlist reply %x %x %d" % (ver, code, status))
    (n,) = struct.unpack(">I", recv_exact(s, 4))
    devs = []
    for _ in range(n):
        d = parse_device(recv_exact(s, DEVICE_BYTES))
        d["ifaces"] = [struct.unpack(">BBBx", recv_exact(s, 4))[:3] for _ in range(d["interfaces"])]
        devs.append(d)
    s.close()
    return devs


def import_request(s, busid="1-1"):
    s.sendall(struct.pack(">HHI32s", VERSION, OP_REQ_IMPORT, 0, busid.encode()))
    ver, code, status = struct.unpack(">HHI", recv_exact(s, 8))
    check(ver == VERSION and code == OP_REP_IMPORT, "import reply %x %x" % (ver, code))
    return status


class Device:
    """An imported device: URBs by sequence number."""

    def __init__(self, port, busid="1-1"):
        self.s = connect(port)
        status = import_request(self.s, busid)
        if status != 0:
            self.s.close()
            raise Fail("import refused (status %d)" % status)
        self.info = parse_device(recv_exact(self.s, DEVICE_BYTES))
        self.devid = self.info["busnum"] << 16 | self.info["devnum"]
        self.seq = 0
        self.ins = set()  # seqs of IN URBs: their RET_SUBMIT carries data
        self.done = {}  # seq -> (kind, status, data or actual length), answered out of order

    def close(self):
        self.s.close()

    def submit(self, ep, direction, length, setup=b"\0" * 8, data=b"", flags=0):
        self.seq += 1
        hdr = struct.pack(">IIIIIIIiII8s", CMD_SUBMIT, self.seq, self.devid, direction, ep,
                          flags | (0x200 if direction else 0), length, 0, -1 & 0xFFFFFFFF, 0, setup)
        self.s.sendall(hdr + (data if direction == 0 else b""))
        if direction:
            self.ins.add(self.seq)
        return self.seq

    def unlink(self, target):
        self.seq += 1
        self.s.sendall(struct.pack(">IIIIII24x", CMD_UNLINK, self.seq, self.devid, 0, 0, target))
        return self.seq

    def read_one(self):
        h = recv_exact(self.s, 48)
        cmd, rseq, _, _, _, status = struct.unpack(">IIIIIi", h[:24])
        if cmd == RET_SUBMIT:
            (actual,) = struct.unpack(">I", h[24:28])
            if rseq in self.ins:
                self.ins.discard(rseq)
                self.done[rseq] = ("submit", status, recv_exact(self.s, actual))
            else:
                self.done[rseq] = ("submit", status, actual)
        elif cmd == RET_UNLINK:
            self.done[rseq] = ("unlink", status, 0)
        else:
            raise Fail("reply command %d" % cmd)

    def wait(self, seq):
        while seq not in self.done:
            self.read_one()
        return self.done.pop(seq)

    def control(self, rtype, req, value, index, length, data=b""):
        setup = struct.pack("<BBHHH", rtype, req, value, index, length)
        d = rtype & 0x80
        seq = self.submit(0, 1 if d else 0, length if d else len(data), setup, data)
        kind, status, got = self.wait(seq)
        return status, got

    def bulk_out(self, ep, data, zlp=False):
        seq = self.submit(ep, 0, len(data), data=data, flags=0x40 if zlp else 0)
        return self.wait(seq)[1:]

    def bulk_in(self, ep, length):
        seq = self.submit(ep, 1, length)
        return self.wait(seq)[1:]


# ---- descriptors ----------------------------------------------------------

def descriptors(dev):
    st, d = dev.control(0x80, 6, 0x0100, 0, 18)
    check(st == 0 and len(d) == 18 and d[0] == 18 and d[1] == 1, "device descriptor %d %r" % (st, d))
    st, c = dev.control(0x80, 6, 0x0200, 0, 9)
    check(st == 0 and len(c) == 9 and c[1] == 2, "configuration descriptor head %d %r" % (st, c))
    total = c[2] | c[3] << 8
    st, c = dev.control(0x80, 6, 0x0200, 0, total)
    check(st == 0 and len(c) == total, "configuration set of %d bytes: %d, %d bytes" % (total, st, len(c)))
    return d, c


def walk(c):
    """Interfaces (alternate 0) of a configuration set: number, class triple,
    string index, endpoints [(address, attributes, max packet)]."""
    out, i, cur = [], 0, None
    while i < len(c):
        n, t = c[i], c[i + 1]
        check(n >= 2 and i + n <= len(c), "descriptor at %d of length %d runs past the set" % (i, n))
        if t == 4:
            cur = dict(number=c[i + 2], triple=(c[i + 5], c[i + 6], c[i + 7]), string=c[i + 8], eps=[]) \
                if c[i + 3] == 0 else None
            if cur:
                out.append(cur)
        elif t == 5 and cur is not None:
            cur["eps"].append((c[i + 2], c[i + 3], (c[i + 4] | c[i + 5] << 8) & 0x7FF))
        i += n
    return out


def string(dev, index):
    st, d = dev.control(0x80, 6, 0x0300 | index, 0x0409, 255)
    if st != 0:
        return None
    check(len(d) >= 2 and d[1] == 3 and d[0] == len(d), "string %d: malformed %r" % (index, d))
    return d[2:].decode("utf-16-le")


def enumerate_like_vhci(dev):
    """What the client's hub driver does after the import: the device
    descriptor's first 8 bytes, SET_ADDRESS (answered locally), the
    descriptors, SET_CONFIGURATION 1."""
    st, d = dev.control(0x80, 6, 0x0100, 0, 8)
    check(st == 0 and len(d) == 8, "first 8 bytes of the device descriptor: %d %r" % (st, d))
    check(dev.control(0x00, 5, 2, 0, 0)[0] == 0, "SET_ADDRESS")
    d, c = descriptors(dev)
    check(dev.control(0x00, 9, c[5], 0, 0)[0] == 0, "SET_CONFIGURATION %d" % c[5])
    return d, c, walk(c)


# ---- tables ---------------------------------------------------------------

class Run:
    def __init__(self):
        self.checks = 0

    def case(self, name, fn):
        try:
            fn()
        except Fail as e:
            raise Fail("%s: %s" % (name, e))
        except (EOFError, OSError) as e:
            where = traceback.extract_tb(e.__traceback__)
            at = [f for f in where if f.filename == __file__ and f.name not in ("case", "read_one", "recv_exact", "wait")]
            raise Fail("%s: %s (at %s)" % (name, e, at[-1].line if at else "?"))
        self.checks += 1


def alive(dev):
    st, d = dev.control(0x80, 0, 0, 0, 2)
    check(st == 0 and len(d) == 2, "the device stopped answering GET_STATUS (%d)" % st)


def run_tables(port, profile, serial, echo):
    r = Run()
    devs = devlist(port)
    check(len(devs) == 1 and devs[0]["busid"] == "1-1", "device list %r" % devs)
    listed = devs[0]
    dev = Device(port)
    check(dev.info["busid"] == "1-1" and dev.info["vendor"] == listed["vendor"], "import reply %r" % dev.info)
    d, c, ifaces = enumerate_like_vhci(dev)
    vendor, product = d[8] | d[9] << 8, d[10] | d[11] << 8

    def listing():
        check((listed["vendor"], listed["product"]) == (vendor, product), "listed ids %r" % listed)
        check(listed["speed"] == 3, "listed speed %d" % listed["speed"])
        check(listed["ifaces"] == [i["triple"] for i in ifaces],
              "listed interfaces %r, configured %r" % (listed["ifaces"], ifaces))
    r.case("device list matches the descriptors", listing)

    def structure():
        # A function with an interface association makes the device the
        # miscellaneous class, common subclass, IAD protocol.
        check((d[4] in (0, 2) and d[5:7] == b"\0\0") or bytes(d[4:7]) == b"\xef\x02\x01",
              "device class %r" % d[4:7])
        check(d[7] == 64, "EP0 packet size %d" % d[7])
        check(d[17] == 1, "configurations %d" % d[17])
        check(c[2] | c[3] << 8 == len(c), "wTotalLength")
        check(c[4] == len({i["number"] for i in ifaces}), "bNumInterfaces %d, %d interfaces" % (c[4], len(ifaces)))
        check(c[5] == 1, "bConfigurationValue %d" % c[5])
        for i in ifaces:
            for ep, attr, mps in i["eps"]:
                check(attr & 3 != 2 or mps == 512, "bulk endpoint %02x of %d bytes at high speed" % (ep, mps))
    r.case("descriptors as the core builds them", structure)

    def strings():
        st, langs = dev.control(0x80, 6, 0x0300, 0, 255)
        check(st == 0 and langs[:4] == b"\x04\x03\x09\x04", "language list %r" % langs)
        m, p, sn = string(dev, d[14]), string(dev, d[15]), string(dev, d[16])
        want = ("Ostrel", "Zandor") if profile == "fixture" else ("Ostrel", "Ostrel Zandor")
        check((m, p) == want, "manufacturer and product strings %r %r" % (m, p))
        if serial:
            check(sn == serial.lower(), "serial %r, chip serial %s" % (sn, serial))
        check(sn == sn.lower() and all(ch in "0123456789abcdef" for ch in sn), "serial %r not lower-case hex" % sn)
    r.case("strings", strings)

    def remote_wakeup():
        check(dev.control(0x00, 3, 1, 0, 0)[0] == 0, "SET_FEATURE(remote wakeup)")
        st, s = dev.control(0x80, 0, 0, 0, 2)
        check(st == 0 and s == b"\x02\x00", "GET_STATUS after SET_FEATURE(remote wakeup): %d %r" % (st, s))
        check(dev.control(0x00, 1, 1, 0, 0)[0] == 0, "CLEAR_FEATURE(remote wakeup)")
        st, s = dev.control(0x80, 0, 0, 0, 2)
        check(st == 0 and s == b"\x00\x00", "GET_STATUS after CLEAR_FEATURE: %d %r" % (st, s))
    r.case("remote wake-up feature", remote_wakeup)

    absent = max(i["number"] for i in ifaces) + 1
    # Requests the device has no answer for: each a stall, and the device
    # answers the next request.
    stalls = [
        ("unknown standard request", (0x80, 0x77, 0, 0, 8)),
        ("descriptor type 9", (0x80, 6, 0x0900, 0, 64)),
        ("string 40", (0x80, 6, 0x0328, 0x0409, 255)),
        ("SET_CONFIGURATION 2", (0x00, 9, 2, 0, 0)),
        ("SET_INTERFACE of a missing interface", (0x01, 11, 0, absent, 0)),
        ("class request to a missing interface", (0xA1, 0x21, 0, absent, 7)),
    ]
    for name, (t, q, v, ix, n) in stalls:
        def stall(t=t, q=q, v=v, ix=ix, n=n):
            st, _ = dev.control(t, q, v, ix, n)
            check(st == EPIPE, "status %d, not a stall" % st)
            alive(dev)
        r.case(name, stall)
    # Still configured after SET_CONFIGURATION 2 was refused.
    r.case("configuration kept", lambda: check(dev.control(0x80, 8, 0, 0, 1) == (0, b"\x01"), "GET_CONFIGURATION"))

    # Class and vendor requests of wLength 0xFFFF: a stall or the function's
    # own short answer, never more than it has.
    for name, (t, q, ix) in [("class request of wLength 0xFFFF", (0xA1, 0x21, ifaces[0]["number"])),
                             ("vendor request of wLength 0xFFFF", (0xC0, 0x5A, 0)),
                             ("vendor request to an interface of wLength 0xFFFF", (0xC1, 0x5A, ifaces[0]["number"]))]:
        def long_read(t=t, q=q, ix=ix):
            st, got = dev.control(t, q, 0, ix, 0xFFFF)
            check(st == EPIPE or (st == 0 and len(got) < 0xFFFF), "status %d, %d bytes" % (st, len(got)))
            alive(dev)
        r.case(name, long_read)

    # Class requests to the data-type ports (the OBEX functions, named by
    # their interface strings): every one refused with a stall, with or
    # without a data stage, and the device answers on.
    data_names = ("DIAG", "NMEA", "SER3", "SER4", "SER5", "SER6", "DCI", "VORX")
    data_ports = [i for i in ifaces if i["string"] and string(dev, i["string"]) in data_names]
    if profile == "image" and data_ports:
        def data_port_class_requests():
            for i in data_ports:
                for t, q, v, n, data in [(0x21, 0x00, 0, 4, b"\x7e\x00\x01\x02"), (0xA1, 0x01, 0, 64, b""),
                                         (0x21, 0x20, 0, 7, b"\x00\xc2\x01\x00\x00\x00\x08"),
                                         (0xA1, 0xFF, 0xFFFF, 0xFFFF, b""), (0x21, 0x22, 3, 0, b"")]:
                    st, _ = dev.control(t, q, v, i["number"], n, data)
                    check(st == EPIPE, "class request %02x/%02x to interface %d: status %d, not a stall"
                          % (t, q, i["number"], st))
                    alive(dev)
        r.case("class requests to the data-type ports stall", data_port_class_requests)

    # Line coding on the modem-type port (interface string "MODEM" or
    # "CSVT"), which must carry a notification endpoint. A composition
    # without such a port (diagnostics and a network function only) has no
    # line coding to check.
    modem = [i for i in ifaces if i["string"] and string(dev, i["string"]) in ("MODEM", "CSVT")]
    if profile == "image" and modem:
        def line_coding():
            cdc = [i for i in modem if any(e[1] & 3 == 3 for e in i["eps"])]
            check(cdc, "modem-type interfaces %r without a notification endpoint" % [i["number"] for i in modem])
            n = cdc[0]["number"]
            st, lc = dev.control(0xA1, 0x21, 0, n, 7)
            check(st == 0 and lc == struct.pack("<IBBB", 0, 0, 0, 5), "line coding before set: %d %r" % (st, lc))
            want = struct.pack("<IBBB", 115200, 0, 0, 8)
            check(dev.control(0x21, 0x20, 0, n, 7, want)[0] == 0, "SET_LINE_CODING")
            st, lc = dev.control(0xA1, 0x21, 0, n, 7)
            check(st == 0 and lc == want, "line coding after set: %d %r" % (st, lc))
        r.case("line coding", line_coding)

    # The bulk cases go to the modem port when there is one (by its
    # interface string), else to the first function with bulk endpoints.
    # In the image only the modem-type ports have a reader behind them; a
    # function whose port nobody opened holds the host's OUT data (NAK), so
    # the 1 MiB OUT case needs a modem port there.
    bulk = [i for i in ifaces if any(e[1] & 3 == 2 for e in i["eps"])]
    is_modem = lambda i: bool(i["string"]) and string(dev, i["string"]) == "MODEM"
    bulk.sort(key=lambda i: 0 if is_modem(i) else 1)
    if bulk:
        ep_in = [e[0] for e in bulk[0]["eps"] if e[1] & 3 == 2 and e[0] & 0x80][0] & 0x0F
        ep_out = [e[0] for e in bulk[0]["eps"] if e[1] & 3 == 2 and not e[0] & 0x80][0]
        run_bulk(r, dev, port, ep_in, ep_out, echo, profile != "image" or is_modem(bulk[0]))

    # Bad headers: each ends its connection (for the importer, an unplug);
    # a new import then works.
    dev.close()
    big = 4 * 1024 * 1024 + 1
    bad_commands = [
        ("unknown command", lambda d: struct.pack(">IIIII28x", 7, 1, d.devid, 0, 0)),
        ("another device id", lambda d: submit_header(d.devid + 1, 1, 1, 8)),
        ("direction 2", lambda d: submit_header(d.devid, 2, 1, 8)),
        ("endpoint 16", lambda d: submit_header(d.devid, 1, 16, 8)),
        ("transfer length past 4 MiB", lambda d: submit_header(d.devid, 1, 1, big)),
        ("isochronous URB", lambda d: submit_header(d.devid, 1, 1, 8, packets=3)),
        ("control setup against the header's direction",
         lambda d: submit_header(d.devid, 1, 0, 0, struct.pack("<BBHHH", 0x00, 9, 1, 0, 0))),
        ("control OUT shorter than its wLength",
         lambda d: submit_header(d.devid, 0, 0, 0, struct.pack("<BBHHH", 0x40, 1, 0, 0, 8))),
    ]
    for name, make in bad_commands:
        def bad_command(make=make):
            d2 = import_again(port)
            d2.s.sendall(make(d2))
            expect_closed(d2.s)
            d2.close()
        r.case(name, bad_command)
    for name, op in [("operation of another version", struct.pack(">HHI", 0x0100, OP_REQ_DEVLIST, 0)),
                     ("unknown operation", struct.pack(">HHI", VERSION, 0x8009, 0))]:
        def bad_op(op=op):
            s = connect(port)
            s.sendall(op)
            expect_closed(s)
            s.close()
        r.case(name, bad_op)

    def truncated_header():
        d2 = import_again(port)
        d2.s.sendall(struct.pack(">III", CMD_SUBMIT, 1, d2.devid))
        d2.close()
    r.case("truncated header", truncated_header)

    def killed_client():
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--port", str(port), "hold",
                                  "--ep-out", str(ep_out if bulk else 0), "--ep-in", str(ep_in if bulk else 0)],
                                 stdout=subprocess.PIPE)
        line = child.stdout.readline()
        check(line.strip() == b"holding", "the holding client said %r" % line)
        child.send_signal(signal.SIGKILL)
        child.wait()
    r.case("client killed mid-transfer", killed_client)

    dev = import_again(port)
    enumerate_like_vhci(dev)
    r.case("the device answers after all that", lambda: alive(dev))
    dev.close()
    return r.checks


def import_again(port):
    """Imports once the previous importer's end has been seen (bounded)."""
    end = time.monotonic() + TIMEOUT_S
    while True:
        try:
            return Device(port)
        except Fail:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def run_bulk(r, dev, port, ep_in, ep_out, echo, out_taken):
    if echo:
        def loop():
            check(dev.bulk_out(ep_out, b"hello") == (0, 5), "bulk OUT")
            st, got = dev.bulk_in(ep_in, 512)
            check(st == 0 and got == b"hello", "bulk IN %d %r" % (st, got))
        r.case("bulk echo", loop)

    def unlink_pending_in():
        seq = dev.submit(ep_in, 1, 512)
        useq = dev.unlink(seq)
        kind, st, _ = dev.wait(useq)
        check(kind == "unlink" and st == ECONNRESET, "RET_UNLINK status %d" % st)
        check(seq not in dev.done, "the unlinked URB was answered too")
        alive(dev)
    r.case("UNLINK of a pending IN", unlink_pending_in)

    def clear_halt_during_in():
        seq = dev.submit(ep_in, 1, 512)
        st, _ = dev.control(0x02, 1, 0, 0x80 | ep_in, 0)
        check(st == 0, "CLEAR_FEATURE(HALT) status %d" % st)
        if echo:
            check(dev.bulk_out(ep_out, b"again") == (0, 5), "bulk OUT after CLEAR_FEATURE(HALT)")
            _, st, got = dev.wait(seq)
            check(st == 0 and got == b"again", "the pending IN after CLEAR_FEATURE(HALT): %d %r" % (st, got))
        else:
            useq = dev.unlink(seq)
            kind, st, _ = dev.wait(useq)
            check(kind == "unlink", "no RET_UNLINK")
        alive(dev)
    r.case("CLEAR_FEATURE(HALT) during a bulk IN", clear_halt_during_in)

    def mib_out():
        blob = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(1 << 20))
        oseq = dev.submit(ep_out, 0, len(blob), data=blob)
        # IN is read meanwhile: an echo, or what a port answers its junk
        # with, so the device is never held up by a full IN side.
        ins, back, result = [dev.submit(ep_in, 1, 65536) for _ in range(4)], b"", None
        while result is None or (echo and len(back) < len(blob)):
            dev.read_one()
            if oseq in dev.done:
                result = dev.done.pop(oseq)
            for s in [s for s in ins if s in dev.done]:
                back += dev.done.pop(s)[2]
                ins.remove(s)
                if not echo or len(back) + 65536 * len(ins) < len(blob):
                    ins.append(dev.submit(ep_in, 1, 65536))
        _, st, actual = result
        check(st == 0 and actual == len(blob), "1 MiB bulk OUT: %d, %d bytes" % (st, actual))
        if echo:
            check(back == blob, "the echo of 1 MiB differs (%d bytes back)" % len(back))
        for s in ins:
            dev.wait(dev.unlink(s))
            dev.done.pop(s, None)
            dev.ins.discard(s)
        alive(dev)
    if out_taken:
        r.case("1 MiB bulk OUT", mib_out)

    def queue_bound():
        # An endpoint holds 64 URBs; the next is answered at once with
        # -ENOMEM, the queued ones stay until unlinked.
        seqs = [dev.submit(ep_in, 1, 512) for _ in range(URB_QUEUE_LIMIT + 1)]
        _, st, _ = dev.wait(seqs[-1])
        check(st == ENOMEM, "URB past the queue's bound: status %d" % st)
        for q in seqs[:-1]:
            kind, st, _ = dev.wait(dev.unlink(q))
            check(kind == "unlink" and st == ECONNRESET, "unlink of a queued URB: %d" % st)
        alive(dev)
    r.case("URB queue bound", queue_bound)

    def second_import():
        check(import_request(dev.s) == 1, "a second import on the importing connection was accepted")
        other = connect(port)
        check(import_request(other) == 1, "an import beside the importer was accepted")
        other.close()
        alive(dev)
    r.case("second IMPORT", second_import)


def hold(port, ep_out, ep_in):
    """Imports, leaves a big bulk OUT and an IN pending, says so and waits
    to be killed."""
    dev = import_again(port)
    enumerate_like_vhci(dev)
    if ep_in:
        dev.submit(ep_in, 1, 65536)
    if ep_out:
        dev.submit(ep_out, 0, 1 << 20, data=b"\x55" * (1 << 20))
    dev.submit(0, 1, 18, struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18))
    print("holding", flush=True)
    time.sleep(TIMEOUT_S)


def modem_port(dev):
    """Enumerates; the modem port's bulk IN and OUT endpoints, with DTR and
    RTS set on it as a terminal program's open does."""
    _, _, ifaces = enumerate_like_vhci(dev)
    for i in ifaces:
        if i["string"] and string(dev, i["string"]) == "MODEM":
            bulk = [e[0] for e in i["eps"] if e[1] & 3 == 2]
            ep_in, ep_out = [e for e in bulk if e & 0x80][0] & 0x0F, [e for e in bulk if not e & 0x80][0]
            check(dev.control(0x21, 0x22, 3, i["number"], 0)[0] == 0, "SET_CONTROL_LINE_STATE")
            return ep_in, ep_out
    raise Fail("no modem port")


JUNK = b"U"


def hold_modem(port):
    """The first host of a hand-over: 1 MiB of junk to the modem port, whose
    echo it never reads; says so and waits to be killed."""
    dev = import_again(port)
    ep_in, ep_out = modem_port(dev)
    dev.submit(ep_in, 1, 512)
    dev.submit(ep_out, 0, 1 << 20, data=JUNK * (1 << 20))
    print("holding", flush=True)
    time.sleep(TIMEOUT_S)


def handover(port, settle_s):
    """A host killed in the middle of a 1 MiB bulk OUT to the modem port
    (after settle_s, while the port echoes it); the next host's "AT" gets
    its own answer and not a byte of the first host's."""
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--port", str(port), "hold-modem"],
                             stdout=subprocess.PIPE)
    line = child.stdout.readline()
    check(line.strip() == b"holding", "the first host said %r" % line)
    time.sleep(settle_s)
    child.send_signal(signal.SIGKILL)
    child.wait()
    dev = import_again(port)
    ep_in, ep_out = modem_port(dev)
    check(dev.bulk_out(ep_out, b"AT\r") == (0, 3), "bulk OUT of AT")
    got, end = b"", time.monotonic() + TIMEOUT_S
    while b"OK\r\n" not in got and time.monotonic() < end:
        seq = dev.submit(ep_in, 1, 65536)
        _, st, data = dev.wait(seq)
        check(st == 0, "bulk IN status %d" % st)
        got += data
    check(b"OK\r\n" in got, "no OK: %r" % got[-200:])
    check(JUNK not in got, "%d bytes of the first host's reached the next: %r..." % (got.count(JUNK), got[:60]))
    dev.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=3240)
    sub = ap.add_subparsers(dest="what", required=True)
    sub.add_parser("list")
    t = sub.add_parser("tables")
    t.add_argument("--profile", choices=["fixture", "image"], default="image")
    t.add_argument("--serial", default="")
    t.add_argument("--echo", action="store_true", help="the device echoes its bulk OUT on its bulk IN")
    h = sub.add_parser("hold")
    h.add_argument("--ep-out", type=int, default=0)
    h.add_argument("--ep-in", type=int, default=0)
    sub.add_parser("hold-modem")
    ho = sub.add_parser("handover")
    ho.add_argument("--settle", type=float, default=1.0, help="seconds of the first host's transfer")
    a = ap.parse_args()
    if a.what == "hold-modem":
        hold_modem(a.port)
        return 0
    if a.what == "handover":
        try:
            handover(a.port, a.settle)
        except Fail as e:
            print("FAIL %s" % e, flush=True)
            return 1
        print("ok: handover", flush=True)
        return 0
    if a.what == "list":
        for d in devlist(a.port):
            print("%s %04x:%04x %s" % (d["busid"], d["vendor"], d["product"],
                                       " ".join("%02x/%02x/%02x" % i for i in d["ifaces"])))
        return 0
    if a.what == "hold":
        hold(a.port, a.ep_out, a.ep_in)
        return 0
    try:
        n = run_tables(a.port, a.profile, a.serial, a.echo)
    except Fail as e:
        print("FAIL %s" % e, flush=True)
        return 1
    print("ok: %d checks" % n, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A USB host driving the module's rmnet control channel over USB/IP: DTR
on the network function binds the modem's control channel, control
messages go as encapsulated commands and their answers come back as
encapsulated responses. Prints "ok <step>" per step; "FAIL <why>" and exit
status 1 on the first failure.

Usage: rmnet_ctl_host.py USBIP_CLIENT_DIR PORT CONTROL_SOCKET
"""
import json
import socket
import struct
import sys
import time

sys.path.insert(0, sys.argv[1])
import usbip_client as uc  # noqa: E402

PORT = int(sys.argv[2])
CONTROL = sys.argv[3]
BOUND = 30.0  # seconds on the host clock for any awaited condition


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def control(line):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(CONTROL)
    s.sendall(line.encode() + b"\n")
    buf = b""
    while not buf.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
    s.close()
    return json.loads(buf.decode())


def until(what, fn):
    deadline = time.monotonic() + BOUND
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > deadline:
            raise Fail("no %s within %d s" % (what, BOUND))
        time.sleep(0.02)


def bridge():
    return control("usb info")["device"]["rmnet_ctl"]


def tether():
    return control("modem tether")


def tlv(t, value):
    return struct.pack("<BH", t, len(value)) + value


def ep(t, i):
    return struct.pack("<II", t, i)


def frame(svc, msg, txn, elements):
    return struct.pack("<BHBBBBHHH", 1, 12 + len(elements), 0, svc, 1, 0, txn, msg, len(elements)) + elements


def elements_of(resp):
    out, at = {}, 13
    while at + 3 <= len(resp):
        t, n = struct.unpack_from("<BH", resp, at)
        out[t] = resp[at + 3:at + 3 + n]
        at += 3 + n
    return out


class Host:
    def __init__(self):
        self.dev = uc.Device(PORT)
        _, _, ifaces = uc.enumerate_like_vhci(self.dev)
        named = [i for i in ifaces if i["string"] and uc.string(self.dev, i["string"]) == "ECM"]
        check(named, "no network function among %r" % ifaces)
        self.iface = named[0]["number"]

    def dtr(self, on):
        st, _ = self.dev.control(0x21, 0x22, 1 if on else 0, self.iface, 0)
        check(st == 0, "SET_CONTROL_LINE_STATE %d: %d" % (on, st))

    def send(self, data, refusal_ok=False):
        st, _ = self.dev.control(0x21, 0x00, 0, self.iface, len(data), data)
        check(st == 0 or (refusal_ok and st == -32), "SEND_ENCAPSULATED_COMMAND of %d bytes: %d" % (len(data), st))
        return st == 0

    def fetch(self):
        st, got = self.dev.control(0xA1, 0x01, 0, self.iface, 4096)
        check(st == 0, "GET_ENCAPSULATED_RESPONSE: %d" % st)
        return got

    def answer(self, txn):
        """The response of transaction txn (others fetched meanwhile are skipped)."""
        def one():
            r = self.fetch()
            if len(r) >= 13 and struct.unpack_from("<H", r, 7)[0] == txn:
                return r
            return None
        r = until("answer of transaction %d" % txn, one)
        check(r[0] == 1 and r[3] == 0x80 and r[6] == 2, "response header %r" % r[:13])
        return r


def main():
    h = Host()
    until("open control port", lambda: bridge()["port_open"] == 1)

    h.dtr(True)
    want = {"port": "DATA40_CNTL", "ep_type": 5, "iface_id": 8}
    until("binding of DATA40_CNTL", lambda: want in tether()["bindings"])
    print("ok dtr binds DATA40_CNTL to {5, 8}", flush=True)

    # The host names its own end point; the modem sees the USB function's.
    fmt = frame(0x1A, 0x20, 1, tlv(0x10, b"\x00") + tlv(0x17, ep(2, 0x1234)))
    h.send(fmt)
    r = h.answer(1)
    check(r[4] == 0x1A and struct.unpack_from("<H", r, 9)[0] == 0x20, "data-format answer %r" % r)
    check(elements_of(r).get(2) == b"\0\0\0\0", "data-format result %r" % r)
    last = tether()["requests"][-1]
    check(last == {"service": 0x1A, "msg": 0x20, "ep_type": 5, "iface_id": 8}, "modem saw %r" % last)
    print("ok data format reaches the modem as {5, 8} and is answered", flush=True)

    h.send(frame(0x01, 0xA4, 2, b""))
    r = h.answer(2)
    lst = elements_of(r).get(0x10)
    check(lst is not None and lst[0] == 3 and len(lst) == 1 + 3 * 9, "bound-ports list %r" % r)
    for k in range(3):
        e = lst[1 + 9 * k:1 + 9 * (k + 1)]
        check(e[:8] == ep(2, 0x1234) and e[8] == k + 1, "entry %d: %r" % (k, e))
    print("ok bound ports come back as {2, 0x1234}", flush=True)

    before = bridge()
    h.send(b"\x01\x05\x00\x00\x1a")                              # short
    h.send(frame(0x1A, 0x20, 3, tlv(0x10, b"\x00"))[:-2] + b"")  # header length passes the packet
    h.send(b"\x7e" * 40)                                         # no marker
    until("counted bad messages", lambda: (lambda b: b["short"] == before["short"] + 1 and
                                           b["overlong"] == before["overlong"] + 1 and
                                           b["bad"] == before["bad"] + 1)(bridge()))
    print("ok short, over-long and garbage messages are counted", flush=True)

    # A flood whose answers the host never fetches.
    usb = control("usb info")["device"]["ethernet"]
    # While the module's memory items are short, it refuses (stalls) a
    # command rather than queue it.
    peak, refused = 0, 0
    for n in range(10000):
        if not h.send(frame(0x1A, 0x20, 100 + n % 1000, tlv(0x10, b"\x00")), refusal_ok=True):
            refused += 1
        if n % 500 == 0:
            peak = max(peak, bridge()["queued"])
    check(peak <= 65, "command queue reached %d" % peak)
    until("flood drained", lambda: bridge()["queued"] == 0)
    after = control("usb info")["device"]["ethernet"]
    b = bridge()
    print("flood: to_modem %d drops %d refused %d usb tx_drops %d" % (b["to_modem"], b["drops"], refused,
          after["tx_drops"] - usb["tx_drops"]), flush=True)
    check(after["tx_drops"] > usb["tx_drops"], "unfetched answers were all kept")
    # The channel still works: the kept answers are fetched, then a fresh one.
    def drained():
        while len(h.fetch()) > 0:
            pass
        return bridge()["queued"] == 0 and tether()["outbox"] == 0
    until("answers drained", drained)
    while len(h.fetch()) > 0:
        pass
    h.send(frame(0x01, 0xA4, 7777, b""))
    h.answer(7777)
    print("ok a flood of 10000 leaves the channel working", flush=True)

    h.dtr(False)
    until("release of DATA40_CNTL", lambda: tether()["bindings"] == [] and bridge()["modem_open"] == 0)
    print("ok dtr dropped releases the binding", flush=True)

    # A message that finds the modem side closed opens it on demand.
    h.send(frame(0x01, 0xA4, 8888, b""))
    h.answer(8888)
    check(want in tether()["bindings"], "no binding after the on-demand open: %r" % tether())
    print("ok a message while closed opens the modem side", flush=True)
    h.dev.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Fail, uc.Fail) as e:
        print("FAIL %s" % e, flush=True)
        sys.exit(1)

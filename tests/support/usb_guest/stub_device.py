#!/usr/bin/env python3
"""A minimal USB/IP device for trying the USB guest without the module.

    stub_device.py PORT_FILE SECONDS [ecm]

Listens on 127.0.0.1 (a free port, written to PORT_FILE once listening) and
exports one high-speed device, busid 1-1, idVendor:idProduct 0xFFF0:0x0001,
with one vendor-class interface (255/255/255) holding a bulk IN, a bulk
OUT and an interrupt IN endpoint: a modem in miniature. A command line
(ending in CR) starting with AT is answered "\\r\\nOK\\r\\n"; ATD*99# answers
CONNECT, raises DCD and DSR (a SERIAL_STATE notification on the interrupt
endpoint) and echoes what follows until "+++" comes after a second of
silence (OK, back to commands); ATH drops DCD. Prints "stub: line state
0xN" for every SET_CONTROL_LINE_STATE and "stub: ..." for each request it
stalls.

With "ecm" the device is instead a CDC Ethernet function in miniature,
0xFFF0:0x0002: a communication interface (2/6/0, header, union and
Ethernet functional descriptors, iMACAddress string "0200AABBCC01",
interrupt IN 0x83) and a data interface (10/0/0) whose alternate setting 1
has bulk IN 0x81 and bulk OUT 0x02. Selecting setting 1 sends
NETWORK_CONNECTION (connected) on the interrupt endpoint; frames from the
host are counted ("stub: frame N bytes") and none go back.
Serves one import, then exits when the connection ends or SECONDS pass.
"""
import os
import select
import socket
import struct
import sys
import time

VID, PID = 0xFFF0, 0x0001
EPIPE, ECONNRESET = 32, 104

DEVICE = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, VID, PID, 0x0100, 1, 2, 0, 1)
IFACE = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 3, 255, 255, 255, 0)
EP_IN = struct.pack("<BBBBHB", 7, 5, 0x81, 2, 512, 0)
EP_OUT = struct.pack("<BBBBHB", 7, 5, 0x01, 2, 512, 0)
EP_NOTIFY = struct.pack("<BBBBHB", 7, 5, 0x82, 3, 16, 9)
BODY = IFACE + EP_IN + EP_OUT + EP_NOTIFY
DCD, DSR = 0x01, 0x02
CONFIG = struct.pack("<BBHBBBBB", 9, 2, 9 + len(BODY), 1, 1, 0, 0x80, 50) + BODY


def string_desc(s):
    b = s.encode("utf-16-le")
    return bytes([2 + len(b), 3]) + b


STRINGS = {0: bytes([4, 3, 0x09, 0x04]), 1: string_desc("Stub"), 2: string_desc("Stub serial")}
INTERFACE_CLASSES = [(255, 255, 255)]

ECM_PID = 0x0002
ECM_MAC = "0200AABBCC01"
ECM_COMM = (struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 1, 2, 6, 0, 0) +
            bytes([5, 0x24, 0x00, 0x10, 0x01]) + bytes([5, 0x24, 0x06, 0, 1]) +
            struct.pack("<BBBBIHHB", 13, 0x24, 0x0F, 3, 0, 1514, 0, 0) +
            struct.pack("<BBBBHB", 7, 5, 0x83, 3, 16, 9))
ECM_DATA = (struct.pack("<BBBBBBBBB", 9, 4, 1, 0, 0, 10, 0, 0, 0) +
            struct.pack("<BBBBBBBBB", 9, 4, 1, 1, 2, 10, 0, 0, 0) +
            struct.pack("<BBBBHB", 7, 5, 0x81, 2, 512, 0) + struct.pack("<BBBBHB", 7, 5, 0x02, 2, 512, 0))
ECM_BODY = ECM_COMM + ECM_DATA


def become_ecm():
    global PID, DEVICE, CONFIG, INTERFACE_CLASSES
    PID = ECM_PID
    DEVICE = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, VID, PID, 0x0100, 1, 2, 0, 1)
    CONFIG = struct.pack("<BBHBBBBB", 9, 2, 9 + len(ECM_BODY), 2, 1, 0, 0x80, 50) + ECM_BODY
    STRINGS[3] = string_desc(ECM_MAC)
    INTERFACE_CLASSES = [(2, 6, 0), (10, 0, 0)]


def usb_device_record():
    path = b"/sys/devices/stub/1-1".ljust(256, b"\0")
    busid = b"1-1".ljust(32, b"\0")
    return path + busid + struct.pack(">IIIHHHBBBBBB", 1, 2, 3, VID, PID, 0x0100, 0, 0, 0, 1, 1,
                                      len(INTERFACE_CLASSES))


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


class Device:
    NOTIFY_EP = 2

    def __init__(self, sock):
        self.sock = sock
        self.pending_in = []      # (seqnum, length) of bulk IN URBs waiting for data
        self.pending_notify = []  # the same for the interrupt endpoint
        self.notify = []          # SERIAL_STATE notifications not yet taken
        self.out_line = b""
        self.to_host = b""
        self.online = False
        self.last_data = time.monotonic()

    def ret_submit(self, seq, status, data=b"", actual=None):
        if actual is None:
            actual = len(data)
        hdr = struct.pack(">IIIII", 3, seq, 0, 0, 0) + struct.pack(">iIIII", -status if status else 0,
                                                                    actual, 0, 0, 0) + b"\0" * 8
        self.sock.sendall(hdr + data)

    def control(self, seq, setup, length, out):
        rt, req, value, index, wlen = struct.unpack("<BBHHH", setup)
        if rt == 0x80 and req == 6:
            kind, idx = value >> 8, value & 0xFF
            d = {1: DEVICE, 2: CONFIG}.get(kind) if kind != 3 else STRINGS.get(idx)
            if d is None:
                print("stub: stall descriptor 0x%04x" % value, flush=True)
                return self.ret_submit(seq, EPIPE)
            return self.ret_submit(seq, 0, d[:min(wlen, length)])
        if rt == 0x00 and req == 9:
            return self.ret_submit(seq, 0)
        if rt == 0x80 and req == 0:
            return self.ret_submit(seq, 0, b"\0\0"[:length])
        if rt == 0x21 and req == 0x22:
            print("stub: line state 0x%x" % value, flush=True)
            return self.ret_submit(seq, 0)
        if rt in (0x01, 0x02) and req in (1, 11):  # SET_INTERFACE, CLEAR_FEATURE
            self.ret_submit(seq, 0)
            if rt == 0x01 and req == 11:
                self.interface_set(index, value)
            return
        self.class_request(seq, rt, req, value, index)

    def interface_set(self, interface, alt):
        pass

    def feed_in(self):
        while self.to_host and self.pending_in:
            seq, length = self.pending_in.pop(0)
            part, self.to_host = self.to_host[:length], self.to_host[length:]
            self.ret_submit(seq, 0, part)
        while self.notify and self.pending_notify:
            seq, length = self.pending_notify.pop(0)
            self.ret_submit(seq, 0, self.notify.pop(0)[:length])

    def serial_state(self, bits):
        self.notify.append(struct.pack("<BBHHHH", 0xA1, 0x20, 0, 0, 2, bits))

    def bulk_out(self, data):
        now = time.monotonic()
        if self.online:
            if data == b"+++" and now - self.last_data >= 1.0:
                self.online = False
                self.to_host += b"\r\nOK\r\n"
            else:
                self.to_host += data
            self.last_data = now
            return
        self.out_line += data
        while b"\r" in self.out_line:
            line, _, self.out_line = self.out_line.partition(b"\r")
            line = line.strip().upper()
            if line.startswith(b"ATD*99#"):
                self.to_host += b"\r\nCONNECT\r\n"
                self.serial_state(DCD | DSR)
                self.online, self.last_data, self.out_line = True, now, b""
                return
            if line.startswith(b"ATH"):
                self.serial_state(DSR)
            if line.startswith(b"AT"):
                self.to_host += b"\r\nOK\r\n"

    def class_request(self, seq, rt, req, value, index):
        """Class and interface requests the base device does not take; the
        stall's line when none takes it."""
        print("stub: stall request %02x %02x" % (rt, req), flush=True)
        self.ret_submit(seq, EPIPE)

    def urb(self):
        hdr = recv_exact(self.sock, 48)
        cmd, seq, _devid, direction, ep = struct.unpack(">IIIII", hdr[:20])
        if cmd == 2:  # UNLINK
            target = struct.unpack(">I", hdr[20:24])[0]
            found = [p for p in self.pending_in + self.pending_notify if p[0] == target]
            self.pending_in = [p for p in self.pending_in if p[0] != target]
            self.pending_notify = [p for p in self.pending_notify if p[0] != target]
            status = -ECONNRESET if found else 0
            self.sock.sendall(struct.pack(">IIIIIi", 4, seq, 0, 0, 0, status) + b"\0" * 24)
            return
        if cmd != 1:
            raise EOFError
        _flags, length, _sf, npk, _iv = struct.unpack(">IIIiI", hdr[20:40])
        setup = hdr[40:48]
        out = recv_exact(self.sock, length) if direction == 0 and length else b""
        if ep == 0:
            return self.control(seq, setup, length, out)
        if direction == 1:
            (self.pending_notify if ep == self.NOTIFY_EP else self.pending_in).append((seq, length))
            return self.feed_in()
        self.ret_submit(seq, 0, actual=len(out))
        self.bulk_out(out)
        self.feed_in()


class EcmDevice(Device):
    NOTIFY_EP = 3

    def class_request(self, seq, rt, req, value, index):
        if rt == 0x21 and req == 0x43:  # SET_ETHERNET_PACKET_FILTER
            print("stub: packet filter 0x%x" % value, flush=True)
            return self.ret_submit(seq, 0)
        Device.class_request(self, seq, rt, req, value, index)

    def interface_set(self, interface, alt):
        print("stub: interface %d alt %d" % (interface, alt), flush=True)
        if interface == 1 and alt == 1:
            self.notify.append(struct.pack("<BBHHH", 0xA1, 0x00, 1, 0, 0))
            self.feed_in()

    def bulk_out(self, data):
        print("stub: frame %d bytes" % len(data), flush=True)


def main():
    port_file, seconds = sys.argv[1], float(sys.argv[2])
    ecm = len(sys.argv) > 3 and sys.argv[3] == "ecm"
    if ecm:
        become_ecm()
    end = time.monotonic() + seconds
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(4)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(ls.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    imported = None
    while time.monotonic() < end:
        socks = [ls] + ([imported.sock] if imported else [])
        r, _, _ = select.select(socks, [], [], 0.5)
        if ls in r:
            c, _ = ls.accept()
            c.settimeout(10)
            try:
                ver, code, _st = struct.unpack(">HHI", recv_exact(c, 8))
                if code == 0x8005:
                    c.sendall(struct.pack(">HHII", 0x0111, 5, 0, 1) + usb_device_record() +
                              b"".join(bytes([*k, 0]) for k in INTERFACE_CLASSES))
                    c.close()
                elif code == 0x8003 and imported is None:
                    recv_exact(c, 32)
                    c.sendall(struct.pack(">HHI", 0x0111, 3, 0) + usb_device_record())
                    print("stub: imported", flush=True)
                    imported = (EcmDevice if ecm else Device)(c)
                else:
                    c.close()
            except (EOFError, OSError):
                c.close()
        if imported and imported.sock in r:
            try:
                imported.urb()
            except (EOFError, OSError):
                print("stub: connection ended", flush=True)
                return


if __name__ == "__main__":
    main()

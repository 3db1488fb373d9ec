#!/usr/bin/env python3
"""Host diagnostic tool for appsimage's diagnostic port.

Connects to the port (TCP "host:port" or a pseudo-terminal path), frames
requests HDLC-like (0x7D escapes, CRC-16/X.25 check bytes, closing 0x7E),
decodes responses and prints debug messages, logs and events as readable
lines, resolving hashed messages with the build's message database.

  diag_tool.py --port 127.0.0.1:5555 version
  diag_tool.py --port ... subsys 18 40 0102        # subsystem command + data
  diag_tool.py --port ... raw 4b12280000           # any request, hex
  diag_tool.py --port ... mask all 0x1f            # every message level on
  diag_tool.py --port ... mask set 7 7 0x1f        # ids 7..7
  diag_tool.py --port ... events on
  diag_tool.py --port ... events mask 486 487      # only these event ids on (0x82)
  diag_tool.py --port ... events get               # the event mask (0x81)
  diag_tool.py --port ... stress 0 100 [tasks]     # type, iterations
  diag_tool.py --port ... stress 47,53,69 2        # one task per type
  diag_tool.py --port ... --pre 'events on' --pre 'events mask 487' stress 17,18 3
  diag_tool.py --port ... --msg-mask 0x1f stream 5 # masks on, print traffic for 5 s
  diag_tool.py --port ... --no-hdlc version        # switch to header framing first
  diag_tool.py --port ... --linger 1 raw 8012060201 # keep reading (delayed responses)
  diag_tool.py --port ... --pause 3 --linger 5 events on  # stop reading for 3 s first (flow control)
  diag_tool.py --port ... nettest ping4 10.64.0.1 [SIZE]
  diag_tool.py --port ... nettest ping4_ext ADDR [size=N] [timeout=MS] [ttl=N] [source=A.B.C.D]
  diag_tool.py --port ... nettest filter add|remove allow|deny ipv4 A.B.C.D
  diag_tool.py --port ... nettest filter add|remove allow|deny ports FIRST RANGE
  diag_tool.py --port ... nettest ip_mib|icmp_mib|interface|mib_reset SLOT
  diag_tool.py --port ... nettest arp | pools | route INDEX
  diag_tool.py --port ... nettest sock ... | source ... | udp ... | counters   (nettest.py)
  diag_tool.py --port ... nettest tcp conns | tcp counters   (nettest_tcp.py)
  diag_tool.py --port ... ulog list | names | open NAME | read INDEX|NAME [binary] | text NAME [binary]   (see ulog.py)
  diag_tool.py --port ... nettest ping6 ADDR [size=N] [timeout=MS] [scope=N]
  diag_tool.py --port ... nettest ip6 info SLOT | prefix SLOT INDEX | mib SLOT
  diag_tool.py --port ... nettest ip6 route add|delete IF PREFIX/LEN [NEXT_HOP] | route list
  diag_tool.py --port ... nettest ip6 advertise IF PREFIX/LEN VALID_S PREFERRED_S
  diag_tool.py --port ... nettest nat table INDEX
  diag_tool.py --port ... nettest dns ... | proxy show | dhcp show   (nettest_dns.py)
  diag_tool.py --port ... nettest ap ...   (nettest_ap.py: the mobile access point's requests)
  diag_tool.py --port ... nettest tls ...   (nettest_tls.py: secure sockets)
  diag_tool.py --port ... fs ls|stat|df|md5|rm|rmdir PATH | mkdir PATH [MODE] | mv OLD NEW
  diag_tool.py --port ... fs get REMOTE LOCAL | put LOCAL REMOTE | item get PATH [LEN] | item put PATH HEX
  diag_tool.py --port ... fs89 mkdir|rmdir|rm|info|ls|lsdir PATH | df | get REMOTE LOCAL | put LOCAL REMOTE
  diag_tool.py --port ... buffer mode 0|1|2 | hiwm PCT | lowm PCT | drain | stats | dropped | reapply
  diag_tool.py --port ... ctrl txbuf | drain | hdlc 0|1 | preset | alarm THRESHOLD STEP | series COUNT
  diag_tool.py --port ... logs mask EQUIP ITEM [ITEM...]   # only these items of one equipment id on
  diag_tool.py --port ... msg mask FIRST LAST MASK         # one mask for subsystem ids FIRST..LAST
  diag_tool.py --port ... msg legacy LEVEL                 # every id at a legacy level (0x1F)
  diag_tool.py --port ... xfp start ; prog 18 8 HEX ; files on ; put PATH 8 HEX ; ...   (diag_xfp.py)
  diag_tool.py --port ... [--pre 'nettest tls connect CON'] keylog OUT [SECONDS]   (diag_keylog.py)
  diag_tool.py --port ... lwm2mtest load CODE | req WHO METHOD PATH [...] | save | tree | cc ...   (lwm2mtest.py)
  diag_tool.py --port ... usb stats | bamsm EVENT | dump [SUB] | ack   (usb_health.py)
  diag_tool.py --port ... teetest quillon REQHEX RSPLEN   # a raw command to Quillon (teetest.py)
Buffered modes send the modem's traffic as 0x9B packets (LZ4 blocks of
header-framed records); each record inside is printed as it was sent.
The port is a TCP "host:port" or the path of the pty (APPSIMAGE_DIAG_PORT=pty).
Masks last while the tool stays connected: the device turns every stream off
when the tool goes away.
Add --json for one JSON object per line (what tests read).
Exit codes: 0 done, 1 a request failed or went unanswered, 2 bad usage,
3 the port could not be opened or closed under the tool (one line on stderr).
"""
import argparse
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usb_health  # noqa: E402
from ulog import ULOG_SUBSYS, ulog_decode, ulog_is_name, ulog_list, ulog_request, ulog_text  # noqa: E402
import diag_fs
import diag_keylog
import lwm2mtest
import teetest
import diag_xfp

FLAG, ESC, ESC_XOR = 0x7E, 0x7D, 0x20
GOOD_FCS = 0x0F47


def crc16_x25(data):
    """CRC-16/X.25 (RFC 1662 FCS-16): reflected 0x1021, init and xor-out 0xFFFF."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def hdlc_encode(payload):
    crc = crc16_x25(payload)
    out = bytearray()
    for b in bytes(payload) + bytes([crc & 0xFF, crc >> 8]):
        if b in (FLAG, ESC):
            out += bytes([ESC, b ^ ESC_XOR])
        else:
            out.append(b)
    out.append(FLAG)
    return bytes(out)


HDLC_DISABLE_RSP = bytes([0x4B, 0x12, 0x18, 0x02, 0x01, 0x00])


def hdr_encode(payload):
    return bytes([FLAG, 0x01]) + struct.pack("<H", len(payload)) + bytes(payload) + bytes([FLAG])


def lz4_block_decode(src, limit):
    """Inflates one LZ4 block (the format's sequences: token, literals,
    2-byte offset, match length); used when python3-lz4 is missing."""
    def length(n, i):
        # A nibble of 15 continues in the bytes that follow, up to one below 255.
        if n == 15:
            while True:
                b = src[i]
                i += 1
                n += b
                if b != 255:
                    break
        return n, i

    out = bytearray()
    i = 0
    while i < len(src):
        token = src[i]
        n, i = length(token >> 4, i + 1)
        out += src[i:i + n]
        i += n
        if i >= len(src):
            break
        off = src[i] | src[i + 1] << 8
        if off == 0 or off > len(out):
            raise ValueError("bad LZ4 offset")
        n, i = length(token & 15, i + 2)
        for _ in range(n + 4):
            out.append(out[-off])
        if len(out) > limit:
            raise ValueError("LZ4 block larger than its limit")
    return bytes(out)


def lz4_inflate(block, limit=65536):
    try:
        import lz4.block
        return lz4.block.decompress(block, uncompressed_size=limit)
    except ImportError:
        return lz4_block_decode(block, limit)


def hdr_records(data):
    """Payloads of header-framed records {0x7E, 0x01, u16 length, payload, 0x7E}."""
    recs, i = [], 0
    while i + 5 <= len(data) and data[i] == FLAG and data[i + 1] == 1:
        n = data[i + 2] | data[i + 3] << 8
        if i + 5 + n > len(data) or data[i + 4 + n] != FLAG:
            break
        recs.append(data[i + 4:i + 4 + n])
        i += 5 + n
    return recs, len(data) - i


class Deframer:
    """Turns a byte stream back into checked payloads; bad frames are counted.
    After the HDLC-disable response the device sends header frames."""

    def __init__(self):
        self.buf = bytearray()
        self.esc = False
        self.bad = 0
        self.header = False

    def feed(self, data):
        frames = []
        if self.header:
            self.buf += data
            while len(self.buf) >= 5:
                if self.buf[0] != FLAG or self.buf[1] != 0x01:
                    del self.buf[0]
                    self.bad += 1
                    continue
                n, = struct.unpack_from("<H", self.buf, 2)
                if len(self.buf) < n + 5:
                    break
                if self.buf[4 + n] == FLAG:
                    frames.append(bytes(self.buf[4:4 + n]))
                    del self.buf[:n + 5]
                else:
                    del self.buf[0]
                    self.bad += 1
            return frames
        for i, b in enumerate(data):
            if self.esc:
                self.buf.append(b ^ ESC_XOR)
                self.esc = False
            elif b == ESC:
                self.esc = True
            elif b == FLAG:
                if len(self.buf) >= 3:
                    if crc16_x25(self.buf[:-2]) == (self.buf[-2] | self.buf[-1] << 8):
                        frames.append(bytes(self.buf[:-2]))
                    else:
                        self.bad += 1
                self.buf = bytearray()
                if frames and frames[-1] == HDLC_DISABLE_RSP:
                    # Everything after this response is header-framed.
                    self.header = True
                    return frames + self.feed(bytes(data[i + 1:]))
            else:
                self.buf.append(b)
        return frames


class Port:
    def __init__(self, where, timeout=5.0):
        self.fd = None
        self.sock = None
        if os.path.exists(where):
            self.fd = os.open(where, os.O_RDWR | os.O_NOCTTY)
            if os.isatty(self.fd):
                import tty
                tty.setraw(self.fd)  # binary frames: no echo, no line editing
        else:
            host, _, port = where.rpartition(":")
            deadline = time.time() + timeout
            while True:
                try:
                    self.sock = socket.create_connection((host or "127.0.0.1", int(port)), timeout=1)
                    break
                except OSError:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.05)
        self.deframer = Deframer()
        self.pending = []

    def send(self, payload):
        data = hdr_encode(payload) if self.deframer.header else hdlc_encode(payload)
        if self.sock:
            self.sock.sendall(data)
        else:
            os.write(self.fd, data)

    def recv(self, timeout):
        """Next decoded packet, or None after timeout seconds."""
        end = time.time() + timeout
        while not self.pending:
            left = end - time.time()
            if left <= 0:
                return None
            if self.sock:
                self.sock.settimeout(left)
                try:
                    data = self.sock.recv(65536)
                except socket.timeout:
                    return None
                if not data:
                    raise ConnectionError("port closed")
            else:
                import select
                r, _, _ = select.select([self.fd], [], [], left)
                if not r:
                    return None
                try:
                    data = os.read(self.fd, 65536)
                except OSError as e:  # EIO: the pty's other end closed
                    raise ConnectionError("port closed (%s)" % e.strerror) from e
                if not data:
                    raise ConnectionError("port closed")
            self.pending += self.deframer.feed(data)
        return self.pending.pop(0)

    def close(self):
        if self.sock:
            self.sock.close()
        if self.fd is not None:
            os.close(self.fd)


class Decoder:
    """Readable forms of the device's packets."""

    def __init__(self, db_path=None):
        self.db = {}
        self.db_id = None
        if db_path and os.path.exists(db_path):
            with open(db_path) as f:
                d = json.load(f)
            self.db = {int(k, 16): v for k, v in d.get("messages", {}).items()}
            self.db_id = bytes.fromhex(d["id"]) if d.get("id") else None

    @staticmethod
    def fmt(fmt, args):
        try:
            return fmt % tuple(args[:fmt.count("%") - 2 * fmt.count("%%")])
        except (TypeError, ValueError):
            return fmt + " " + " ".join(str(a) for a in args)

    def decode(self, p):
        if not p:
            return {"kind": "empty"}
        code = p[0]
        if code == 0x98 and len(p) > 8:
            # Identified (extended) record: {0x98, version, u16 1, u32 id}, record.
            d = self.decode(p[8:])
            d["ext_id"] = struct.unpack_from("<I", p, 4)[0]
            return d
        if code == 0x99 and len(p) >= 18:
            n, width = p[2] & 0x0F, p[2] >> 4
            addr, = struct.unpack_from("<I", p, 12)
            args = [int.from_bytes(p[18 + i * width:18 + (i + 1) * width], "little") for i in range(n)]
            row = self.db.get(addr)
            d = {"kind": "msg", "form": "hashed", "addr": "0x%08x" % addr, "args": args,
                 "dropped": p[3], "ts": struct.unpack_from("<Q", p, 4)[0]}
            if self.db_id and (p[16], p[17]) != (self.db_id[15], self.db_id[14]):
                d["db_mismatch"] = True
            if row:
                d.update(file=row["file"], line=row["line"], ssid=row["ssid"], mask=row["mask"],
                         text=self.fmt(row["fmt"], args))
            return d
        if code == 0x79 and len(p) >= 20 + 4 * p[2]:
            # Text message: {header, u16 line, u16 SSID, u32 mask, u32 arguments,
            # format NUL, file NUL}; formatted on the device when it has none.
            line, ssid, mask = struct.unpack_from("<HHI", p, 12)
            args = list(struct.unpack_from("<%dI" % p[2], p, 20))
            text, _, rest = p[20 + 4 * p[2]:].partition(b"\0")
            fname = rest.partition(b"\0")[0]
            text = text.decode(errors="replace")
            return {"kind": "msg", "form": "formatted", "ssid": ssid, "mask": mask, "line": line,
                    "file": os.path.basename(fname.decode(errors="replace")),
                    "text": (self.fmt(text, args) if args else text).rstrip("\n"), "dropped": p[3]}
        if code == 0x92 and len(p) >= 24 + 4 * p[2]:
            # Hashed message with its text in the image, sent hashed:
            # {header, u16 line, u16 SSID, u32 mask, u32 hash, u32 arguments}.
            line, ssid, mask, h = struct.unpack_from("<HHII", p, 12)
            return {"kind": "msg", "form": "qhash", "ssid": ssid, "mask": mask, "line": line,
                    "hash": "0x%08x" % h, "args": list(struct.unpack_from("<%dI" % p[2], p, 24)),
                    "dropped": p[3]}
        if code == 0x1F and len(p) >= 87:
            # Legacy message {u16 quantity, u32 drops, u32 total, u8 level, 13 bytes
            # of file, u16 line, 40 bytes of format, 3 u32 arguments, time}; with
            # quantity 0 it is the answer to the legacy command.
            qty, drops, total, level = struct.unpack_from("<HIIB", p, 1)
            if qty == 0:
                return {"kind": "legacy_counts", "dropped": drops, "total": total}
            args = list(struct.unpack_from("<3I", p, 67))
            fmt = p[27:67].partition(b"\0")[0].decode(errors="replace")
            return {"kind": "msg", "form": "legacy", "level": level, "line": struct.unpack_from("<H", p, 25)[0],
                    "file": p[12:25].partition(b"\0")[0].decode(errors="replace"),
                    "text": self.fmt(fmt, args).rstrip("\n"), "dropped": drops, "total": total}
        if code == 0x7E and len(p) >= 16:
            n = p[2]
            args = list(struct.unpack_from("<%dI" % n, p, 16)) if len(p) >= 16 + 4 * n else []
            addr, = struct.unpack_from("<I", p, 12)
            return {"kind": "msg", "form": "text", "addr": "0x%08x" % addr, "args": args}
        if code == 0x10 and len(p) >= 16:
            length, code16 = struct.unpack_from("<HH", p, 4)
            return {"kind": "log", "code": "0x%04x" % code16, "length": length,
                    "payload": p[16:].hex()}
        if code in (0x81, 0x82) and len(p) >= 6:
            count, = struct.unpack_from("<H", p, 4)
            bits = p[6:]
            ids = [i for i in range(min(count, 8 * len(bits))) if bits[i // 8] >> (i % 8) & 1]
            return {"kind": "event_mask", "code": code, "id_count": count, "bytes": len(bits),
                    "enabled": len(ids), "ids": ids if len(ids) <= 64 else ids[:64]}
        if code == 0x60 and len(p) > 3:
            return event_report_decode(p)
        if code == 0x7C and len(p) >= 14 and p[1] == 1:
            # Extended build id: {0x7C, 1, u16 0, u32 hardware version, u32
            # mobile model, build-id text NUL, model text NUL}.
            hw, model = struct.unpack_from("<II", p, 4)
            build, _, rest = bytes(p[12:]).partition(b"\0")
            return {"kind": "build_id", "version": 1, "hw_version": "0x%x" % hw, "model": model,
                    "build": build.decode(errors="replace"),
                    "model_text": rest.partition(b"\0")[0].decode(errors="replace")}
        if code == 0x7C and len(p) >= 4:
            # The text form: {0x7C, version, u16 reserved, text NUL}.
            return {"kind": "build_id", "version": p[1], "text": p[4:].partition(b"\0")[0].decode(errors="replace")}
        if code in (0x13, 0x14, 0x15):
            names = {0x13: "bad command", 0x14: "bad parameters", 0x15: "bad length"}
            return {"kind": "error", "code": code, "error": names[code], "echo": p[1:].hex()}
        if code == 0x00 and len(p) >= 55:
            return {"kind": "version", "comp_date": p[1:12].decode(errors="replace"),
                    "comp_time": p[12:20].decode(errors="replace"),
                    "ver_dir": p[39:47].rstrip(b"\0").decode(errors="replace"),
                    "model": p[49], "firm_rev": struct.unpack_from("<H", p, 50)[0],
                    "hw_id": "0x%04x" % struct.unpack_from(">H", p, 53)[0]}
        if code == 0x80 and len(p) >= 12:
            sub, cmd, status, did, cnt = struct.unpack_from("<BHIHH", p, 1)
            return {"kind": "subsys_v2", "subsys": sub, "cmd": cmd, "status": status,
                    "delay_id": did, "rsp_cnt": cnt, "data": p[12:].hex()}
        if code == 0x9B and len(p) >= 7:
            # Compressed modem traffic: {0x9B, u16 length, kind, 0, u16 1, LZ4 block}.
            n, kind = struct.unpack_from("<HB", p, 1)
            try:
                raw = lz4_inflate(bytes(p[7:7 + n]))
            except (ValueError, IndexError) as e:
                return {"kind": "compressed", "error": str(e), "length": n}
            recs, rest = hdr_records(raw)
            return {"kind": "compressed", "length": n, "raw_length": len(raw), "compression": kind,
                    "records": [self.decode(r) for r in recs], "trailing": rest}
        if code == 0x4B and len(p) >= 6 and p[1] == 18 and struct.unpack_from("<H", p, 2)[0] == 0x205:
            op = p[4]
            d = {"kind": "buffering", "op": op}
            if op == 7 and len(p) >= 9:
                d["dropped_bytes"] = struct.unpack_from("<I", p, 5)[0]
            elif op == 8 and len(p) >= 10:
                d.update(usage=p[5], staged=struct.unpack_from("<I", p, 6)[0])
            elif len(p) >= 6:
                d["value"] = p[5]
            return d
        if code == 0x4B and len(p) >= 4 and p[1] == usb_health.USB_SUBSYS and \
                usb_health.is_usb_health(struct.unpack_from("<H", p, 2)[0]):
            return usb_health.decode(struct.unpack_from("<H", p, 2)[0], p[4:])
        if code == 0x4B and len(p) >= 4 and p[1] == NETTEST_SUBSYS:
            return nettest_decode(struct.unpack_from("<H", p, 2)[0], p[4:])
        if code == 0x4B and len(p) >= 4 and p[1] == lwm2mtest.LWM2MTEST_SUBSYS:
            return lwm2mtest.decode(struct.unpack_from("<H", p, 2)[0], p[4:])
        if code == 0x4B and len(p) >= 4 and p[1] == teetest.TEETEST_SUBSYS:
            return teetest.decode(struct.unpack_from("<H", p, 2)[0], p[4:])
        if code == 0x4B and len(p) >= 4 and p[1] == ULOG_SUBSYS:
            return ulog_decode(struct.unpack_from("<H", p, 2)[0], p[4:])
        if code == 0x4B and len(p) >= 4:
            return {"kind": "subsys", "subsys": p[1], "cmd": struct.unpack_from("<H", p, 2)[0],
                    "data": p[4:].hex()}
        return {"kind": "response", "code": code, "data": p.hex()}

    @staticmethod
    def line(d):
        k = d["kind"]
        ext = " ext %d" % d["ext_id"] if "ext_id" in d else ""
        if k == "msg":
            where = "%s:%s" % (d.get("file", "?"), d.get("line", "?"))
            text = d.get("text", "%s %s" % (d.get("addr"), d.get("args")))
            return "MSG %s/%s%s %s %s" % (d.get("ssid", "?"), d.get("mask", "?"), ext, where, text)
        if k == "log":
            return "LOG %s%s len %d %s" % (d["code"], ext, d["length"], d["payload"][:64])
        if k == "event_mask":
            return "EVENT MASK %d ids, %d on %s" % (d["id_count"], d["enabled"], d["ids"])
        if k == "event":
            return "EVENT %d%s %s" % (d["id"], ext, d["payload"])
        if k == "error":
            return "ERROR %d (%s) %s" % (d["code"], d["error"], d["echo"])
        return "RSP " + json.dumps(d)


# ---- nettest: the firmware's network test service (nettest.h) ----
# Its socket commands and data jobs are encoded in nettest.py beside this file.
import nettest as nettest_sock  # noqa: E402
import nettest_tcp  # noqa: E402
import nettest_ap  # noqa: E402
import nettest_dns  # noqa: E402
import nettest_tls  # noqa: E402
NETTEST_SUBSYS = 75
NETTEST_CMDS = {"ping4": 0, "ping4_ext": 1, "filter_add": 2, "filter_remove": 3, "ip_mib": 4,
                "icmp_mib": 5, "arp": 6, "pools": 7, "interface": 8, "route": 9, "mib_reset": 10,
                "ping6": 60, "ip6_info": 61, "ip6_prefix": 62, "ip6_route": 63, "ip6_advertise": 64,
                "ip6_mib": 65, "nat": 67}
NAT_STATS = ["entries", "entries_made", "full_drops", "translated", "passed", "drops", "too_big", "aged"]
NAT_STATS_LATER = ["ftp_rewrites", "ftp_refused"]
IP6_MIB = ["ip6InReceives", "ip6InHdrErrors", "w2", "w3", "ip6InAddrErrors", "ip6InUnknownProtos",
           "ip6InTruncatedPkts", "ip6InDiscards", "ip6InDelivers", "ip6OutNoRoutes", "w10",
           "ip6OutRequests", "ip6OutDiscards", "ip6ReasmReqds", "ip6ReasmOKs", "ip6ReasmFails",
           "ip6FragOKs", "ip6FragFails", "ip6FragCreates", "ip6InMcastPkts", "ip6OutMcastPkts",
           "ip6FilterDrops"]
ICMP6_KINDS = ["DestUnreachs", "AdminProhibs", "TimeExcds", "ParmProblems", "PktTooBigs", "Echos",
               "EchoReplies", "RouterSolicits", "RouterAdverts", "NeighborSolicits", "NeighborAdverts",
               "Redirects", "GroupMembQueries", "GroupMembResponses", "GroupMembReductions"]
ICMP6_MIB = (["icmp6InMsgs", "icmp6InErrors"] + ["icmp6In" + k for k in ICMP6_KINDS] +
             ["icmp6OutMsgs", "icmp6OutErrors"] + ["icmp6Out" + k for k in ICMP6_KINDS])
IP_MIB = ["ipForwarding", "ipDefaultTTL", "ipInReceives", "ipInHdrErrors", "ipInAddrErrors",
          "ipForwDatagrams", "ipInUnknownProtos", "ipInDiscards", "ipInDelivers", "ipOutRequests",
          "ipOutDiscards", "ipOutNoRoutes", "ipReasmTimeout", "ipReasmReqds", "ipReasmOKs",
          "ipReasmFails", "ipFragOKs", "ipFragFails", "ipFragCreates", "ipMibSpare", "ipFilterDrops"]
ICMP_MIB = ["icmpInMsgs", "icmpInErrors", "icmpInDestUnreachs", "icmpInTimeExcds", "icmpInParmProbs",
            "icmpInSrcQuenchs", "icmpInRedirects", "icmpInEchos", "icmpInEchoReps", "icmpInTimestamps",
            "icmpInTimestampReps", "icmpInAddrMasks", "icmpInAddrMaskReps", "icmpOutMsgs",
            "icmpOutErrors", "icmpOutDestUnreachs", "icmpOutTimeExcds", "icmpOutParmProbs",
            "icmpOutSrcQuenchs", "icmpOutRedirects", "icmpOutEchos", "icmpOutEchoReps",
            "icmpOutTimestamps", "icmpOutTimestampReps", "icmpOutAddrMasks", "icmpOutAddrMaskReps"]
ARP_STATS = ["requests_in", "requests_out", "replies_in", "replies_out", "self_requests", "self_replies"]


def ipv4_bytes(text):
    parts = text.split(".")
    if len(parts) != 4 or not all(p.isdigit() and int(p) <= 255 for p in parts):
        raise ValueError("not an IPv4 address: " + text)
    return bytes(int(p) for p in parts)


def ipv4_text(b):
    return ".".join(str(x) for x in b)


def ipv6_bytes(text):
    try:
        return socket.inet_pton(socket.AF_INET6, text)
    except OSError:
        raise ValueError("not an IPv6 address: " + text)


def ipv6_text(b):
    return socket.inet_ntop(socket.AF_INET6, bytes(b))


def if_name_bytes(text):
    return text.encode()[:19].ljust(20, b"\0")


def nettest_ip6_request(args):
    """nettest ip6 ... (the IPv6 commands)."""
    def head(name):
        return struct.pack("<BBH", 0x4B, NETTEST_SUBSYS, NETTEST_CMDS[name])
    what, rest = (args[0], args[1:]) if args else ("", [])
    if what == "info":
        return head("ip6_info") + bytes([int(rest[0], 0)])
    if what == "prefix":
        return head("ip6_prefix") + bytes([int(rest[0], 0), int(rest[1], 0) if len(rest) > 1 else 0])
    if what == "mib":
        return head("ip6_mib") + bytes([int(rest[0], 0)])
    if what == "route":
        verb = rest[0] if rest else "list"
        if verb == "list":
            return head("ip6_route") + bytes([2]) + bytes(20 + 16 + 4 + 16)
        if verb not in ("add", "delete") or len(rest) < 3:
            raise ValueError("nettest ip6 route add|delete IF PREFIX/LEN [NEXT_HOP] | list")
        prefix, _, length = rest[2].partition("/")
        hop = ipv6_bytes(rest[3]) if len(rest) > 3 else bytes(16)
        return (head("ip6_route") + bytes([0 if verb == "add" else 1]) + if_name_bytes(rest[1]) +
                ipv6_bytes(prefix) + struct.pack("<I", int(length or "128", 0)) + hop)
    if what == "advertise" and len(rest) == 4:
        prefix, _, length = rest[1].partition("/")
        return (head("ip6_advertise") + if_name_bytes(rest[0]) + ipv6_bytes(prefix) +
                struct.pack("<III", int(length or "64", 0), int(rest[2], 0), int(rest[3], 0)))
    raise ValueError("nettest ip6 info SLOT | prefix SLOT INDEX | mib SLOT | route ... | advertise ...")


def nettest_request(args):
    if nettest_ap.handles(args):
        return nettest_ap.request(args)
    if nettest_dns.handles(args):
        return nettest_dns.request(args)
    if nettest_tls.handles(args):
        return nettest_tls.request(args)
    if args and args[0] == "ip6":
        return nettest_ip6_request(args[1:])
    if args and args[0] == "nat":
        if len(args) != 3 or args[1] != "table":
            raise ValueError("nettest nat table INDEX")
        return (struct.pack("<BBH", 0x4B, NETTEST_SUBSYS, NETTEST_CMDS["nat"]) + bytes([2, 0]) + bytes(4) +
                struct.pack("<I", int(args[2], 0)))
    if args and args[0] == "ping6":
        if len(args) < 2:
            raise ValueError("nettest ping6 ADDR [size=N] [timeout=MS] [scope=N]")
        opts = dict(o.split("=", 1) for o in args[2:])
        return (struct.pack("<BBH", 0x4B, NETTEST_SUBSYS, NETTEST_CMDS["ping6"]) + ipv6_bytes(args[1]) +
                struct.pack("<III", int(opts.get("scope", "0"), 0), int(opts.get("size", "56"), 0),
                            int(opts.get("timeout", "1000"), 0)))
    if not args:
        raise ValueError("nettest needs a command: " + ", ".join(NETTEST_CMDS))
    if nettest_sock.handles(args):
        return nettest_sock.request(args)
    if nettest_tcp.handles(args):
        return nettest_tcp.request(args)
    name, rest = args[0], args[1:]
    if name == "filter":
        if len(rest) < 3 or rest[0] not in ("add", "remove") or rest[1] not in ("allow", "deny"):
            raise ValueError("nettest filter add|remove allow|deny ipv4 ADDR | ports FIRST RANGE")
        deny = rest[1] == "deny"
        rec = bytearray(40)
        if rest[2] == "ipv4" and len(rest) == 4:
            struct.pack_into("<Q", rec, 0, 3 if deny else 0)
            rec[24:28] = ipv4_bytes(rest[3])
        elif rest[2] == "ports" and len(rest) == 5:
            struct.pack_into("<QHH", rec, 0, 4 if deny else 1, int(rest[3], 0), int(rest[4], 0))
        else:
            raise ValueError("nettest filter ... ipv4 ADDR | ports FIRST RANGE")
        cmd = NETTEST_CMDS["filter_add" if rest[0] == "add" else "filter_remove"]
        return struct.pack("<BBH", 0x4B, NETTEST_SUBSYS, cmd) + bytes(rec)
    if name not in NETTEST_CMDS or name.startswith("filter_"):
        raise ValueError("unknown nettest command " + name)
    head = struct.pack("<BBH", 0x4B, NETTEST_SUBSYS, NETTEST_CMDS[name])
    if name == "ping4":
        return head + ipv4_bytes(rest[0]) + struct.pack("<I", int(rest[1], 0) if len(rest) > 1 else 64)
    if name == "ping4_ext":
        opts = dict(o.split("=", 1) for o in rest[1:])
        flags, size, timeout, ttl, source = 1, 64, 1000, 64, b"\0\0\0\0"
        if "size" in opts:
            flags, size = flags | 4, int(opts["size"], 0)
        if "timeout" in opts:
            flags, timeout = flags | 8, int(opts["timeout"], 0)
        if "ttl" in opts:
            flags, ttl = flags | 16, int(opts["ttl"], 0)
        if "source" in opts:
            flags, source = flags | 2, ipv4_bytes(opts["source"])
        return head + struct.pack("<I", flags) + ipv4_bytes(rest[0]) + source + struct.pack("<III", size, timeout, ttl)
    if name in ("ip_mib", "icmp_mib", "interface", "route", "mib_reset"):
        return head + bytes([int(rest[0], 0)])
    return head


def nettest_decode(cmd, data):
    """Named fields of a nettest response body (after the 4-byte header)."""
    if cmd in nettest_sock.CMDS.values():
        return nettest_sock.decode(cmd, data)
    if cmd in nettest_tcp.CMDS.values():
        return nettest_tcp.decode(cmd, data)
    if cmd in nettest_dns.CMDS.values():
        return nettest_dns.decode(cmd, data)
    if cmd == nettest_ap.CMD:
        return nettest_ap.decode(data)
    if cmd in nettest_tls.CMDS.values():
        return nettest_tls.decode(cmd, data)
    d = {"kind": "nettest", "cmd": next((k for k, v in NETTEST_CMDS.items() if v == cmd), cmd)}
    if len(data) < 4:
        return d
    d["result"], = struct.unpack_from("<i", data, 0)
    if cmd == 0 and len(data) >= 8:
        d["elapsed_ms"], = struct.unpack_from("<I", data, 4)
    elif cmd == 1 and len(data) >= 148:
        d["type"], d["code"] = struct.unpack_from("<ii", data, 4)
        d["text"] = data[12:140].split(b"\0")[0].decode(errors="replace")
        d["ttl"], d["elapsed_ms"] = struct.unpack_from("<iI", data, 140)
    elif cmd in (4, 5):
        names = IP_MIB if cmd == 4 else ICMP_MIB
        words = struct.unpack_from("<%dI" % len(names), data, 4)
        d["mib"] = dict(zip(names, words))
    elif cmd == 6:
        d["arp"] = dict(zip(ARP_STATS, struct.unpack_from("<6I", data, 4)))
    elif cmd == 7 and len(data) >= 64:
        d["free_bytes"] = d.pop("result")
        d["pool_count"], = struct.unpack_from("<I", data, 4)
        d["pools"] = [dict(zip(("size", "count", "free"), struct.unpack_from("<3I", data, 8 + 12 * i)))
                      for i in range(3)]
        d["errors"] = list(struct.unpack_from("<4I", data, 44))
        d["link_rx_drops"], = struct.unpack_from("<I", data, 60)
    elif cmd == 8 and len(data) >= 4 + 20 + 12 + 12 + 8 + 6 + 28:
        d["name"] = data[4:24].split(b"\0")[0].decode(errors="replace")
        d["if_type"], d["admin"], d["oper"] = struct.unpack_from("<3I", data, 24)
        d["address"], d["netmask"], d["gateway"] = (ipv4_text(data[36 + 4 * i:40 + 4 * i]) for i in range(3))
        d["mtu"], d["flags"] = struct.unpack_from("<2I", data, 48)
        d["mac"] = ":".join("%02x" % b for b in data[56:62])
        d.update(zip(("in_ucast", "in_nucast", "in_discards", "in_unknown", "out_ucast", "out_octets",
                      "in_octets"), struct.unpack_from("<7I", data, 62)))
        if len(data) >= 96:
            d["peer_mac"] = ":".join("%02x" % b for b in data[90:96])
    elif cmd == 60 and len(data) >= 36:
        d["hop_limit"], d["rtt_ms"] = struct.unpack_from("<2I", data, 4)
        d["source"] = ipv6_text(data[12:28])
        d["elapsed_ms"], = struct.unpack_from("<I", data, 28)
    elif cmd == 61 and len(data) >= 112:
        d["name"] = data[4:24].split(b"\0")[0].decode(errors="replace")
        d["state"], d["mtu"] = struct.unpack_from("<2I", data, 24)
        d["link_local"] = ipv6_text(data[32:48])
        d["link_local_flags"], = struct.unpack_from("<I", data, 48)
        d["global"] = [ipv6_text(data[52 + 20 * i:68 + 20 * i]) for i in range(2)]
        d["global_flags"] = [struct.unpack_from("<I", data, 68 + 20 * i)[0] for i in range(2)]
        d["router"] = ipv6_text(data[92:108])
        d["hop_limit"], = struct.unpack_from("<I", data, 108)
    elif cmd == 62 and len(data) >= 36:
        d["prefix"] = ipv6_text(data[4:20])
        d["length"], d["flags"], d["valid_s"], d["preferred_s"] = struct.unpack_from("<4I", data, 20)
    elif cmd == 63 and len(data) >= 8:
        count, = struct.unpack_from("<I", data, 4)
        d["routes"] = []
        for i in range(count):
            r = data[8 + 64 * i:72 + 64 * i]
            if len(r) < 64:
                break
            d["routes"].append({"prefix": ipv6_text(r[0:16]), "length": r[16], "next_hop": ipv6_text(r[20:36]),
                                "if_name": r[44:64].split(b"\0")[0].decode(errors="replace")})
    elif cmd == 65 and len(data) >= 4 + 4 * (22 + 34):
        d["mib"] = dict(zip(IP6_MIB, struct.unpack_from("<22I", data, 4)))
        d["icmp6"] = dict(zip(ICMP6_MIB, struct.unpack_from("<34I", data, 92)))
    elif cmd == 67 and len(data) >= 4 + 32 + 2 + 18 + 12:
        d["stats"] = dict(zip(NAT_STATS, struct.unpack_from("<8I", data, 4)))
        d["proto"], d["state"] = data[36], data[37]
        for i, k in enumerate(("private", "public", "remote")):
            d[k] = ipv4_text(data[38 + 6 * i:42 + 6 * i])
            d[k + "_port"], = struct.unpack_from("<H", data, 42 + 6 * i)
        d["idle_s"], d["packets_out"], d["packets_in"] = struct.unpack_from("<3I", data, 56)
        # Counters added later follow the entry.
        more = (len(data) - 68) // 4
        d["stats"].update(zip(NAT_STATS_LATER, struct.unpack_from("<%dI" % min(more, len(NAT_STATS_LATER)), data, 68)))
    elif cmd == 9 and len(data) >= 52:
        d["dest"], d["mask"], d["next_hop"] = (ipv4_text(data[4 + 4 * i:8 + 4 * i]) for i in range(3))
        d["if_index"], d["type"], d["proto"], d["age"] = struct.unpack_from("<4I", data, 16)
        d["if_name"] = data[32:52].split(b"\0")[0].decode(errors="replace")
    return d


def event_report_decode(p):
    """An event report {0x60, u16 length, events}: each event {u16 id word,
    8-byte time or (bit 15) bits 8-23 of it, [u8 length], payload}; a short
    time takes the high bits of the last full one."""
    n, = struct.unpack_from("<H", p, 1)
    body, events, pos, ref = p[3:3 + n], [], 0, 0
    while pos + 2 <= len(body):
        word, = struct.unpack_from("<H", body, pos)
        pos += 2
        short = bool(word & 0x8000)
        if short:
            if pos + 2 > len(body):
                break
            ts = (ref >> 24 << 24) | (struct.unpack_from("<H", body, pos)[0] << 8)
            pos += 2
        else:
            if pos + 8 > len(body):
                break
            ts = ref = struct.unpack_from("<Q", body, pos)[0]
            pos += 8
        length = (word >> 13) & 3
        if length == 3:
            if pos >= len(body):
                break
            length = body[pos]
            pos += 1
        events.append({"kind": "event", "id": word & 0xFFF, "payload": body[pos:pos + length].hex(),
                       "short_time": short, "ts": ts})
        pos += length
    d = {"kind": "events", "length": n, "events": events}
    if pos != len(body) or len(body) != n:
        d["malformed"] = True
    return d


def expand(d):
    """The records a decoded packet stands for: an event report is one line
    per event, each with the report's identifier."""
    if d["kind"] != "events":
        return [d]
    extra = {k: d[k] for k in ("ext_id", "malformed", "via") if k in d}
    return [dict(e, **extra) for e in d["events"]]


def is_trace(d):
    return d["kind"] in ("msg", "log", "event", "events", "compressed")


def request(port, dec, payload, timeout, out, want=None):
    """Sends one request; prints traffic until its response arrives."""
    port.send(payload)
    end = time.time() + timeout
    while time.time() < end:
        p = port.recv(end - time.time())
        if p is None:
            break
        d = dec.decode(p)
        if not is_trace(d) and want is not None and not want(p):
            # The late answer of an earlier request, one whose tool gave up
            # waiting before the module answered: shown, but marked, so that
            # it is not read as this request's answer.
            d = dict(d, stale=True)
        out(d)
        if not is_trace(d) and not d.get("stale"):
            return d
    return None


def matches(req):
    def want(p):
        if p[0] in (0x13, 0x14, 0x15):
            return True
        if req[0] in (0x4B, 0x80):
            return p[:4] == req[:4] and (req[0] != 0x80 or len(p) < 12 or p[10:12] == b"\0\0")
        return p[0] == req[0]
    return want


def build_requests(c, args):
    """The request packets of one tool command."""
    reqs = []
    if c == "version":
        reqs = [b"\x00"]
    elif c == "raw":
        reqs = [bytes.fromhex("".join(args))]
    elif c == "subsys":
        reqs = [struct.pack("<BBH", 0x4B, int(args[0], 0), int(args[1], 0)) +
                bytes.fromhex("".join(args[2:]))]
    elif c == "mask" and args and args[0] == "all":
        reqs = [struct.pack("<BBBBI", 0x7D, 5, 0, 0, int(args[1], 0))]
    elif c == "mask" and args and args[0] == "set":
        first, last, m = int(args[1], 0), int(args[2], 0), int(args[3], 0)
        reqs = [struct.pack("<BBHHH", 0x7D, 4, first, last, 0) + struct.pack("<I", m) * (last - first + 1)]
    elif c == "events" and args and args[0] == "mask":
        ids = [int(x, 0) for x in args[1:]]
        count = max(ids) + 1 if ids else 0
        bits = bytearray((count + 7) // 8)
        for i in ids:
            bits[i // 8] |= 1 << (i % 8)
        reqs = [struct.pack("<BBBBH", 0x82, 0, 0, 0, count) + bytes(bits)]
    elif c == "events" and args and args[0] == "get":
        reqs = [b"\x81"]
    elif c == "events":
        reqs = [bytes([0x60, 1 if args and args[0] == "on" else 0])]
    elif c == "logs" and args and args[0] == "mask":
        equip, items = int(args[1], 0), [int(x, 0) for x in args[2:]]
        count = max(items) + 1 if items else 0
        bits = bytearray((count + 7) // 8)
        for i in items:
            bits[i // 8] |= 1 << (i % 8)
        reqs = [struct.pack("<BBBBIII", 0x73, 0, 0, 0, 3, equip, count) + bytes(bits)]
    elif c == "msg" and args and args[0] == "legacy":
        reqs = [struct.pack("<BH", 0x1F, int(args[1], 0))]
    elif c == "msg" and args and args[0] == "mask":
        first, last, m = int(args[1], 0), int(args[2], 0), int(args[3], 0)
        reqs = [struct.pack("<BBHHH", 0x7D, 4, first, last, 0) + struct.pack("<I", m) * (last - first + 1)]
    elif c == "buffer":
        ops = {"mode": 0, "hiwm": 2, "lowm": 4, "drain": 6, "dropped": 7, "stats": 8, "reapply": 9}
        if not args or args[0] not in ops:
            raise ValueError("buffer mode|hiwm|lowm|drain|stats|dropped|reapply")
        op = ops[args[0]]
        if op in (0, 2, 4) and len(args) < 2:
            op += 1  # without a value: read it
        value = int(args[1], 0) if len(args) > 1 else 0
        reqs = [struct.pack("<BBHBB", 0x4B, 18, 0x205, op, value)]
    elif c == "ctrl":
        what = args[0] if args else ""
        if what == "txbuf":
            reqs = [struct.pack("<BBH", 0x4B, 18, 0x55)]
        elif what == "drain":
            reqs = [struct.pack("<BBH", 0x4B, 18, 0x5D)]
        elif what == "hdlc":
            reqs = [struct.pack("<BBHBBBB", 0x4B, 18, 0x5F, int(args[1], 0), 0, 0, 0)]
        elif what == "preset":
            reqs = [struct.pack("<BBH", 0x4B, 18, 0x20D)]
        elif what == "alarm":
            reqs = [struct.pack("<BBHBB", 0x4B, 18, 0x216, int(args[1], 0), int(args[2], 0))]
        elif what == "series":
            reqs = [struct.pack("<BBHH", 0x80, 18, 0x215, int(args[1], 0))]
        else:
            raise ValueError("ctrl txbuf|drain|hdlc 0|1|preset|alarm T S|series N")
    elif c == "logs":
        on = args and args[0] == "on"
        reqs = [struct.pack("<BBBBI", 0x73, 0, 0, 0, 0)] if not on else [
            struct.pack("<BBBBIII", 0x73, 0, 0, 0, 3, int(args[1], 0), int(args[2], 0)) +
            b"\xff" * ((int(args[2], 0) + 7) // 8)]
    elif c == "stress":
        # The type may be a list ("47,48,49"): one task per type, each
        # repeated for the task count.
        types = [int(t, 0) for t in args[0].split(",")]
        iters = int(args[1], 0)
        per = int(args[2], 0) if len(args) > 2 else 1
        entries = [t for t in types for _ in range(per)]
        body = b"".join(struct.pack("<BBhiii", t, 0, 0, iters, 0, 0) for t in entries)
        reqs = [struct.pack("<BBHI", 0x4B, 18, 6, len(entries)) + body]
    elif c == "nettest":
        reqs = [nettest_request(args)]
    elif c == "lwm2mtest":
        reqs = [lwm2mtest.request(args)]
    elif c == "teetest":
        reqs = [teetest.request(args)]
    elif c == "usb":
        reqs = [usb_health.request(args)]
    elif c == "ulog" and args and (args[0] in ("text", "list") or ulog_is_name(args)):
        reqs = []  # sent one by one in main: each read needs the index the open gave
    elif c == "ulog":
        reqs = [ulog_request(args)]
    elif c not in ("stream", "keylog"):
        raise ValueError("unknown command " + c)
    return reqs


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", required=True, help="host:port of the TCP port, or a pty path")
    ap.add_argument("--db", default=os.environ.get("APPSIMAGE_MSGDB"), help="message database")
    ap.add_argument("--json", action="store_true", help="one JSON object per line")
    ap.add_argument("--timeout", type=float, default=5.0)
    ap.add_argument("--msg-mask", help="set every message mask to this value first (masks last "
                    "only while the tool stays connected)")
    ap.add_argument("--no-hdlc", action="store_true", help="switch the port to header framing first")
    ap.add_argument("--linger", type=float, help="seconds to keep printing traffic afterwards")
    ap.add_argument("--until", help="stop lingering half a second after traffic holding this text "
                    "arrives (--linger is then the bound)")
    ap.add_argument("--pause", type=float, default=0.0, help="seconds to stop reading the port after "
                    "the requests, before lingering (to hold the device's flow)")
    ap.add_argument("--pre", action="append", help="a tool command sent first, in the same "
                    "connection (repeatable), e.g. --pre 'events on'")
    ap.add_argument("cmd")
    ap.add_argument("args", nargs="*")
    a = ap.parse_args(argv)
    dec = Decoder(a.db)

    def out(d):
        if d["kind"] == "compressed" and "records" in d:
            # One line for the packet, then each record it carried.
            head = {k: v for k, v in d.items() if k != "records"}
            head["count"] = len(d["records"])
            print(json.dumps(head) if a.json else "COMPRESSED " + json.dumps(head), flush=True)
            for r in d["records"]:
                for e in expand(dict(r, via="0x9b")):
                    print(json.dumps(e) if a.json else Decoder.line(e), flush=True)
            return
        for e in expand(d):
            print(json.dumps(e) if a.json else Decoder.line(e), flush=True)

    keylog = None
    if a.cmd == "keylog":
        # Key-log lines are debug messages: every mask on unless given.
        if not a.args:
            ap.error("keylog OUT [SECONDS]")
        keylog = diag_keylog.KeyLog(open(a.args[0], "a"))
        if a.msg_mask is None:
            a.msg_mask = "0x1f"
        plain_out = out

        def out(d):
            keylog.message(d)
            plain_out(d)

    port = Port(a.port, a.timeout)
    ok = True
    try:
        c, args = a.cmd, a.args
        if c == "xfp":
            try:
                return diag_xfp.run(port, a.timeout, args, out)
            except ValueError as e:
                ap.error(str(e))
        if c in ("fs", "fs89"):
            try:
                d = diag_fs.run(port, a.timeout, c, args)
            except ValueError as e:
                ap.error(str(e))
            out(d)
            return 0 if not d.get("error") and not d.get("result") and not d.get("status") else 1
        try:
            reqs = build_requests(c, args)
            for pre in reversed(a.pre or []):
                words = pre.split()
                reqs[:0] = build_requests(words[0], words[1:])
        except ValueError as e:
            ap.error(str(e))
        if a.msg_mask is not None:
            reqs.insert(0, struct.pack("<BBBBI", 0x7D, 5, 0, 0, int(a.msg_mask, 0)))
        if a.no_hdlc:
            reqs.insert(0, struct.pack("<BBHB", 0x4B, 18, 0x218, 1))
        def send(r):
            d = request(port, dec, r, a.timeout, out, matches(r))
            if d is None:
                print(json.dumps({"kind": "timeout"}) if a.json else "no response", flush=True)
            return d

        for r in reqs:
            d = send(r)
            ok = d is not None and ok
            if c == "usb" and d is not None and d["kind"] in ("usb", "error") and not d.get("ok", False):
                ok = False  # the device answered with an error
        if c == "ulog" and args and (args[0] == "text" or ulog_is_name(args)):
            if len(args) < 2:
                ap.error("ulog text NAME")
            binary = len(args) > 2 and args[2] == "binary"
            ok = all(d is not None for d in ulog_text(send, args[1], binary)) and ok
        if c == "ulog" and args and args[0] == "list":
            ok = all(d is not None for d in ulog_list(send)) and ok
        linger = float(args[0]) if c == "stream" and args else (0.0 if c != "stress" else 1.0)
        if c == "keylog":
            linger = float(args[1]) if len(args) > 1 else 1.0
        if c == "stress" and len(args) > 3:
            linger = float(args[3])
        if a.linger is not None:
            linger = a.linger
        if a.pause:
            time.sleep(a.pause)
        end = time.time() + linger
        while time.time() < end:
            p = port.recv(end - time.time())
            if p is not None:
                d = dec.decode(p)
                out(d)
                if a.until and a.until in json.dumps(d, default=str):
                    end = min(end, time.time() + 0.5)
    finally:
        port.close()
        if keylog:
            keylog.out.close()
            print(json.dumps({"kind": "keylog", "secrets": keylog.count}) if a.json else
                  "%d secrets" % keylog.count, flush=True)
    return 0 if ok else 1


def run(argv=None):
    """main, with the port going away reported in one line: exit code 3."""
    try:
        return main(argv)
    except ConnectionError as e:
        print("diag_tool: %s" % (e if str(e) else "port closed"), file=sys.stderr, flush=True)
        return 3
    except OSError as e:
        print("diag_tool: %s" % e, file=sys.stderr, flush=True)
        return 3


if __name__ == "__main__":
    sys.exit(run())

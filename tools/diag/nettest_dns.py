#!/usr/bin/env python3
"""nettest's name commands (nettest_dns.h), for diag_tool.py:

  diag_tool.py --port ... nettest dns start|stop|show [IF]
  diag_tool.py --port ... nettest dns server ADDR [SLOT] [IF] | server del SLOT [IF]
  diag_tool.py --port ... nettest dns timeout MS
  diag_tool.py --port ... nettest dns resolve NAME A|AAAA [IF]
  diag_tool.py --port ... nettest dns series SUFFIX A|AAAA COUNT FIRST [IF]   (nFIRST.SUFFIX ...)
  diag_tool.py --port ... nettest proxy show | dhcp show   (the LAN's DNS proxy and DHCP server, which the
                                                         mobile access point configures)
  diag_tool.py --port ... nettest ipv4 config IF [ADDR MASK GATEWAY]
  diag_tool.py --port ... nettest ipv4 route IF add|del DEST MASK GATEWAY | ipv4 route IF list
  diag_tool.py --port ... nettest if stats IF ipv4|ipv6|tcp|udp|icmp|icmp6 [reset] | if number IF
"""
import ipaddress
import struct

SUBSYS = 75
CMDS = {"dns_ctl": 68, "dns_resolve": 69, "dns_proxy": 70, "dhcp": 71, "dns_series": 72, "if_api": 74}
STAT_KINDS = {"ipv4": 1, "ipv6": 2, "tcp": 3, "udp": 4, "icmp": 5, "icmp6": 6}
DHCP_STATS = ["discover", "offer", "request", "ack", "nak", "release", "dropped"]
CLIENT_STATS = ["requests_sent", "replies_taken", "replies_refused", "replies_failed", "entries", "evictions"]
PROXY_STATS = ["queued", "dropped", "answered", "unanswered", "waiting"]


def handles(args):
    return ((len(args) >= 2 and args[0] == "dns") or args[:1] in (["proxy"], ["dhcp"]) or
            (len(args) >= 3 and args[:2] in (["ipv4", "config"], ["ipv4", "route"], ["if", "stats"],
                                             ["if", "number"])))


def _if_api(args):
    """Command 74: the interface configuration and statistics calls."""
    def req(op, name, kind=0, a=(0, 0, 0)):
        return (_head("if_api") + struct.pack("<BB2x", op, kind) + _text(name, 20) +
                b"".join(ipaddress.IPv4Address(x).packed for x in a))
    verb, name, rest = args[1], args[2], args[3:]
    if verb == "config" and not rest:
        return req(0, name)
    if verb == "config" and len(rest) == 3:
        return req(1, name, 0, rest)
    if verb == "route" and rest == ["list"]:
        return req(4, name)
    if verb == "route" and len(rest) == 4 and rest[0] in ("add", "del"):
        return req(2 if rest[0] == "add" else 3, name, 0, rest[1:])
    if verb == "stats" and rest and rest[0] in STAT_KINDS and rest[1:] in ([], ["reset"]):
        return req(6 if rest[1:] else 5, name, STAT_KINDS[rest[0]])
    if verb == "number" and not rest:
        return req(7, name)
    raise ValueError("nettest ipv4 config IF [ADDR MASK GW] | ipv4 route IF add|del DEST MASK GW | "
                     "ipv4 route IF list | if stats IF KIND [reset] | if number IF")


def _text(s, n):
    b = s.encode()
    if len(b) > n:
        raise ValueError("text longer than %d bytes" % n)
    return b + bytes(n - len(b))


def _head(name):
    return struct.pack("<BBH", 0x4B, SUBSYS, CMDS[name])


def _ctl(what, value=0, if_name="", text=""):
    return _head("dns_ctl") + struct.pack("<B3xI", what, value) + _text(if_name, 20) + _text(text, 64)


def request(args):
    if args[0] in ("ipv4", "if"):
        return _if_api(args)
    if args == ["dhcp", "show"]:
        return _head("dhcp") + bytes([2, 0, 0, 0]) + bytes(20)
    if args == ["proxy", "show"]:
        return _head("dns_proxy") + struct.pack("<BB2x", 2, 0) + bytes(64)
    if args[0] in ("dhcp", "proxy"):
        raise ValueError("nettest proxy show | dhcp show")
    verb, rest = args[1], args[2:]
    if verb in ("start", "stop") and not rest:
        return _ctl(0 if verb == "start" else 1)
    if verb == "show":
        return _ctl(5, if_name=rest[0] if rest else "")
    if verb == "timeout" and len(rest) == 1:
        return _ctl(4, int(rest[0], 0))
    if verb == "server" and rest[:1] == ["del"] and len(rest) in (2, 3):
        return _ctl(3, int(rest[1], 0), rest[2] if len(rest) == 3 else "")
    if verb == "server" and 1 <= len(rest) <= 3:
        slot = int(rest[1], 0) if len(rest) >= 2 else 0xFFFF
        return _ctl(2, slot, rest[2] if len(rest) == 3 else "", rest[0])
    if verb == "resolve" and len(rest) in (2, 3) and rest[1].upper() in ("A", "AAAA"):
        t = 1 if rest[1].upper() == "A" else 28
        return (_head("dns_resolve") + struct.pack("<I", t) + _text(rest[2] if len(rest) == 3 else "", 20) +
                _text(rest[0], 256))
    if verb == "series" and len(rest) in (4, 5) and rest[1].upper() in ("A", "AAAA"):
        t = 1 if rest[1].upper() == "A" else 28
        return (_head("dns_series") + struct.pack("<III", t, int(rest[2], 0), int(rest[3], 0)) +
                _text(rest[4] if len(rest) == 5 else "", 20) + _text(rest[0], 64))
    raise ValueError("nettest dns start|stop|show|timeout MS|server ADDR [SLOT] [IF]|server del SLOT [IF]|"
                     "resolve NAME A|AAAA [IF]")


def _addr(family, b):
    if family == 2:
        return str(ipaddress.IPv4Address(bytes(b[:4])))
    if family == 3:
        return str(ipaddress.IPv6Address(bytes(b[:16])))
    return None


def decode(cmd, data):
    name = next(k for k, v in CMDS.items() if v == cmd)
    d = {"kind": "nettest", "cmd": name}
    if len(data) < 4:
        return d
    d["result"], = struct.unpack_from("<i", data, 0)
    if name == "dns_ctl" and len(data) >= 4 + 8 + 24 + 80:
        d["started"], d["timeout_ms"] = struct.unpack_from("<2I", data, 4)
        d["stats"] = dict(zip(CLIENT_STATS, struct.unpack_from("<6I", data, 12)))
        d["servers"] = []
        for i in range(4):
            fam, = struct.unpack_from("<H", data, 36 + 20 * i)
            d["servers"].append(_addr(fam, data[40 + 20 * i:56 + 20 * i]))
    elif name == "dns_resolve" and len(data) >= 28:
        d["elapsed_ms"], fam = struct.unpack_from("<IH", data, 4)
        d["address"] = _addr(fam, data[12:28])
    elif name == "dns_proxy" and len(data) >= 4 + 8 + 20 + 5 * 68:
        d["a_on"], d["aaaa_on"] = struct.unpack_from("<2I", data, 4)
        d["stats"] = dict(zip(PROXY_STATS, struct.unpack_from("<5I", data, 12)))
        d["local_names"] = []
        for i in range(5):
            at = 32 + 68 * i
            n = data[at:at + 64].split(b"\0")[0].decode(errors="replace")
            if n:
                d["local_names"].append({"name": n, "address": _addr(2, data[at + 64:at + 68])})
    elif name == "if_api":
        # The answer's length tells the operation.
        body = data[4:]
        if len(body) == 12:
            d["address"], d["mask"], d["gateway"] = (_addr(2, body[i:i + 4]) for i in (0, 4, 8))
        elif len(body) == 4:
            d["number"], = struct.unpack_from("<i", body, 0)
        elif len(body) == 34 * 4:
            d["words"] = list(struct.unpack_from("<34I", body, 0))
        elif len(body) >= 4:
            count, = struct.unpack_from("<I", body, 0)
            d["routes"] = [{"dest": _addr(2, body[4 + 44 * i + 4:]), "mask": _addr(2, body[4 + 44 * i + 8:]),
                            "next_hop": _addr(2, body[4 + 44 * i + 12:]),
                            "if_name": body[4 + 44 * i + 24:4 + 44 * i + 44].split(b"\0")[0].decode(errors="replace")}
                           for i in range(min(count, 16))]
    elif name == "dns_series" and len(data) >= 12:
        d["answered"], d["elapsed_us"] = struct.unpack_from("<2I", data, 4)
    elif name == "dhcp" and len(data) >= 8 + 28 + 160:
        d["enabled"], = struct.unpack_from("<I", data, 4)
        d["stats"] = dict(zip(DHCP_STATS, struct.unpack_from("<7I", data, 8)))
        d["leases"] = []
        for i in range(10):
            at = 36 + 16 * i
            if data[at + 10]:
                d["leases"].append({"address": _addr(2, data[at:at + 4]),
                                    "mac": ":".join("%02x" % b for b in data[at + 4:at + 10]),
                                    "left_s": struct.unpack_from("<I", data, at + 12)[0]})
    return d

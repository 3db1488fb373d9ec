#!/usr/bin/env python3
"""nettest's socket commands and data jobs (nettest_sock.h), for
diag_tool.py and for test peers.

  nettest.py --port HOST:PORT sock open FAMILY TYPE [PROTO]   (inet|inet6, stream|dgram|raw or numbers)
  nettest.py --port ... sock bind H ADDR PORT             (ADDR IPv4 or IPv6)
  nettest.py --port ... sock listen H BACKLOG
  nettest.py --port ... sock accept H [WAIT_MS] | sock accept6 H [WAIT_MS]
  nettest.py --port ... sock connect H ADDR PORT [WAIT_MS]  (ADDR IPv4 or IPv6)
  nettest.py --port ... sock opt H get|set LEVEL NAME [VALUE [VALUE2]]
  nettest.py --port ... sock shutdown H HOW | sock close H | sock status H
  nettest.py --port ... source H BYTES SEED | sink H | echo H | pause H | resume H
  nettest.py --port ... udp echo PORT | udp echo6 PORT
  nettest.py --port ... udp send H|0 ADDR PORT SIZE SEED [WAIT_MS]  (ADDR 0.0.0.0: to H's peer)
  nettest.py --port ... counters [SLOT]
  nettest.py --port ... mcast join|leave H GROUP IFINDEX   (GROUP IPv4 or IPv6; IFINDEX 1..6)

The same commands go through diag_tool.py: "diag_tool.py --port P nettest sock open inet dgram".
stream(seed, n) is the byte stream of the source job (and of udp send), for
peers that check what they receive; sha256 is hashlib's.
"""
import struct
import sys

SUBSYS = 75
CMDS = {"sock_open": 40, "sock_bind": 41, "sock_listen": 42, "sock_accept": 43, "sock_connect": 44,
        "sock_opt": 45, "sock_shutdown": 46, "sock_close": 47, "sock_status": 48, "source": 49,
        "sink": 50, "echo": 51, "pause": 52, "resume": 53, "udp_echo": 54, "udp_send": 55,
        "counters": 56, "udp_echo6": 57, "sock_bind6": 82, "sock_connect6": 83, "sock_accept6": 84,
        "mcast": 73}
FIRST_WORDS = ("sock", "source", "sink", "echo", "pause", "resume", "udp", "counters", "mcast")
FAMILIES = {"inet": 2, "inet6": 3, "nonip": 11}
TYPES = {"stream": 1, "dgram": 2, "raw": 3, "nonip": 4}
JOB_KINDS = {0: "none", 1: "source", 2: "sink", 3: "echo", 4: "udp_echo"}
UDP_MIB = ["udpInDatagrams", "udpNoPorts", "udpInErrors", "udpOutDatagrams", "udpNoIf", "udpFiltered"]
TCP_MIB = ["tcpRtoAlgorithm", "tcpRtoMin", "tcpRtoMax", "tcpMaxConn", "tcpActiveOpens", "tcpPassiveOpens",
           "tcpAttemptFails", "tcpEstabResets", "tcpCurrEstab", "tcpInSegs", "tcpOutSegs",
           "tcpRetransSegs", "tcpInErrs", "tcpOutRsts", "tcpMibSpare14", "tcpMibSpare15"]


def stream(seed, n):
    """The xorshift64 stream (shifts 13, 7, 17, from the 32-bit seed): eight
    little-endian bytes per step."""
    x = seed or 1
    m = 0xFFFFFFFFFFFFFFFF
    out = bytearray()
    while len(out) < n:
        x ^= (x << 13) & m
        x ^= x >> 7
        x ^= (x << 17) & m
        out += struct.pack("<Q", x)
    return bytes(out[:n])


def _addr(text):
    parts = text.split(".")
    if len(parts) != 4 or not all(p.isdigit() and int(p) <= 255 for p in parts):
        raise ValueError("not an IPv4 address: " + text)
    return bytes(int(p) for p in parts)


def _addr6(text):
    import ipaddress
    return ipaddress.IPv6Address(text).packed


def _num(text, names=None):
    if names and text in names:
        return names[text]
    return int(text, 0)


def handles(args):
    """True when args are one of these commands."""
    return bool(args) and args[0] in FIRST_WORDS


def request(args):
    """The request packet of one command (args as on the command line)."""
    word, rest = args[0], list(args[1:])
    if word == "sock":
        if not rest:
            raise ValueError("sock open|bind|listen|accept|connect|opt|shutdown|close|status ...")
        name, rest = "sock_" + rest[0], rest[1:]
        # An IPv6 address selects the IPv6 form of bind and connect.
        if name in ("sock_bind", "sock_connect") and len(rest) > 1 and ":" in rest[1]:
            name += "6"
    elif word == "udp":
        if not rest or rest[0] not in ("echo", "echo6", "send"):
            raise ValueError("udp echo|echo6 PORT | udp send H ADDR PORT SIZE SEED [WAIT_MS]")
        name, rest = "udp_" + rest[0], rest[1:]
    else:
        name = word
    if name not in CMDS:
        raise ValueError("unknown nettest command " + " ".join(args))
    head = struct.pack("<BBH", 0x4B, SUBSYS, CMDS[name])
    h = lambda: struct.pack("<i", int(rest[0], 0))
    if name == "sock_open":
        proto = int(rest[2], 0) if len(rest) > 2 else 0
        return head + struct.pack("<III", _num(rest[0], FAMILIES), _num(rest[1], TYPES), proto)
    if name == "sock_bind":
        return head + h() + _addr(rest[1]) + struct.pack("<H", int(rest[2], 0))
    if name in ("sock_listen", "sock_shutdown"):
        return head + h() + struct.pack("<i", int(rest[1], 0))
    if name == "sock_bind6":
        return head + h() + _addr6(rest[1]) + struct.pack("<H", int(rest[2], 0))
    if name == "sock_connect6":
        wait = int(rest[3], 0) if len(rest) > 3 else 0
        return head + h() + _addr6(rest[1]) + struct.pack("<HI", int(rest[2], 0), wait)
    if name in ("sock_accept", "sock_accept6"):
        return head + h() + struct.pack("<I", int(rest[1], 0) if len(rest) > 1 else 5000)
    if name == "sock_connect":
        wait = int(rest[3], 0) if len(rest) > 3 else 0
        return head + h() + _addr(rest[1]) + struct.pack("<HI", int(rest[2], 0), wait)
    if name == "sock_opt":
        if len(rest) < 4 or rest[1] not in ("get", "set"):
            raise ValueError("sock opt H get|set LEVEL NAME [VALUE [VALUE2]]")
        v = int(rest[4], 0) if len(rest) > 4 else 0
        v2 = int(rest[5], 0) if len(rest) > 5 else 0
        return head + h() + struct.pack("<Biiii", rest[1] == "set", int(rest[2], 0), int(rest[3], 0), v, v2)
    if name == "source":
        return head + h() + struct.pack("<QI", int(rest[1], 0), int(rest[2], 0))
    if name in ("udp_echo", "udp_echo6"):
        return head + struct.pack("<H", int(rest[0], 0))
    if name == "udp_send":
        wait = int(rest[5], 0) if len(rest) > 5 else 2000
        return (head + h() + _addr(rest[1]) +
                struct.pack("<HIII", int(rest[2], 0), int(rest[3], 0), int(rest[4], 0), wait))
    if name == "mcast":
        if len(rest) < 4 or rest[0] not in ("join", "leave"):
            raise ValueError("mcast join|leave H GROUP IFINDEX")
        v6 = ":" in rest[2]
        group = _addr6(rest[2]) if v6 else _addr(rest[2]) + bytes(12)
        return (head + struct.pack("<iBB", int(rest[1], 0), rest[0] == "join", 3 if v6 else 2) + group +
                struct.pack("<I", int(rest[3], 0)))
    if name == "counters":
        return head + bytes([int(rest[0], 0) if rest else 0])
    return head + h()


def decode(cmd, data):
    """Named fields of a response body (after the 4-byte header)."""
    name = next((k for k, v in CMDS.items() if v == cmd), cmd)
    d = {"kind": "nettest", "cmd": name}
    if len(data) < 8:
        return d
    d["result"], d["error"] = struct.unpack_from("<ii", data, 0)
    body = data[8:]
    if name == "sock_accept" and len(body) >= 6:
        d["peer"] = ".".join(str(b) for b in body[:4])
        d["peer_port"], = struct.unpack_from("<H", body, 4)
    elif name == "sock_accept6" and len(body) >= 18:
        import ipaddress
        d["peer"] = str(ipaddress.IPv6Address(bytes(body[:16])))
        d["peer_port"], = struct.unpack_from("<H", body, 16)
    elif name == "sock_opt" and len(body) >= 8:
        d["value"], d["value2"] = struct.unpack_from("<ii", body, 0)
    elif name == "sock_status" and len(body) >= 60:
        d["readable"], d["send_queued"], kind, state = struct.unpack_from("<4I", body, 0)
        d["job"] = JOB_KINDS.get(kind, kind)
        d["running"], d["done"] = bool(state & 1), bool(state & 2)
        d["paused"], d["failed"] = bool(state & 4), bool(state & 8)
        d["bytes"], = struct.unpack_from("<Q", body, 16)
        d["sha256"] = body[24:56].hex()
        d["job_error"], = struct.unpack_from("<i", body, 56)
        if len(body) >= 68:
            d["job_us"], = struct.unpack_from("<Q", body, 60)
    elif name == "udp_send" and len(body) >= 5:
        d["received"], = struct.unpack_from("<i", body, 0)
        d["equal"] = bool(body[4])
    elif name == "counters" and len(body) >= 24 + 64 + 28:
        d["udp"] = dict(zip(UDP_MIB, struct.unpack_from("<6I", body, 0)))
        d["tcp"] = dict(zip(TCP_MIB, struct.unpack_from("<16I", body, 24)))
        (d["last_drop"], d["mbufs_in_use"], d["mbuf_copies"], d["mbuf_clones"], d["mbuf_reserve"],
         d["pool_free_bytes"], d["open_sockets"]) = struct.unpack_from("<5IiI", body, 88)
        if len(body) >= 120:
            d["socket_queue_drops"], = struct.unpack_from("<I", body, 116)
    return d


def main(argv=None):
    import os
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import diag_tool
    argv = list(sys.argv[1:] if argv is None else argv)
    if "--port" not in argv:
        print(__doc__)
        return 2
    i = argv.index("--port")
    port_args, rest = argv[i:i + 2], argv[:i] + argv[i + 2:]
    return diag_tool.main(port_args + ["nettest"] + rest)


if __name__ == "__main__":
    sys.exit(main())

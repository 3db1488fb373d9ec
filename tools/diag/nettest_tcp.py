#!/usr/bin/env python3
"""nettest's TCP commands (nettest_tcp.h), for diag_tool.py:

  diag_tool.py --port ... nettest tcp conns      (state, sequence variables, windows, cwnd, rto, timers)
  diag_tool.py --port ... nettest tcp counters   (the stack-wide TCP counters and the last drop reason)
"""
import ipaddress
import struct

SUBSYS = 75
CMDS = {"tcp_conns": 80, "tcp_counters": 81}
STATES = ["CLOSED", "LISTEN", "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED", "CLOSE_WAIT", "FIN_WAIT_1",
          "CLOSING", "LAST_ACK", "FIN_WAIT_2", "TIME_WAIT"]
SEQ = ["snd_una", "snd_nxt", "snd_max", "snd_wnd", "snd_cwnd", "snd_ssthresh", "rcv_nxt", "rcv_wnd", "rcv_adv",
       "rto_ms", "srtt_ms", "maxseg"]
TIMERS = ["rexmt", "persist", "keep", "2msl", "linger", "reass"]
TAIL = ["rto_left_ms", "rxt_count", "persist_probes", "dupacks", "flags", "snd_cc", "rcv_cc", "reass_segments"]
ENTRY = 4 + 6 + 6 + 4 * len(SEQ) + 4 * len(TIMERS) + 4 * len(TAIL) + 2 + 1 + 2 * 16


def handles(args):
    return len(args) >= 2 and args[0] == "tcp" and ("tcp_" + args[1]) in CMDS


def request(args):
    return struct.pack("<BBH", 0x4B, SUBSYS, CMDS["tcp_" + args[1]])


def _ip(b):
    return ".".join(str(x) for x in b)


def _endpoint(ip6, addr, port):
    # An IPv6 address is bracketed so its colons stay apart from the port.
    return "[%s]:%d" % (ipaddress.IPv6Address(bytes(addr)), port) if ip6 else "%s:%d" % (_ip(addr), port)


def decode(cmd, data):
    name = next(k for k, v in CMDS.items() if v == cmd)
    d = {"kind": "nettest", "cmd": name}
    if name == "tcp_conns" and len(data) >= 8:
        d["connections"], n = struct.unpack_from("<iI", data, 0)
        conns = []
        for i in range(n):
            at = 8 + i * ENTRY
            if at + ENTRY > len(data):
                break
            state, = struct.unpack_from("<I", data, at)
            tail = at + ENTRY - 33
            ip6 = data[tail] == 6
            lport, fport = struct.unpack_from("<H", data, at + 8)[0], struct.unpack_from("<H", data, at + 14)[0]
            c = {"state": STATES[state] if state < len(STATES) else state,
                 "ip_version": 6 if ip6 else 4,
                 "local": _endpoint(ip6, data[tail + 1:tail + 17] if ip6 else data[at + 4:at + 8], lport),
                 "foreign": _endpoint(ip6, data[tail + 17:tail + 33] if ip6 else data[at + 10:at + 14], fport)}
            at += 16
            for k, v in zip(SEQ, struct.unpack_from("<%dI" % len(SEQ), data, at)):
                c[k] = v
            at += 4 * len(SEQ)
            c["timers"] = dict(zip(TIMERS, struct.unpack_from("<6I", data, at)))
            at += 24
            for k, v in zip(TAIL, struct.unpack_from("<%dI" % len(TAIL), data, at)):
                c[k] = v
            at += 4 * len(TAIL)
            c["snd_scale"], c["rcv_scale"] = data[at], data[at + 1]
            conns.append(c)
        d["conns"] = conns
    elif name == "tcp_counters" and len(data) >= 8:
        n, d["last_drop"] = struct.unpack_from("<iI", data, 0)
        values = struct.unpack_from("<%dI" % n, data, 8)
        names = data[8 + 4 * n:].split(b"\0")
        d["counters"] = {nm.decode(): v for nm, v in zip(names, values)}
    return d

#!/usr/bin/env python3
"""nettest's client requests to the mobile access point (nettest_ap.h), for diag_tool.py:

  diag_tool.py --port ... nettest ap dmz ADDR | ap undmz ADDR
  diag_tool.py --port ... nettest ap dhcp 0|1 | ap autoconnect 0|1 | ap roaming 0|1
  diag_tool.py --port ... nettest ap get autoconnect|roaming
  diag_tool.py --port ... nettest ap up 4|6 | ap down 4|6 | ap enable | ap disable

The answer: "result" (0 answered, -1 refused, 1 no answer in time), the
response id "msg", the access point's "ap_result" and "error", and its
"value", "already", "code" and "call_status".
"""
import ipaddress
import struct

SUBSYS = 75
CMD = 75
# name -> (the access point's command, how the value is given)
REQUESTS = {"enable": (1, None), "disable": (4, None), "up": (7, "family"), "down": (10, "family"),
            "autoconnect": (25, "number"), "roaming": (29, "number"), "dmz": (33, "address"),
            "undmz": (35, "address"), "dhcp": (44, "number")}
GETS = {"autoconnect": 28, "roaming": 31}
USAGE = ("nettest ap dmz|undmz ADDR | dhcp|autoconnect|roaming 0|1 | get autoconnect|roaming | "
         "up|down 4|6 | enable | disable")


def handles(args):
    return len(args) >= 2 and args[0] == "ap"


def request(args):
    verb, rest = args[1], args[2:]
    head = struct.pack("<BBH", 0x4B, SUBSYS, CMD)
    if verb == "get" and len(rest) == 1 and rest[0] in GETS:
        return head + struct.pack("<II", GETS[rest[0]], 0)
    if verb not in REQUESTS:
        raise ValueError(USAGE)
    cmd, kind = REQUESTS[verb]
    if kind is None and not rest:
        return head + struct.pack("<II", cmd, 0)
    if len(rest) != 1:
        raise ValueError(USAGE)
    if kind == "address":
        return head + struct.pack("<I", cmd) + ipaddress.IPv4Address(rest[0]).packed
    if kind == "family":
        if rest[0] not in ("4", "6"):
            raise ValueError(USAGE)
        return head + struct.pack("<II", cmd, 1 if rest[0] == "4" else 2)
    return head + struct.pack("<II", cmd, int(rest[0], 0))


def decode(data):
    d = {"kind": "nettest", "cmd": "ap"}
    if len(data) >= 4:
        d["result"], = struct.unpack_from("<i", data, 0)
    if len(data) >= 24:
        d["msg"], d["ap_result"], d["error"], d["value"] = struct.unpack_from("<IiiI", data, 4)
        d["already"], d["code"], d["call_status"] = data[20], data[21], data[22]
    return d

#!/usr/bin/env python3
"""nettest's secure-socket commands (nettest_tls.h), for diag_tool.py:

  diag_tool.py --port ... nettest tls obj new ROLE | tls obj free OBJ        (ROLE 1 server, 2 client)
  diag_tool.py --port ... nettest tls store TYPE NAME FILE [KEYFILE]         (1 cert+key, 2 CA, 3 PSK text)
  diag_tool.py --port ... nettest tls load OBJ TYPE NAME
  diag_tool.py --port ... nettest tls con new OBJ TRANSPORT | tls con fd CON SOCK | tls shutdown CON
  diag_tool.py --port ... nettest tls config CON PROTOCOL [suite=S,..] [name=HOST] [sni=HOST]
                                   [check=DOMAIN,TIME,ALERT] [frag=N] [nofrag]
  diag_tool.py --port ... nettest tls option CON ID u32:V | byte:V | text:T | bytes:HEX
  diag_tool.py --port ... nettest tls connect CON | tls accept CON
  diag_tool.py --port ... nettest tls write CON COUNT TEXT   (TEXT, escapes decoded, repeated to COUNT bytes)
  diag_tool.py --port ... nettest tls read CON [MAX [WAIT_MS]]

Every answer's "result" is the service's status (or handle); read adds "data".
"""
import struct

SUBSYS = 75
CMDS = {"tls_obj": 96, "tls_cred": 97, "tls_con": 98, "tls_config": 99, "tls_option": 110,
        "tls_connect": 111, "tls_write": 112, "tls_read": 113}


def handles(args):
    return len(args) >= 2 and args[0] == "tls"


def _head(name):
    return struct.pack("<BBH", 0x4B, SUBSYS, CMDS[name])


def _n(t):
    """A number; handles come back as signed results and go out as u32."""
    return int(t, 0) & 0xFFFFFFFF


def _name(t):
    b = t.encode()
    if len(b) >= 64:
        raise ValueError("name too long: " + t)
    return b + bytes(64 - len(b))


def request(args):
    verb, rest = args[1], args[2:]
    if verb == "obj" and rest and rest[0] in ("new", "free"):
        return _head("tls_obj") + struct.pack("<BI", rest[0] == "free", _n(rest[1]))
    if verb == "store":
        kind = _n(rest[0])
        first = open(rest[2], "rb").read()
        second = open(rest[3], "rb").read() if len(rest) > 3 else b""
        return (_head("tls_cred") + struct.pack("<BBHI", 0, kind, len(first), 0) + _name(rest[1]) +
                first + second)
    if verb == "load":
        return _head("tls_cred") + struct.pack("<BBHI", 1, _n(rest[1]), 0, _n(rest[0])) + _name(rest[2])
    if verb == "con" and rest and rest[0] in ("new", "fd"):
        return _head("tls_con") + struct.pack("<BII", 0 if rest[0] == "new" else 1, _n(rest[1]), _n(rest[2]))
    if verb == "shutdown":
        return _head("tls_con") + struct.pack("<BII", 2, _n(rest[0]), 0)
    if verb == "config":
        con, protocol = _n(rest[0]), _n(rest[1])
        suites, name, sni, check, frag, nofrag = [], "", "", (0, 0, 0), 0, 0
        for opt in rest[2:]:
            key, _, value = opt.partition("=")
            if key == "suite":
                suites = [_n(s) for s in value.split(",")]
            elif key == "name":
                name = value
            elif key == "sni":
                sni = value
            elif key == "check":
                check = tuple(_n(v) for v in value.split(","))
            elif key == "frag":
                frag = _n(value)
            elif key == "nofrag":
                nofrag = 1
            else:
                raise ValueError("unknown config field " + opt)
        suites = (suites + [0] * 8)[:8]
        policy = bytes(check) + _name(name)[:64]
        return (_head("tls_config") + struct.pack("<IH", con, protocol) + struct.pack("<8H", *suites) + policy +
                struct.pack("<HH", frag, nofrag) + _name(sni))
    if verb == "option":
        kind, _, value = rest[2].partition(":")
        data = {"u32": lambda v: struct.pack("<I", _n(v)), "byte": lambda v: bytes([_n(v)]),
                "text": lambda v: v.encode() + b"\0", "bytes": bytes.fromhex}[kind](value)
        return _head("tls_option") + struct.pack("<III", _n(rest[0]), _n(rest[1]), len(data)) + data
    if verb in ("connect", "accept"):
        return _head("tls_connect") + struct.pack("<IB", _n(rest[0]), verb == "accept")
    if verb == "write":
        # TEXT may carry backslash escapes (\n, \x00).
        data = rest[2].encode().decode("unicode_escape").encode("latin-1")
        return _head("tls_write") + struct.pack("<II", _n(rest[0]), _n(rest[1])) + data
    if verb == "read":
        count = _n(rest[1]) if len(rest) > 1 else 1024
        wait = _n(rest[2]) if len(rest) > 2 else 5000
        return _head("tls_read") + struct.pack("<III", _n(rest[0]), count, wait)
    raise ValueError("nettest tls obj|store|load|con|config|option|connect|accept|write|read|shutdown ...")


def decode(cmd, data):
    name = next(k for k, v in CMDS.items() if v == cmd)
    d = {"kind": "nettest", "cmd": name}
    if len(data) >= 4:
        d["result"], = struct.unpack_from("<i", data, 0)
    if name == "tls_read":
        d["data"] = bytes(data[4:]).decode(errors="replace")
    return d

"""The LWM2M client's test service, diagnostic subsystem 79 (the firmware's
m2m/lwm2m_agent/lwm2mtest, lwm2mtest.h).

  lwm2mtest load CODE                 the agent's INI, its client with objects 0-2, its working tree
  lwm2mtest req WHO METHOD PATH [format=N] [accept=N] [query=TEXT] [hex=BYTES]
      WHO: client, bs, or a short server id; METHOD: GET PUT POST DELETE OBSERVE CANCEL
      answered {"code": 205, "format": 0, "payload": "3230"}
  lwm2mtest save                      instance files of the working tree
  lwm2mtest tree                      the entity tree and the store's counts
  lwm2mtest cc get PARAM | cc set PARAM VALUE   the carrier configuration's parameters
  lwm2mtest coap start [BENCH_BYTES] | coap stop | coap status
      the task's CoAP instance on the loaded client (servers' requests over the network)
"""
import struct

LWM2MTEST_SUBSYS = 79
CMDS = {"load": 0, "req": 1, "save": 2, "tree": 3, "cc_get": 4, "cc_set": 5, "coap": 6}
COAP_ACTIONS = {"stop": 0, "start": 1, "status": 2}
METHODS = {"GET": 0, "PUT": 1, "POST": 2, "DELETE": 3, "OBSERVE": 4, "CANCEL": 5}
USAGE = ("lwm2mtest load CODE | req WHO METHOD PATH [format=N] [accept=N] [query=TEXT] [hex=BYTES] | "
         "save | tree | cc get PARAM | cc set PARAM VALUE | coap start [BENCH_BYTES] | coap stop | coap status")


def head(name):
    return struct.pack("<BBH", 0x4B, LWM2MTEST_SUBSYS, CMDS[name])


def request(args):
    if not args:
        raise ValueError(USAGE)
    name, rest = args[0], args[1:]
    try:
        if name == "load" and len(rest) == 1:
            return head("load") + rest[0].encode()[:4].ljust(4, b"\0")
        if name in ("save", "tree") and not rest:
            return head(name)
        if name == "cc" and len(rest) == 2 and rest[0] == "get":
            return head("cc_get") + struct.pack("<I", int(rest[1], 0))
        if name == "cc" and len(rest) == 3 and rest[0] == "set":
            return head("cc_set") + struct.pack("<II", int(rest[1], 0), int(rest[2], 0) & 0xFFFFFFFF)
        if name == "coap" and 1 <= len(rest) <= 2 and rest[0] in COAP_ACTIONS:
            return head("coap") + struct.pack("<BI", COAP_ACTIONS[rest[0]], int(rest[1], 0) if len(rest) == 2 else 0)
        if name == "req" and len(rest) >= 3:
            who, method, path = rest[0], rest[1].upper(), rest[2]
            opts = dict(o.split("=", 1) for o in rest[3:])
            kind, ssid = (0, 0) if who == "client" else (1, 0) if who == "bs" else (2, int(who, 0))
            query = opts.get("query", "").encode()
            payload = bytes.fromhex(opts.get("hex", ""))
            fmt, accept = int(opts.get("format", "-1"), 0), int(opts.get("accept", "-1"), 0)
            return (head("req") + struct.pack("<BHBiiHHH", kind, ssid, METHODS[method], fmt, accept,
                                              len(path.encode()), len(query), len(payload)) +
                    path.encode() + query + payload)
    except (KeyError, ValueError):
        pass
    raise ValueError(USAGE)


def decode(cmd, data):
    """Named fields of a subsystem-79 response body (after the 4-byte header)."""
    d = {"kind": "lwm2mtest", "cmd": next((k for k, v in CMDS.items() if v == cmd), cmd)}
    if len(data) < 4:
        return d
    d["result"], = struct.unpack_from("<i", data, 0)
    if cmd == CMDS["load"] and len(data) >= 24:
        d["agent"], d["custom_mode"], d["working_dir"], d["loaded"], d["failed"] = struct.unpack_from("<iIIII", data, 4)
    elif cmd == CMDS["req"] and len(data) >= 14:
        d["code"], d["format"], n = struct.unpack_from("<iiH", data, 4)
        d["payload"] = data[14:14 + n].hex()
    elif cmd == CMDS["save"] and len(data) >= 8:
        d["saved"], = struct.unpack_from("<I", data, 4)
    elif cmd == CMDS["tree"] and len(data) >= 28:
        (d["objects"], d["instances"], d["resources"], d["store_objects"], d["store_instances"],
         n) = struct.unpack_from("<6I", data, 4)
        d["entries"] = ["%d/%d" % struct.unpack_from("<HH", data, 28 + 4 * i) for i in range(n)
                        if 32 + 4 * i <= len(data)]
    elif cmd == CMDS["coap"] and len(data) >= 24:
        d["port"], d["transactions"], d["blocks"], d["observers"], d["addresses"] = struct.unpack_from("<5I", data, 4)
    elif cmd == CMDS["cc_get"] and len(data) >= 8:
        d["value"], = struct.unpack_from("<I", data, 4)
    return d

"""The named ring-buffer logs' reader, diagnostic subsystem 77 (the
firmware's core/debugtools/ulog/ulog_diag.cpp).

  ulog version
  ulog names [START]            names from the START-th log, newest first
  ulog open NAME                the log's index (and a fresh read session)
  ulog read INDEX [binary]      text lines (or raw records) from the read position
  ulog header INDEX [OFFSET]
  ulog reset|disable INDEX
  ulog size INDEX BYTES
  ulog text NAME [binary]       open, then read until nothing is left
  ulog read NAME [binary]       the same, for a NAME that is not a number
  ulog list                     every name, page after page
"""
import struct

ULOG_SUBSYS = 77
ULOG_CMDS = {"version": 0x100, "open": 0x101, "reset": 0x102, "size": 0x103, "names": 0x104,
             "read": 0x105, "header": 0x106, "disable": 0x107, "trace_off": 0x109,
             "trace_raw": 0x10A, "trace_text": 0x10B}
READ_TEXT, READ_BINARY = 0, 1


def head(name):
    return struct.pack("<BBH", 0x4B, ULOG_SUBSYS, ULOG_CMDS[name])


def ulog_request(args):
    if not args or args[0] not in ULOG_CMDS:
        raise ValueError("ulog needs a command: " + ", ".join(ULOG_CMDS) + ", text")
    name, rest = args[0], args[1:]
    try:
        if name == "version":
            return head(name)
        if name == "open":
            return head(name) + rest[0].encode() + b"\0"
        if name == "names":
            return head(name) + struct.pack("<I", int(rest[0], 0) if rest else 0)
        if name == "read":
            mode = READ_BINARY if len(rest) > 1 and rest[1] == "binary" else READ_TEXT
            return head(name) + struct.pack("<II", int(rest[0], 0), mode)
        if name == "header":
            return head(name) + struct.pack("<II", int(rest[0], 0), int(rest[1], 0) if len(rest) > 1 else 0)
        if name == "size":
            return head(name) + struct.pack("<II", int(rest[0], 0), int(rest[1], 0))
        if name in ("trace_raw", "trace_text"):
            return head(name) + struct.pack("<IB", int(rest[0], 0), int(rest[1], 0))
        return head(name) + struct.pack("<I", int(rest[0], 0))
    except (IndexError, ValueError):
        raise ValueError("ulog %s: missing or bad arguments" % name)


def ulog_decode(cmd, data):
    """Named fields of a subsystem-77 response body (after the 4-byte header)."""
    d = {"kind": "ulog", "cmd": next((k for k, v in ULOG_CMDS.items() if v == cmd), cmd)}
    words = lambda n: struct.unpack_from("<%dI" % n, data, 0) if len(data) >= 4 * n else ()
    if cmd == ULOG_CMDS["open"] and len(data) >= 8:
        d["index"], d["status"] = words(2)
    elif cmd == ULOG_CMDS["names"] and len(data) >= 16:
        d["result"], d["total"], d["start"], d["count"] = words(4)
        d["names"] = [n.decode(errors="replace") for n in data[16:].split(b"\0")[:d["count"]]]
    elif cmd == ULOG_CMDS["read"] and len(data) >= 8:
        d["status"], d["length"] = words(2)
        body = data[8:8 + d["length"]]
        if d["status"] in (0, 2):
            d["text"] = body.decode(errors="replace")
        else:
            d["records"] = body.hex()
    elif cmd == ULOG_CMDS["header"] and len(data) >= 8:
        d["result"], d["length"] = words(2)
        d["text"] = data[8:8 + d["length"]].decode(errors="replace")
    elif len(data) >= 4:
        d["result"], = struct.unpack_from("<i", data, 0)
        if cmd == ULOG_CMDS["version"] and len(data) >= 8:
            d["version"] = d.pop("result")
    return d


def ulog_text(send, name, binary=False, max_reads=64):
    """Opens NAME and reads (text, or records) until a read brings nothing;
    send(payload) returns the decoded response or None. The responses, in
    order."""
    got = [send(ulog_request(["open", name]))]
    if not got[0] or got[0].get("kind") != "ulog" or got[0].get("status") != 0:
        return got
    empty = 4 if binary else 0  # a binary read always holds the status word
    for _ in range(max_reads):
        r = send(ulog_request(["read", str(got[0]["index"])] + (["binary"] if binary else [])))
        got.append(r)
        if not r or r.get("kind") != "ulog" or r.get("length", 0) <= empty:
            break
    return got


def ulog_is_name(args):
    """True for "read NAME" (a name, not an index): read as "text NAME"."""
    if len(args) < 2 or args[0] != "read":
        return False
    try:
        int(args[1], 0)
        return False
    except ValueError:
        return True


def ulog_list(send, max_pages=64):
    """Pages of names from index 0 until every name was listed; the
    responses, in order."""
    got, start = [], 0
    for _ in range(max_pages):
        r = send(ulog_request(["names", str(start)]))
        got.append(r)
        if not r or r.get("kind") != "ulog" or not r.get("count"):
            break
        start += r["count"]
        if start >= r.get("total", 0):
            break
    return got

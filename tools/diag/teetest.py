"""The trusted applications' test service, diagnostic subsystem 83 (the
firmware's m2m/api/crypto/teetest.cpp, teetest.h).

  teetest quillon REQHEX RSPLEN    one raw command to Quillon through the crypto client
      answered {"result": 0, "response": "<RSPLEN bytes in hex>"}
  teetest km OP OUTLEN [HEX ...]   one key-master request with raw CBOR maps and blobs (OP 0 generate,
      1 import, 2 export, 3 characteristics, 4 sign/verify, 5 encrypt/decrypt; inputs as teetest.h
      lists them, "-" for an empty one; a verify takes the signature fifth), answered
      {"result": <service code>, "response": "<hex>"}
  teetest gp load PATH             load a TA image (an earlier one is unloaded)
  teetest gp open [ARG ...]        open a GP session with it (its legacy app object, op 2)
  teetest gp invoke CMD [ARG ...]  one GP command on the session
  teetest gp close                 close the session
      ARG (up to four, the parameters in order): HEX a memory reference in, out:N one out with
      room for N bytes, val:A,B a value in, vout a value out, - none; open and invoke are answered
      {"result": 0, "tee": <GP result>, "origin": n, "outputs": ["<hex>", ...]} (one per out,
      values as 8 bytes {a, b}); result -1 no TA or session, -2 the image did not load
"""
import struct

TEETEST_SUBSYS = 83
CMDS = {"quillon": 0, "km": 1, "gp": 2}
MAX_BYTES = 4096
GP_STEPS = {"load": 0, "open": 1, "invoke": 2, "close": 3}
GP_NONE, GP_VALUE_IN, GP_VALUE_OUT, GP_MEMREF_IN, GP_MEMREF_OUT = 0, 1, 2, 5, 6
GP_MAX_OUT = 7168
GP_MAX_IN = 12288
USAGE = ("teetest quillon REQHEX RSPLEN | teetest km OP OUTLEN [HEX ...] | teetest gp load PATH | "
         "teetest gp open [ARG ...] | teetest gp invoke CMD [ARG ...] | teetest gp close")


def gp_param(arg):
    """One parameter's bytes in the request: {u8 type, u16 n, input bytes}."""
    if arg == "-":
        return struct.pack("<B", GP_NONE), 0
    if arg == "vout":
        return struct.pack("<BH", GP_VALUE_OUT, 8), 8
    if arg.startswith("out:"):
        n = int(arg[4:], 0)
        return struct.pack("<BH", GP_MEMREF_OUT, n), n
    if arg.startswith("val:"):
        a, b = (int(v, 0) & 0xFFFFFFFF for v in arg[4:].split(","))
        return struct.pack("<BHII", GP_VALUE_IN, 8, a, b), 0
    data = bytes.fromhex(arg)
    return struct.pack("<BH", GP_MEMREF_IN, len(data)) + data, 0


def gp_request(args):
    step = GP_STEPS.get(args[0]) if args else None
    head = struct.pack("<BBHB", 0x4B, TEETEST_SUBSYS, CMDS["gp"], step if step is not None else 0)
    if step == 0 and len(args) == 2 and 0 < len(args[1].encode()) < 128:
        return head + args[1].encode()
    if step == 3 and len(args) == 1:
        return head
    if step in (1, 2):
        rest = args[1:]
        if step == 2:
            if not rest:
                raise ValueError(USAGE)
            head += struct.pack("<I", int(rest[0], 0) & 0xFFFFFFFF)
            rest = rest[1:]
        if len(rest) > 4:
            raise ValueError(USAGE)
        params = [gp_param(a) for a in rest]
        body = b"".join(p for p, _ in params)
        if sum(r for _, r in params) <= GP_MAX_OUT and len(body) <= GP_MAX_IN:
            return head + body
    raise ValueError(USAGE)


def request(args):
    if len(args) == 3 and args[0] == "quillon":
        try:
            req, rsp_len = bytes.fromhex(args[1]), int(args[2], 0)
        except ValueError:
            raise ValueError(USAGE)
        if 4 <= len(req) <= MAX_BYTES and 12 <= rsp_len <= MAX_BYTES:
            return struct.pack("<BBHH", 0x4B, TEETEST_SUBSYS, CMDS["quillon"], rsp_len) + req
    if 3 <= len(args) <= 8 and args[0] == "km":
        try:
            op, out_len = int(args[1], 0), int(args[2], 0)
            inputs = [b"" if a == "-" else bytes.fromhex(a) for a in args[3:]]
        except ValueError:
            raise ValueError(USAGE)
        body = b"".join(struct.pack("<H", len(i)) + i for i in inputs)
        if 0 <= op <= 5 and 0 <= out_len <= MAX_BYTES and len(body) <= MAX_BYTES:
            return struct.pack("<BBHBH", 0x4B, TEETEST_SUBSYS, CMDS["km"], op, out_len) + body
    if args and args[0] == "gp":
        try:
            return gp_request(args[1:])
        except (ValueError, struct.error):
            raise ValueError(USAGE)
    raise ValueError(USAGE)


def decode(cmd, data):
    """Named fields of a subsystem-83 response body (after the 4-byte header)."""
    d = {"kind": "teetest", "cmd": next((k for k, v in CMDS.items() if v == cmd), cmd)}
    if cmd == CMDS["gp"]:
        if len(data) >= 4:
            d["result"] = struct.unpack_from("<i", data, 0)[0]
        if len(data) >= 12:
            d["tee"], d["origin"] = struct.unpack_from("<II", data, 4)
            outs, at = [], 12
            while at + 2 <= len(data):
                n = struct.unpack_from("<H", data, at)[0]
                outs.append(data[at + 2:at + 2 + n].hex())
                at += 2 + n
            d["outputs"] = outs
        return d
    if len(data) >= 6:
        d["result"], n = struct.unpack_from("<iH", data, 0)
        d["response"] = data[6:6 + n].hex()
    return d

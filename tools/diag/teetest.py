"""The trusted applications' test service, diagnostic subsystem 83 (the
firmware's m2m/api/crypto/teetest.cpp, teetest.h).

  teetest quillon REQHEX RSPLEN    one raw command to Quillon through the crypto client
      answered {"result": 0, "response": "<RSPLEN bytes in hex>"}
  teetest km OP OUTLEN [HEX ...]   one key-master request with raw CBOR maps and blobs (OP 0 generate,
      1 import, 2 export, 3 characteristics, 4 sign/verify, 5 encrypt/decrypt; inputs as teetest.h
      lists them, "-" for an empty one; a verify takes the signature fifth), answered
      {"result": <service code>, "response": "<hex>"}
"""
import struct

TEETEST_SUBSYS = 83
CMDS = {"quillon": 0, "km": 1}
MAX_BYTES = 4096
USAGE = "teetest quillon REQHEX RSPLEN | teetest km OP OUTLEN [HEX ...]"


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
    raise ValueError(USAGE)


def decode(cmd, data):
    """Named fields of a subsystem-83 response body (after the 4-byte header)."""
    d = {"kind": "teetest", "cmd": next((k for k, v in CMDS.items() if v == cmd), cmd)}
    if len(data) >= 6:
        d["result"], n = struct.unpack_from("<iH", data, 0)
        d["response"] = data[6:6 + n].hex()
    return d

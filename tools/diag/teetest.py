"""The trusted applications' test service, diagnostic subsystem 83 (the
firmware's m2m/api/crypto/teetest.cpp, teetest.h).

  teetest quillon REQHEX RSPLEN    one raw command to Quillon through the crypto client
      answered {"result": 0, "response": "<RSPLEN bytes in hex>"}
"""
import struct

TEETEST_SUBSYS = 83
CMDS = {"quillon": 0}
MAX_BYTES = 4096
USAGE = "teetest quillon REQHEX RSPLEN"


def request(args):
    if len(args) == 3 and args[0] == "quillon":
        try:
            req, rsp_len = bytes.fromhex(args[1]), int(args[2], 0)
        except ValueError:
            raise ValueError(USAGE)
        if 4 <= len(req) <= MAX_BYTES and 12 <= rsp_len <= MAX_BYTES:
            return struct.pack("<BBHH", 0x4B, TEETEST_SUBSYS, CMDS["quillon"], rsp_len) + req
    raise ValueError(USAGE)


def decode(cmd, data):
    """Named fields of a subsystem-83 response body (after the 4-byte header)."""
    d = {"kind": "teetest", "cmd": next((k for k, v in CMDS.items() if v == cmd), cmd)}
    if len(data) >= 6:
        d["result"], n = struct.unpack_from("<iH", data, 0)
        d["response"] = data[6:6 + n].hex()
    return d

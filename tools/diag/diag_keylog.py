#!/usr/bin/env python3
"""Key-log files from the image's key-log lines, for diag_tool.py and alone.

Under `appsimage --tls-debug` the secure-socket service logs each TLS 1.3
traffic secret as two debug messages:

  TLS13 Key Random:<LABEL> <client random, 64 hex digits>
  TLS13 Key       :<secret, hex>

The LWM2M client's DTLS 1.2 sessions (under the same setting) log their
master secret as one line, already in key-log form:

  CLIENT_RANDOM <client random, 64 hex digits> <master secret, 96 hex digits>

This writes them as the key-log lines Wireshark, tshark and openssl's
-keylogfile use ("<LABEL> <client random> <secret>"), one a secret, flushed
as they come, so a capture can be decrypted afterwards:

  diag_tool.py --port P [--pre 'nettest tls connect CON'] keylog OUT [SECONDS]
      live: message masks on, the --pre requests in the same connection,
      then SECONDS (default 1) of traffic; OUT is appended to
  diag_keylog.py SAVED OUT
      from a saved diag_tool.py output (text or --json lines)
"""
import json
import re
import sys

_RANDOM = re.compile(r"TLS13 Key Random:([A-Z0-9_]+) ([0-9a-fA-F]{64})")
_SECRET = re.compile(r"TLS13 Key {7}:([0-9a-fA-F]+)")
_DTLS12 = re.compile(r"CLIENT_RANDOM ([0-9a-fA-F]{64}) ([0-9a-fA-F]{96})")


class KeyLog:
    """Pairs the two lines of each secret and writes the key-log line."""

    def __init__(self, out):
        self.out = out
        self.pending = None
        self.count = 0

    def text(self, text):
        m = _DTLS12.search(text)
        if m:
            self.out.write("CLIENT_RANDOM %s %s\n" % (m.group(1).lower(), m.group(2).lower()))
            self.out.flush()
            self.count += 1
            return
        m = _RANDOM.search(text)
        if m:
            self.pending = (m.group(1), m.group(2).lower())
            return
        m = _SECRET.search(text)
        if m and self.pending:
            label, random = self.pending
            self.pending = None
            self.out.write("%s %s %s\n" % (label, random, m.group(1).lower()))
            self.out.flush()
            self.count += 1

    def message(self, d):
        """A decoded diagnostic packet (diag_tool.py's dict)."""
        if d.get("kind") == "msg" and "text" in d:
            self.text(d["text"])


def convert(lines, out):
    """A saved tool output: JSON lines or text lines."""
    k = KeyLog(out)
    for line in lines:
        line = line.strip()
        if line.startswith("{"):
            try:
                k.message(json.loads(line))
                continue
            except ValueError:
                pass
        k.text(line)
    return k.count


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[0], errors="replace") as src, open(argv[1], "a") as out:
        n = convert(src, out)
    print("%d secrets" % n)
    return 0 if n else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

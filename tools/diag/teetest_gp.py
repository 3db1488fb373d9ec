#!/usr/bin/python3
"""The GP TEE Internal Core API of the trusted environment, run by the check
TA gpcheck through `teetest gp` on a booted image's diagnostic port.

  teetest_gp.py --port HOST:PORT [--quick] [--image PATH] [--family NAME ...]

Loads the TA (default "/firmware/image/gpcheck.mbn"), opens a session and
runs every family of the family modules (gpcheck_crypto.py, gpcheck_store.py,
gpcheck_lib.py: each gives FAMILIES, a list of (name, runner); a runner is
called with the session and the check and reports one row a check), then
closes the session. --quick runs a few rows of each family. Prints one line
a failed row, one line a family, and last "N passed, M failed"; exits 0 only
when M is 0 (and some row ran).
"""
import argparse
import importlib
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import diag_tool  # noqa: E402
import teetest  # noqa: E402

FAMILY_MODULES = ["gpcheck_crypto", "gpcheck_store", "gpcheck_lib"]
IMAGE = "/firmware/image/gpcheck.mbn"
TEE_SUCCESS = 0
TEE_ERROR_NOT_SUPPORTED = 0xFFFF000A
TEE_ERROR_TARGET_DEAD = 0xFFFF3024


class GpError(RuntimeError):
    pass


class Gp:
    """One connection to the port and the GP session on it."""

    def __init__(self, where, timeout=60.0):
        self.port = diag_tool.Port(where, 10)
        self.dec = diag_tool.Decoder(None)
        self.timeout = timeout
        self.vectors = None  # python3-cryptography-vectors' data folder, set by main

    def step(self, *args):
        req = teetest.request(["gp"] + [str(a) for a in args])
        d = diag_tool.request(self.port, self.dec, req, self.timeout, lambda _: None, diag_tool.matches(req))
        if d is None:
            raise GpError("no answer to gp %s" % args[0])
        if "result" not in d:
            raise GpError("gp %s refused by the port: %s" % (args[0], d.get("error", d.get("kind"))))
        return d

    def load(self, path):
        r = self.step("load", path)["result"]
        if r != 0:
            raise GpError("gp load %s: %d" % (path, r))

    def open(self):
        d = self.step("open")
        if d["result"] != 0 or d.get("tee") != TEE_SUCCESS:
            raise GpError("gp open: %d, 0x%x" % (d["result"], d.get("tee", 0)))

    def close(self):
        return self.step("close")["result"]

    def invoke(self, cmd, *params):
        """One command: params are bytes (a memref in), ("out", n) (a memref
        out of n bytes) or ("val", a, b); the GP result and the outputs' bytes."""
        args = []
        for p in params:
            if isinstance(p, (bytes, bytearray)):
                args.append(bytes(p).hex())  # "" is an empty memref in
            elif p[0] == "out":
                args.append("out:%d" % p[1])
            elif p[0] == "val":
                args.append("val:%d,%d" % (p[1], p[2]))
            else:
                args.append("-")
        d = self.step("invoke", cmd, *args)
        if d["result"] != 0:
            raise GpError("gp invoke %d: transport %d" % (cmd, d["result"]))
        return d["tee"], [bytes.fromhex(o) for o in d.get("outputs", [])]


class Check:
    """Counts the rows and prints the failed ones (the first few a family)."""

    def __init__(self, out=sys.stdout, shown=5):
        self.passed = self.failed = 0
        self.family = None
        self.family_counts = {}
        self.out, self.shown = out, shown

    def start(self, family):
        self.family = family
        self.family_counts[family] = [0, 0]

    def __call__(self, row, ok, detail=""):
        counts = self.family_counts.setdefault(self.family, [0, 0])
        if ok:
            self.passed += 1
            counts[0] += 1
            return True
        self.failed += 1
        counts[1] += 1
        if counts[1] <= self.shown:
            print("FAIL %s: %s %s" % (self.family, row, detail), file=self.out)
        return False


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def families(names=None):
    out = []
    for m in FAMILY_MODULES:
        mod = importlib.import_module(m)
        for name, runner in getattr(mod, "FAMILIES", []):
            if not names or name in names:
                out.append((name, runner))
    return out


def run(gp, check, quick, names=None, image=IMAGE):
    gp.load(image)
    gp.open()
    for name, runner in families(names):
        check.start(name)
        try:
            runner(gp, check, quick)
        except Exception as e:  # a broken runner or a dead session: one failed row, the next family runs
            check("(family)", False, "%s: %s" % (type(e).__name__, str(e)[:200]))
            # A TA that panicked is gone: the next family gets it loaded afresh.
            gp.load(image)
            gp.open()
        p, f = check.family_counts[name]
        print("%s: %d passed, %d failed" % (name, p, f))
    gp.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", required=True, help="host:port of the diagnostic TCP port, or a pty path")
    ap.add_argument("--quick", action="store_true", help="a few rows of each family")
    ap.add_argument("--image", default=IMAGE, help="the TA image in the module's file system")
    ap.add_argument("--family", action="append", help="run only this family (repeatable)")
    ap.add_argument("--vectors", default="/usr/lib/python3/dist-packages/cryptography_vectors",
                    help="python3-cryptography-vectors' data folder")
    a = ap.parse_args(argv)
    check = Check()
    try:
        gp = Gp(a.port)
        gp.vectors = a.vectors
        run(gp, check, a.quick, a.family, a.image)
    except (GpError, OSError) as e:
        check("(session)", False, str(e))
    print("%d passed, %d failed" % (check.passed, check.failed))
    return 0 if check.failed == 0 and check.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())

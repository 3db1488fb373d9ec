#!/usr/bin/env python3
"""Builds the USB guest's initramfs once per build tree.

    make_initramfs.py GUEST_DIR OUT_DIR

GUEST_DIR is what scripts/deps unpacked (kernel/, busybox/, ready, and
ppp/ with Debian's ppp package). The result is OUT_DIR/initramfs.cpio.gz;
it is rebuilt only when an input is newer. It holds busybox, the kernel
modules the guest loads (with their dependencies from modules.dep), the
usbip tool, pppd and chat (when ppp/ is there) with the shared libraries
ldd names, the static exchange program and /init. Prints the paths of the
kernel and the initramfs; exits 2 with the reason when an input is
missing.
"""
import gzip
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = ["usb-common", "usbcore", "usbip-core", "vhci-hcd", "usbserial", "usb_wwan", "option",
           "mii", "usbnet", "cdc_ether", "virtio_pci", "virtio_net", "ppp_generic", "ppp_async"]
USBIP = "/usr/sbin/usbip"
PPP_PROGRAMS = ["usr/sbin/pppd", "usr/sbin/chat"]


def fail(why):
    print(why)
    sys.exit(2)


def module_closure(moddir):
    deps = {}
    with open(os.path.join(moddir, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {}
    for path in deps:
        name = os.path.basename(path).split(".ko")[0]
        by_name[name.replace("-", "_")] = path
    want, seen = [], set()

    def add(path):
        if path in seen:
            return
        seen.add(path)
        for d in deps[path]:
            add(d)
        want.append(path)

    for m in MODULES:
        path = by_name.get(m.replace("-", "_"))
        if path is None:
            fail("guest kernel has no module " + m)
        add(path)
    return want


def ldd_libs(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    libs = []
    for line in out.splitlines():
        parts = line.split()
        if "=>" in parts and len(parts) >= 3 and parts[2].startswith("/"):
            libs.append(parts[2])
        elif parts and parts[0].startswith("/"):
            libs.append(parts[0])
    return libs


class Cpio:
    """A newc archive written entry by entry."""

    def __init__(self):
        self.out = bytearray()
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b"", nlink=1):
        hdr = "070701" + "".join("%08X" % v for v in (
            self.ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0))
        self.ino += 1
        self.out += hdr.encode() + name.encode() + b"\0"
        self.out += b"\0" * (-len(self.out) % 4)
        self.out += data
        self.out += b"\0" * (-len(self.out) % 4)

    def mkdir(self, name):
        name = name.strip("/")
        if not name or name in self.dirs:
            return
        self.mkdir(os.path.dirname(name))
        self.dirs.add(name)
        self._entry(name, 0o040755, nlink=2)

    def file(self, name, data, mode=0o100755):
        name = name.strip("/")
        self.mkdir(os.path.dirname(name))
        self._entry(name, mode, data)

    def symlink(self, name, target):
        name = name.strip("/")
        self.mkdir(os.path.dirname(name))
        self._entry(name, 0o120777, target.encode())

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.out)


def main():
    if len(sys.argv) != 3:
        fail("usage: make_initramfs.py GUEST_DIR OUT_DIR")
    guest, out = sys.argv[1], sys.argv[2]
    ready = os.path.join(guest, "ready")
    if not os.path.exists(ready):
        fail("no guest kernel in %s (scripts/deps unpacks it)" % guest)
    if not os.path.exists(USBIP):
        fail("no %s (Debian's usbip; scripts/deps installs it)" % USBIP)
    kver = open(ready).read().strip()
    kroot = os.path.join(guest, "kernel")
    moddir = os.path.join(kroot, "lib/modules", kver)
    vmlinuz = os.path.join(kroot, "boot", "vmlinuz-" + kver)
    busybox = os.path.join(guest, "busybox/bin/busybox")
    for f in (vmlinuz, busybox):
        if not os.path.exists(f):
            fail("missing " + f)
    os.makedirs(out, exist_ok=True)
    initrd = os.path.join(out, "initramfs.cpio.gz")
    exchange = os.path.join(out, "usb_guest_exchange")
    sources = [os.path.join(HERE, n) for n in ("init", "exchange.c", "make_initramfs.py")]
    ppp_root = os.path.join(guest, "ppp", "root")
    ppp = [os.path.join(ppp_root, p) for p in PPP_PROGRAMS]
    if not all(os.path.exists(p) for p in ppp):
        ppp = []
    inputs = sources + [ready, busybox, USBIP] + ppp
    if os.path.exists(initrd) and os.path.getmtime(initrd) >= max(os.path.getmtime(i) for i in inputs):
        print(vmlinuz)
        print(initrd)
        return
    tmp = "%s.%d" % (exchange, os.getpid())
    r = subprocess.run(["cc", "-static", "-O2", "-Wall", "-o", tmp, os.path.join(HERE, "exchange.c")],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail("cannot build the static exchange program: " + r.stderr)
    os.replace(tmp, exchange)

    a = Cpio()
    for d in ("bin", "sbin", "dev", "proc", "sys", "tmp", "etc", "usr/bin", "usr/sbin"):
        a.mkdir(d)
    a.file("bin/busybox", open(busybox, "rb").read())
    a.symlink("bin/sh", "busybox")
    a.file("init", open(os.path.join(HERE, "init"), "rb").read())
    a.file("bin/usb_guest_exchange", open(exchange, "rb").read())
    a.file("usr/sbin/usbip", open(USBIP, "rb").read())
    libs = set(ldd_libs(USBIP))
    for prog, path in zip(PPP_PROGRAMS, ppp):
        a.file(prog, open(path, "rb").read())
        libs.update(ldd_libs(path))
    for lib in sorted(libs):
        real = os.path.realpath(lib)
        a.file(lib, open(real, "rb").read())
    rel = os.path.join("lib/modules", kver)
    for m in module_closure(moddir):
        a.file(os.path.join(rel, m), open(os.path.join(moddir, m), "rb").read(), 0o100644)
    for idx in ("modules.dep", "modules.alias", "modules.builtin", "modules.order"):
        p = os.path.join(moddir, idx)
        if os.path.exists(p):
            a.file(os.path.join(rel, idx), open(p, "rb").read(), 0o100644)
    tmp = "%s.%d" % (initrd, os.getpid())
    with open(tmp, "wb") as f:
        f.write(gzip.compress(a.finish(), 6))
    os.replace(tmp, initrd)
    print(vmlinuz)
    print(initrd)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Builds the connection-manager guest's initramfs once per build tree.

    make_initramfs.py GUEST_DIR OUT_DIR

GUEST_DIR is what scripts/deps unpacked (kernel/, ready) with mm-root/, the
Debian root it made with debootstrap (dbus, udev, ModemManager, ppp,
usbip). The result is OUT_DIR/mm-initramfs.cpio.gz: that root, the kernel
modules the guest loads, the udev rules of tools/udev and this folder's
/init; rebuilt only when an input is newer. Prints the paths of the kernel
and the initramfs; exits 2 with the reason when an input is missing.
"""
import gzip
import os
import stat
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "usb_guest"))
import make_initramfs as base  # noqa: E402

RULES = os.path.join(TOP, "tools", "udev", "77-appsimage-modem.rules")


def fail(why):
    print(why)
    sys.exit(2)


def main():
    if len(sys.argv) != 3:
        fail("usage: make_initramfs.py GUEST_DIR OUT_DIR")
    guest, out = sys.argv[1], sys.argv[2]
    ready = os.path.join(guest, "ready")
    root = os.path.join(guest, "mm-root")
    if not os.path.exists(ready):
        fail("no guest kernel in %s (scripts/deps unpacks it)" % guest)
    if not os.path.exists(os.path.join(root, "ready")):
        fail("no connection-manager root in %s (scripts/deps makes it with debootstrap)" % root)
    kver = open(ready).read().strip()
    kroot = os.path.join(guest, "kernel")
    moddir = os.path.join(kroot, "lib/modules", kver)
    vmlinuz = os.path.join(kroot, "boot", "vmlinuz-" + kver)
    os.makedirs(out, exist_ok=True)
    initrd = os.path.join(out, "mm-initramfs.cpio.gz")
    inputs = [os.path.join(HERE, "init"), os.path.abspath(__file__), RULES, ready, os.path.join(root, "ready")]
    if os.path.exists(initrd) and os.path.getmtime(initrd) >= max(os.path.getmtime(i) for i in inputs):
        print(vmlinuz)
        print(initrd)
        return
    a = base.Cpio()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel != ".":
            a.mkdir(rel)
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            entry = os.path.normpath(os.path.join(rel, name))
            if stat.S_ISLNK(st.st_mode):
                a.symlink(entry, os.readlink(path))
                if name in dirnames:
                    dirnames.remove(name)  # not walked into: the link is enough
            elif stat.S_ISREG(st.st_mode) and entry != "init":
                a.file(entry, open(path, "rb").read(), stat.S_IFREG | stat.S_IMODE(st.st_mode))
    a.file("init", open(os.path.join(HERE, "init"), "rb").read())
    a.file("etc/udev/rules.d/77-appsimage-modem.rules", open(RULES, "rb").read(), 0o100644)
    # A merged /usr root has lib as a link into usr.
    lib = "usr/lib" if os.path.islink(os.path.join(root, "lib")) else "lib"
    rel = os.path.join(lib, "modules", kver)
    for m in base.module_closure(moddir):
        a.file(os.path.join(rel, m), open(os.path.join(moddir, m), "rb").read(), 0o100644)
    for idx in ("modules.dep", "modules.alias", "modules.builtin", "modules.order", "modules.dep.bin",
                "modules.alias.bin", "modules.builtin.bin", "modules.symbols", "modules.symbols.bin"):
        p = os.path.join(moddir, idx)
        if os.path.exists(p):
            a.file(os.path.join(rel, idx), open(p, "rb").read(), 0o100644)
    tmp = "%s.%d" % (initrd, os.getpid())
    with open(tmp, "wb") as f:
        f.write(gzip.compress(a.finish(), 1))
    os.replace(tmp, initrd)
    print(vmlinuz)
    print(initrd)


if __name__ == "__main__":
    main()

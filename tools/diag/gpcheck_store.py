"""teetest_gp.py's family runners for gpcheck's trusted-storage, time and partition commands (ids 40-69).

FAMILIES: (name, runner) pairs; a runner(gp, check, quick) invokes gpcheck
through gp.invoke and reports each row with check(row, ok, detail).

  storage     objects created, read, written past their end, truncated,
              renamed, listed and deleted (the rows clear what an earlier
              run left first, so they run on any image);
  time        REE time within 2 s of the host, system time that does not go
              back, a TA persistent time set and read, TEE_Wait(100) lasting
              100 ms to one tick more by the uptime;
  partitions  a partition made on device 5 through listener 0x2001, written
              and read back, a read past its end refused, device 3 failing.
"""
import struct
import time

TEE_SUCCESS = 0
ITEM_NOT_FOUND = 0xFFFF0008
ACCESS_CONFLICT = 0xFFFF0003
WAIT_TICK_MS = 20
GUID = bytes(range(0x10, 0x20))


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def signed(v):
    return v - (1 << 32) if v >= 1 << 31 else v


def pattern(n, seed):
    return bytes((seed + i * 7 + (i >> 8)) & 0xFF for i in range(n))


def read(gp, oid, size=7000):  # the port carries at most 7168 output bytes
    r, out = gp.invoke(41, oid, ("out", size))
    return r, out[0] if out else b""


def run_storage(gp, check, quick):
    ids = [b"gpcheck-a", b"gpcheck-b"]
    for oid in ids:
        gp.invoke(45, oid)  # whatever an earlier run left
    data = pattern(1000 if quick else 5000, 3)
    check("create", gp.invoke(40, ids[0], data, ("val", 0, 0))[0] == TEE_SUCCESS)
    r, got = read(gp, ids[0])
    check("read back", r == TEE_SUCCESS and got == data, "0x%x, %d bytes" % (r, len(got)))
    check("create again", gp.invoke(40, ids[0], b"", ("val", 0, 0))[0] == ACCESS_CONFLICT)
    end = len(data) + 100
    check("write past the end", gp.invoke(42, ids[0], b"xyz", ("val", end, 0))[0] == TEE_SUCCESS)
    r, got = read(gp, ids[0])
    check("the gap is zeros", r == TEE_SUCCESS and got == data + bytes(100) + b"xyz", "%d bytes" % len(got))
    if not quick:
        check("truncate", gp.invoke(43, ids[0], b"", ("val", 500, 0))[0] == TEE_SUCCESS)
        r, got = read(gp, ids[0])
        check("truncated", r == TEE_SUCCESS and got == data[:500], "%d bytes" % len(got))
    check("rename", gp.invoke(44, ids[0], ids[1])[0] == TEE_SUCCESS)
    check("the old id is gone", read(gp, ids[0])[0] == ITEM_NOT_FOUND)
    r, out = gp.invoke(46, b"", ("out", 4096))
    names, listing = [], out[0] if out else b""
    while len(listing) >= 8:
        n = struct.unpack_from("<I", listing)[0]
        names.append(listing[4:4 + n])
        listing = listing[8 + n:]
    check("listed", r == TEE_SUCCESS and ids[1] in names, "0x%x %r" % (r, names))
    check("delete", gp.invoke(45, ids[1])[0] == TEE_SUCCESS)
    check("deleted", read(gp, ids[1])[0] == ITEM_NOT_FOUND)


def run_time(gp, check, quick):
    def clock(cmd):
        r, out = gp.invoke(cmd, b"", ("out", 8))
        s, ms = struct.unpack("<II", out[0]) if r == TEE_SUCCESS else (0, 0)
        return r, s + ms / 1000.0

    r, ree = clock(50)
    check("REE time near the host's", r == TEE_SUCCESS and abs(ree - time.time()) <= 2, "%.3f" % ree)
    r1, s1 = clock(51)
    r2, s2 = clock(51)
    check("system time does not go back", r1 == r2 == TEE_SUCCESS and s2 >= s1, "%.3f %.3f" % (s1, s2))
    check("persistent time set", gp.invoke(52, b"", b"", ("val", 1000, 250))[0] == TEE_SUCCESS)
    r, ta = clock(53)
    check("persistent time read", r == TEE_SUCCESS and 1000.25 <= ta < 1100, "0x%x %.3f" % (r, ta))
    for ms in ([100] if quick else [100, 10, 250]):
        r, out = gp.invoke(54, b"", ("out", 8), ("val", ms, 0))
        passed = struct.unpack("<Q", out[0])[0] if r == TEE_SUCCESS else -1
        check("wait %d ms" % ms, r == TEE_SUCCESS and ms <= passed <= ms + WAIT_TICK_MS, "took %d" % passed)


def run_partitions(gp, check, quick):
    dev = u32(5) + GUID
    check("device", signed(gp.invoke(60, dev)[0]) == 0)
    r = signed(gp.invoke(61, dev + u32(0x77) + u32(8))[0])
    check("partition made", r in (0, -19), "%d" % r)  # -19: made by an earlier run
    where = dev + u32(0x77)
    data = pattern(1024, 9)
    check("write", signed(gp.invoke(62, where + u32(2) + u32(2), data)[0]) == 0)
    r, out = gp.invoke(63, where + u32(2) + u32(2), ("out", 1024))
    check("read back", r == TEE_SUCCESS and out and out[0] == data)
    check("past the end", signed(gp.invoke(63, where + u32(8) + u32(1), ("out", 512))[0]) == -2)
    check("device 3 fails", signed(gp.invoke(60, u32(3) + GUID)[0]) == -1)


FAMILIES = [("storage", run_storage), ("time", run_time), ("partitions", run_partitions)]

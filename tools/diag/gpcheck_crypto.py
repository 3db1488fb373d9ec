"""teetest_gp.py's family runners for gpcheck's crypto commands (ids 1-39).

FAMILIES: (name, runner) pairs; a runner(gp, check, quick) invokes gpcheck
through gp.invoke and reports each row with check(row, ok, detail).
"""
import os

ECHO = 1


def echo(gp, check, quick):
    for n in (1, 16, 1000) if quick else (1, 2, 16, 255, 1000, 4000):
        data = os.urandom(n)
        r, out = gp.invoke(ECHO, data, ("out", n))
        check("echo %d" % n, r == 0 and out == [data], "0x%x" % r)
    r, out = gp.invoke(ECHO, b"abcd", ("out", 2))
    check("echo into a short buffer", r == 0xFFFF0010, "0x%x" % r)


FAMILIES = [("echo", echo)]

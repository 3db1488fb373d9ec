#!/usr/bin/env python3
"""diag_tool.py when its port goes away: one line on stderr, exit code 3,
no traceback. Covers a TCP port the device closes, a pty whose other end
closes, and a TCP port nobody listens on."""
import os
import pty
import socket
import subprocess
import sys
import threading

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "diag_tool.py")


def run_tool(port, *cmd):
    return subprocess.run([sys.executable, TOOL, "--port", port, "--timeout", "2"] + list(cmd),
                          capture_output=True, text=True, timeout=30)


def tcp_closing():
    """A listener that accepts once, reads the request and closes."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)

    def serve():
        c, _ = srv.accept()
        c.recv(100)
        c.close()
        srv.close()

    threading.Thread(target=serve, daemon=True).start()
    return "127.0.0.1:%d" % srv.getsockname()[1]


def pty_closing():
    """A pty whose master closes once the tool's request arrives."""
    master, slave = pty.openpty()
    path = os.ttyname(slave)

    def serve():
        os.read(master, 100)
        os.close(master)

    threading.Thread(target=serve, daemon=True).start()
    return path, slave


def unused_tcp():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "127.0.0.1:%d" % port


def check(name, r, words):
    errors = []
    if r.returncode != 3:
        errors.append("exit code %d, not 3" % r.returncode)
    if "Traceback" in r.stderr:
        errors.append("traceback")
    lines = r.stderr.strip().splitlines()
    if len(lines) != 1 or not lines[0].startswith("diag_tool: ") or not any(w in lines[0] for w in words):
        errors.append("stderr not one clear line: %r" % r.stderr)
    print("%s: %s" % (name, "; ".join(errors) or "ok"))
    return not errors


def main():
    ok = check("tcp closed", run_tool(tcp_closing(), "--linger", "3", "version"), ["port closed"])
    path, slave = pty_closing()
    r = run_tool(path, "--linger", "3", "version")
    os.close(slave)
    ok = check("pty closed", r, ["port closed"]) and ok
    ok = check("tcp refused", run_tool(unused_tcp(), "version"), ["refused"]) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Walks README.md's code blocks as a new user follows them:
 - a block of AT lines is typed on UART1 of a booted image, and every
   answer line the block shows must come (text before "..." as a prefix);
   the HTTP example gets a web server of the host on a free port;
 - the SDK's CMakeLists.txt example builds the hello sample from outside
   the tree, as a user's project;
 - the application steps install hello with fsput on a fresh state folder,
   boot it, and AT#M2MRUN? shows it running;
 - every other block must be one the walk knows to leave to a person: the
   line before it is "<!-- not walked: why -->", or it belongs to an
   example the walk runs otherwise (the control socket, the diagnostic port).
Usage: readme_walk.py REPO_ROOT BUILD_DIR APPSIMAGE UART1_PTY"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty
from http.server import HTTPServer, SimpleHTTPRequestHandler

top, build, appsimage, pty = sys.argv[1:5]
readme = open(os.path.join(top, "README.md"), encoding="utf-8").read()
fail = 0


def blocks():
    """(the line before it, the block's lines without their indent)."""
    lines = readme.splitlines()
    i = 0
    while i < len(lines):
        if re.match(r'^ {4,}\S', lines[i]) and (i == 0 or not lines[i - 1].strip()):
            indent = len(lines[i]) - len(lines[i].lstrip())
            start = i
            while i < len(lines) and (lines[i].startswith(" " * indent) or not lines[i].strip()):
                i += 1
            body = [l[indent:] for l in lines[start:i]]
            while body and not body[-1].strip():
                body.pop()
            before = next((lines[k] for k in range(start - 2, -1, -1) if lines[k].strip()), "")
            yield before, body
        i += 1


class Port:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)

    def command(self, line, seconds=30):
        os.write(self.fd, line.encode() + b"\r")
        out, end = b"", time.time() + seconds
        while time.time() < end and not re.search(rb'\r\n(OK|ERROR|\+CME ERROR: .*)\r\n', out):
            try:
                out += os.read(self.fd, 4096)
            except BlockingIOError:
                time.sleep(0.05)
        return out.decode(errors="replace")

    def more(self, text, seconds=20):
        out, end = "", time.time() + seconds
        while time.time() < end and text not in out:
            try:
                out += os.read(self.fd, 4096).decode(errors="replace")
            except BlockingIOError:
                time.sleep(0.05)
        return text in out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def walk_at(body, port):
    global fail
    web = None
    if any("8080" in l for l in body):
        number = free_port()
        quiet = type("Quiet", (SimpleHTTPRequestHandler,), {"log_message": lambda *a: None})
        web = HTTPServer(("127.0.0.1", number), quiet)
        threading.Thread(target=web.serve_forever, daemon=True).start()
        body = [l.replace("8080", str(number)) for l in body]
    pending, answer = [], ""

    def check():
        global fail
        for want in pending:
            if want not in answer and not port.more(want):
                print(f"README: {want!r} never came; got {answer!r}")
                fail = 1

    for line in body:
        if line.startswith("AT"):
            check()
            pending, answer = [], port.command(line)
        elif line.strip() and line.strip() != "...":
            pending.append(line.split("...")[0].strip())
    check()
    if web:
        web.shutdown()


def walk_sdk(body, tmp):
    """The user's project of the README, with hello as its source."""
    global fail
    project = os.path.join(tmp, "myapp")
    os.makedirs(project)
    open(os.path.join(project, "CMakeLists.txt"), "w").write("\n".join(body) + "\n")
    with open(os.path.join(top, "examples/hello/hello.c")) as f:
        open(os.path.join(project, "myapp.c"), "w").write(f.read())
    r = subprocess.run(f"cmake -S . -B build -G Ninja -DZELT_SDK={top}/sdk >/dev/null && cmake --build build",
                       shell=True, cwd=project, capture_output=True, text=True)
    if r.returncode or not os.path.isfile(os.path.join(project, "build/myapp.signed.elf")):
        print("README: the SDK example does not build:\n" + r.stdout[-2000:] + r.stderr[-2000:])
        fail = 1


def walk_install(body, tmp):
    """The application steps on a fresh folder, with this build's files."""
    global fail
    cmds = "\n".join(body).replace("build/run/", build.rstrip("/") + "/")
    r = subprocess.run(cmds, shell=True, cwd=tmp, capture_output=True, text=True)
    if r.returncode or "hello.bin" not in r.stdout:
        print(f"README: the install steps failed ({r.returncode}):\n{r.stdout}{r.stderr}")
        fail = 1
        return
    img = subprocess.Popen([appsimage, "--state", "state"], cwd=tmp, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    try:
        uart = None
        for line in img.stdout:
            if line.startswith("appsimage: UART1 "):
                uart = Port(line.split()[-1])
                break
        deadline, listed = time.time() + 30, ""
        while uart and time.time() < deadline:
            listed = uart.command('AT#M2MRUN?')
            if '#M2MRUN: "hello.bin",1,0,2' in listed:
                break
            time.sleep(0.3)
        else:
            print(f"README: the installed application does not run: {listed!r}")
            fail = 1
    finally:
        img.terminate()
        img.wait(30)


known = ("socat - UNIX-CONNECT", "tools/diag/diag_tool.py", "appsimage: ", "scripts/run", "scripts/test")
with tempfile.TemporaryDirectory(prefix="readme-walk.") as tmp:
    port = Port(pty)
    port.command("ATE1")
    for before, body in blocks():
        text = "\n".join(body)
        if before.startswith("<!-- not walked:"):
            continue
        if body[0].startswith("AT"):
            walk_at(body, port)
        elif "include(${ZELT_SDK}" in text:
            walk_sdk(body, tmp)
        elif "fsput --state state" in text and "appcfg.ini" in text:
            walk_install(body, tmp)
        elif not any(body[0].lstrip("$ ").startswith(k) for k in known) and not body[0].startswith("{"):
            print(f"README: a block the walk neither runs nor has marked: {body[0]!r}")
            fail = 1
sys.exit(fail)

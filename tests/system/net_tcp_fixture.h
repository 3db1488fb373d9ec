// The fixture of the TCP system tests: appsimage booted in a network
// namespace with the far end of rmnet_data0 a TUN device (Linux is
// 10.64.0.1, the module 10.64.0.2), a python peer script written beside
// it, and the nettest steps the tests share (stream sockets, listeners,
// accepts, waiting for a job, the SHA-256 of a job, a peer's output file).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net_image.h"

namespace net_tcp {

using testsupport::NetImage;

constexpr const char *kModule = "10.64.0.2";

// The python peer. "sink PORT [ADDR]": accepts one connection on ADDR
// (default 10.64.0.1; IPv6 too), reads to the end, prints "bytes sha". "send ADDR PORT BYTES": sends seeded
// random bytes and shuts down its side, prints "bytes sha". "echo ADDR PORT
// BYTES": sends while it reads what comes back, prints "bytes same|differs".
// "hold ADDR PORT N": opens N connections and prints how many completed.
// "stall ADDR PORT N": opens N connections that never read, prints N.
inline constexpr const char *kTransferPeer = R"PY(
import hashlib, random, socket, sys, threading, time
mode = sys.argv[1]
def data(n):
    return random.Random(5).randbytes(n)
if mode == "sink":
    addr = sys.argv[3] if len(sys.argv) > 3 else "10.64.0.1"
    l = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Linux's IPv6 address may still be tentative (duplicate detection).
    for _ in range(200):
        try:
            l.bind((addr, int(sys.argv[2])))
            break
        except OSError:
            time.sleep(0.1)
    l.listen(1)
    c, _ = l.accept()
    h, n = hashlib.sha256(), 0
    while True:
        b = c.recv(65536)
        if not b:
            break
        h.update(b)
        n += len(b)
    print(n, h.hexdigest(), flush=True)
elif mode == "send":
    d = data(int(sys.argv[4]))
    s = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=60)
    s.sendall(d)
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
    print(len(d), hashlib.sha256(d).hexdigest(), flush=True)
elif mode == "echo":
    d = data(int(sys.argv[4]))
    s = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=60)
    t = threading.Thread(target=lambda: (s.sendall(d), s.shutdown(socket.SHUT_WR)))
    t.start()
    got = bytearray()
    while True:
        b = s.recv(65536)
        if not b:
            break
        got += b
    t.join()
    print(len(got), "same" if got == d else "differs", flush=True)
elif mode == "stall":
    # N connections with a small receive buffer that are never read: their
    # windows close once a few kilobytes are in.
    socks = []
    for i in range(int(sys.argv[4])):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((sys.argv[2], int(sys.argv[3])))
        socks.append(s)
    print(len(socks), flush=True)
    time.sleep(600)
elif mode == "hold":
    socks, done = [], 0
    for i in range(int(sys.argv[4])):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((sys.argv[2], int(sys.argv[3])))
        socks.append(s)
    time.sleep(float(sys.argv[5]) if len(sys.argv) > 5 else 2)
    import select
    _, w, _ = select.select([], socks, [], 0)
    print(sum(1 for s in w if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0), flush=True)
    time.sleep(30)
)PY";

class NetTcpTest : public ::testing::Test {
 protected:
  // peer_script: the python peer's source, written to peer.py; files: the
  // settings files put before boot (NetImage's).
  void boot(const char *peer_script, const std::vector<std::pair<std::string, std::string>> &files = {}) {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, files);
    ASSERT_TRUE(net_->ok()) << net_->why();
    ASSERT_TRUE(net_->wait_address(0, kModule)) << net_->nettest("interface 0");
    script_ = net_->dir() + "/peer.py";
    testsupport::write_host(script_, peer_script);
  }
  // Waits (15 s at most) for the call's IPv6 family: the link's address
  // 2001:db8::2.
  void wait_ip6_address() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string info;
    while ((info = net_->nettest("ip6 info 0")).find("\"2001:db8::2\"") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(info.find("\"2001:db8::2\""), std::string::npos) << info;
  }
  std::string peer(const std::string &args, int timeout_ms = 60000) {
    std::string out;
    net_->ns().run("/usr/bin/python3 " + script_ + " " + args, &out, timeout_ms);
    return out;
  }
  pid_t spawn_peer(const std::string &args, const std::string &log = "/dev/null") {
    return net_->ns().spawn("/usr/bin/python3 " + script_ + " " + args, log);
  }
  long open_stream(const char *family = "inet") {
    return NetImage::field(net_->nettest(std::string("sock open ") + family + " stream"), "result");
  }
  // A listener on every address of the family (IPv6 with family "inet6").
  long listener(int port, int backlog = 5, const char *family = "inet") {
    const long l = open_stream(family);
    const std::string ls = std::to_string(l);
    const std::string any = std::string(family) == "inet6" ? " :: " : " 0.0.0.0 ";
    EXPECT_EQ(NetImage::field(net_->nettest("sock bind " + ls + any + std::to_string(port)), "result"), 0);
    EXPECT_EQ(NetImage::field(net_->nettest("sock listen " + ls + " " + std::to_string(backlog)), "result"), 0);
    return l;
  }
  long accept(long l, int wait_ms = 10000) {
    return NetImage::field(net_->nettest("sock accept " + std::to_string(l) + " " + std::to_string(wait_ms), 15),
                           "result");
  }
  // Waits (host time, 60 s at most: python starts slowly under load) until
  // a Linux peer listens on port. A peer that accepts once must not be
  // probed with connects before: one that reaches it but reports failure
  // late (a loaded machine) would take its only accept.
  bool wait_linux_listening(int port) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string out;
    while (std::chrono::steady_clock::now() < end) {
      if (net_->ns().run("ss -Hltn 'sport = :" + std::to_string(port) + "'", &out, 10000) == 0 && !out.empty())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // A stream socket connected to Linux's port once a peer listens there:
  // its handle, or -1.
  long connect_to_linux(int port, const std::string &before_connect = "") {
    if (!wait_linux_listening(port)) return -1;
    for (int i = 0; i < 50; ++i) {
      const long h = open_stream();
      if (!before_connect.empty()) net_->nettest("sock opt " + std::to_string(h) + " " + before_connect);
      const std::string c =
          net_->nettest("sock connect " + std::to_string(h) + " 10.64.0.1 " + std::to_string(port) + " 20000", 30);
      if (NetImage::field(c, "result") == 0) return h;
      close(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  void close(long h) { net_->nettest("sock close " + std::to_string(h)); }
  // Waits (host time) until the job of h is done or failed; its status.
  std::string wait_job(long h, int timeout_s = 600) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    std::string st;
    while (std::chrono::steady_clock::now() < end) {
      st = net_->nettest("sock status " + std::to_string(h));
      if (st.find("\"done\": true") != std::string::npos || st.find("\"failed\": true") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return st;
  }
  static std::string sha_of(const std::string &status) {
    const size_t p = status.find("\"sha256\": \"");
    return p == std::string::npos ? "" : status.substr(p + 11, 64);
  }
  // A peer's output file once it holds a whole line.
  static std::string wait_file(const std::string &path, int timeout_s = 600) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    std::string s;
    while (std::chrono::steady_clock::now() < end) {
      s = testsupport::read_host(path);
      if (!s.empty() && s.back() == '\n') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  }
  // Python's `bytes` bytes to the module's listener l on addr:port, through
  // the echo job of the accepted connection and back at once: the peer's
  // verdict line ("bytes same" when all came back equal).
  std::string echo_through(long l, const std::string &addr, int port, const std::string &bytes, int timeout_s) {
    const std::string log = net_->dir() + "/echo" + std::to_string(port) + ".txt";
    const pid_t ep = spawn_peer("echo " + addr + " " + std::to_string(port) + " " + bytes, log);
    const long e = accept(l);
    EXPECT_GT(e, 0);
    EXPECT_EQ(NetImage::field(net_->nettest("echo " + std::to_string(e)), "result"), 0);
    const std::string verdict = wait_file(log, timeout_s);
    wait_job(e, 60);
    testsupport::NetNamespace::stop(ep);
    close(e);
    return verdict;
  }
  // Once TIME_WAIT (4 s) is over no connection is left, no memory buffer is
  // held and the pools are whole again: waited for (30 s at most: the
  // stack's timers run late on a loaded machine), then checked. A
  // connection in TIME_WAIT holds no buffer, so the buffers alone can be
  // back before the module's active closes are over.
  void expect_every_buffer_back() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string k, conns;
    for (;;) {
      k = net_->nettest("counters 0");
      conns = net_->nettest("tcp conns");
      const bool back = NetImage::field(k, "mbufs_in_use") == 0 && NetImage::field(k, "pool_free_bytes") == 82048 &&
                        conns.find("\"state\"") == std::string::npos;
      if (back || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(conns.find("\"state\""), std::string::npos) << conns;
    EXPECT_EQ(NetImage::field(k, "mbufs_in_use"), 0) << k;
    EXPECT_EQ(NetImage::field(k, "pool_free_bytes"), 82048) << k;
  }
  // The byte count of a transfer from an environment variable, else `dflt`.
  static long bytes_from_env(const char *name, long dflt) {
    const char *v = std::getenv(name);
    return v && *v ? std::atol(v) : dflt;
  }
  std::unique_ptr<NetImage> net_;
  std::string script_;
};

}  // namespace net_tcp

// The module as scripts/run boots it: data link 0 on user-mode NAT, whose
// gateway 10.0.2.2 is the host itself. The image runs inside a network
// namespace, so "the host" is the namespace and nothing leaves the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "http_exchanges.h"
#include "net_image.h"

namespace {

using testsupport::HttpOverLink;
using testsupport::NetImage;
using testsupport::json_number;

// Whether the process has libslirp mapped: it is loaded when a link first
// needs it, not at start.
bool maps_libslirp(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libslirp") != std::string::npos;
}

TEST(NetSlirp, TheDefaultLinkReachesTheHost) {
  NetImage net({});
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_TRUE(net.wait_address(0, "10.0.2.15")) << net.nettest("interface 0");
  EXPECT_FALSE(maps_libslirp(net.img().pid())) << "loaded before the link carried a packet";
  const std::string r = net.nettest("ping4_ext 10.0.2.2");
  EXPECT_TRUE(maps_libslirp(net.img().pid()));
  EXPECT_EQ(NetImage::field(r, "result"), 0) << r;
  EXPECT_NE(r.find("\"text\": \"Ping Reply\""), std::string::npos) << r;
  EXPECT_NE(net.img().command("net info").find("\"link\":0,\"backend\":\"slirp\",\"state\":\"up\""),
            std::string::npos);
}

// A port forward asked before any packet starts libslirp's side itself,
// and the link then carries the module's packets as usual.
TEST(NetSlirp, AForwardBeforeAnyPacketStartsTheLink) {
  NetImage net({});
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_TRUE(net.wait_address(0, "10.0.2.15")) << net.nettest("interface 0");
  const std::string fwd = net.img().command("net hostfwd udp 0 7");
  EXPECT_NE(fwd.find("\"ok\":false"), std::string::npos) << fwd;  // bad input: nothing started
  EXPECT_FALSE(maps_libslirp(net.img().pid()));
  const std::string ok = net.img().command("net hostfwd udp 47123 7");
  EXPECT_NE(ok.find("\"hostfwd\":\"udp 127.0.0.1:47123 -> 10.0.2.15:7\""), std::string::npos) << ok;
  EXPECT_TRUE(maps_libslirp(net.img().pid()));
  EXPECT_EQ(NetImage::field(net.nettest("ping4 10.0.2.2"), "result"), 0);
}

// Restricted: the host is reached (its loopback at 10.0.2.2, as without the
// restriction) and nothing else; what was refused is counted.
TEST(NetSlirp, RestrictedReachesTheHostOnlyAndCountsTheRest) {
  HttpOverLink h({"--rmnet0", "slirp,restrict"});
  const std::string why = h.start("10.0.2.2");
  ASSERT_EQ("", why);
  NetImage &net = h.net;
  EXPECT_EQ("", h.first_exchange());
  EXPECT_EQ(NetImage::field(net.nettest("ping4 10.0.2.2"), "result"), 0);
  const long drops = json_number(net.img().command("net stats 0"), "drops");
  EXPECT_EQ(NetImage::field(net.nettest("ping4 192.0.2.1"), "result"), 1);
  const std::string st = net.img().command("net stats 0");
  // The first "drops" is the module's way out (tx).
  EXPECT_EQ(json_number(st, "drops"), drops + 1) << st;
}

// Sequential HTTP exchanges over the default link: none fails, and once the
// last connection is gone the process is back to the descriptors it held
// when idle (libslirp would keep a host socket per connection in its
// time-wait for seconds). bench/slirp_http_bench.cpp runs the long series
// and reports memory too.
TEST(NetSlirp, SequentialHttpExchangesLeaveNoDescriptorsBehind) {
  constexpr int kExchanges = 50;
  HttpOverLink h({});
  const std::string why = h.start("10.0.2.2");
  ASSERT_EQ("", why);
  // The first exchange opens what stays open (the engine's task, the
  // link's sockets); its connection then goes, a second after its end.
  ASSERT_EQ("", h.first_exchange());
  const pid_t pid = h.net.img().pid();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int idle = testsupport::process_fds(pid);
  const testsupport::HttpRun run = h.exchanges(kExchanges);
  const int after = testsupport::process_fds(pid);
  EXPECT_EQ(0, run.failures) << run.first_failure;
  EXPECT_LE(testsupport::process_fds_settled(pid, idle, 5000), idle) << "idle " << idle << ", right after " << after;
}

// The host's end closes its side first and reads only 3 s later, through
// a small receive buffer: the module's bytes and its FIN wait on the host
// meanwhile, and the reset that ends libslirp's side of the finished
// connection cuts none of them off.
TEST(NetSlirp, BytesTheHostReadsLateAfterItsOwnCloseAllArrive) {
  NetImage net({});
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_TRUE(net.wait_address(0, "10.0.2.15")) << net.nettest("interface 0");
  const std::string script = net.dir() + "/late_reader.py";
  testsupport::write_host(script, R"PY(
import hashlib, socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
s.bind(("127.0.0.1", 6001))
s.listen(1)
print("listening", flush=True)
c, _ = s.accept()
c.shutdown(socket.SHUT_WR)
time.sleep(3)
h, n = hashlib.sha256(), 0
while True:
    b = c.recv(65536)
    if not b:
        break
    n += len(b)
    h.update(b)
print(n, h.hexdigest(), flush=True)
)PY");
  const std::string log = net.dir() + "/late_reader.txt";
  const pid_t peer = net.ns().spawn("/usr/bin/python3 " + script, log);
  for (int i = 0; i < 100 && testsupport::read_host(log).find("listening") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long h = NetImage::field(net.nettest("sock open inet stream"), "result");
  ASSERT_GT(h, 0);
  const std::string hs = std::to_string(h);
  ASSERT_EQ(NetImage::field(net.nettest("sock connect " + hs + " 10.0.2.2 6001 20000", 30), "result"), 0);
  constexpr long kBytes = 150000;
  ASSERT_EQ(NetImage::field(net.nettest("source " + hs + " " + std::to_string(kBytes) + " 7"), "result"), 0);
  std::string st;
  for (int i = 0; i < 600 && st.find("\"done\": true") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    st = net.nettest("sock status " + hs);
  }
  const size_t sha = st.find("\"sha256\": \"");
  ASSERT_NE(sha, std::string::npos) << st;
  std::string got;
  for (int i = 0; i < 600 && (got = testsupport::read_host(log)).find('\n', 10) == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(got, "listening\n" + std::to_string(kBytes) + " " + st.substr(sha + 11, 64) + "\n");
  testsupport::NetNamespace::stop(peer);
}

}  // namespace

// The LAN's DNS proxy: a LAN host (a TAP in its own namespace) asks the
// module at 192.168.225.1 with dig and with crafted queries; the module
// resolves upstream through dnsmasq on the TUN of rmnet_data0. The mobile
// access point sets it all up: its calls auto-connect on the first link
// (no other call is held), give the module's DNS client the calls' servers
// and switch the proxy's A and AAAA answers on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net_image.h"
#include "net_pools.h"

namespace {

using testsupport::NetImage;
using testsupport::NetNamespace;

bool wait_for(const std::function<bool()> &pred, int seconds = 60) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// "ask ADDR KIND": one query for www.test of a kind, "answered ID TTL" or
// "silent". "burst ADDR N": N queries as fast as they go, answers unread.
constexpr const char *kQuerier = R"PY(
import socket, struct, sys
addr, kind = sys.argv[1], sys.argv[2]
name = b"\x03www\x04test\x00"
def query(qid, flags=0x0100, counts=(1, 0, 0, 0), qname=name, qtype=1, tail=b""):
    return struct.pack(">HHHHHH", qid, flags, *counts) + qname + struct.pack(">HH", qtype, 1) + tail
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
if kind == "burst":
    for i in range(int(sys.argv[3])):
        s.sendto(query(i & 0xFFFF), (addr, 53))
    print("sent")
    sys.exit(0)
kinds = {
    "a": query(0x1234),
    "aaaa": query(0x1235, qtype=28),
    "response": query(0x1236, flags=0x8100),
    "additional": query(0x1237, counts=(1, 0, 0, 1)),
    "pointer": query(0x1238, qname=b"\x03www\xc0\x0c"),
    "class": struct.pack(">HHHHHH", 0x1239, 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 3),
    "mx": query(0x123A, qtype=15),
}
s.sendto(kinds[kind], (addr, 53))
try:
    data, _ = s.recvfrom(1500)
    qid, flags, qd, an = struct.unpack(">HHHH", data[:8])
    off = len(data) - (16 if kind == "aaaa" else 4) - 6
    ttl, = struct.unpack(">I", data[off:off + 4]) if an else (0,)
    print("answered %x %x %d" % (qid, flags, ttl))
except socket.timeout:
    print("silent")
)PY";

class NetDnsProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0", "--ecm", "tap:tap0"},
                                      std::vector<std::pair<std::string, std::string>>{},
                                      std::vector<std::pair<std::string, std::string>>{}, false);
    ASSERT_TRUE(net_->ok()) << net_->why();
    // The access point's call, once the host's DTR has started it.
    ASSERT_TRUE(net_->wait_address(0, "10.64.0.2", 60000)) << net_->nettest("interface 0");
    // Without duplicate detection the LAN host's link-local address serves
    // at once: a tentative one makes an IPv6 query fail with "address not
    // available" for as long as detection takes (seconds under load).
    lan_ = net_->tap_to_lan(
        "sysctl -qw net.ipv6.conf.tap0.accept_dad=0 && ip addr add 192.168.225.2/24 dev tap0 && ip link set tap0 up");
    ASSERT_NE(lan_, nullptr);
    ASSERT_TRUE(net_->wait_address(5, "192.168.225.1"));
    dnsmasq_ = net_->ns().spawn(
        "dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
        "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ "
        "--host-record=www.test,10.9.8.7,2001:db8:99::7 --host-record=v4only.test,10.9.8.8 --local-ttl=60");
    script_ = net_->dir() + "/querier.py";
    testsupport::write_host(script_, kQuerier);
    // Both families' calls switch their answers on.
    std::string st;
    ASSERT_TRUE(wait_for([&] {
      st = net_->nettest("proxy show");
      return NetImage::field(st, "a_on") == 1 && NetImage::field(st, "aaaa_on") == 1;
    })) << st;
  }
  void TearDown() override {
    if (dnsmasq_ > 0) NetNamespace::stop(dnsmasq_);
  }
  std::string dig(const std::string &args) {
    std::string out;
    lan_->run("dig @192.168.225.1 +noedns +tries=1 +time=3 " + args, &out, 15000);
    return out;
  }
  std::string ask(const std::string &kind) {
    std::string out;
    lan_->run("/usr/bin/python3 " + script_ + " 192.168.225.1 " + kind, &out, 15000);
    return out;
  }
  std::unique_ptr<NetImage> net_;
  NetNamespace *lan_ = nullptr;
  pid_t dnsmasq_ = -1;
  std::string script_;
};

TEST_F(NetDnsProxy, DigFromTheLanGetsTheUpstreamAnswersOfBothTypes) {
  std::string a;
  // dnsmasq may take a moment to listen: the first query may go unanswered.
  for (int i = 0; i < 5 && a.find("10.9.8.7") == std::string::npos; i++) a = dig("www.test A");
  EXPECT_NE(a.find("flags: qr rd;"), std::string::npos) << a;
  EXPECT_NE(a.find("www.test.\t\t271\tIN\tA\t10.9.8.7"), std::string::npos) << a;
  // AAAA is answered from its own query.
  const std::string aaaa = dig("www.test AAAA");
  EXPECT_NE(aaaa.find("271\tIN\tAAAA\t2001:db8:99::7"), std::string::npos) << aaaa;
  // A name with only an IPv4 address gets no answer to AAAA.
  EXPECT_NE(dig("v4only.test AAAA").find("timed out"), std::string::npos);
  // An OPT record (dig's default) makes two records: dropped.
  std::string out;
  lan_->run("dig @192.168.225.1 +tries=1 +time=2 www.test A", &out, 15000);
  EXPECT_NE(out.find("timed out"), std::string::npos) << out;
  // The data call offers no resolver.
  net_->ns().run("dig @10.64.0.2 +noedns +tries=1 +time=2 www.test A", &out, 15000);
  EXPECT_NE(out.find("timed out"), std::string::npos) << out;
}

TEST_F(NetDnsProxy, MalformedOrUnwantedQueriesAreDropped) {
  std::string first;
  for (int i = 0; i < 5 && first.find("answered") == std::string::npos; i++) first = ask("a");
  EXPECT_EQ(first, "answered 1234 8100 271\n");
  for (const char *kind : {"response", "additional", "pointer", "class", "mx"})
    EXPECT_EQ(ask(kind), "silent\n") << kind;
  const std::string st = net_->nettest("proxy show");
  EXPECT_GE(NetImage::field(st, "dropped"), 5) << st;
}

TEST_F(NetDnsProxy, AFloodKeepsTheQueueBoundedAndLaterQueriesAnswered) {
  std::string first;
  for (int i = 0; i < 5 && first.find("answered") == std::string::npos; i++) first = ask("a");
  ASSERT_EQ(first, "answered 1234 8100 271\n");
  const testsupport::NetPools before = testsupport::net_pools(*net_);
  std::string out;
  lan_->run("/usr/bin/python3 " + script_ + " 192.168.225.1 burst 10000", &out, 60000);
  EXPECT_EQ(out, "sent\n");
  std::string st = net_->nettest("proxy show");
  EXPECT_LE(NetImage::field(st, "waiting"), 16) << st;
  std::string later;
  for (int i = 0; i < 10 && later.find("answered") == std::string::npos; i++) later = ask("a");
  EXPECT_EQ(later, "answered 1234 8100 271\n");
  st = net_->nettest("proxy show");
  EXPECT_GE(NetImage::field(st, "answered"), 2) << st;
  const testsupport::NetPools now = testsupport::net_pools_back(*net_, before.mbufs);
  EXPECT_TRUE(now.whole()) << now.json;
  EXPECT_EQ(now.mbufs, before.mbufs) << now.json;
}

// A LAN host asking over IPv6, at the module's link-local address on the
// LAN, gets the same answers.
TEST_F(NetDnsProxy, AnIpv6QuerierOnTheLanIsAnswered) {
  const std::string info = net_->nettest("ip6 info 5");
  const std::string key = "\"link_local\": \"";
  const size_t at = info.find(key);
  ASSERT_NE(at, std::string::npos) << info;
  const std::string ll = info.substr(at + key.size(), info.find('"', at + key.size()) - at - key.size());
  std::string a, out;
  for (int i = 0; i < 5 && a.find("10.9.8.7") == std::string::npos; i++)
    lan_->run("dig -6 @" + ll + "%tap0 +noedns +tries=1 +time=3 www.test A", &a, 15000);
  EXPECT_NE(a.find("www.test.\t\t271\tIN\tA\t10.9.8.7"), std::string::npos) << a;
  lan_->run("dig -6 @" + ll + "%tap0 +noedns +tries=1 +time=3 www.test AAAA", &out, 15000);
  EXPECT_NE(out.find("271\tIN\tAAAA\t2001:db8:99::7"), std::string::npos) << out;
}

}  // namespace

// The module's USB Ethernet LAN ("ecm5", 192.168.225.1/24) on a TAP device
// moved into a second namespace, where the LAN host is 192.168.225.2:
// ARP both ways, pings both ways, a silent address, and crafted frames sent
// with AF_PACKET.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net_image.h"

namespace {

using testsupport::NetImage;
using testsupport::NetNamespace;

class NetLan : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "none", "--ecm", "tap:tap0"});
    ASSERT_TRUE(net_->ok()) << net_->why();
    lan_ = net_->lan_on_tap0();
    ASSERT_NE(lan_, nullptr) << net_->why();
    pcap_ = net_->dir() + "/lan.pcap";
    capturing_ = lan_->capture("tap0", pcap_);
  }
  // tcpdump's reading of what the LAN saw so far (epoch timestamps).
  std::string dump() {
    lan_->stop_capture();
    std::string out;
    testsupport::run_argv({"tcpdump", "-tt", "-n", "-e", "-r", pcap_}, &out, 10000);
    return out;
  }
  static std::vector<std::string> lines_with(const std::string &text, const std::string &what) {
    std::vector<std::string> v;
    for (size_t p = 0; p < text.size();) {
      size_t e = text.find('\n', p);
      if (e == std::string::npos) e = text.size();
      const std::string line = text.substr(p, e - p);
      if (line.find(what) != std::string::npos) v.push_back(line);
      p = e + 1;
    }
    return v;
  }
  // The module's LAN address, as "ecm5" reports it.
  std::string module_mac() {
    const std::string r = net_->nettest("interface 5");
    const size_t at = r.find("\"mac\": \"");
    return at == std::string::npos ? "" : r.substr(at + 8, 17);
  }
  std::unique_ptr<NetImage> net_;
  NetNamespace *lan_ = nullptr;
  std::string pcap_;
  bool capturing_ = false;
};

// The module asks once for the LAN host's address, then pings it; the LAN
// host, whose ARP table the module's request filled, pings back.
TEST_F(NetLan, PingsBothWaysWithOneArpRequest) {
  std::string r = net_->nettest("ping4_ext 192.168.225.2");
  EXPECT_EQ(NetImage::field(r, "result"), 0) << r;
  EXPECT_NE(r.find("\"text\": \"Ping Reply\""), std::string::npos) << r;
  std::string out;
  EXPECT_EQ(lan_->run("ping -n -c 2 -i 0.3 -W 2 192.168.225.1", &out), 0) << out;
  if (!capturing_) GTEST_SKIP() << "tcpdump needs the machine's root";
  const std::string d = dump();
  const auto requests = lines_with(d, "Request who-has 192.168.225.2");
  ASSERT_EQ(requests.size(), 1u) << d;
  EXPECT_NE(requests[0].find("ff:ff:ff:ff:ff:ff"), std::string::npos) << d;
  EXPECT_EQ(lines_with(d, "ICMP echo request").size(), 3u) << d;
  EXPECT_EQ(lines_with(d, "ICMP echo reply").size(), 3u) << d;
}

// A LAN host that starts the conversation gets the module's ARP reply.
TEST_F(NetLan, TheLanHostResolvesAndPingsTheModule) {
  std::string out;
  EXPECT_EQ(lan_->run("ping -n -c 2 -i 0.3 -W 2 192.168.225.1", &out), 0) << out;
  if (!capturing_) GTEST_SKIP() << "tcpdump needs the machine's root";
  const std::string d = dump();
  EXPECT_EQ(lines_with(d, "Reply 192.168.225.1 is-at " + module_mac()).size(), 1u) << d;
}

// Nobody answers at .9: three requests, a second apart.
TEST_F(NetLan, ASilentAddressGetsThreeRequestsASecondApart) {
  if (!capturing_) GTEST_SKIP() << "tcpdump needs the machine's root";
  const std::string r = net_->nettest("ping4_ext 192.168.225.9 timeout=4000", 10);
  EXPECT_EQ(NetImage::field(r, "result"), -1) << r;
  const auto requests = lines_with(dump(), "Request who-has 192.168.225.9");
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 1; i < requests.size(); i++) {
    const double gap = std::stod(requests[i]) - std::stod(requests[i - 1]);
    EXPECT_GT(gap, 0.8) << requests[i];
    EXPECT_LT(gap, 2.5) << requests[i];  // late on a loaded host, never early
  }
}

// Frames the LAN host crafts: short or foreign ARP, a bad IPv4 header.
// Each is dropped and counted; the module keeps answering.
TEST_F(NetLan, CraftedFramesAreDroppedAndCounted) {
  const std::string before = net_->nettest("interface 5");
  std::string mod = module_mac();
  mod.erase(std::remove(mod.begin(), mod.end(), ':'), mod.end());
  const long hdr_errors = NetImage::field(net_->nettest("ip_mib 5"), "ipInHdrErrors");
  const std::string script = R"PY(
import socket, struct
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("tap0", 0))
mod = bytes.fromhex("MODULE_MAC")
me = s.getsockname()[4]
def eth(t, body): return mod + me + struct.pack("!H", t) + body
arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + me + bytes([192,168,225,2]) + bytes(6) + bytes([192,168,225,1])
s.send(eth(0x0806, arp[:20]))                                # shorter than 28 bytes
s.send(eth(0x0806, struct.pack("!H", 6) + arp[2:]))          # not Ethernet hardware
s.send(eth(0x0806, arp[:4] + bytes([8, 4]) + arp[6:]))       # hardware length 8
ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 1, 0, 64, 1, 0x1234,
                           bytes([192,168,225,2]), bytes([192,168,225,1]))) + bytes(8)
s.send(eth(0x0800, bytes(ip)))                               # bad header checksum
)PY";
  std::string out;
  std::string code = script;
  code.replace(code.find("MODULE_MAC"), 10, mod);
  ASSERT_EQ(lan_->run("/usr/bin/python3 -c '" + code + "'", &out), 0) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string after = net_->nettest("interface 5");
  EXPECT_EQ(NetImage::field(after, "in_discards") - NetImage::field(before, "in_discards"), 3) << after;
  EXPECT_EQ(NetImage::field(net_->nettest("ip_mib 5"), "ipInHdrErrors") - hdr_errors, 1);
  EXPECT_EQ(lan_->run("ping -n -c 1 -W 2 192.168.225.1", &out), 0) << out;
}

// The interface calls through nettest: the LAN's configuration, a route
// added, listed and deleted, the interface number, the IPv4 counters read
// and reset (the default TTL kept).
TEST_F(NetLan, InterfaceCallsReadAndChangeTheLan) {
  std::string r = net_->nettest("ipv4 config ecm5");
  EXPECT_NE(r.find("\"address\": \"192.168.225.1\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"mask\": \"255.255.255.0\""), std::string::npos) << r;
  r = net_->nettest("ipv4 config ecm5 192.168.225.1 255.255.255.0 192.168.225.1");
  EXPECT_EQ(NetImage::field(r, "result"), -20021) << r;
  EXPECT_EQ(NetImage::field(net_->nettest("if number ecm5"), "number"), 6);
  EXPECT_EQ(NetImage::field(net_->nettest("if number ecm9"), "result"), -2);
  EXPECT_EQ(NetImage::field(net_->nettest("ipv4 route ecm5 add 10.9.0.0 255.255.0.0 192.168.225.2"), "result"), 0);
  r = net_->nettest("ipv4 route ecm5 list");
  EXPECT_NE(r.find("\"dest\": \"10.9.0.0\", \"mask\": \"255.255.0.0\", \"next_hop\": \"192.168.225.2\", "
                   "\"if_name\": \"ecm5\""),
            std::string::npos)
      << r;
  EXPECT_EQ(NetImage::field(net_->nettest("ipv4 route ecm5 del 10.9.0.0 255.255.0.0 192.168.225.2"), "result"), 0);
  EXPECT_EQ(net_->nettest("ipv4 route ecm5 list").find("10.9.0.0"), std::string::npos);

  std::string out;
  EXPECT_EQ(lan_->run("ping -n -c 1 -W 2 192.168.225.1", &out), 0) << out;
  r = net_->nettest("if stats ecm5 ipv4");
  EXPECT_EQ(NetImage::field(r, "result"), 84) << r;
  EXPECT_EQ(r.find("\"words\": [1, 64, 0,"), std::string::npos) << r;  // receives counted
  r = net_->nettest("if stats ecm5 ipv4 reset");
  EXPECT_NE(r.find("\"words\": [1, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100,"), std::string::npos) << r;
}

}  // namespace

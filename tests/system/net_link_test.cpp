// The module on a data link whose far end is a TUN device in a network
// namespace: Linux pings it and it pings Linux (nettest over the
// diagnostic port), small and large, through routes that answer, drop or
// refuse, and through the IP filter.
#include <gtest/gtest.h>

#include <string>

#include "net_image.h"

namespace {

using testsupport::NetImage;

constexpr const char *kModule = "10.64.0.2";

class NetLink : public ::testing::Test {
 protected:
  void boot(const std::vector<std::pair<std::string, std::string>> &files = {}) {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, files);
    ASSERT_TRUE(net_->ok()) << net_->why();
    ASSERT_TRUE(net_->wait_address(0, kModule)) << net_->nettest("interface 0");
  }
  int linux_ping(const std::string &args, std::string *out = nullptr) {
    return net_->ns().run("ping -n " + args, out, 30000);
  }
  long ip_mib(const std::string &word) { return NetImage::field(net_->nettest("ip_mib 0"), word); }
  std::unique_ptr<NetImage> net_;
};

TEST_F(NetLink, LinuxPingsAreAnsweredWithWellFormedPackets) {
  boot();
  const std::string pcap = net_->dir() + "/tun0.pcap";
  const bool capturing = net_->ns().capture("tun0", pcap);
  std::string out;
  ASSERT_EQ(linux_ping("-c 5 -i 0.2 -W 2 10.64.0.2", &out), 0) << out;
  EXPECT_NE(out.find("5 received"), std::string::npos) << out;
  if (!capturing) GTEST_SKIP() << "tcpdump needs the machine's root; the capture part is skipped";
  net_->ns().stop_capture();
  std::string dump;
  testsupport::run_argv({"tcpdump", "-vv", "-n", "-r", pcap}, &dump, 10000);
  size_t replies = 0;
  for (size_t p = 0; (p = dump.find("ICMP echo reply", p)) != std::string::npos; p++) replies++;
  EXPECT_EQ(replies, 5u) << dump << testsupport::read_host(pcap + ".log");
  // tcpdump -vv checks the ICMP checksum and flags a bad IP header sum.
  EXPECT_EQ(dump.find("bad cksum"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("wrong"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("incorrect"), std::string::npos) << dump;
}

TEST_F(NetLink, NettestPingOutcomesFollowTheLinuxRoutes) {
  boot();
  ASSERT_EQ(net_->ns().run("sysctl -qw net.ipv4.ip_forward=1 && ip route add blackhole 10.1.0.1 && "
                           "ip route add unreachable 10.1.0.2 && ip route add prohibit 10.1.0.3"),
            0);
  std::string r = net_->nettest("ping4_ext 10.64.0.1");
  EXPECT_EQ(NetImage::field(r, "result"), 0) << r;
  EXPECT_NE(r.find("\"text\": \"Ping Reply\""), std::string::npos) << r;
  EXPECT_EQ(NetImage::field(r, "ttl"), 64) << r;

  r = net_->nettest("ping4 10.64.0.1");
  EXPECT_EQ(NetImage::field(r, "result"), 0) << r;

  // Blackholed: no answer at all, the one-second time-out.
  r = net_->nettest("ping4 10.1.0.1");
  EXPECT_EQ(NetImage::field(r, "result"), 1) << r;
  EXPECT_GE(NetImage::field(r, "elapsed_ms"), 900) << r;
  EXPECT_LT(NetImage::field(r, "elapsed_ms"), 3000) << r;

  const struct {
    const char *address, *text;
    int code;
  } kRefusals[] = {
      {"10.1.0.2", "Destination host unreachable", 1},
      {"10.1.0.3", "Communication administratively prohibited", 13},
  };
  for (const auto &c : kRefusals) {
    r = net_->nettest(std::string("ping4_ext ") + c.address);
    EXPECT_EQ(NetImage::field(r, "result"), -1) << r;
    EXPECT_EQ(NetImage::field(r, "type"), 3) << r;
    EXPECT_EQ(NetImage::field(r, "code"), c.code) << r;
    EXPECT_NE(r.find(std::string("\"text\": \"") + c.text + "\""), std::string::npos) << r;
  }
}

// 8000 bytes from Linux arrive in fragments the module reassembles, and
// its answer goes back fragmented; a 4000-byte echo of the module's own is
// answered by Linux. A 1,499-byte datagram (one pad byte on the data
// link) goes both ways whole.
TEST_F(NetLink, LargeEchoesAreReassembledAndFragmentedBothWays) {
  boot();
  std::string out;
  EXPECT_EQ(linux_ping("-c 1 -W 2 -s 1471 -M do 10.64.0.2", &out), 0) << out;
  EXPECT_EQ(linux_ping("-c 2 -i 0.3 -W 2 -s 8000 10.64.0.2", &out), 0) << out;
  EXPECT_NE(out.find("2 received"), std::string::npos) << out;
  EXPECT_GE(ip_mib("ipReasmOKs"), 2);
  EXPECT_GE(ip_mib("ipFragCreates"), 2 * 6);

  const std::string r = net_->nettest("ping4_ext 10.64.0.1 size=4000");
  EXPECT_EQ(NetImage::field(r, "result"), 0) << r;
  EXPECT_NE(r.find("\"text\": \"Ping Reply\""), std::string::npos) << r;
}

// The listings and counters nettest reads, and requests it refuses.
TEST_F(NetLink, NettestListsAndResetsAndRefusesMalformedRequests) {
  boot();
  ASSERT_EQ(linux_ping("-c 1 -W 2 10.64.0.2"), 0);
  EXPECT_GE(ip_mib("ipInReceives"), 1);
  EXPECT_EQ(NetImage::field(net_->nettest("mib_reset 0"), "result"), 0);
  EXPECT_EQ(ip_mib("ipInReceives"), 0);

  std::string routes;
  for (int i = 0; i < 16; i++) routes += net_->nettest("route " + std::to_string(i)) + "\n";
  EXPECT_NE(routes.find("\"if_name\": \"rmnet_data0\""), std::string::npos) << routes;
  EXPECT_EQ(NetImage::field(net_->nettest("route 16"), "result"), -1);
  EXPECT_EQ(NetImage::field(net_->nettest("interface 6"), "result"), -1);
  const std::string arp = net_->nettest("arp");
  EXPECT_NE(arp.find("\"requests_in\""), std::string::npos) << arp;
  const std::string lo = net_->nettest("interface 4");
  EXPECT_NE(lo.find("\"name\": \"lo0\""), std::string::npos) << lo;
  EXPECT_NE(lo.find("\"address\": \"127.0.0.1\""), std::string::npos) << lo;

  // Wrong lengths (an MIB request without its slot, a filter record cut
  // short), a slot out of range to reset, a time-out above the bound.
  for (const char *raw : {"4b4b0400", "4b4b0200" "0000", "4b4b0a0009",
                          "4b4b0100" "08000000" "0a400001" "00000000" "40000000" "11270000" "40000000"}) {
    const std::string r = net_->diag(std::string("raw ") + raw);
    EXPECT_NE(r.find("\"kind\": \"error\""), std::string::npos) << raw << ": " << r;
  }
}

std::string deny(const std::string &verb, const std::string &address) {
  return "filter " + verb + " deny ipv4 " + address;
}

TEST_F(NetLink, ADeniedSourceIsDroppedAndCountedUntilTheEntryGoes) {
  boot();
  ASSERT_EQ(NetImage::field(net_->nettest(deny("add", "10.64.0.1")), "result"), 0);
  EXPECT_NE(linux_ping("-c 2 -i 0.3 -W 1 10.64.0.2"), 0);
  EXPECT_GE(ip_mib("ipFilterDrops"), 2);

  ASSERT_EQ(NetImage::field(net_->nettest(deny("remove", "10.64.0.1")), "result"), 0);
  std::string out;
  EXPECT_EQ(linux_ping("-c 2 -i 0.3 -W 2 10.64.0.2", &out), 0) << out;
}

// The table holds 10 entries by default, "/datatx/config_num_filters" sets
// another size (1..99).
TEST_F(NetLink, TheFilterTableHoldsItsConfiguredSize) {
  for (const auto &[setting, size] : {std::pair<std::string, int>{"", 10}, {"25", 25}}) {
    SCOPED_TRACE("config_num_filters \"" + setting + "\"");
    std::vector<std::pair<std::string, std::string>> files;
    if (!setting.empty()) files.emplace_back("/datatx/config_num_filters", setting);
    boot(files);
    for (int i = 1; i <= size; i++)
      ASSERT_EQ(NetImage::field(net_->nettest(deny("add", "10.9.0." + std::to_string(i))), "result"), 0) << i;
    EXPECT_EQ(NetImage::field(net_->nettest(deny("add", "10.9.1.1")), "result"), -1);
  }
}

}  // namespace

// IPv6 on a data link whose far end is a TUN device in a network
// namespace (2001:db8:0::2 for the module, 2001:db8:0::1 and fe80::1 on
// the Linux side): Linux pings the module small and fragmented; radvd's
// router advertisement gives the module its router and prefix, through
// which it reaches an off-link address until the router withdraws; the
// module pings link-local addresses with a scope. On the LAN, the module's
// link-local address answers neighbour discovery and pings.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net_image.h"

namespace {

using testsupport::NetImage;

constexpr const char *kModule6 = "2001:db8::2";

bool wait_for(const std::function<bool()> &f, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

class NetIp6 : public ::testing::Test {
 protected:
  void boot() {
    // A call of both families: the link's IPv6 address is the call's.
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"},
                                      std::vector<std::pair<std::string, std::string>>{
                                          testsupport::held_call_config("internet", 10)});
    ASSERT_TRUE(net_->ok()) << net_->why();
    ASSERT_TRUE(net_->wait_address(0, "10.64.0.2")) << net_->nettest("interface 0");
    ASSERT_TRUE(wait_for([&] { return info().find(std::string("\"") + kModule6 + "\"") != std::string::npos; }, 10000))
        << info();
    // An address off the link, reachable only through the router.
    ASSERT_EQ(net_->ns().run("ip -6 addr add 2001:db8:99::1/128 dev lo && sysctl -qw net.ipv6.conf.all.forwarding=1"),
              0);
  }
  std::string info() { return net_->nettest("ip6 info 0"); }
  std::string router() {
    const std::string r = info();
    const size_t p = r.find("\"router\": \"");
    return p == std::string::npos ? "" : r.substr(p + 11, r.find('"', p + 11) - p - 11);
  }
  long ping6(const std::string &args) { return NetImage::field(net_->nettest("ping6 " + args, 8), "result"); }
  pid_t start_radvd(int lifetime_s) {
    const std::string conf = net_->dir() + "/radvd.conf";
    testsupport::write_host(conf,
                            "interface tun0 {\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n MaxRtrAdvInterval 4;\n"
                            " AdvDefaultLifetime " +
                                std::to_string(lifetime_s) +
                                ";\n prefix 2001:db8:0:0::/64 {\n  AdvOnLink on;\n  AdvAutonomous on;\n };\n};\n");
    return net_->ns().spawn("exec radvd -n -d 1 -m stderr -C " + conf + " -p " + net_->dir() + "/radvd.pid",
                            net_->dir() + "/radvd.log");
  }
  std::unique_ptr<NetImage> net_;
};

TEST_F(NetIp6, LinuxPingsTheModuleSmallAndFragmented) {
  boot();
  std::string out;
  EXPECT_EQ(net_->ns().run(std::string("ping -6 -n -c 3 -i 0.2 -W 2 ") + kModule6, &out, 30000), 0) << out;
  EXPECT_EQ(net_->ns().run(std::string("ping -6 -n -c 2 -i 0.3 -W 2 -s 3000 ") + kModule6, &out, 30000), 0) << out;
  const std::string mib = net_->nettest("ip6 mib 0");
  EXPECT_GE(NetImage::field(mib, "ip6ReasmOKs"), 2) << mib;
  EXPECT_GE(NetImage::field(mib, "ip6FragCreates"), 4) << mib;
}

TEST_F(NetIp6, TheAdvertisedRouterCarriesOffLinkTrafficUntilItWithdraws) {
  boot();
  // Before any advertisement the module knows no router.
  EXPECT_EQ(router(), "::") << info();
  EXPECT_EQ(ping6("2001:db8:99::1"), -1);

  const pid_t radvd = start_radvd(30);
  ASSERT_TRUE(wait_for([&] { return router() != "::" && !router().empty(); }, 15000))
      << info() << testsupport::read_host(net_->dir() + "/radvd.log");
  const std::string prefix = net_->nettest("ip6 prefix 0 0");
  EXPECT_EQ(NetImage::field(prefix, "result"), 0) << prefix;
  EXPECT_NE(prefix.find("\"prefix\": \"2001:db8::\""), std::string::npos) << prefix;
  EXPECT_EQ(NetImage::field(prefix, "length"), 64) << prefix;
  EXPECT_EQ(ping6("2001:db8:99::1"), 0);
  EXPECT_EQ(ping6("2001:db8::1 size=3000"), 0);
  EXPECT_EQ(ping6("fe80::1 scope=1"), 0);

  // radvd's last advertisement on the way out has router lifetime 0.
  net_->ns().stop(radvd);
  ASSERT_TRUE(wait_for([&] { return router() == "::"; }, 10000)) << info();
  EXPECT_EQ(ping6("2001:db8:99::1"), -1);
  // The prefix stays on-link: its own lifetime has not ended.
  EXPECT_EQ(ping6("2001:db8::1"), 0);
}

// The LAN: the module's link-local address answers Linux's neighbour
// discovery and pings, it reaches the LAN host's link-local address, and
// a prefix it advertises gives the LAN host an address of that prefix.
TEST(NetIp6Lan, NeighbourDiscoveryPingsAndAnAdvertisedPrefix) {
  NetImage net({"--rmnet0", "none", "--ecm", "tap:tap0"});
  ASSERT_TRUE(net.ok()) << net.why();
  testsupport::NetNamespace *lan = net.ns().lan();
  ASSERT_NE(lan, nullptr);
  ASSERT_EQ(net.ns().run("ip link set tap0 netns " + std::to_string(lan->pid())), 0);
  ASSERT_EQ(lan->run("sysctl -qw net.ipv6.conf.tap0.accept_dad=0; ip link set tap0 up"), 0);
  std::string ll;
  // The first IPv6 frames from the LAN start the module's duplicate
  // detection; its link-local address is usable some seconds later.
  ASSERT_TRUE(wait_for(
      [&] {
        const std::string r = net.nettest("ip6 info 5");
        const size_t p = r.find("\"link_local\": \"");
        if (p == std::string::npos || NetImage::field(r, "link_local_flags") != 1) return false;
        ll = r.substr(p + 15, r.find('"', p + 15) - p - 15);
        return true;
      },
      15000))
      << net.nettest("ip6 info 5");
  std::string out;
  EXPECT_EQ(lan->run("ping -6 -n -c 2 -i 0.3 -W 2 " + ll + "%tap0", &out, 20000), 0) << out;

  std::string host;
  lan->run("ip -6 -o addr show dev tap0 scope link | awk '{print $4}' | cut -d/ -f1", &host);
  while (!host.empty() && (host.back() == '\n' || host.back() == ' ')) host.pop_back();
  ASSERT_FALSE(host.empty());
  const std::string r = net.nettest("ping6 " + host + " scope=6 size=1000", 8);
  EXPECT_EQ(NetImage::field(r, "result"), 0) << r;

  EXPECT_EQ(NetImage::field(net.nettest("ip6 advertise ecm5 2001:db8:77::/64 3600 1800"), "result"), 0);
  EXPECT_EQ(NetImage::field(net.nettest("ip6 advertise ecm5 2001:db8:78::/64 1800 3600"), "result"), 1);
  EXPECT_TRUE(wait_for(
      [&] {
        std::string a;
        lan->run("ip -6 -o addr show dev tap0", &a);
        return a.find("2001:db8:77:") != std::string::npos;
      },
      20000));
  lan->run("ip -6 -o addr show dev tap0; ip -6 route", &out);
  EXPECT_NE(out.find("default via " + ll), std::string::npos) << out;
}

}  // namespace

// IPv6 on a data link whose far end is a TUN device in a network
// namespace (2001:db8:0::2 for the module, 2001:db8:0::1 and fe80::1 on
// the Linux side): Linux pings the module small and fragmented; radvd's
// router advertisement gives the module its router and prefix, through
// which it reaches an off-link address until the router withdraws; the
// module pings link-local addresses with a scope. On the LAN, the module's
// link-local address answers neighbour discovery and pings, and a redirect
// from a LAN router moves one destination to the router it names.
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

// The module's link-local address on the LAN once it is usable; empty
// when it is not within 15 s. The first IPv6 frames from the LAN start the
// module's duplicate detection; the address is usable some seconds later.
std::string lan_link_local(NetImage &net) {
  std::string ll;
  wait_for(
      [&] {
        const std::string r = net.nettest("ip6 info 5");
        const size_t p = r.find("\"link_local\": \"");
        if (p == std::string::npos || NetImage::field(r, "link_local_flags") != 1) return false;
        ll = r.substr(p + 15, r.find('"', p + 15) - p - 15);
        return true;
      },
      15000);
  return ll;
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
  const std::string ll = lan_link_local(net);
  ASSERT_FALSE(ll.empty()) << net.nettest("ip6 info 5");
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

// Prints the destination link address and IPv6 address of every echo
// request the module frames on tap0 towards 2001:db8:99::/64, after
// "ready"; with "redirect MODULE_LL ROUTER_LL" it sends one redirect of
// 2001:db8:99::5 to fe80::bb at 02:00:00:00:00:bb instead and exits.
constexpr const char *kLanRouter = R"PY(
import sys, time
from scapy.all import (Ether, IPv6, ICMPv6EchoRequest, ICMPv6ND_Redirect, ICMPv6NDOptDstLLAddr, AsyncSniffer,
                       conf, sendp)
from scapy.utils6 import in6_addrtomac
conf.verb = 0
if sys.argv[1:2] == ["redirect"]:
    module, router = sys.argv[2], sys.argv[3]
    sendp(Ether(dst=in6_addrtomac(module)) / IPv6(src=router, dst=module, hlim=255) /
          ICMPv6ND_Redirect(tgt="fe80::bb", dst="2001:db8:99::5") / ICMPv6NDOptDstLLAddr(lladdr="02:00:00:00:00:bb"),
          iface="tap0")
    sys.exit(0)
def show(p):
    if IPv6 in p and ICMPv6EchoRequest in p and p[IPv6].dst.startswith("2001:db8:99::"):
        print(p[Ether].dst, p[IPv6].dst, flush=True)
sn = AsyncSniffer(iface="tap0", store=False, prn=show)
sn.start()
time.sleep(0.5)
print("ready", flush=True)
while True:
    time.sleep(1)
)PY";

// The module routes 2001:db8:99::/64 from the data link to a LAN router
// (the LAN host's link-local address). That router redirects one
// destination to fe80::bb with its link address: the module's datagrams to
// it are framed to that address from then on, its neighbour's still to the
// router.
TEST(NetIp6Lan, ARedirectMovesItsDestinationToTheTarget) {
  // The access point brings no call of its own up.
  NetImage net({"--rmnet0", "tun:tun0", "--ecm", "tap:tap0"},
               {testsupport::held_call_config("internet", 10), {"/datatx/tembo_config", "Autoconnect=0\n"}});
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_TRUE(wait_for([&] { return net.nettest("ip6 info 0").find(std::string("\"") + kModule6 + "\"") != std::string::npos; },
                       10000))
      << net.nettest("ip6 info 0");
  testsupport::NetNamespace *lan = net.tap_to_lan("sysctl -qw net.ipv6.conf.tap0.accept_dad=0; ip link set tap0 up");
  ASSERT_NE(lan, nullptr);
  const std::string module_ll = lan_link_local(net);
  ASSERT_FALSE(module_ll.empty()) << net.nettest("ip6 info 5");
  std::string router_ll;
  lan->run("ip -6 -o addr show dev tap0 scope link | awk '{print $4}' | cut -d/ -f1", &router_ll);
  while (!router_ll.empty() && (router_ll.back() == '\n' || router_ll.back() == ' ')) router_ll.pop_back();
  ASSERT_FALSE(router_ll.empty());
  std::string mac;
  lan->run("ip -br link show tap0 | awk '{print $3}'", &mac);
  while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
  ASSERT_EQ(mac.size(), 17u) << mac;

  const std::string route = net.nettest("ip6 route add ecm5 2001:db8:99::/64 " + router_ll);
  ASSERT_EQ(NetImage::field(route, "result"), 0) << route;
  ASSERT_EQ(net.ns().run("ip -6 route add 2001:db8:99::/64 dev tun0"), 0);

  const std::string script = net.dir() + "/lan_router.py", log = net.dir() + "/lan_router.txt";
  testsupport::write_host(script, kLanRouter);
  const pid_t sniffer = lan->spawn("exec /usr/bin/python3 " + script + " 2>&1", log);
  ASSERT_TRUE(wait_for([&] { return testsupport::read_host(log).find("ready") != std::string::npos; }, 20000))
      << testsupport::read_host(log);
  auto ping = [&](const std::string &dst) { net.ns().run("ping -6 -n -c 2 -i 0.3 -W 1 " + dst + " >/dev/null"); };
  auto seen = [&](const std::string &line) {
    return wait_for([&] { return testsupport::read_host(log).find(line) != std::string::npos; }, 5000);
  };
  auto count = [&](const std::string &line) {
    const std::string t = testsupport::read_host(log);
    size_t n = 0;
    for (size_t p = t.find(line); p != std::string::npos; p = t.find(line, p + 1)) ++n;
    return n;
  };
  ping("2001:db8:99::5");
  EXPECT_TRUE(seen(mac + " 2001:db8:99::5")) << testsupport::read_host(log);
  const size_t before = count(mac + " 2001:db8:99::5");

  ASSERT_EQ(lan->run("/usr/bin/python3 " + script + " redirect " + module_ll + " " + router_ll), 0);
  ping("2001:db8:99::5");
  ping("2001:db8:99::6");
  EXPECT_TRUE(seen("02:00:00:00:00:bb 2001:db8:99::5")) << testsupport::read_host(log);
  EXPECT_TRUE(seen(mac + " 2001:db8:99::6")) << testsupport::read_host(log);
  EXPECT_EQ(count(mac + " 2001:db8:99::5"), before) << testsupport::read_host(log);
  net.ns().stop(sniffer);
}

}  // namespace

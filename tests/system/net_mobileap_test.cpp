// The mobile access point from the LAN hosts' side: nothing configures
// the LAN but the access point itself (its default settings file), which
// the host's DTR on the USB Ethernet function starts. No other call is
// held, so the access point's auto-connected call is the one on the WAN
// TUN (the first link), whose namespace runs dnsmasq and socat peers.
// busybox udhcpc gets the first lease with the module as router and DNS
// server, dhclient on a second host the next one; ping, a TCP echo and a
// DNS query reach the WAN side through the NAT and the DNS proxy; radvd's
// prefix on the WAN reaches the LAN host through the IPv6 bridge, and
// its address in it reaches the WAN host; a dropped link empties the NAT
// table and the call comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "net_image.h"

namespace {

using testsupport::NetImage;
using testsupport::NetNamespace;

constexpr const char *kUdhcpcScript =
    "#!/bin/sh\n[ \"$1\" = bound ] && echo \"lease ip=$ip router=$router dns=$dns\" && "
    "ip addr add $ip/24 dev $interface && ip route add default via $router\nexit 0\n";

// The access point's call in the modem's list: the default profile's APN,
// on the first link (rmnet_data0, the WAN TUN).
constexpr const char *kOurCallOnLink1 = "\"apn\":\"\",\"link\":1";

// radvd on the WAN TUN (whose host side is 2001:db8::1/64), announcing
// that /64 every few seconds, off-link as a cellular network's router
// does: its hosts reach each other through the router (the TUN answers
// no neighbour solicitations).
pid_t start_radvd(NetImage &net) {
  const std::string conf = net.dir() + "/radvd.conf";
  testsupport::write_host(conf,
                          "interface tun0 {\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n MaxRtrAdvInterval 4;\n"
                          " prefix 2001:db8:0:0::/64 {\n  AdvOnLink off;\n  AdvAutonomous on;\n };\n};\n");
  return net.ns().spawn("exec radvd -n -d 1 -m stderr -C " + conf + " -p " + net.dir() + "/radvd.pid",
                        net.dir() + "/radvd.log");
}

bool wait_for(const std::function<bool()> &pred, int seconds = 60) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A number of a console answer ("key":N), -1 when absent.
long number(const std::string &json, const std::string &key) {
  const size_t p = json.find("\"" + key + "\":");
  return p == std::string::npos ? -1 : std::strtol(json.c_str() + p + key.size() + 3, nullptr, 10);
}

std::string lease(NetImage &net, NetNamespace *lan) {
  const std::string script = net.dir() + "/udhcpc.sh";
  testsupport::write_host(script, kUdhcpcScript);
  std::string out;
  lan->run("chmod +x " + script + " && busybox udhcpc -f -q -n -t 10 -T 1 -i tap0 -s " + script, &out, 40000);
  return out;
}

// The second LAN host: a macvlan on tap0 in its own namespace, so its
// frames leave through the same TAP with a MAC of their own. dhclient
// keeps its lease and pid files in the test's folder (the namespace's root
// cannot write the system's) and runs a script of its own.
constexpr const char *kDhclientScript =
    "#!/bin/sh\ncase \"$reason\" in BOUND|RENEW|REBOOT) echo \"lease ip=$new_ip_address\" && "
    "ip addr add $new_ip_address/24 dev $interface ;; esac\nexit 0\n";

std::string second_lease(NetImage &net, NetNamespace *lan) {
  NetNamespace *host2 = net.ns().child(1);
  if (host2 == nullptr) return "no second namespace";
  std::string out;
  if (lan->run("ip link add lan2 link tap0 type macvlan mode bridge && ip link set lan2 netns " +
                   std::to_string(host2->pid()),
               &out) != 0)
    return "no macvlan: " + out;
  const std::string script = net.dir() + "/dhclient.sh";
  testsupport::write_host(script, kDhclientScript);
  const std::string pid_file = net.dir() + "/dhclient.pid";
  host2->run("chmod +x " + script + " && ip link set lan2 up && timeout 40 dhclient -1 -v -sf " + script + " -lf " +
                 net.dir() + "/dhclient.leases -pf " + pid_file + " lan2",
             &out, 45000);
  // With its lease, dhclient goes on in the background, out of the
  // namespace's reach: stopped here (the address stays), it does not
  // outlive the test.
  host2->run("dhclient -x -sf /bin/true -pf " + pid_file + " lan2", nullptr, 10000);
  return out;
}

TEST(NetMobileAp, TheLanHostGetsALeaseAndItsTrafficLeavesThroughTheAutoConnectedCall) {
  // Composition 0x06 (item 0x0F): the diagnostic port and the standard
  // Ethernet function alone, in the CDC device class.
  NetImage net({"--rmnet0", "tun:tun0", "--ecm", "tap:tap0"},
               {{NetImage::kCompositionItem, "\x0F"}, {"/datatx/tembo_config", "Roaming=0\n"}}, {}, false);
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_NE(net.img().command("usb info").find("\"product\":\"0x900B\""), std::string::npos)
      << net.img().command("usb info");
  // The WAN side: dnsmasq on the TUN's host address (the call's DNS
  // server), a socat telling each caller its address, a socat echo.
  const pid_t dnsmasq = net.ns().spawn(
      "exec dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
      "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ --host-record=www.test,10.9.8.7");
  ASSERT_TRUE(net.ns().wait_listening("10.64.0.1:53", true)) << "dnsmasq did not start";
  const pid_t who = net.ns().spawn("exec socat TCP-LISTEN:7000,reuseaddr,fork SYSTEM:'echo $SOCAT_PEERADDR'");
  const pid_t echo = net.ns().spawn("exec socat -t 30 TCP-LISTEN:7001,reuseaddr,fork EXEC:cat");
  NetNamespace *lan = net.tap_to_lan("ip link set tap0 up");
  ASSERT_NE(lan, nullptr);
  const std::string out = lease(net, lan);
  ASSERT_NE(out.find("lease ip=192.168.225.20 router=192.168.225.1 dns=192.168.225.1"), std::string::npos) << out;
  // The access point's call (the default profile's APN) is up on the
  // first link, the one with the TUN.
  auto call_list = [&] { return net.img().command("modem call list"); };
  ASSERT_TRUE(wait_for([&] { return call_list().find(kOurCallOnLink1) != std::string::npos; })) << call_list();
  ASSERT_TRUE(net.wait_address(0, "10.64.0.2", 30000)) << net.nettest("interface 0");

  // ping reaches the WAN host (the call may still be pointing the NAT at
  // itself for the first tries).
  std::string ping;
  EXPECT_TRUE(wait_for([&] { return lan->run("ping -n -c 3 -i 0.3 -W 2 10.64.0.1", &ping, 20000) == 0; })) << ping;
  std::string nat;
  ASSERT_TRUE(wait_for([&] { return NetImage::field(nat = net.nettest("nat table 0"), "entries") >= 1; })) << nat;
  EXPECT_NE(nat.find("\"private\": \"192.168.225.20\""), std::string::npos) << nat;

  // The WAN host sees the LAN host's connection from the call's address,
  // and 1 MB comes back from its echo byte for byte.
  std::string peer;
  EXPECT_TRUE(wait_for([&] {
    lan->run("socat -T 3 - TCP:10.64.0.1:7000,connect-timeout=2 </dev/null", &peer, 10000);
    return peer.find("10.64.0.2") != std::string::npos;
  })) << peer;
  const std::string file = net.dir() + "/data";
  ASSERT_EQ(lan->run("head -c 1000000 /dev/urandom > " + file), 0);
  std::string cmp;
  EXPECT_EQ(lan->run("socat -T 20 -t 30 - TCP:10.64.0.1:7001 < " + file + " | cmp - " + file, &cmp, 120000), 0)
      << cmp << net.nettest("nat table 0");

  // The module's DNS proxy answers from dnsmasq upstream (dnsmasq may take
  // a moment to listen).
  std::string dig;
  EXPECT_TRUE(wait_for([&] {
    lan->run("dig @192.168.225.1 www.test +noedns +tries=1 +time=3", &dig, 15000);
    return dig.find("IN\tA\t10.9.8.7") != std::string::npos;
  })) << dig;

  // IPv6: radvd on the WAN TUN announces the WAN's /64; the access point's
  // IPv6 call bridges the announcement to the LAN, whose host forms an
  // address in that prefix and reaches the WAN host through the bridge.
  ASSERT_TRUE(wait_for([&] { return call_list().find("\"v6\"") != std::string::npos; })) << call_list();
  const pid_t radvd = start_radvd(net);
  std::string addrs;
  EXPECT_TRUE(wait_for([&] {
    lan->run("ip -6 -o addr show dev tap0 scope global", &addrs);
    return addrs.find("inet6 2001:db8::") != std::string::npos;
  })) << addrs << testsupport::read_host(net.dir() + "/radvd.log");
  auto lan_v6 = [&] {
    std::string o;
    lan->run("ip -6 route; ip -6 neigh", &o);
    return o;
  };
  EXPECT_TRUE(wait_for([&] { return lan->run("ping -6 -n -c 2 -i 0.3 -W 2 2001:db8::1", &ping, 20000) == 0; }))
      << ping << lan_v6();
  // The host's driver gave its interface the MAC the function announced:
  // the one the stack frames to on "ecm5".
  std::string mac;
  lan->run("ip -o link show dev tap0 | sed -n 's/.*link\\/ether \\([0-9a-f:]*\\).*/\\1/p'", &mac);
  while (!mac.empty() && (mac.back() == '\n' || mac.back() == ' ')) mac.pop_back();
  EXPECT_EQ(NetImage::text(net.nettest("interface 5"), "peer_mac"), mac);

  // A second host on the LAN gets the next address.
  const std::string second = second_lease(net, lan);
  EXPECT_NE(second.find("lease ip=192.168.225.21"), std::string::npos) << second;

  // The network takes the link down: the NAT forgets every flow, the call
  // goes, and it comes back through the back-off once the link is up.
  ASSERT_NE(net.img().command("net down 0").find("\"link\":0"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return NetImage::field(nat = net.nettest("nat table 0"), "entries") == 0; })) << nat;
  ASSERT_NE(net.img().command("net up 0").find("\"link\":0"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return call_list().find(kOurCallOnLink1) != std::string::npos; })) << call_list();
  EXPECT_TRUE(wait_for([&] { return lan->run("ping -n -c 1 -W 2 10.64.0.1", &ping, 10000) == 0; })) << ping;

  // Roaming while the settings forbid it (Roaming=0): the network's report
  // starts nothing, and once the call is lost no new one is asked for:
  // each family's back-off asks the serving system first and is refused.
  ASSERT_TRUE(wait_for([&] { return call_list().find("\"families\":[\"v4\",\"v6\"]") != std::string::npos; }))
      << call_list();
  auto nw_list = [&] { return net.img().command("modem nw list"); };
  ASSERT_EQ(net.img().command("modem nw roaming 1").find("error"), std::string::npos);
  const long starts = number(call_list(), "start_requests");
  const long queries = number(nw_list(), "sys_info_queries");
  ASSERT_GE(starts, 2) << call_list();
  ASSERT_EQ(net.img().command("modem call drop -").find("error"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return number(nw_list(), "sys_info_queries") >= queries + 2; })) << nw_list();
  EXPECT_EQ(number(call_list(), "start_requests"), starts) << call_list();
  EXPECT_EQ(call_list().find(kOurCallOnLink1), std::string::npos) << call_list();

  // The roaming ends: the network's report brings both calls back.
  const std::string both = "\"families\":[\"v4\",\"v6\"]";
  ASSERT_EQ(net.img().command("modem nw roaming 0").find("error"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return call_list().find(both) != std::string::npos; })) << call_list();

  // The IPv6 call is lost while the host is attached: the host hears the
  // network's prefix withdrawn (router lifetime 0, the prefix valid 2 s).
  const std::string pcap = net.dir() + "/lan.pcap";
  ASSERT_TRUE(lan->capture("tap0", pcap));
  std::string ras_heard;
  auto withdrawal_heard = [&] {
    testsupport::run_argv({"tcpdump", "-n", "-v", "-r", pcap, "icmp6 and ip6[40] == 134"}, &ras_heard, 10000);
    const size_t at = ras_heard.find("router lifetime 0s");
    return at != std::string::npos && ras_heard.find("2001:db8::/64", at) != std::string::npos &&
           ras_heard.find("valid time 2s", at) != std::string::npos;
  };
  ASSERT_EQ(net.img().command("modem call drop - v6").find("error"), std::string::npos);
  EXPECT_TRUE(wait_for(withdrawal_heard)) << ras_heard;
  lan->stop_capture();

  // The host's driver lets the function go (the device stays, as does the
  // diagnostic port): the port's DTR drops, and the access point withdraws
  // the prefix while "ecm5" still runs, ends both calls and takes "ecm5"
  // down. Claimed again, the function brings both calls back.
  ASSERT_TRUE(wait_for([&] { return call_list().find(both) != std::string::npos; })) << call_list();
  auto ras_sent = [&] { return NetImage::field(net.nettest("ip6 mib 5"), "icmp6OutRouterAdverts"); };
  const long ras = ras_sent();
  ASSERT_GE(ras, 1);
  ASSERT_EQ(net.img().command("usb ethernet release").find("error"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return call_list().find(kOurCallOnLink1) == std::string::npos; })) << call_list();
  EXPECT_TRUE(wait_for([&] { return NetImage::field(net.nettest("interface 5"), "oper") == 2; }))
      << net.nettest("interface 5");
  EXPECT_TRUE(wait_for([&] { return ras_sent() > ras; })) << net.nettest("ip6 mib 5");
  ASSERT_EQ(net.img().command("usb ethernet claim").find("error"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return NetImage::field(net.nettest("interface 5"), "oper") == 1; }))
      << net.nettest("interface 5");
  EXPECT_TRUE(wait_for([&] { return call_list().find(both) != std::string::npos; })) << call_list();

  for (pid_t p : {dnsmasq, who, echo, radvd})
    if (p > 0) NetNamespace::stop(p);
}

}  // namespace

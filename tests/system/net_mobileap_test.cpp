// The mobile access point from the LAN host's side: nothing configures
// the LAN but the access point itself (its default settings file), which
// the host's DTR on the USB Ethernet function starts. busybox udhcpc in
// the LAN namespace gets the first lease with the module as router and DNS
// server, the auto-connected WAN call takes the host's ping through the
// NAT, and a dropped call empties the NAT table and comes back. (The
// refusal while roaming is the in-process WWAN test's: from outside, the
// host's DTR and the first call race the roaming report.)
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

// The access point's call in the modem's list: the default profile's
// APN with both families.
constexpr const char *kOurCall = "\"apn\":\"\"";

bool wait_for(const std::function<bool()> &pred, int seconds = 60) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string lease(NetImage &net, NetNamespace *lan) {
  const std::string script = net.dir() + "/udhcpc.sh";
  testsupport::write_host(script, kUdhcpcScript);
  std::string out;
  lan->run("chmod +x " + script + " && busybox udhcpc -f -q -n -t 10 -T 1 -i tap0 -s " + script, &out, 40000);
  return out;
}

TEST(NetMobileAp, TheLanHostGetsALeaseAndItsTrafficLeavesThroughTheAutoConnectedCall) {
  NetImage net({"--rmnet0", "tun:tun0", "--ecm", "tap:tap0"});
  ASSERT_TRUE(net.ok()) << net.why();
  NetNamespace *lan = net.tap_to_lan("ip link set tap0 up");
  ASSERT_NE(lan, nullptr);
  const std::string out = lease(net, lan);
  ASSERT_NE(out.find("lease ip=192.168.225.20 router=192.168.225.1 dns=192.168.225.1"), std::string::npos) << out;
  // The access point's calls (both families, on the default profile's
  // APN) are up, and the NAT takes the LAN host's ping out with the
  // call's address.
  auto call_list = [&] { return net.img().command("modem call list"); };
  ASSERT_TRUE(wait_for([&] { return call_list().find(kOurCall) != std::string::npos; })) << call_list();
  std::string ping;
  lan->run("ping -n -c 1 -W 2 10.64.0.1", &ping, 10000);
  std::string nat;
  ASSERT_TRUE(wait_for([&] { return NetImage::field(nat = net.nettest("nat table 0"), "entries") >= 1; })) << nat;
  EXPECT_NE(nat.find("\"private\": \"192.168.225.20\""), std::string::npos) << nat;
  EXPECT_NE(nat.find("\"remote\": \"10.64.0.1\""), std::string::npos) << nat;

  // The network drops the call: the NAT forgets every flow, and the call
  // comes back through the back-off.
  ASSERT_NE(net.img().command("modem call drop -").find("\"ok\":true"), std::string::npos) << call_list();
  EXPECT_TRUE(wait_for([&] { return NetImage::field(nat = net.nettest("nat table 0"), "entries") == 0; })) << nat;
  EXPECT_TRUE(wait_for([&] { return call_list().find(kOurCall) != std::string::npos; })) << call_list();
}

}  // namespace

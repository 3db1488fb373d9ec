// NAT between the LAN host (192.168.225.2 on a TAP in its own namespace)
// and the WAN host (the TUN's far end, 10.64.0.1). Nothing but the mobile
// access point sets the NAT up: the host's DTR on the USB Ethernet function
// starts it, its call auto-connects on the first link (no other call is
// held) and points the NAT at it. The LAN host's connections reach a socat
// on the WAN side from 10.64.0.2 and the public ports 1054, 1055; bytes
// arrive exact; UDP and ping cross too. A bulk flow crosses both ways
// through the WAN side's echo and leaves every packet buffer free. Its size
// is a parameter: NET_NAT_BULK_BYTES (default 2,000,000, what CI runs;
// 50,000,000 for a long flow).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "net_image.h"

namespace {

using testsupport::NetImage;

TEST(NetNat, LanConnectionsLeaveFromTheWanAddressWithPublicPorts) {
  NetImage net({"--rmnet0", "tun:tun0", "--ecm", "tap:tap0"}, {}, {}, false);
  ASSERT_TRUE(net.ok()) << net.why();
  // The access point's call, once the host's DTR has started it.
  ASSERT_TRUE(net.wait_address(0, "10.64.0.2", 60000)) << net.nettest("interface 0");
  testsupport::NetNamespace *lan = net.ns().lan();
  ASSERT_NE(lan, nullptr);
  ASSERT_EQ(net.ns().run("ip link set tap0 netns " + std::to_string(lan->pid())), 0);
  ASSERT_EQ(lan->run("ip addr add 192.168.225.2/24 dev tap0 && ip link set tap0 up && "
                     "ip route add default via 192.168.225.1"),
            0);
  ASSERT_TRUE(net.wait_address(5, "192.168.225.1"));

  // The WAN side tells each caller where it came from, and echoes on 7001.
  const pid_t who = net.ns().spawn("exec socat TCP-LISTEN:7000,reuseaddr,fork SYSTEM:'echo $SOCAT_PEERADDR'");
  const pid_t echo = net.ns().spawn("exec socat -t 30 TCP-LISTEN:7001,reuseaddr,fork EXEC:cat");
  const pid_t udp = net.ns().spawn("exec socat UDP-LISTEN:7002,reuseaddr,fork EXEC:cat");
  std::string out;
  for (int i = 0; i < 2; i++) {
    out.clear();
    for (int tries = 0; tries < 20 && out.find("10.64.0.2") == std::string::npos; tries++)
      lan->run("socat -T 3 - TCP:10.64.0.1:7000,connect-timeout=2 </dev/null", &out, 10000);
    EXPECT_NE(out.find("10.64.0.2"), std::string::npos) << out;
  }
  // Each connection took the next public port from 1054 (a retry under
  // load is one more connection); the table lists the newest first.
  const long made = NetImage::field(net.nettest("nat table 0"), "entries");
  ASSERT_GE(made, 2);
  for (long i = 0; i < made; i++) {
    const std::string t = net.nettest("nat table " + std::to_string(i));
    EXPECT_EQ(NetImage::field(t, "public_port"), 1054 + made - 1 - i) << t;
    EXPECT_NE(t.find("\"public\": \"10.64.0.2\""), std::string::npos) << t;
    EXPECT_NE(t.find("\"private\": \"192.168.225.2\""), std::string::npos) << t;
  }
  // A bulk flow through the WAN side's echo, byte for byte; afterwards every
  // packet buffer is back (forwarding keeps none).
  const char *size = std::getenv("NET_NAT_BULK_BYTES");
  const long bytes = size && *size ? std::atol(size) : 2000000;
  const std::string file = net.dir() + "/data";
  ASSERT_EQ(lan->run("head -c " + std::to_string(bytes) + " /dev/urandom > " + file), 0);
  auto echo_through = [&] {
    std::string o;
    EXPECT_EQ(lan->run("socat -T 20 -t 30 - TCP:10.64.0.1:7001 < " + file + " | cmp - " + file, &o,
                       60000 + static_cast<int>(bytes / 100)),
              0)
        << o << net.nettest("pools");
    long free_bytes = 0;
    for (int i = 0; i < 50 && (free_bytes = NetImage::field(net.nettest("pools"), "free_bytes")) != 82048; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(free_bytes, 82048) << net.nettest("pools");
  };
  echo_through();
  EXPECT_EQ(lan->run("echo hello | socat -T 2 - UDP:10.64.0.1:7002", &out, 10000), 0) << out;
  EXPECT_NE(out.find("hello"), std::string::npos) << out;
  EXPECT_EQ(lan->run("ping -n -c 2 -i 0.3 -W 2 10.64.0.1", &out, 20000), 0) << out;
  net.ns().stop(who);
  net.ns().stop(echo);
  net.ns().stop(udp);
}

}  // namespace

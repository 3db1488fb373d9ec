// Multicast on the module's USB Ethernet LAN: nettest UDP sockets joined to
// 239.1.2.3 and ff15::1 receive what a python sender on the LAN host sends
// to the groups; sockets that did not join, and a socket after its leave,
// receive nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net_image.h"

namespace {

using testsupport::NetImage;

constexpr int kLanIfIndex = 6;  // ecm5, the sixth interface

// "send GROUP PORT..." sends three datagrams to each port of the group out
// of tap0.
constexpr const char *kSender = R"PY(
import socket, sys, time
group, ports = sys.argv[2], [int(p) for p in sys.argv[3:]]
idx = socket.if_nametoindex("tap0")
if ":" in group:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
    dest = lambda p: (group, p, 0, idx)
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("192.168.225.2"))
    dest = lambda p: (group, p)
for _ in range(3):
    for p in ports:
        s.sendto(b"to the group", dest(p))
    time.sleep(0.05)
print("sent")
)PY";

class NetMcast : public ::testing::Test {
 protected:
  void SetUp() override {
    // The access point brings no call up: the LAN host talks to the module.
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "none", "--ecm", "tap:tap0"},
                                      std::vector<std::pair<std::string, std::string>>{{"/datatx/tembo_config", "Autoconnect=0\n"}});
    ASSERT_TRUE(net_->ok()) << net_->why();
    lan_ = net_->tap_to_lan(
        "ip addr add 192.168.225.2/24 dev tap0 && ip -6 addr add 2001:db8:225::2/64 dev tap0 nodad && "
        "ip link set tap0 up");
    ASSERT_NE(lan_, nullptr);
    ASSERT_TRUE(net_->wait_address(5, "192.168.225.1")) << net_->nettest("interface 5");
    script_ = net_->dir() + "/sender.py";
    testsupport::write_host(script_, kSender);
  }
  // A bound UDP socket of nettest: its handle.
  long udp_socket(const std::string &family, const std::string &any, int port) {
    const std::string o = net_->nettest("sock open " + family + " dgram");
    const long h = NetImage::field(o, "result");
    EXPECT_GT(h, 0) << o;
    const std::string b = net_->nettest("sock bind " + std::to_string(h) + " " + any + " " + std::to_string(port));
    EXPECT_EQ(NetImage::field(b, "result"), 0) << b;
    return h;
  }
  long mcast(const std::string &how, long h, const std::string &group) {
    const std::string r =
        net_->nettest("mcast " + how + " " + std::to_string(h) + " " + group + " " + std::to_string(kLanIfIndex));
    EXPECT_EQ(NetImage::field(r, "result"), 0) << r;
    return NetImage::field(r, "result");
  }
  void send(const std::string &group, const std::string &ports) {
    std::string out;
    EXPECT_EQ(lan_->run("/usr/bin/python3 " + script_ + " x " + group + " " + ports, &out, 20000), 0) << out;
  }
  // Bytes waiting on the socket, once what was sent had time to arrive.
  long readable(long h) { return NetImage::field(net_->nettest("sock status " + std::to_string(h)), "readable"); }
  long readable_after(long h, long at_least) {
    long r = readable(h);
    for (int i = 0; i < 50 && r < at_least; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r = readable(h);
    }
    return r;
  }

  std::unique_ptr<NetImage> net_;
  testsupport::NetNamespace *lan_ = nullptr;
  std::string script_;
};

TEST_F(NetMcast, JoinedSocketsGetTheGroupsDatagramsOthersDoNot) {
  struct Family {
    const char *family, *any, *group;
    int joined_port, other_port;
  };
  for (const Family &f : {Family{"inet", "0.0.0.0", "239.1.2.3", 7000, 7001},
                          Family{"inet6", "::", "ff15::1", 7002, 7003}}) {
    SCOPED_TRACE(f.group);
    const long joined = udp_socket(f.family, f.any, f.joined_port);
    const long other = udp_socket(f.family, f.any, f.other_port);
    mcast("join", joined, f.group);
    send(f.group, std::to_string(f.joined_port) + " " + std::to_string(f.other_port));
    const long got = readable_after(joined, 3 * 12);
    EXPECT_GE(got, 12);
    EXPECT_EQ(readable(other), 0);
    // After the leave nothing more arrives.
    mcast("leave", joined, f.group);
    send(f.group, std::to_string(f.joined_port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(readable(joined), got);
  }
  // Leaving twice is refused with 19.
  const long h = udp_socket("inet", "0.0.0.0", 7004);
  const std::string r = net_->nettest("mcast leave " + std::to_string(h) + " 239.1.2.3 " + std::to_string(kLanIfIndex));
  EXPECT_EQ(NetImage::field(r, "error"), 19) << r;
}

}  // namespace

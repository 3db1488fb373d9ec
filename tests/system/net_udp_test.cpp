// UDP between the module and Linux over a data link whose far end is a
// TUN device in a network namespace: nettest's echo answers a python peer
// and nettest's sends are echoed by one, at 1, 1472, 1473 (the first that
// fragments) and 8000 bytes; an unbound port answers port unreachable and
// the link's broadcast does not; an unreachable reaches a connected socket
// as error 7.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "held_data_call.h"
#include "net_image.h"

namespace {

using testsupport::NetImage;

constexpr const char *kModule = "10.64.0.2";

// The python peer: "echo PORT" answers every datagram; "send ADDR PORT
// SIZE..." sends each size and checks the answer; "probe ADDR PORT"
// reports whether a datagram was refused (port unreachable).
constexpr const char *kPeer = R"PY(
import socket, sys
mode = sys.argv[1]
if mode == "echo":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("10.64.0.1", int(sys.argv[2])))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(data, peer)
elif mode == "send":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    for size in sys.argv[4:]:
        data = bytes((i * 7 + int(size)) & 0xFF for i in range(int(size)))
        s.sendto(data, (sys.argv[2], int(sys.argv[3])))
        back, _ = s.recvfrom(65535)
        print(size, "ok" if back == data else "differs")
elif mode == "send6":
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.settimeout(3)
    for size in sys.argv[4:]:
        data = bytes((i * 5 + int(size)) & 0xFF for i in range(int(size)))
        s.sendto(data, (sys.argv[2], int(sys.argv[3])))
        back, _ = s.recvfrom(65535)
        print(size, "ok" if back == data else "differs")
elif mode == "probe":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.settimeout(1)
    s.connect((sys.argv[2], int(sys.argv[3])))
    s.send(b"probe")
    try:
        s.recv(100)
        print("answered")
    except ConnectionRefusedError:
        print("refused")
    except socket.timeout:
        print("silent")
)PY";

class NetUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A call of both families: the link has its IPv4 and IPv6 addresses.
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"},
                                      std::vector<std::pair<std::string, std::string>>{
                                          testsupport::held_call_config("internet", 10)});
    ASSERT_TRUE(net_->ok()) << net_->why();
    ASSERT_TRUE(net_->wait_address(0, kModule)) << net_->nettest("interface 0");
    script_ = net_->dir() + "/peer.py";
    testsupport::write_host(script_, kPeer);
  }
  std::string peer(const std::string &args) {
    std::string out;
    net_->ns().run("/usr/bin/python3 " + script_ + " " + args, &out, 30000);
    return out;
  }
  std::unique_ptr<NetImage> net_;
  std::string script_;
};

TEST_F(NetUdp, EchoBothWaysAtTheSizesThatMatter) {
  const std::string e = net_->nettest("udp echo 7000");
  ASSERT_GT(NetImage::field(e, "result"), 0) << e;
  const std::string out = peer(std::string("send ") + kModule + " 7000 1 1472 1473 8000");
  EXPECT_EQ(out, "1 ok\n1472 ok\n1473 ok\n8000 ok\n");

  const pid_t echo = net_->ns().spawn("/usr/bin/python3 " + script_ + " echo 9000");
  // The peer's socket may take a moment to exist: the first send retries.
  std::string r;
  for (int i = 0; i < 20; i++) {
    r = net_->nettest("udp send 0 10.64.0.1 9000 1 5 500");
    if (NetImage::field(r, "received") == 1) break;
  }
  for (const char *size : {"1", "1472", "1473", "8000"}) {
    r = net_->nettest(std::string("udp send 0 10.64.0.1 9000 ") + size + " 11 3000");
    EXPECT_EQ(NetImage::field(r, "received"), std::stol(size)) << r;
    EXPECT_NE(r.find("\"equal\": true"), std::string::npos) << r;
  }
  testsupport::NetNamespace::stop(echo);
  const std::string c = net_->nettest("counters 0");
  EXPECT_GE(NetImage::field(c, "udpInDatagrams"), 8) << c;
  EXPECT_GE(NetImage::field(c, "udpOutDatagrams"), 8) << c;
}

TEST_F(NetUdp, UnboundPortsAnswerUnreachableTheBroadcastDoesNot) {
  EXPECT_EQ(peer(std::string("probe ") + kModule + " 4444"), "refused\n");
  const long before = NetImage::field(net_->nettest("icmp_mib 0"), "icmpOutDestUnreachs");
  EXPECT_EQ(peer("probe 10.64.0.3 4444"), "silent\n");
  EXPECT_EQ(NetImage::field(net_->nettest("icmp_mib 0"), "icmpOutDestUnreachs"), before);
}

TEST_F(NetUdp, AnUnreachableSetsErrorSevenOnAConnectedSocket) {
  const std::string o = net_->nettest("sock open inet dgram");
  const long h = NetImage::field(o, "result");
  ASSERT_GT(h, 0) << o;
  const std::string hs = std::to_string(h);
  const std::string c = net_->nettest("sock connect " + hs + " 10.64.0.1 4445");
  ASSERT_EQ(NetImage::field(c, "result"), 0) << c;
  const std::string s = net_->nettest("udp send " + hs + " 10.64.0.1 4445 10 1 2000");
  EXPECT_EQ(NetImage::field(s, "error"), 7) << s;
  EXPECT_EQ(NetImage::field(net_->nettest("sock close " + hs), "result"), 0);
}

TEST_F(NetUdp, EchoOverIpv6) {
  // The module's address comes from the call once its IPv6 family is up.
  std::string info;
  for (int i = 0; i < 100 && info.find("\"2001:db8::2\"") == std::string::npos; i++) {
    info = net_->nettest("ip6 info 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(info.find("\"2001:db8::2\""), std::string::npos) << info;
  const std::string e = net_->nettest("udp echo6 7001");
  ASSERT_GT(NetImage::field(e, "result"), 0) << e;
  EXPECT_EQ(peer("send6 2001:db8::2 7001 1 1232 1233 4000"), "1 ok\n1232 ok\n1233 ok\n4000 ok\n");
}

}  // namespace

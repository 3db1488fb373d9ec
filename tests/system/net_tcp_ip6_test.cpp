// TCP over IPv6 between the module (2001:db8::2) and Linux (2001:db8::1)
// over the data link's TUN, byte for byte: the module connects to a python
// sink, Linux connects to the module's listener and sends to its sink, and
// python's bytes come back through the module's echo; the accepted peer is
// Linux's IPv6 address, a connect to a port nobody listens on is refused,
// and afterwards every buffer is back.
//
// The size is a parameter: NET_TCP_BULK_BYTES (default 1,000,000, what CI
// runs).
#include "net_tcp_fixture.h"

namespace {

using namespace net_tcp;

constexpr const char *kModule6 = "2001:db8::2";
constexpr const char *kLinux6 = "2001:db8::1";

class NetTcpIp6 : public NetTcpTest {
 protected:
  void SetUp() override {
    // A call of both families: the link's IPv6 address is the call's.
    boot(kTransferPeer, {testsupport::held_call_config("internet", 10)});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (net_->nettest("ip6 info 0").find(std::string("\"") + kModule6 + "\"") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(net_->nettest("ip6 info 0").find(std::string("\"") + kModule6 + "\""), std::string::npos)
        << net_->nettest("ip6 info 0");
  }
  // A stream socket of the module connected to Linux's port, or -1.
  long connect6(int port) {
    for (int i = 0; i < 50; ++i) {
      const long h = open_stream("inet6");
      const std::string c = net_->nettest(
          "sock connect " + std::to_string(h) + " " + kLinux6 + " " + std::to_string(port) + " 5000", 10);
      if (NetImage::field(c, "result") == 0) return h;
      close(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
};

TEST_F(NetTcpIp6, ByteExactEachWayAndThroughTheEcho) {
  const long n = bytes_from_env("NET_TCP_BULK_BYTES", 1000000);
  const std::string bytes = std::to_string(n);

  // Nobody listens on 6199: the connect is refused (7).
  const long r = open_stream("inet6");
  const std::string rc = net_->nettest("sock connect " + std::to_string(r) + " " + kLinux6 + " 6199", 10);
  EXPECT_EQ(NetImage::field(rc, "result"), -1) << rc;
  EXPECT_EQ(NetImage::field(rc, "error"), 7) << rc;
  close(r);

  // The module's source to a python sink on Linux's IPv6 address.
  const std::string sink_log = net_->dir() + "/sink6.txt";
  const pid_t sink = spawn_peer(std::string("sink 6101 ") + kLinux6, sink_log);
  const long h = connect6(6101);
  ASSERT_GT(h, 0);
  ASSERT_EQ(NetImage::field(net_->nettest("source " + std::to_string(h) + " " + bytes + " 7"), "result"), 0);
  const std::string st = wait_job(h, 120);
  EXPECT_EQ(NetImage::field(st, "bytes"), n) << st;
  EXPECT_EQ(wait_file(sink_log, 120), bytes + " " + sha_of(st) + "\n");
  testsupport::NetNamespace::stop(sink);
  close(h);

  // Linux connects to the module's IPv6 listener and sends.
  const long l = listener(5101, 5, "inet6");
  const std::string send_log = net_->dir() + "/send6.txt";
  const pid_t src = spawn_peer(std::string("send ") + kModule6 + " 5101 " + bytes, send_log);
  const std::string acc = net_->nettest("sock accept6 " + std::to_string(l) + " 10000", 15);
  const long c = NetImage::field(acc, "result");
  ASSERT_GT(c, 0) << acc;
  EXPECT_NE(acc.find(std::string("\"peer\": \"") + kLinux6 + "\""), std::string::npos) << acc;
  ASSERT_EQ(NetImage::field(net_->nettest("sink " + std::to_string(c)), "result"), 0);
  const std::string sst = wait_job(c, 120);
  EXPECT_EQ(NetImage::field(sst, "bytes"), n) << sst;
  close(c);
  EXPECT_EQ(wait_file(send_log, 120), bytes + " " + sha_of(sst) + "\n");
  testsupport::NetNamespace::stop(src);

  // Python's bytes through the module's echo and back at once.
  EXPECT_EQ(echo_through(l, kModule6, 5101, bytes, 120), bytes + " same\n");
  close(l);
  expect_every_buffer_back();
}

}  // namespace

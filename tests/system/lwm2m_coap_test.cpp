// The LWM2M client's CoAP seam from outside: appsimage in a network
// namespace with rmnet0 on a TUN (the module 10.64.0.2, Linux 10.64.0.1),
// the client loaded and its CoAP instance started through lwm2mtest, and
// the test LWM2M server (libcoap) or a plain UDP socket of the test on the
// server's address sending it requests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lwm2m_server_peer.h"
#include "lwm2m_net_client.h"
#include "lwm2m_udp_peer.h"
#include "net_flood.h"
#include "net_image.h"
#include "net_pools.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr const char *kModule = "10.64.0.2";

class SystemLwm2mCoap : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"},
                                      testsupport::lwm2m_net_client_files());
    ASSERT_TRUE(net_->ok()) << net_->why();
    ASSERT_TRUE(net_->wait_address(0, kModule)) << net_->nettest("interface 0");
    ASSERT_EQ(0, NetImage::field(lwm2mtest("load VRK"), "result"));
  }
  std::string lwm2mtest(const std::string &args) { return testsupport::lwm2mtest_line(*net_, args); }
  std::string coap(const std::string &args) { return lwm2mtest("coap " + args); }
  // Blocks in use in the module-API pool, which is the whole image's: other
  // tasks' short-lived blocks come and go beside the client's, so the
  // figure is the least of a few readings (a block the client kept stays
  // in every one).
  long settled_blocks() {
    long least = -1;
    for (int i = 0; i < 5; i++) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const long b = NetImage::field(coap("status"), "blocks");
      if (b >= 0 && (least < 0 || b < least)) least = b;
    }
    return least;
  }
  std::unique_ptr<NetImage> net_;
};

// The hex of /bench's first n bytes as the service fills it.
std::string bench_hex(size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    const uint8_t b = testsupport::lwm2m_bench_byte(i);
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// How long after a flood's end ping, TCP and the client may take to
// answer in the test (the goal, a second or two, is the benchmark's).
constexpr long kRecoverySeconds = 10;

TEST_F(SystemLwm2mCoap, TheServersOperationsReachTheClientOverTheNetwork) {
  Lwm2mServerPeer server(net_->ns(), net_->dir(),
                         "--address 10.64.0.1 --port 5683 --psk-port 5684 --identity dm-id --key dm-secret");
  ASSERT_TRUE(server.ok()) << server.output();
  // The server's DTLS-PSK endpoint registers a client that has the key (the
  // module's DTLS comes later: libcoap's own client stands in).
  std::string out;
  net_->ns().run("coap-client-openssl -u dm-id -k dm-secret -m post -t 40 -e '</1/0>' "
                 "'coaps://10.64.0.1:5684/rd?ep=psk&lt=20'",
                 &out);
  const std::string psk = server.wait("\"event\":\"register\"");
  EXPECT_NE(psk.find("ep=psk"), std::string::npos) << psk << out;
  EXPECT_EQ(Lwm2mServerPeer::text(psk, "location"), "/rd/1");
  const std::string started = coap("start 3000");
  ASSERT_EQ(0, NetImage::field(started, "result")) << started;
  const long port = NetImage::field(started, "port");
  EXPECT_EQ(NetImage::field(started, "addresses"), 1) << "the server's address is known";
  ASSERT_FALSE(server.ask("connect " + std::string(kModule) + " " + std::to_string(port), "connected").empty());

  std::string r = server.ask("get /1/0/1 0");
  EXPECT_EQ(Lwm2mServerPeer::text(r, "code"), "2.05") << r;
  EXPECT_EQ(Lwm2mServerPeer::text(r, "payload"), "3230");
  r = server.ask("get /1/0 11542");
  EXPECT_EQ(Lwm2mServerPeer::text(r, "code"), "2.05") << r;
  EXPECT_EQ(Lwm2mServerPeer::number(r, "format"), 11542);
  r = server.ask("discover /1/0");
  EXPECT_EQ(Lwm2mServerPeer::text(r, "code"), "2.05") << r;
  EXPECT_EQ(Lwm2mServerPeer::number(r, "format"), 40);
  r = server.ask("attr /1/0/1 pmin=10&pmax=60");
  EXPECT_EQ(Lwm2mServerPeer::text(r, "code"), "2.04") << r;
  r = server.ask("put /1/0/1 0 3330");
  EXPECT_EQ(Lwm2mServerPeer::text(r, "code"), "2.04") << r;
  EXPECT_EQ(Lwm2mServerPeer::text(server.ask("get /1/0/1 0"), "payload"), "3330");
  r = server.ask("post /1/0/1/0 0 3430");
  EXPECT_EQ(Lwm2mServerPeer::text(r, "code"), "4.00") << "a resource instance is no resource: " << r;
  r = server.ask("delete /1/7");
  EXPECT_EQ(Lwm2mServerPeer::text(r, "code").substr(0, 1), "4") << r;

  // Block2: 3,000 bytes in three blocks, joined by the server; Block1: a
  // 2,000-byte write in two, read back. Twice: the pool figure after the
  // second round is the first's (the server's block buffers are reused).
  long blocks = -1;
  for (int round = 0; round < 2; round++) {
    r = server.ask("put /bench 42 " + bench_hex(3000));
    EXPECT_EQ(Lwm2mServerPeer::text(r, "code"), "2.04") << r;
    r = server.ask("get /bench");
    EXPECT_EQ(Lwm2mServerPeer::text(r, "code"), "2.05") << r;
    EXPECT_EQ(Lwm2mServerPeer::number(r, "length"), 3000);
    EXPECT_EQ(Lwm2mServerPeer::text(r, "payload"), bench_hex(3000));
    const std::string two_k = bench_hex(2000).replace(0, 8, "00ff00ff");
    r = server.ask("put /bench 42 " + two_k);
    EXPECT_EQ(Lwm2mServerPeer::text(r, "code"), "2.04") << r;
    r = server.ask("get /bench");
    EXPECT_EQ(Lwm2mServerPeer::number(r, "length"), 2000) << r;
    EXPECT_EQ(Lwm2mServerPeer::text(r, "payload"), two_k);
    const std::string after = coap("status");
    EXPECT_EQ(NetImage::field(after, "transactions"), 0) << after;
    const long now = settled_blocks();
    if (round == 1) {
      EXPECT_EQ(now, blocks) << after;
    }
    blocks = now;
  }
}

TEST_F(SystemLwm2mCoap, BadInputFromTheServersAddressIsAnsweredOrDroppedAndServingGoesOn) {
  const std::string started = coap("start 0");
  ASSERT_EQ(0, NetImage::field(started, "result")) << started;
  const std::string port = std::to_string(NetImage::field(started, "port"));
  testsupport::Lwm2mUdpPeer udp(*net_, kModule, std::stol(port));
  auto peer = [&](int from, const std::string &args) { return udp.run(from, args); };
  const std::string get = testsupport::kLwm2mGetLifetime;
  // A warm-up read, then the pool figure everything must come back to.
  ASSERT_EQ(peer(5683, "send " + get).substr(0, 8), "6045aa01");
  const long blocks = settled_blocks();
  EXPECT_EQ(testsupport::lwm2m_bad_datagram_mismatches(udp, 5683), "");
  // Datagrams of another address are dropped, even a ping.
  EXPECT_EQ(peer(5999, "send " + get + " 4000aa20"), "-\n-\n");
  // 1,000 confirmable requests in a burst, served in bounded transactions.
  // The link and the stack drop what their queues cannot hold, and how much
  // gets through depends on how fast the host runs the image (on a loaded
  // host, at times none): what is checked is that serving goes on after it
  // and that every transaction and buffer comes back.
  const long answered = std::stol(peer(5683, "burst 1000"));
  RecordProperty("burst_answered", std::to_string(answered));
  // The service answers its commands once the client has served what
  // reached it (-16 while it is still at it).
  std::string after = coap("status");
  for (int i = 0; i < 60 && NetImage::field(after, "result") == -16; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    after = coap("status");
  }
  EXPECT_EQ(NetImage::field(after, "transactions"), 0) << after;
  EXPECT_EQ(settled_blocks(), blocks) << after;
  EXPECT_EQ(peer(5683, "send " + get).substr(0, 8), "6045aa01");
}

// 3,000 datagrams in 3 s from one address at each UDP service the data
// link reaches: the client's CoAP port (confirmable GETs from the server's
// own address and port, each one served), the DNS proxy's port 53 and the
// DHCP server's 67 (both take only the LAN's, so they drop them), and a
// closed port (each answered with an unreachable while buffers last).
// After each: a ping, a TCP connection to a listener of the module and the
// client's answer come (the bounds here are generous: the speed itself is
// the benchmark's), and every packet buffer and memory buffer is back.
TEST_F(SystemLwm2mCoap, AFloodAtEachUdpServiceLeavesPingTcpTheClientAndThePoolsAsTheyWere) {
  const std::string started = coap("start 0");
  ASSERT_EQ(0, NetImage::field(started, "result")) << started;
  const long port = NetImage::field(started, "port");
  const long l = NetImage::field(net_->nettest("sock open inet stream"), "result");
  ASSERT_GT(l, 0);
  const std::string ls = std::to_string(l);
  ASSERT_EQ(NetImage::field(net_->nettest("sock bind " + ls + " 0.0.0.0 5400"), "result"), 0);
  ASSERT_EQ(NetImage::field(net_->nettest("sock listen " + ls + " 5"), "result"), 0);
  const testsupport::NetPools before = testsupport::net_pools(*net_);
  ASSERT_TRUE(before.whole()) << before.json;
  struct Case {
    const char *what;
    long port;
    const char *kind;
  } cases[] = {{"the client's CoAP port", port, "coap"},
               {"the DNS proxy", 53, "dns"},
               {"the DHCP server", 67, "dhcp"},
               {"a closed port", 5999, "raw"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const testsupport::NetFlood f = testsupport::net_flood(*net_, c.port, c.kind, 3000, 3, port, 5400);
    RecordProperty(std::string("flood_") + c.kind, f.line);
    // Seconds after the burst (-1: not within 60 s). A module whose
    // replies wait for buffers the flood holds answers nothing for 25 s
    // and more; ten seconds leave a loaded host its time.
    for (const double took : {f.ping, f.tcp, f.coap}) {
      EXPECT_GE(took, 0) << f.line;
      EXPECT_LE(took, kRecoverySeconds) << f.line;
    }
    // The connection the peer made and closed: taken and closed here.
    const long a = NetImage::field(net_->nettest("sock accept " + ls + " 2000", 10), "result");
    if (a > 0) net_->nettest("sock close " + std::to_string(a));
    const testsupport::NetPools now = testsupport::net_pools_back(*net_, before.mbufs);
    EXPECT_TRUE(now.whole()) << now.json;
    EXPECT_EQ(now.mbufs, before.mbufs) << now.json;
    RecordProperty(std::string("pools_after_") + c.kind, now.json);
  }
  const std::string after = coap("status");
  EXPECT_EQ(NetImage::field(after, "transactions"), 0) << after;
}

}  // namespace

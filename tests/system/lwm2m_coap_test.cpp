// The LWM2M client's CoAP seam from outside: appsimage in a network
// namespace with rmnet0 on a TUN (the module 10.64.0.2, Linux 10.64.0.1),
// the client loaded and its CoAP instance started through lwm2mtest, and
// the test LWM2M server (libcoap) or a plain UDP socket of the test on the
// server's address sending it requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lwm2m_server_peer.h"
#include "lwm2m_net_client.h"
#include "net_image.h"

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
    if (round == 1) {
      EXPECT_EQ(NetImage::field(after, "blocks"), blocks) << after;
    }
    blocks = NetImage::field(after, "blocks");
  }
}

// A UDP socket of the test on the server's address: "send HEX..." sends
// each datagram from 10.64.0.1:PORT and prints each answer's hex (or
// "-"); "burst N" sends N confirmable GETs and counts the answers.
constexpr const char *kPeer = R"PY(
import socket, sys, time
port, target = int(sys.argv[1]), (sys.argv[2], int(sys.argv[3]))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.64.0.1", port))
def answer(wait):
    s.settimeout(wait)
    try:
        return s.recvfrom(4096)[0]
    except socket.timeout:
        return None
if sys.argv[4] == "send":
    for h in sys.argv[5:]:
        s.sendto(bytes.fromhex(h), target)
        a = answer(1.5)
        print(a.hex() if a is not None else "-")
elif sys.argv[4] == "burst":
    n, got = int(sys.argv[5]), 0
    path = bytes([0xB1]) + b"1" + bytes([0x01]) + b"0" + bytes([0x01]) + b"1" + bytes([0x61, 0x00])
    for i in range(n):
        s.sendto(bytes([0x40, 0x01, 0x50 + (i >> 8), i & 0xFF]) + path, target)
        s.settimeout(0)
        while True:
            try:
                s.recvfrom(4096)
                got += 1
            except (BlockingIOError, socket.timeout):
                break
    while answer(2) is not None:
        got += 1
    print(got)
)PY";

TEST_F(SystemLwm2mCoap, BadInputFromTheServersAddressIsAnsweredOrDroppedAndServingGoesOn) {
  const std::string started = coap("start 0");
  ASSERT_EQ(0, NetImage::field(started, "result")) << started;
  const std::string port = std::to_string(NetImage::field(started, "port"));
  const std::string script = net_->dir() + "/peer.py";
  testsupport::write_host(script, kPeer);
  auto peer = [&](int from, const std::string &args) {
    std::string out;
    net_->ns().run("python3 " + script + " " + std::to_string(from) + " " + kModule + " " + port + " " + args, &out,
                   120000);
    return out;
  };
  const std::string get = "4001aa01b131013001316100";  // GET /1/0/1, Accept 0
  // A warm-up read, then the pool figure everything must come back to.
  ASSERT_EQ(peer(5683, "send " + get).substr(0, 8), "6045aa01");
  const long blocks = NetImage::field(coap("status"), "blocks");
  std::string big = "4003aa10b13101300131" "10ff";  // PUT /1/0/1 with 1,500 bytes
  for (int i = 0; i < 1500; i++) big += "37";
  std::string long_path = "4001aa11bdbb";  // a Uri-Path of 200 bytes
  for (int i = 0; i < 200; i++) long_path += "70";
  const std::string out = peer(5683, "send 400112 4901aa02010203040506070809 4001aa03b561 4001aa04d030 "
                                     "4001aa05d11678 5001aa06b561 " + long_path + " " + big +
                                     " 4001aa07b1310130013161006156 4000aa08 7000beef " + get);
  const std::vector<std::string> want = {
      "-",           // shorter than a header
      "6080aa02ff",  // token length 9: 4.00 and its text
      "6080aa03ff",  // an option past the end: 4.00
      "6080aa04ff",  // option 61: 4.00
      "60a5aa05ff",  // Proxy-Uri: 5.05
      "-",           // non-confirmable and bad: dropped
      "608eaa11",    // Uri-Path of 200 bytes: 4.14
      "608",         // 1,500 bytes (cut to the receive buffer): the core's class-4 answer
      "6082aa07",    // Block2 past the end: 4.02
      "7000aa08",    // an empty ping: a reset
      "-",           // a reset for an unknown message id
      "6045aa01",    // and it goes on serving
  };
  size_t p = 0;
  for (const std::string &w : want) {
    const size_t e = out.find('\n', p);
    const std::string line = out.substr(p, e - p);
    EXPECT_EQ(line.substr(0, w.size()), w) << "answer " << (&w - want.data()) << ": " << out;
    p = e == std::string::npos ? out.size() : e + 1;
  }
  // Datagrams of another address are dropped, even a ping.
  EXPECT_EQ(peer(5999, "send " + get + " 4000aa20"), "-\n-\n");
  // 1,000 confirmable requests in a burst: answered, in bounded transactions.
  const long answered = std::stol(peer(5683, "burst 1000"));
  // The stack drops what its receive queue cannot hold; what reaches the client is answered.
  EXPECT_GE(answered, 16);
  const std::string after = coap("status");
  EXPECT_EQ(NetImage::field(after, "transactions"), 0) << after;
  EXPECT_EQ(NetImage::field(after, "blocks"), blocks) << after;
  EXPECT_EQ(peer(5683, "send " + get).substr(0, 8), "6045aa01");
}

}  // namespace

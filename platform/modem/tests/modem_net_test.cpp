// The packet bridge's link machinery, driven through the in-process "echo"
// backend: what the transport hands in comes back to its receiver, down
// links drop and count both ways, and the state listener hears up and down
// with the backend's plan; "net impair" loses, duplicates, reorders and
// delays what passes, seeded and counted.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "inet_checksum.h"
#include "modem/modem_net.h"
#include "run/control.h"

namespace {

// Collects what the bridge calls back with. Packets can arrive while the test body is running, so
// the callbacks fill both lists under m and tests wait on cv instead of assuming delivery.
struct Capture {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> packets;
  bool accept = true;
  std::vector<std::pair<bool, modem_net::AddressPlan>> states;

  static bool receive(void *ctx, int, const uint8_t *p, size_t n) {
    auto *c = static_cast<Capture *>(ctx);
    std::lock_guard<std::mutex> g(c->m);
    // A refusal stores nothing and wakes nobody; the bridge sees the false and counts a receive
    // drop.
    if (!c->accept) return false;
    c->packets.emplace_back(p, p + n);
    c->cv.notify_all();
    return true;
  }
  static void state(void *ctx, int, bool up, const modem_net::AddressPlan &plan) {
    auto *c = static_cast<Capture *>(ctx);
    std::lock_guard<std::mutex> g(c->m);
    // There is no notify here, so wait_packets wakes for packets and not for link changes.
    c->states.emplace_back(up, plan);
  }
  // Returns at once if n packets are already there, and false after 5 s. It counts everything
  // since the last clear, so a test clears packets before it waits for a new batch. The caller
  // must not hold m.
  bool wait_packets(size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(5), [&] { return packets.size() >= n; });
  }
};

class ModemNet : public ::testing::Test {
 protected:
  static constexpr int kLink = 2;
  void SetUp() override {
    std::string error;
    // The backend has to be chosen before start(), because configure() refuses a running bridge.
    // The listener is also set before start(), or the first "up" would be missed.
    ASSERT_TRUE(modem_net::configure(kLink, "echo", error)) << error;
    modem_net::set_receiver(kLink, Capture::receive, &cap);
    modem_net::set_state_listener(Capture::state, &cap);
    ASSERT_EQ(modem_net::start(), 0);
  }
  void TearDown() override {
    // The bridge stops first and then loses its callbacks, since both carry a pointer to cap,
    // which dies with the fixture.
    modem_net::stop();
    modem_net::set_receiver(kLink, nullptr, nullptr);
    modem_net::set_state_listener(nullptr, nullptr);
  }
  Capture cap;
};

TEST_F(ModemNet, PacketsGoRoundAndAreCountedEachWay) {
  const std::vector<uint8_t> a = {0x45, 0, 0, 20, 1, 2, 3, 4}, b(1500, 0x45);
  ASSERT_TRUE(modem_net::from_module(kLink, a.data(), a.size()));
  ASSERT_TRUE(modem_net::from_module(kLink, b.data(), b.size()));
  ASSERT_TRUE(cap.wait_packets(2));
  EXPECT_EQ(cap.packets[0], a);
  EXPECT_EQ(cap.packets[1], b);
  // A packet is counted once the receiver has taken it, after it returns.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The deadline turns a count that never comes into a failed expectation below instead of a hang.
  while (modem_net::stats(kLink).rx_packets < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const modem_net::Stats s = modem_net::stats(kLink);
  EXPECT_EQ(s.tx_packets, 2u);
  EXPECT_EQ(s.tx_bytes, a.size() + b.size());
  EXPECT_EQ(s.rx_packets, 2u);
  EXPECT_EQ(s.rx_drops, 0u);

  // Too large, empty, or to a link without a backend: dropped at once.
  const std::vector<uint8_t> huge(modem_net::kMaxPacketBytes + 1, 0);
  EXPECT_FALSE(modem_net::from_module(kLink, huge.data(), huge.size()));
  EXPECT_FALSE(modem_net::from_module(kLink, a.data(), 0));
  EXPECT_FALSE(modem_net::from_module(3, a.data(), a.size()));
  // Two and not three: the packet for link 3 does not count against this link.
  EXPECT_EQ(modem_net::stats(kLink).tx_drops, 2u);
}

TEST_F(ModemNet, DownLinkDropsBothWaysAndTheListenerHearsThePlan) {
  std::string error;
  ASSERT_TRUE(modem_net::link_down(kLink, error));
  const uint8_t p[] = {0x45, 0, 0, 4};
  EXPECT_FALSE(modem_net::from_module(kLink, p, sizeof p));
  // inject() enters on the receive side, so this refusal lands in rx_drops while the from_module()
  // one above lands in tx_drops.
  EXPECT_FALSE(modem_net::inject(kLink, p, sizeof p, error));
  EXPECT_NE(error.find("down"), std::string::npos);
  const modem_net::Stats s = modem_net::stats(kLink);
  EXPECT_EQ(s.tx_drops, 1u);
  EXPECT_EQ(s.rx_drops, 1u);

  ASSERT_TRUE(modem_net::link_up(kLink, error));
  ASSERT_TRUE(modem_net::inject(kLink, p, sizeof p, error)) << error;
  ASSERT_TRUE(cap.wait_packets(1));

  // The receive path refusing a packet is a drop, reported to the caller.
  cap.accept = false;
  EXPECT_FALSE(modem_net::inject(kLink, p, sizeof p, error));
  // One drop is from the injection while the link was down, the other from this refusal.
  EXPECT_EQ(modem_net::stats(kLink).rx_drops, 2u);

  std::lock_guard<std::mutex> g(cap.m);
  ASSERT_EQ(cap.states.size(), 3u);  // up at start, down, up
  EXPECT_TRUE(cap.states[0].first);
  EXPECT_FALSE(cap.states[1].first);
  // The third octet is the link number, here 2, and the gateway is host 1 of the same network.
  EXPECT_EQ(cap.states[2].second.address, 0x0A630202u);  // 10.99.2.2
  EXPECT_EQ(cap.states[2].second.gateway, 0x0A630201u);
}

TEST_F(ModemNet, ControlCommandsAndBadSpecs) {
  modem_net::register_control_commands();
  const std::string info = control::execute("net info");
  EXPECT_NE(info.find("\"link\":2,\"backend\":\"echo\",\"state\":\"up\",\"address\":\"10.99.2.2\""),
            std::string::npos)
      << info;
  EXPECT_NE(control::execute("net inject 2 4500000a").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(cap.wait_packets(1));
  EXPECT_EQ(cap.packets[0], (std::vector<uint8_t>{0x45, 0, 0, 0x0a}));
  // In turn: an odd number of hex digits, digits that are not hex, a link that does not exist, a
  // link that is not a number, and an unknown sub-command.
  for (const char *bad : {"net inject 2 450", "net inject 2 zz", "net inject 7 45", "net stats x", "net bogus"})
    EXPECT_NE(control::execute(bad).find("\"ok\":false"), std::string::npos) << bad;
  // The counters still show just the one good injection of four bytes, so the refused commands
  // left no trace in them.
  EXPECT_NE(control::execute("net stats 2").find("\"rx\":{\"packets\":1,\"bytes\":4,\"drops\":0}"),
            std::string::npos);

  std::string error;
  EXPECT_FALSE(modem_net::configure(kLink, "none", error));  // running
  EXPECT_FALSE(modem_net::configure(1, "carrier-pigeon", error));
  EXPECT_FALSE(modem_net::configure(4, "none", error));
  EXPECT_FALSE(modem_net::configure(1, "echo:x", error));
}

// Impairment ("net impair"): what the module sends goes up through the up
// impairment, the echo's answer comes down through the down one. Packets
// are numbered in bytes 20-21.
uint16_t packet_number(const std::vector<uint8_t> &p) { return static_cast<uint16_t>(p[20] << 8 | p[21]); }
// gap_us apart, so the bridge sees them one by one as a link would.
void send_numbered(int count, int gap_us = 200) {
  for (int i = 0; i < count; i++) {
    std::vector<uint8_t> p(40, 0);
    // 0x45 means IPv4 with a 20-byte header, so the number in bytes 20 and 21 is the start of the
    // payload.
    p[0] = 0x45;
    p[20] = static_cast<uint8_t>(i >> 8);
    p[21] = static_cast<uint8_t>(i);
    ASSERT_TRUE(modem_net::from_module(2, p.data(), p.size()));
    if (gap_us) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
  }
}

TEST_F(ModemNet, SettingsAreCheckedAndShownInStats) {
  modem_net::register_control_commands();
  // These cover a missing setting, a missing value, percentages outside 0 to 100, an unknown
  // setting, a bad link, a delay that is too long and an unknown direction.
  for (const char *bad : {"net impair 2", "net impair 2 loss", "net impair 2 loss 101", "net impair 2 loss -1",
                          "net impair 2 warp 3", "net impair 9 off", "net impair 2 delay 70000",
                          "net impair 2 sideways loss 1"})
    EXPECT_NE(control::execute(bad).find("\"ok\":false"), std::string::npos) << bad;
  const std::string r = control::execute("net impair 2 up loss 2 dup 1 reorder 2 delay 20 jitter 5 corrupt 0.5 seed 7");
  EXPECT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  EXPECT_NE(r.find("\"up\":{\"on\":true,\"loss\":2,\"dup\":1,\"reorder\":2,\"delay\":20,\"jitter\":5,"
                   "\"corrupt\":0.5,\"seed\":7"),
            std::string::npos)
      << r;
  // Naming "up" must leave the other direction alone.
  EXPECT_NE(r.find("\"down\":{\"on\":false"), std::string::npos) << r;
  EXPECT_NE(control::execute("net impair 2 off").find("\"up\":{\"on\":false"), std::string::npos);
}

TEST_F(ModemNet, LossIsSeededAndCounted) {
  modem_net::register_control_commands();
  auto lost = [] {
    const std::string s = control::execute("net stats 2");
    const size_t at = s.find("\"lost\":");
    // 7 is the length of "lost": with its quotes and colon, so the number starts right there;
    // stoul stops at the first character that is not a digit.
    return at == std::string::npos ? size_t{0} : std::stoul(s.substr(at + 7));
  };
  auto run = [&](std::vector<uint16_t> &got) {
    {
      std::lock_guard<std::mutex> g(cap.m);
      cap.packets.clear();
    }
    // Giving the command again has to restart both the random sequence and the lost count:
    // otherwise the second run could neither match the first nor add up to 200.
    ASSERT_NE(control::execute("net impair 2 up loss 30 seed 11").find("\"ok\":true"), std::string::npos);
    send_numbered(200);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const size_t n = lost();
      std::lock_guard<std::mutex> g(cap.m);
      // A lost packet never arrives, so waiting for 200 arrivals would not end. Arrived plus lost
      // accounts for each packet sent, and the deadline covers the case where they do not add up.
      if (cap.packets.size() + n >= 200 || std::chrono::steady_clock::now() > end) {
        EXPECT_EQ(cap.packets.size() + n, 200u);
        for (const auto &p : cap.packets) got.push_back(packet_number(p));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::vector<uint16_t> a, b;
  run(a);
  run(b);
  EXPECT_EQ(a, b);  // the same seed loses the same packets
  // 30 percent of 200 leaves about 140; the wide bounds only rule out a loss rate that is far off.
  EXPECT_GT(a.size(), 100u);
  EXPECT_LT(a.size(), 180u);
}

TEST_F(ModemNet, DuplicatesReordersAndDelays) {
  modem_net::register_control_commands();
  ASSERT_NE(control::execute("net impair 2 down dup 100 seed 3").find("\"ok\":true"), std::string::npos);
  send_numbered(10);
  EXPECT_TRUE(cap.wait_packets(20));
  {
    std::lock_guard<std::mutex> g(cap.m);
    // Each copy comes right behind its original: 0 0 1 1 2 2, so place i holds number i / 2.
    for (size_t i = 0; i < 20; i++) EXPECT_EQ(packet_number(cap.packets[i]), i / 2);
    cap.packets.clear();
  }
  // Every packet set aside is passed by the next one: 1 0 3 2 5 4 ...
  ASSERT_NE(control::execute("net impair 2 both reorder 100 seed 3").find("\"ok\":true"), std::string::npos);
  // No gap, so the next packet is soon there to pass the one set aside, and an even count leaves
  // none without a partner. Exactly four must arrive, so the dup setting from before has to be
  // gone.
  send_numbered(4, 0);
  EXPECT_TRUE(cap.wait_packets(4));
  {
    std::lock_guard<std::mutex> g(cap.m);
    std::vector<uint16_t> order;
    for (const auto &p : cap.packets) order.push_back(packet_number(p));
    // Up swaps pairs (1 0 3 2); down swaps those again: back in order.
    EXPECT_EQ(order, (std::vector<uint16_t>{0, 1, 2, 3}));
    cap.packets.clear();
  }
  ASSERT_NE(control::execute("net impair 2 up delay 200").find("\"ok\":true"), std::string::npos);
  // The clock starts before the send, so the measured time includes the whole delay. Only the
  // lower bound is exact; a slow host may take longer, up to the wait's 5 s.
  const auto t0 = std::chrono::steady_clock::now();
  send_numbered(1);
  EXPECT_TRUE(cap.wait_packets(1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_NE(control::execute("net stats 2").find("\"delayed\":1"), std::string::npos);
}

// An ICMP echo request from the module's slirp address 10.0.2.15.
std::vector<uint8_t> echo_request(uint32_t dst, uint16_t id) {
  // 20 bytes of IP header, 8 of ICMP header and 16 of payload make 44. That fits in one byte, so
  // only the low byte of the total length is set.
  std::vector<uint8_t> p(20 + 8 + 16, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  const uint32_t src = 0x0A00020F;
  // Addresses go in with the high byte first: for i = 0 the shift is 24, which gives 10 for the
  // source.
  for (int i = 0; i < 4; i++) p[12 + i] = uint8_t(src >> (24 - 8 * i)), p[16 + i] = uint8_t(dst >> (24 - 8 * i));
  // The checksum field must still be zero while the sum is taken, and the addresses must already
  // be in place.
  const uint16_t hc = testsupport::inet_checksum(p.data(), 20);
  p[10] = uint8_t(hc >> 8), p[11] = uint8_t(hc);
  p[20] = 8;
  p[24] = uint8_t(id >> 8), p[25] = uint8_t(id);
  for (size_t i = 28; i < p.size(); i++) p[i] = uint8_t(i);
  // This sum covers the ICMP header and payload, so it comes after the type, identifier and
  // payload are filled in.
  const uint16_t ic = testsupport::inet_checksum(p.data() + 20, p.size() - 20);
  p[22] = uint8_t(ic >> 8), p[23] = uint8_t(ic);
  return p;
}

// Each test starts the bridge itself, because the backend options differ between them. Link 0
// carries the slirp backend.
class ModemNetSlirp : public ::testing::Test {
 protected:
  void start(const char *spec) {
    std::string error;
    ASSERT_TRUE(modem_net::configure(0, spec, error)) << error;
    modem_net::set_receiver(0, Capture::receive, &cap);
    ASSERT_EQ(modem_net::start(), 0);
  }
  void TearDown() override {
    modem_net::stop();
    modem_net::set_receiver(0, nullptr, nullptr);
  }
  Capture cap;
};

// The module's IPv4 packets are wrapped for libslirp and its answers
// unwrapped: an echo to the gateway (the host) comes back as an echo reply
// to 10.0.2.15; a UDP datagram sent to a forwarded port of 127.0.0.1
// arrives at the module's port.
TEST_F(ModemNetSlirp, GatewayAnswersPingsAndHostForwardsReachTheModule) {
  start("slirp");
  const auto req = echo_request(0x0A000202, 0x1234);
  ASSERT_TRUE(modem_net::from_module(0, req.data(), req.size()));
  ASSERT_TRUE(cap.wait_packets(1));
  {
    std::lock_guard<std::mutex> g(cap.m);
    const auto &r = cap.packets[0];
    ASSERT_GE(r.size(), 28u);
    EXPECT_EQ(r[9], 1);   // ICMP
    EXPECT_EQ(r[20], 0);  // echo reply
    EXPECT_EQ((std::vector<uint8_t>(r.begin() + 16, r.begin() + 20)), (std::vector<uint8_t>{10, 0, 2, 15}));
    // Summing a header together with its own checksum gives 0 when it is intact.
    EXPECT_EQ(testsupport::inet_checksum(r.data(), 20), 0);
    // Without this the next wait_packets(1) would be satisfied by the ping's reply.
    cap.packets.clear();
  }

  modem_net::register_control_commands();
  EXPECT_NE(control::execute("net hostfwd udp 0 5000").find("\"ok\":false"), std::string::npos);
  // Any free port of the host's loopback will do.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  // The port in a is still zero, so the system picks a free one and getsockname() reads it back.
  // The socket is closed before the forward is set up, because the forward has to bind that same
  // port.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &al);
  close(s);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::string fwd = control::execute("net hostfwd udp " + port + " 5000");
  ASSERT_NE(fwd.find("\"ok\":true"), std::string::npos) << fwd;
  s = socket(AF_INET, SOCK_DGRAM, 0);
  // a still holds the loopback address and the chosen port, which is now the forward's host side.
  ASSERT_EQ(sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 5);
  close(s);
  ASSERT_TRUE(cap.wait_packets(1));
  std::lock_guard<std::mutex> g(cap.m);
  const auto &u = cap.packets[0];
  ASSERT_EQ(u.size(), 20u + 8 + 5);
  EXPECT_EQ(u[9], 17);
  // Bytes 22 and 23 are the UDP destination port, which must be the module's 5000 and not the host
  // port.
  EXPECT_EQ(u[22] << 8 | u[23], 5000);
  EXPECT_EQ(std::string(u.begin() + 28, u.end()), "hello");
}

// Restricted: the host answers, anything else is dropped and counted
// before it could leave.
TEST_F(ModemNetSlirp, RestrictedDropsAndCountsWhatWouldLeaveTheHost) {
  start("slirp,restrict");
  const auto away = echo_request(0xC0000201, 7);  // 192.0.2.1
  // The packet is accepted here even though it may not leave; the drop shows only in the counters.
  ASSERT_TRUE(modem_net::from_module(0, away.data(), away.size()));
  const auto home = echo_request(0x0A000202, 8);
  ASSERT_TRUE(modem_net::from_module(0, home.data(), home.size()));
  // The ping to the gateway was sent second, so its answer also tells that the first packet has
  // been dealt with.
  ASSERT_TRUE(cap.wait_packets(1));
  EXPECT_EQ(cap.packets[0][20], 0);
  const modem_net::Stats st = modem_net::stats(0);
  EXPECT_EQ(st.tx_drops, 1u);
  // The dropped packet counts as a drop only, not as a sent packet too.
  EXPECT_EQ(st.tx_packets, 1u);
  modem_net::register_control_commands();
  EXPECT_NE(control::execute("net info").find("\"backend\":\"slirp,restrict\""), std::string::npos);
}

}  // namespace

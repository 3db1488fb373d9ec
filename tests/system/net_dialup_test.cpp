// A host dials up through the booted image: ATD*99# on UART1's pty, then
// PPP frames written on the same pty as a host's PPP would (the scripted
// host of ppp_host.h), with the modem's data link "rmnet_data0" a TUN in
// a network namespace (Linux at 10.64.0.1). No data call of the module
// holds the link, so the dial-up call takes it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host_pty.h"
#include "inet_checksum.h"
#include "net_image.h"
#include "ppp_host.h"
#include "pty_answers.h"

namespace {

using namespace testsupport::ppp;
using testsupport::answers;
using testsupport::HostPty;
using testsupport::NetImage;

constexpr uint32_t kLinuxSide = 0x0A400001;  // 10.64.0.1
constexpr uint32_t kHostAddr = 0x0A400002;   // the link's plan gives the module's side 10.64.0.2
constexpr int kFrameWaitMs = 10000;

// The UART1 pty as a PPP line; every byte read is also kept as text, for
// the result codes around the call.
class PtyLine final : public Line {
 public:
  explicit PtyLine(HostPty &pty) : pty_(pty) {}
  void put(const std::string &bytes) override { pty_.send(bytes); }
  bool take(uint16_t proto, Frame &out) override {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameWaitMs);
    for (;;) {
      for (auto it = frames_.begin(); it != frames_.end(); ++it)
        if (it->proto == proto) {
          out = *it;
          frames_.erase(it);
          return out.fcs_ok;
        }
      if (std::chrono::steady_clock::now() >= end) return false;
      pump(50);
    }
  }
  void pump(int ms) {
    pty_.drain(ms);
    line_ += pty_.got();
    text_ += pty_.got();
    pty_.clear();
    deframe(line_, frames_);
  }
  bool text_arrives(const std::string &t, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (text_.find(t) == std::string::npos && std::chrono::steady_clock::now() < end) pump(50);
    return text_.find(t) != std::string::npos;
  }

 private:
  HostPty &pty_;
  std::string line_, text_;
  std::vector<Frame> frames_;
};

// An ICMP echo request from src to dst with correct checksums.
Bytes echo_request(uint32_t src, uint32_t dst, uint16_t seq) {
  Bytes p = {0x45, 0, 0, 36, 0x12, 0x34, 0, 0, 64, 1, 0, 0};
  for (uint32_t a : {src, dst})
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(a >> s));
  const uint16_t ipsum = testsupport::inet_checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(ipsum >> 8);
  p[11] = static_cast<uint8_t>(ipsum);
  Bytes icmp = {8, 0, 0, 0, 0x77, 0x01, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                'd', 'i', 'a', 'l', '-', 'u', 'p', '!'};
  const uint16_t sum = testsupport::inet_checksum(icmp.data(), icmp.size());
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

class NetDialup : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"},
                                      std::vector<std::pair<std::string, std::string>>{},
                                      std::vector<std::pair<std::string, std::string>>{}, false);
    ASSERT_TRUE(net_->ok()) << net_->why();
    pty_ = std::make_unique<HostPty>(testsupport::json_string(net_->img().command("uart 1 info"), "host"));
    ASSERT_TRUE(pty_->ok());
    ASSERT_TRUE(answers(*pty_, "ATE0\r", "OK", 10000));
    line_ = std::make_unique<PtyLine>(*pty_);
  }
  std::string ppp_info() { return net_->img().command("modem ppp"); }
  long ppp_counter(const std::string &name) { return testsupport::json_number(ppp_info(), name); }

  std::unique_ptr<NetImage> net_;
  std::unique_ptr<HostPty> pty_;
  std::unique_ptr<PtyLine> line_;
};

// The whole call: the context asks for PAP (+CGAUTH), LCP, PAP and IPCP
// give the host the link's address and DNS, an echo request to Linux on
// the TUN comes back answered, the escape's online command state keeps the
// network's packets off the command line, bad frames are counted
// and an unknown protocol rejected (nothing echoed), and the host's LCP
// Terminate-Request ends the call: Terminate-Ack, NO CARRIER, the context
// inactive and AT answered at once.
TEST_F(NetDialup, PppCallCarriesIpAndEndsOnTerminate) {
  ASSERT_TRUE(answers(*pty_, "AT+CGDCONT=1,\"IP\",\"internet\"\r", "OK"));
  ASSERT_TRUE(answers(*pty_, "AT+CGAUTH=1,1,\"user\",\"secret\"\r", "OK"));
  ASSERT_TRUE(answers(*pty_, "ATD*99***1#\r", "CONNECT", 10000));
  PtyLine &l = *line_;
  Frame peer_req;
  ASSERT_TRUE(open_lcp(l, peer_req)) << ppp_info();
  bool pap = false;
  for (const auto &[t, v] : options(peer_req.data())) pap |= t == 3 && v == Bytes({0xC0, 0x23});
  EXPECT_TRUE(pap) << "the context asked for PAP";
  l.put(frame(kPap, cp(1, 1, {4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'})));
  Frame ans;
  ASSERT_TRUE(l.take(kPap, ans));
  EXPECT_EQ(ans.code(), 2);
  uint32_t addr = 0, dns[2] = {};
  ASSERT_TRUE(open_ipcp(l, addr, dns)) << ppp_info();
  EXPECT_EQ(addr, kHostAddr);
  EXPECT_NE(dns[0], 0u);
  EXPECT_NE(ppp_info().find("\"ipcp\":\"opened\""), std::string::npos) << ppp_info();

  for (uint16_t seq = 1; seq <= 3; seq++) {
    l.put(frame(kIp4, echo_request(addr, kLinuxSide, seq), 0));
    Frame reply;
    ASSERT_TRUE(l.take(kIp4, reply)) << ppp_info();
    ASSERT_GE(reply.info.size(), 28u);
    EXPECT_EQ(get32(&reply.info[12]), kLinuxSide);
    EXPECT_EQ(get32(&reply.info[16]), addr);
    EXPECT_EQ(reply.info[20], 0) << "an echo reply";
    EXPECT_EQ(reply.info[27], seq);
  }

  // Online command state: the network's packets do not reach the command
  // line (Linux pings the host meanwhile), and ATO goes back to the call.
  l.pump(1200);
  pty_->clear();
  pty_->send("+++");
  ASSERT_TRUE(l.text_arrives("\r\nOK\r\n", 5000));
  net_->ns().run("ping -c 2 -i 0.2 -W 1 10.64.0.2");
  pty_->clear();
  EXPECT_TRUE(answers(*pty_, "AT\r", "OK"));
  EXPECT_EQ(pty_->got().find('\x7E'), std::string::npos) << "a frame in command state";
  EXPECT_GE(ppp_counter("inbox_dropped"), 2) << ppp_info();
  ASSERT_TRUE(answers(*pty_, "ATO\r", "CONNECT", 10000));
  l.put(frame(kIp4, echo_request(addr, kLinuxSide, 4), 0));
  Frame again;
  ASSERT_TRUE(l.take(kIp4, again)) << ppp_info();
  EXPECT_EQ(again.info[27], 4);

  std::string bad = frame(kIp4, echo_request(addr, kLinuxSide, 9), 0);
  bad[bad.size() - 2] ^= 0x40;
  l.put(bad);
  l.put(frame(0x80FD, cp(1, 7, {0x1A, 0x04, 0x78, 0x00})));  // CCP
  Frame pr;
  ASSERT_TRUE(l.take(kLcp, pr));
  EXPECT_EQ(pr.code(), 8);
  EXPECT_EQ(pr.data().size() >= 2 ? (pr.data()[0] << 8 | pr.data()[1]) : 0, 0x80FD);
  EXPECT_EQ(ppp_counter("fcs_errors"), 1) << ppp_info();
  EXPECT_EQ(ppp_counter("protocol_rejects"), 1) << ppp_info();
  Frame none;
  l.pump(300);
  EXPECT_FALSE(l.take(kIp4, none)) << "the bad frame came back";

  l.put(frame(kLcp, cp(5, 0x55, {})));
  Frame ta;
  ASSERT_TRUE(l.take(kLcp, ta));
  EXPECT_EQ(ta.code(), 6);
  EXPECT_TRUE(l.text_arrives("NO CARRIER\r\n", 10000));
  pty_->clear();
  EXPECT_TRUE(answers(*pty_, "AT\r", "OK", 2000));
  EXPECT_TRUE(answers(*pty_, "AT+CGACT?\r", "+CGACT: 1,0"));
  EXPECT_EQ(ppp_info().find("\"channel\""), std::string::npos) << ppp_info();
}

// Wrong PAP credentials: the peer answers Authenticate-Nak and ends the
// call itself (its Terminate-Request, then NO CARRIER).
TEST_F(NetDialup, WrongPapSecretEndsTheCall) {
  ASSERT_TRUE(answers(*pty_, "AT+CGDCONT=1,\"IP\",\"internet\"\r", "OK"));
  ASSERT_TRUE(answers(*pty_, "AT+CGAUTH=1,1,\"user\",\"secret\"\r", "OK"));
  ASSERT_TRUE(answers(*pty_, "ATD*99#\r", "CONNECT", 10000));
  PtyLine &l = *line_;
  Frame peer_req;
  ASSERT_TRUE(open_lcp(l, peer_req));
  l.put(frame(kPap, cp(1, 1, {4, 'u', 's', 'e', 'r', 5, 'g', 'u', 'e', 's', 's'})));
  Frame ans, tr;
  ASSERT_TRUE(l.take(kPap, ans));
  EXPECT_EQ(ans.code(), 3);
  ASSERT_TRUE(l.take(kLcp, tr));
  EXPECT_EQ(tr.code(), 5);
  l.put(frame(kLcp, cp(6, tr.id(), {})));
  EXPECT_TRUE(l.text_arrives("NO CARRIER\r\n", 10000));
  EXPECT_TRUE(answers(*pty_, "AT\r", "OK", 2000));
}

}  // namespace

// The multiplexer against a host that starts it and then misbehaves, on
// UART1's pseudo-terminal of the booted image: no SABM ever follows
// AT+CMUX, the host disconnects channels it never opened, or closes a
// channel in the middle of a command line. Each ends with plain AT answered
// OK and `status` answered.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_pty.h"
#include "image_process.h"
#include "initiator.h"

using testsupport::ImageProcess;
using testsupport::json_string;

namespace {

using initiator::Bytes;

class CmuxHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000));
    pty = std::make_unique<testsupport::HostPty>(json_string(img.command("uart 1 info"), "host"));
    ASSERT_TRUE(pty->ok());
    ASSERT_NE(pty->command("AT\r").find("OK"), std::string::npos);
    ASSERT_NE(pty->command("AT+CMUX=0\r").find("OK"), std::string::npos) << pty->got();
  }
  void TearDown() override {
    EXPECT_NE(img.command("status").find("\"ok\":true"), std::string::npos);
  }

  void send(const Bytes &b) { pty->send(std::string(b.begin(), b.end())); }
  // The module's frames since the pty was last cleared, once there are n.
  std::vector<initiator::Frame> frames(size_t n, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<initiator::Frame> f;
    for (;;) {
      const std::string &g = pty->got();
      f = initiator::parse(Bytes(g.begin(), g.end()));
      if (f.size() >= n || std::chrono::steady_clock::now() >= end) return f;
      pty->drain(50);
    }
  }
  // Plain AT answers again within timeout_ms (the host retries as it would).
  bool at_answers(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pty->command("AT\r", "OK", 500).find("OK") != std::string::npos) return true;
    }
    return false;
  }

  // What the module sent on dlci since the pty was last cleared, once it
  // holds want.
  std::string channel_text(uint8_t dlci, const std::string &want, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string t;
    for (;;) {
      t.clear();
      const std::string &g = pty->got();
      for (const auto &f : initiator::parse(Bytes(g.begin(), g.end())))
        if (f.dlci() == dlci && f.ctrl == initiator::UIH) t += f.text();
      if (t.find(want) != std::string::npos || std::chrono::steady_clock::now() >= end) return t;
      pty->drain(50);
    }
  }

  ImageProcess img;
  std::unique_ptr<testsupport::HostPty> pty;
};

TEST_F(CmuxHost, NoSabmAfterStartGivesThePortBackToPlainAt) {
  EXPECT_TRUE(at_answers(15000)) << pty->got();
}

TEST_F(CmuxHost, DiscForChannelsNeverOpenedIsAnsweredDmAndDiscZeroEnds) {
  pty->clear();
  send(initiator::frame(0, initiator::SABM));
  send(initiator::frame(2, initiator::DISC));
  send(initiator::frame(9, initiator::DISC));
  send(initiator::frame(0, initiator::DISC));
  auto f = frames(4);
  ASSERT_EQ(f.size(), 4u) << pty->got();
  const struct {
    uint8_t dlci, ctrl;
  } want[] = {{0, initiator::UA}, {2, initiator::DM}, {9, initiator::DM}, {0, initiator::UA}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(f[i].dlci(), want[i].dlci) << i;
    EXPECT_EQ(f[i].ctrl, want[i].ctrl) << i;
    EXPECT_TRUE(f[i].fcs_ok) << i;
  }
  EXPECT_TRUE(at_answers(5000)) << pty->got();
}

// A channel closed in the middle of a line takes the half-typed line with
// it: once the close-down has given the AT port back to the UART, the rest
// of the line typed there is no command.
TEST_F(CmuxHost, ChannelClosedMidLineDropsTheHalfTypedLine) {
  send(initiator::frame(0, initiator::SABM));
  send(initiator::frame(1, initiator::SABM));
  ASSERT_GE(frames(2).size(), 2u) << pty->got();
  send(initiator::uih(1, "ATE0\r"));
  ASSERT_NE(channel_text(1, "OK\r\n").find("OK"), std::string::npos) << pty->got();
  send(initiator::uih(1, "AT+CG"));
  pty->drain(200);
  pty->clear();
  send(initiator::frame(0, initiator::DISC));
  const auto f = frames(1);
  ASSERT_FALSE(f.empty()) << pty->got();
  EXPECT_EQ(f[0].ctrl, initiator::UA);
  pty->drain(300);
  pty->clear();
  pty->send("MI\r");
  pty->drain(300);
  pty->send("AT\r");
  pty->read_until("OK\r\n", 5000);
  EXPECT_EQ(pty->got(), "\r\nOK\r\n") << "the closed channel's line ran on";
}

}  // namespace

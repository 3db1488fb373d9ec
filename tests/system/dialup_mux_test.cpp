// The data multiplexer on a dial-up port of the booted image: a host on
// the second serial port (0x0102), with port configuration 13 laid into the
// state folder before the boot (the AT engine then runs on UART1 alone and
// the port map gives the second port to the serial data bridge). On this
// board the second port's pins are the third UART core's, so the host is
// on `uart 3`'s pseudo-terminal. Everything the host types there goes to
// the modem: AT+CMUX=0 is the modem's to answer, and the frames that follow
// reach the bridge's multiplexer, not the AT engine's. Virtual time.
//
// The host's DTR on that port is the far end's wire the control socket
// drives (`uart 3 dtr 0|1`); it starts asserted.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fsput_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "initiator.h"
#include "temp_dir.h"

namespace {

using initiator::Bytes;
using initiator::Frame;
using testsupport::HostPty;
using testsupport::ImageProcess;
using testsupport::json_string;

constexpr int kBootMs = 60000;
constexpr int kWaitMs = 30000;
constexpr const char *kUart = "uart 3";

class DialupMux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    // The port-configuration item: variant 13, as read and as last used.
    const std::string host = tmp.path() + "/portcfg";
    testsupport::write_host(host, std::string("\x0D\x0D", 2));
    const testsupport::FsputResult r = testsupport::run_fsput(
        FSPUT_PATH, tmp.path(),
        {"--state", state, "mkdir", "/nv/item_files/ostrel", "put", host, "/nv/item_files/ostrel/portcfg"});
    ASSERT_EQ(r.code, 0) << r.err;
    img = std::make_unique<ImageProcess>(std::vector<std::string>{"--state", state, "--virtual-time"});
    ASSERT_TRUE(img->wait_status("\"all_groups_done\":true", kBootMs)) << img->console_log();
    pty = std::make_unique<HostPty>(json_string(img->command(std::string(kUart) + " info"), "host"));
    ASSERT_TRUE(pty->ok());
      ASSERT_TRUE(plain_at_answers()) << pty->got();
  }
  void TearDown() override {
    if (img) {
      EXPECT_NE(img->command("status").find("\"ok\":true"), std::string::npos);
    }
  }

  // Plain "AT" answered OK by the modem; the bridge may still be opening
  // the port at first, so the host retries as it would.
  bool plain_at_answers() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end)
      if (pty->command("AT\r", "OK", 1000).find("\r\nOK\r\n") != std::string::npos) return true;
    return false;
  }

  void send(const Bytes &b) { pty->send(std::string(b.begin(), b.end())); }

  // Waits (host-bounded) until the image's clock has moved on by ms: a
  // line change the firmware debounces on its timers has been acted on by
  // then, as virtual time only moves once every task is idle.
  bool image_time_passes(long ms) {
    const long t0 = testsupport::json_number(img->command("status"), "uptime_ms");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (testsupport::json_number(img->command("status"), "uptime_ms") < t0 + ms)
      if (std::chrono::steady_clock::now() >= end) return false;
      else pty->drain(10);
    return true;
  }

  // The module's frames since the pty was last cleared, once pred holds
  // for one of them (that one is returned in *hit).
  template <typename P>
  bool frame_seen(P pred, Frame *hit = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      const std::string &g = pty->got();
      for (const Frame &f : initiator::parse(Bytes(g.begin(), g.end())))
        if (pred(f)) {
          if (hit) *hit = f;
          return true;
        }
      if (std::chrono::steady_clock::now() >= end) return false;
      pty->drain(50);
    }
  }
  bool ua(uint8_t dlci) {
    return frame_seen([&](const Frame &f) { return f.dlci() == dlci && f.ctrl == initiator::UA && f.fcs_ok; });
  }
  // The text of the module's UIH frames on dlci since the pty was last
  // cleared, once it holds want.
  std::string channel_text(uint8_t dlci, const std::string &want) {
    std::string t;
    frame_seen([&](const Frame &) {
      t.clear();
      const std::string &g = pty->got();
      for (const Frame &f : initiator::parse(Bytes(g.begin(), g.end())))
        if (f.dlci() == dlci && f.ctrl == initiator::UIH && f.fcs_ok) t += f.text();
      return t.find(want) != std::string::npos;
    });
    return t;
  }

  testsupport::TempDir tmp{"dialup_mux_test_"};
  std::string state = tmp.path() + "/state";
  std::unique_ptr<ImageProcess> img;
  std::unique_ptr<HostPty> pty;
};

TEST_F(DialupMux, HostRunsAtOverTheMultiplexerAndDiscReturnsThePortToPlainBridging) {
  // The modem's answers, not the AT engine's (its test form lists all four
  // parameters): the bridge passes the lines on unread.
  EXPECT_EQ("\r\n+CMUX: (0)\r\n\r\nOK\r\n", pty->command_final("AT+CMUX=?\r"));
  const std::string cmux = pty->command_final("AT+CMUX=0\r");
  EXPECT_NE(cmux.find("\r\nOK\r\n"), std::string::npos) << cmux;

  pty->clear();
  send(initiator::frame(0, initiator::SABM));
  ASSERT_TRUE(ua(0)) << pty->got().size();
  send(initiator::frame(1, initiator::SABM));
  ASSERT_TRUE(ua(1));
  // The AT engine's port is left as it was: plain AT on UART1, not frames,
  // and its forwarding still reaches the modem (the first virtual device
  // found a record behind the dial-up port's).
  HostPty uart1(json_string(img->command("uart 1 info"), "host"));
  ASSERT_TRUE(uart1.ok());
  EXPECT_NE(uart1.command_final("AT\r").find("\r\nOK\r\n"), std::string::npos) << uart1.got();
  // The device may still be opening: an ERROR is retried for a while.
  std::string csq;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  do {
    csq = uart1.command_final("AT+CSQ\r");
    if (csq.find("+CSQ:") == std::string::npos) uart1.drain(100);
  } while (csq.find("+CSQ:") == std::string::npos && std::chrono::steady_clock::now() < end);
  EXPECT_NE(csq.find("+CSQ:"), std::string::npos) << csq;
  EXPECT_NE(csq.find("\r\nOK\r\n"), std::string::npos) << csq;

  // A frame with a bad check sequence is dropped: its command (ATI) is
  // never answered, the good frame behind it is.
  pty->clear();
  Bytes bad = initiator::uih(1, "ATI\r");
  bad[bad.size() - 2] ^= 0x20;
  send(bad);
  send(initiator::uih(1, "AT\r"));
  EXPECT_EQ("\r\nOK\r\n", channel_text(1, "OK"));

  // A DTR drop holds the channels: the answer to a command sent meanwhile
  // waits in the module and goes out once DTR is back. The firmware acts
  // on the drop after its 25 ms debounce.
  ASSERT_NE(img->command(std::string(kUart) + " dtr 0").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(image_time_passes(100));
  const long rx_before = testsupport::json_number(img->command(std::string(kUart) + " info"), "rx_bytes");
  pty->clear();
  const Bytes at = initiator::uih(1, "AT\r");
  send(at);
  // Once the module's UART has the frame, nothing comes back on the
  // channel while DTR stays low (a slow module only makes this look
  // shorter, never fail).
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (testsupport::json_number(img->command(std::string(kUart) + " info"), "rx_bytes") <
             rx_before + static_cast<long>(at.size()) &&
         std::chrono::steady_clock::now() < until)
    pty->drain(20);
  pty->drain(300);
  EXPECT_EQ(std::string::npos, pty->got().find("OK")) << "answered while DTR was low";
  ASSERT_NE(img->command(std::string(kUart) + " dtr 1").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ("\r\nOK\r\n", channel_text(1, "OK")) << "the held answer never came";

  // DISC on DLCI 0 ends the multiplexer: plain lines reach the modem again.
  pty->clear();
  send(initiator::frame(0, initiator::DISC));
  ASSERT_TRUE(ua(0));
  EXPECT_TRUE(plain_at_answers()) << pty->got();
}

}  // namespace
